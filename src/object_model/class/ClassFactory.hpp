// ClassFactory: the registry of a prefix's memo classes. It finds the class
// of a Python memo type through the name-variant maps (variant 0 the
// decorator's type id, variant 1 "cls:<name>" with ".pkg:<module>" when the
// module is known, 2 and 3 never keyed), creates a missing one (bases first)
// in a read/write prefix, opens classes by record address or class ref, and
// keeps which Python type is bound to each open class.
//
// o_class_factory, 74 bytes, allocator slot 0, little-endian, unaligned:
//   0   u16  0 (written, not read)
//   2   u64  head of name-variant map 0 (type ids)
//   10  u64  head of map 1 ("cls:" keys)
//   18  u64  head of map 2 (created empty, never keyed)
//   26  u64  head of map 3 (likewise)
//   34  u64  class index: a v_bindex of the address of every class made here
//   42  32 bytes zero, not read
// Map values are o_class record addresses. Maps keep duplicate keys; a
// lookup returns the first inserted.
//
// In memory: the lang-type map (Python type -> class) and the class map
// (record address -> {class, bound type}), which owns one reference to each
// bound type. Additions since the last flush are listed as pending (the
// lang-type entries with one more reference each): flush makes them
// permanent, rollback takes them back: inside an atomic section only the
// classes whose records the section allocated, and the bindings to them
// (a class opened or made before it stays, with the instance its objects
// hold). commit and detach only drop mappings.
//
// Opening a class by address (tryGetTypeByPtr) accepts only an allocation of
// at least an o_class inside the class realm (allocator slot 2) whose stored
// version is 0 or 1; anything else is "no class there", so a stale or
// damaged class ref never makes other bytes read as a class.
//
// Kinds: a type whose immutable or intern flag differs from the class
// record's is refused, whichever way it differs, wherever it meets the class
// (found by name, bound when opened by address): InputException "Cannot
// change immutable flag after memo class materialization: <class>", and
// likewise "intern flag". Stored objects have their class's kind, so a type
// of the other kind would read them with the wrong layout.
//
// Steady path: the class of a type already resolved here is one hash lookup,
// with no allocation.
//
// Thread safety: none of its own; every call runs under the API lock (with
// the GIL wherever Python types are touched), creation also under the
// mutation locks, the hooks from the fixture's handler lists.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/vspace/has_fixture.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/NameVariantMaps.hpp"

namespace kvl::object_model {

struct o_class_factory {
  static constexpr std::size_t kSize = 74;
  static constexpr std::size_t kMaps = 2;
  static constexpr std::size_t kClassIndex = 34;

  std::byte m_bytes[kSize];

  std::uint64_t getMap(int variant) const noexcept { return loadLE<std::uint64_t>(m_bytes + kMaps + 8 * variant); }
  void setMap(int variant, std::uint64_t address) noexcept { storeLE(m_bytes + kMaps + 8 * variant, address); }
  std::uint64_t getClassIndex() const noexcept { return loadLE<std::uint64_t>(m_bytes + kClassIndex); }
  void setClassIndex(std::uint64_t address) noexcept { storeLE(m_bytes + kClassIndex, address); }
};
static_assert(sizeof(o_class_factory) == o_class_factory::kSize);

// A class with the Python type bound to it (null: none). Owns its reference
// to the type.
struct ClassTypeEntry {
  std::shared_ptr<Class> m_class;
  python::shared_py_object m_type;

  PyTypeObject* getType() const noexcept { return reinterpret_cast<PyTypeObject*>(m_type.get()); }
  explicit operator bool() const noexcept { return static_cast<bool>(m_class); }
};

class ClassFactory final : public ClassRegistry {
public:
  using Record = has_fixture<v_object<o_class_factory, 0, 0>>;
  using ClassIndex = v_bindex<std::uint64_t, Address, std::less<std::uint64_t>>;

  // Creates the record, its four maps and the class index (in that order).
  explicit ClassFactory(const swine_ptr<Fixture>& fixture);
  // Opens them; a zero container address: InternalException "Use of the
  // uninitialized v_object".
  ClassFactory(const swine_ptr<Fixture>& fixture, std::uint64_t address);
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;
  ~ClassFactory() override;

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  const Record& getRecord() const noexcept { return m_record; }
  const NameVariantMaps& getMaps() const noexcept { return m_maps; }
  std::uint64_t getClassIndexAddress() const noexcept { return m_index.getAddress(); }
  // InternalException "Object instance inaccessible" once the fixture is gone.
  swine_ptr<Fixture> getFixture() const;

  // The keys of a Python type under variants 0 to 3 (InputException "Invalid
  // type name variant id: <n>" for another variant).
  static std::optional<std::string> getNameVariant(PyTypeObject* type, const char* typeId, int variant);
  static NameVariantMaps::Keys getKeys(PyTypeObject* type, const char* typeId);

