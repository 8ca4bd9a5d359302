// MemoTypeDecoration: what the memo class decorator records of one memo type
// (the options given to it), kept by PyTypeManager per type object.
//
// The texts are retained strings (PyTypeManager::retainString): they live
// for the process. The cached prefix UUID belongs to the open workspace: it is
// resolved by the module when first needed and reset when the workspace
// closes (PyTypeManager::close).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workspace/PrefixName.hpp"

namespace kvl::python {

struct MemoTypeDecoration {
  // Flags of the decorator's options.
  static constexpr std::uint32_t kNoDefaultTags = 0x01;
  static constexpr std::uint32_t kNoCache = 0x02;
  static constexpr std::uint32_t kImmutable = 0x04;
  static constexpr std::uint32_t kProtectFields = 0x08;
  static constexpr std::uint32_t kIntern = 0x10;
  static constexpr std::uint32_t kAccessControl = 0x20;

  std::uint32_t m_flags = 0;
  // The decorator's `prefix`: the prefix the type is scoped to (the null
  // name: none).
  PrefixName m_prefixName;
  // The decorator's `id` (null: none) and the source file of the class
  // (`py_file`, null: unknown).
  const char* m_typeId = nullptr;
  const char* m_pyFile = nullptr;
  // Names of the init variables (`py_init_vars`).
  std::vector<std::string> m_initVars;
  // UUID of the scope prefix in the open workspace, once resolved.
  std::optional<std::uint64_t> m_cachedPrefixUUID;

  bool hasPrefix() const noexcept { return m_prefixName.isValid(); }
  void resetCachedPrefixUUID() noexcept { m_cachedPrefixUUID.reset(); }
};

}  // namespace kvl::python
