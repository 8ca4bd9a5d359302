/*
 * Turns prefix names into file paths below one root folder, and files found there back into names.
 * Lookup and removal both take their path from getFileName, so its containment check covers them.
 * The walk runs the other way through a helper that lives for one forAll call; its visited folders
 * end with it, while the seen names stay in the catalog and keep later walks from reporting them
 * again.
 */
#include "workspace/PrefixCatalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <utility>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".kvl";

// Empty text counts as blank, since all_of holds for an empty range. The cast matters because
// isspace is undefined for negative char values.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// True when `path`, taken lexically, lies inside `root` (both normalised).
bool isUnder(const fs::path& root, const fs::path& path) {
  // With root /r, the path /r/a gives "a" and passes; /r gives "." and /x gives "../x", both
  // refused. The comparison is by component, so /r2 does not pass as lying inside /r.
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

using DirectoryId = std::pair<dev_t, ino_t>;

class Walk {
public:
  Walk(const fs::path& root, std::unordered_set<std::string>& seen, const PrefixCatalog::Callback& callback)
      : m_root(root), m_seen(seen), m_callback(callback) {}

  void folder(const fs::path& rel) {
    const fs::path dir = rel.empty() ? m_root : m_root / rel;
    if (!enter(dir)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      std::error_code error;
      // Follows links, so a linked folder or file is handled as its target is.
      const fs::file_status status = entry.status(error);
      if (error) {
        // Gone since the listing, or a link that leads nowhere (dangling,
        // or a chain of links that ends in itself): skipped.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::too_many_symbolic_link_levels) {
          continue;
        }
        throw fs::filesystem_error("Cannot query the status of a prefix folder entry", entry.path(), error);
      }
      const fs::path file_name = entry.path().filename();
      if (fs::is_directory(status)) {
        folder(rel / file_name);
      } else if (fs::is_regular_file(status)) {
        report(rel, file_name.string());
      }
    }
  }

private:
  // Marks the folder visited; false when this walk was there before.
  bool enter(const fs::path& dir) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) {
      throw fs::filesystem_error("Cannot query the status of a prefix folder", dir,
                                 std::error_code(errno, std::generic_category()));
    }
    // The folder is recorded before its entries are listed, so a link back to a folder still being
    // walked is already refused.
    return m_visited.emplace(info.st_dev, info.st_ino).second;
  }

  void report(const fs::path& rel, std::string file_name) {
    if (file_name.size() >= kExtension.size() &&
        file_name.compare(file_name.size() - kExtension.size(), kExtension.size(), kExtension) == 0) {
      file_name.resize(file_name.size() - kExtension.size());
    }
    std::string name = (rel / file_name).string();
    std::replace(name.begin(), name.end(), '\\', '/');
    if (m_seen.count(name)) return;
    // The name is recorded only after the callback returns; if it throws, the name stays unseen
    // and a later walk reports it again.
    const bool settled = m_callback ? m_callback(name) : true;
    if (settled) m_seen.insert(std::move(name));
  }

  const fs::path& m_root;
  std::unordered_set<std::string>& m_seen;
  const PrefixCatalog::Callback& m_callback;
  std::set<DirectoryId> m_visited;
};

}  // namespace

PrefixCatalog::PrefixCatalog(const std::string& root)
    : m_root(isBlank(root) ? fs::current_path() : fs::path(root)) {}

std::string PrefixCatalog::getFileName(const PrefixName& name) const {
  const std::string& text = name.get();
  const fs::path root = m_root.lexically_normal();
  // The extension is appended, not substituted: "a.b" becomes "a.b.kvl", so names that differ only
  // after a dot keep separate files.
  const fs::path file = (m_root / (text + std::string(kExtension))).lexically_normal();
  // PrefixName refuses every name that could step out; this keeps the rule
  // true whatever forms the platform's join gives meaning to.
  if (!isUnder(root, file)) THROWF(InternalException) << "Invalid prefix name: '" << text;
  return file.string();
}

bool PrefixCatalog::exists(const PrefixName& name) const {
  struct stat info;
  return ::stat(getFileName(name).c_str(), &info) == 0;
}

bool PrefixCatalog::drop(const PrefixName& name, bool ifExists) {
  const std::string path = getFileName(name);
  if (!exists(name)) {
    if (ifExists) return false;
    THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
  }
  std::error_code error;
  // Three outcomes: true when removed, false with an error set when removal failed, and false
  // without one when nothing was there.
  if (fs::remove(path, error)) return true;
  if (error) THROWF(IOException) << "Cannot remove prefix file: " << path << ": " << error.message();
  // Gone between the two looks: missing, as above.
  if (ifExists) return false;
  THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
  return false;
}

void PrefixCatalog::forAll(const Callback& callback) {
  Walk walk(m_root, m_seen, callback);
  walk.folder(fs::path());
}

}  // namespace kvl