  // Empty when the class is missing and the prefix is not read/write.
  // InputException "Cannot create MemoBase type" for the memo base type.
  std::shared_ptr<Class> tryGetOrCreateType(PyTypeObject* type);
  // AccessTypeException "Unable to update the read-only prefix: <name>" on a
  // read-only prefix; InternalException "Cannot create class: <type>".
  std::shared_ptr<Class> getOrCreateType(PyTypeObject* type);
  std::shared_ptr<Class> tryGetExistingType(PyTypeObject* type);
  // InputException "Class not found: <type name>".
  std::shared_ptr<Class> getExistingType(PyTypeObject* type);

  // Empty when no class can be opened at the address (see the top).
  ClassTypeEntry tryGetTypeByPtr(std::uint64_t address, PyTypeObject* type = nullptr);
  // InputException "Class not found: <address in decimal>".
  ClassTypeEntry getTypeByPtr(std::uint64_t address, PyTypeObject* type = nullptr);
  // The name the module's object code uses.
  ClassTypeEntry getTypeByAddress(std::uint64_t address, PyTypeObject* type = nullptr) {
    return getTypeByPtr(address, type);
  }
  ClassTypeEntry getTypeByClassRef(std::uint32_t classRef, PyTypeObject* type);
  // The factory's own entry of the class that the ref names when the class
  // is open here already, else null (getTypeByClassRef opens it): what
  // getTypeByClassRef(classRef, nullptr) gives then, without a copy. Every
  // load asks it. Valid until the factory's classes change.
  const ClassTypeEntry* findOpenByClassRef(std::uint32_t classRef) const {
    const auto found = m_classes.find(m_realm.first + classRef - 1);
    return found == m_classes.end() ? nullptr : &found->second;
  }
  // The class of a stored object whose record names `classRef`: the hint
  // (the class the caller expects) when it is that class, else the class by
  // ref. InternalException "Class not found by class ref: <ref>".
  std::shared_ptr<Class> getTypeOfRecord(std::uint32_t classRef, std::shared_ptr<Class> hint);

  // New reference to the type bound to the class, or null; InternalException
  // "Class not found: <class name>" when the class is not open here.
  PyObject* getLangType(const Class& cls) const;
  // The entry's type when it has one; InputException "Class not found" when
  // it holds no class; else as above.
  PyObject* getLangType(const ClassTypeEntry& entry) const;
  bool isRegistered(const Class& cls) const;
  // Whether the address is in the class index.
  bool hasClass(std::uint64_t address) const;
  // Binds here the types the other factory bound to classes this prefix
  // also has (a workspace view's factory from its head's).
  void copyTypeBindings(const ClassFactory& other);
  // Every stored class once (name-variant map 1 in key order).
  void forAllStored(const std::function<void(const std::shared_ptr<Class>&)>& visit);

  // ClassRegistry: the class by ref (opened when needed); every open class.
  std::shared_ptr<Class> getTypeByClassRef(std::uint32_t classRef) override;
  void forAll(const std::function<void(Class&)>& visit) override;

  std::pair<std::uint64_t, std::uint64_t> getRealm() const noexcept { return m_realm; }
  std::size_t getOpenClassCount() const noexcept { return m_classes.size(); }
  std::size_t getPendingBindingCount() const noexcept { return m_pending_bindings.size(); }

  // Hooks of the fixture handlers.
  void commit();
  void detach();
  void flush();
  void rollback();

private:
  std::optional<std::uint64_t> tryFindClassAddress(PyTypeObject* type, const char* typeId) const;
  PyTypeObject* tryFindLangType(const Class& cls) const;
  // Whether a class record can be at the address (see the top).
  bool isClassRecord(std::uint64_t address) const;
  // The binding steps; `takeType` makes the entry hold the type.
  void bind(ClassTypeEntry& entry, PyTypeObject* type, bool takeType);
  void applyTypeFlags(Class& cls, PyTypeObject* type);
  void addLangType(PyTypeObject* type, const std::shared_ptr<Class>& cls);
  std::shared_ptr<Class> createClass(PyTypeObject* type, const char* typeId);

  Record m_record;
  std::unordered_map<PyTypeObject*, std::shared_ptr<Class>, python::PointerHash> m_lang_types;
  std::unordered_map<std::uint64_t, ClassTypeEntry> m_classes;
  NameVariantMaps m_maps;
  ClassIndex m_index;
  std::vector<PyTypeObject*> m_pending_bindings;
  std::vector<std::uint64_t> m_pending_classes;
  std::pair<std::uint64_t, std::uint64_t> m_realm;
};

// The factory of a fixture (its resource manager's).
ClassFactory& getClassFactory(Fixture& fixture);

}  // namespace kvl::object_model
