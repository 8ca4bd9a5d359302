#include "workspace/PrefixName.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// The file of a name is "<name>.kvl", and the storage makes files named
// after it with a suffix of its own: every part of a name (between
// separators) is held to what leaves room for both within the system's
// limit of a file name, so that a name that is accepted works in every
// process and as a folder too.
constexpr std::size_t kMaxPartLength = NAME_MAX - 4 - BDevStorage::kLongestNameSuffix;
static_assert(kMaxPartLength == 229, "the limit PrefixName.hpp states");

bool partsFit(std::string_view name) noexcept {
  std::size_t length = 0;
  for (const char c : name) {
    length = isSeparator(c) ? 0 : length + 1;
    if (length > kMaxPartLength) return false;
  }
  return true;
}

// True when the name (leading separators already skipped) may stand for a
// file under the root: no component steps out of or stays at its folder, no
// trailing separator names an empty file, no NUL cuts the path short, and no
// drive letter makes a relative path absolute on platforms that have them.
bool staysInsideRoot(std::string_view name) noexcept {
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t begin = 0;
  bool first = true;
  for (;;) {
    std::size_t end = begin;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    const std::string_view component = name.substr(begin, end - begin);
    if (component == "." || component == "..") return false;
    if (first && component.size() >= 2 && component[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(component[0]))) {
      return false;
    }
    if (end == name.size()) return !component.empty();
    first = false;
    begin = end + 1;
  }
}

}  // namespace

PrefixName::PrefixName(const std::string& text) { assign(text); }

PrefixName::PrefixName(const char* text) {
  if (text) assign(text);
}

void PrefixName::assign(const std::string& text) {
  std::size_t skip = 0;
  while (skip < text.size() && isSeparator(text[skip])) ++skip;
  std::string_view rest(text);
  rest.remove_prefix(skip);
  if (rest.empty() || !staysInsideRoot(rest)) {
    THROWF(InternalException) << "Invalid prefix name: '" << text;
  }
  if (!partsFit(rest)) {
    THROWF(InternalException) << "Invalid prefix name: '" << text << "': " << std::strerror(ENAMETOOLONG)
                              << " (at most " << kMaxPartLength << " bytes between separators)";
  }
  m_name.assign(rest);
  m_valid = true;
}

const std::string& PrefixName::get() const {
  if (!m_valid) THROWF(InternalException) << "Invalid prefx name object accessed";
  return m_name;
}

bool PrefixName::compare(const PrefixName& other) const noexcept {
  return !(m_valid && other.m_valid && m_name == other.m_name);
}

std::ostream& operator<<(std::ostream& out, const PrefixName& name) { return out << name.c_str(); }

}  // namespace kvl
