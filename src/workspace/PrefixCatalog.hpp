// PrefixCatalog: where the prefixes of a workspace lie on disk. It knows the
// root folder, forms the file path of a prefix name, tells whether the file
// exists, removes it, and walks the root folder to report the names of the
// files found there.
//
// File of a name: root / name + ".kvl". Names are PrefixName-validated, and
// getFileName also checks that the joined path, taken lexically, stays
// under the root: a name never changes which folder is opened.
//
// The folder walk (forAll) lists the root and its sub-folders, following
// links to folders but never entering a folder (device, inode) twice in one
// walk, so a link back into the tree ends. Each regular file reports its
// name relative to the root, with ".kvl" dropped when the file name ends in
// it (other files report their whole name), and backslashes turned into
// slashes. Links that lead nowhere (dangling, or ending in a loop of links)
// are skipped. A name is reported only while it is not in the seen set; it
// enters the seen set after the callback unless the callback answers false
// ("not settled yet": the file is there but could not be read as a prefix
// yet), so such a name is reported again by a later walk.
//
// Errors: drop of a missing file raises PrefixNotFoundException "Prefix
// does not exist: <name>" (unless ifExists); a removal that fails raises
// IOException "Cannot remove prefix file: <path>: <reason>". Folder
// listing failures and status failures other than "not found" pass on as
// std::filesystem::filesystem_error.
//
// Thread safety: none; the workspace calls it under the API lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

#include "workspace/PrefixName.hpp"

namespace kvl {

class PrefixCatalog {
public:
  // Answers whether the reported name is settled (enters the seen set).
  using Callback = std::function<bool(const std::string& name)>;

  // A root of white space only (or empty) is the current directory, taken
  // now; any other text is the root as given, blanks included.
  explicit PrefixCatalog(const std::string& root);

  const std::filesystem::path& getRoot() const noexcept { return m_root; }
  std::string getFileName(const PrefixName& name) const;
  bool exists(const PrefixName& name) const;
  // True when the file was removed; false for a missing file with ifExists.
  bool drop(const PrefixName& name, bool ifExists);
  // The folder walk; a null callback settles every name.
  void forAll(const Callback& callback);
  const std::unordered_set<std::string>& getSeenNames() const noexcept { return m_seen; }

private:
  std::filesystem::path m_root;
  std::unordered_set<std::string> m_seen;
};

}  // namespace kvl
