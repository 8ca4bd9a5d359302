#include "workspace/PrefixName.hpp"

#include <cctype>
#include <string_view>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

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
