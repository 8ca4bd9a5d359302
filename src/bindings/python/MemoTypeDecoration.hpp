// MemoTypeDecoration: what the memo class decorator records of one memo type
// (the options given to it), kept by PyTypeManager per type object.
//
// The texts are retained strings (PyTypeManager::retainString): they live
// for the process. The cached prefix UUID belongs to the open workspace: it is
// resolved by the module when first needed, reset when the workspace
// closes (PyTypeManager::close), and resolved again when its prefix is no
// longer open (closed or dropped on its own).
//
// References: the decoration owns one reference to the class's module, to
// the dynamic-prefix callable and to each migration's callable. They are
// released by the destructor while the interpreter runs, and forgotten (not
// released) once it is finalising or gone.
//
// Migrations: each serves a list of init variables; a variable is served by
// at most one (init: InternalException "Duplicate migration for variable:
// <name>"). The index maps a variable to the position of its migration, so
// moving a decoration keeps it valid.
//
// Thread safety: used with the GIL held, under the API lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "workspace/PrefixName.hpp"

namespace kvl::python {

// A strong reference owned by a decoration (see the top).
class DecorationRef {
public:
  DecorationRef() noexcept = default;
  // Takes a new reference to `object` (null: none).
  explicit DecorationRef(PyObject* object) noexcept : m_object(Py_XNewRef(object)) {}
  DecorationRef(DecorationRef&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  DecorationRef& operator=(DecorationRef&& other) noexcept;
  DecorationRef(const DecorationRef&) = delete;
  DecorationRef& operator=(const DecorationRef&) = delete;
  ~DecorationRef() { reset(); }

  PyObject* get() const noexcept { return m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }
  void reset() noexcept;

private:
  PyObject* m_object = nullptr;
};

struct Migration {
  DecorationRef m_callable;
  std::vector<std::string> m_vars;
};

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
  // The module of the class, the dynamic-prefix callable (`py_dyn_prefix`)
  // and the migrations of stored singletons (`py_migrations`).
  DecorationRef m_module;
  DecorationRef m_dynPrefix;
  std::vector<Migration> m_migrations;
  // Init variable -> position in m_migrations.
  std::unordered_map<std::string, std::size_t> m_migrationIndex;

  bool hasPrefix() const noexcept { return m_prefixName.isValid(); }
  bool hasDynPrefix() const noexcept { return static_cast<bool>(m_dynPrefix); }
  bool hasMigrations() const noexcept { return !m_migrations.empty(); }
  void resetCachedPrefixUUID() noexcept { m_cachedPrefixUUID.reset(); }

  // Builds the migration index (see the top).
  void init();
  // The dynamic prefix name for a constructor call: the callable's str
  // result, "" for None; "" with the Python error pending when the call
  // fails; a result of another type: TypeError pending, "".
  std::string callDynPrefix(PyObject* args, PyObject* kwargs) const;
  // For each init variable, in order, missing from `present` and served by
  // a migration: calls `action` with it, until it returns false.
  void forEachMissingMigration(const std::unordered_set<std::string>& present,
                               const std::function<bool(const Migration&)>& action) const;
};

}  // namespace kvl::python
