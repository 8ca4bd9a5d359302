// PrefixName: the validated name of a prefix, as callers pass it to open,
// drop and look up prefixes. The file of a prefix is the name with ".kvl"
// appended, under the workspace root (PrefixCatalog).
//
// Forming a name from text:
//   - leading slash and backslash characters are skipped ("/a", "\a" and
//     "//\\a" all name a); separators after the first character stay, so
//     "a/b" is the file b.kvl in the sub-folder a;
//   - a null character pointer gives the null name (not valid, no error);
//   - any other text is refused with InternalException "Invalid prefix
//     name: '" followed by the whole input (no closing quote) when what is
//     left is empty, or when the name could lead out of the root folder or
//     to another file than its text says: a component (split at slashes and
//     backslashes) that is "." or "..", an empty last component (a trailing
//     separator), a NUL character, or a drive form ("C:" as first
//     component);
//   - a name with a part (between separators) longer than 229 bytes (the
//     system's limit of a file name less ".kvl" and the longest suffix the
//     storage appends) is refused with InternalException "Invalid prefix
//     name: '<input>': File name too long (at most 229 bytes between
//     separators)".
// Invariant: a valid name is non-empty, has no leading separator and passes
// the checks above.
//
// Reading the text of a name that is not valid raises InternalException
// "Invalid prefx name object accessed". Two names are equal only when both
// are valid and their bytes are equal: the null name is unequal to every
// name, itself included.
//
// A plain value; copy freely. Thread safety: as std::string.
#pragma once

#include <ostream>
#include <string>

namespace kvl {

class PrefixName {
public:
  // The null name.
  PrefixName() = default;
  PrefixName(const std::string& text);
  PrefixName(const char* text);

  operator const std::string&() const { return get(); }
  operator const char*() const { return c_str(); }
  const char* c_str() const { return get().c_str(); }
  const std::string& get() const;

  bool isValid() const noexcept { return m_valid; }
  bool isNull() const noexcept { return !m_valid; }

  // False when both names are valid and equal; true otherwise.
  bool compare(const PrefixName& other) const noexcept;
  bool operator==(const PrefixName& other) const noexcept { return !compare(other); }
  bool operator!=(const PrefixName& other) const noexcept { return compare(other); }

private:
  void assign(const std::string& text);

  std::string m_name;
  bool m_valid = false;
};

std::ostream& operator<<(std::ostream& out, const PrefixName& name);

}  // namespace kvl
