// Enum: one persisted enum of one prefix, and the enum values made from it.
//
// The texts (values, name, module name, type id) live in the fixture's
// reference-counted string pool; the pool key of a value's text is its value
// UID; the record's offset in allocator slot 2 is the enum UID. The value
// index holds the value UIDs (a text declared twice, twice); the value
// vector holds them in declaration order (item i is ordinal i). Nothing
// changes an enum after its creation.
//
// o_enum, 38 bytes, allocator slot 2, little-endian, unaligned:
//   0   u16  0
//   2   8    o_object_header: u16 0, then the tag- and object-reference
//            counters (0 at creation; the factory adds one object reference)
//   10  u32  pool key of the name
//   14  u32  pool key of the module name
//   18  u32  pool key of the type id, 0 for none
//   22  u64  address of the value index (v_bindex of u32 keys)
//   30  u64  address of the value vector (v_bvector of u32 keys)
//
// Python values: getLangValue* and getAttr hand out one cached Python object
// per text (and per ordinal), made by the installed language service. They
// require the GIL. The destructor releases those objects only while the
// interpreter lives, else forgets them (at process exit the interpreter may
// be gone before the last enum).
//
// The garbage collector: a created enum is registered as new, an opened one
// as existing, through the installed collector hooks (none installed: no
// registration), once the constructor can no longer fail; the destructor
// unregisters it, never dropping the record, and only while its fixture
// lives. The hooks must not raise.
//
// Thread safety: none of its own; callers hold the API lock and the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/hash.hpp"
#include "core/vspace/has_fixture.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/enum/EnumDef.hpp"

namespace kvl {
class Fixture;
namespace pools {
class RC_LimitedStringPool;
}
}  // namespace kvl

namespace kvl::object_model {

class Enum;

struct o_enum {
  static constexpr std::size_t kSize = 38;
  static constexpr std::size_t kHeader = 2;
  static constexpr std::size_t kName = 10;
  static constexpr std::size_t kModuleName = 14;
  static constexpr std::size_t kTypeId = 18;
  static constexpr std::size_t kValueIndex = 22;
  static constexpr std::size_t kValueVector = 30;

  std::byte m_bytes[kSize];

  std::uint32_t get32(std::size_t offset) const noexcept { return loadLE<std::uint32_t>(m_bytes + offset); }
  std::uint64_t get64(std::size_t offset) const noexcept { return loadLE<std::uint64_t>(m_bytes + offset); }
  void set32(std::size_t offset, std::uint32_t value) noexcept { storeLE(m_bytes + offset, value); }
  void set64(std::size_t offset, std::uint64_t value) noexcept { storeLE(m_bytes + offset, value); }
};
static_assert(sizeof(o_enum) == o_enum::kSize);

// A value of a persisted enum of one prefix.
struct EnumValue {
  weak_swine_ptr<Fixture> m_fixture;
  std::uint32_t m_enum_uid = 0;
  std::uint32_t m_value_uid = 0;
  std::string m_value;

  EnumValueUID getUID() const noexcept { return {m_enum_uid, m_value_uid}; }
  // MurmurHash64A of the text, seed 0: alike for equal values of two prefixes.
  std::uint64_t getHash() const noexcept;
  // "EnumValue(<value>)"
  std::string toString() const { return "EnumValue(" + m_value + ")"; }
};

// A value named by its definition and text, bound to no prefix.
struct EnumValueRepr {
  std::shared_ptr<EnumTypeDef> m_type_def;
  std::string m_value;

  // The same definition object and the same text.
  bool operator==(const EnumValueRepr& other) const noexcept {
    return m_type_def == other.m_type_def && m_value == other.m_value;
  }
};

// What the Python layer gives the enums: its value objects. Installed once
// at module start-up (or by a test); a missing service refuses with
// InternalException "Enum language services not installed".
struct EnumLangServices {
  // New reference to the Python enum value object of the value.
  PyObject* (*makeEnumValue)(const EnumValue& value) = nullptr;
  // New reference to the Python representation of (definition, text).
  PyObject* (*makeEnumValueRepr)(const std::shared_ptr<EnumTypeDef>& typeDef, const std::string& value) = nullptr;
  // The registered type definition of a Python enum matching the
  // definition, or empty.
  std::shared_ptr<EnumTypeDef> (*findEnumTypeDef)(const EnumDef& def) = nullptr;
  // The value behind a Python enum value object / representation object
  // (the object borrowed).
  EnumValue (*getEnumValue)(PyObject* object) = nullptr;
  EnumValueRepr (*getEnumValueRepr)(PyObject* object) = nullptr;
};
void setEnumLangServices(const EnumLangServices& services) noexcept;
const EnumLangServices& getEnumLangServices() noexcept;

// The garbage collector's registration of enums (its GC0 operations).
struct EnumCollectorHooks {
  void (*registerEnum)(Fixture& fixture, Enum& instance, bool isNew) = nullptr;
  // Unregisters without dropping the record.
  void (*removeEnum)(Fixture& fixture, Enum& instance) = nullptr;
};
void setEnumCollectorHooks(const EnumCollectorHooks& hooks) noexcept;

// Whether the interpreter lives (kvl::isPythonAlive); tests replace it.
using InterpreterAliveCheck = bool (*)();
void setEnumInterpreterAliveCheck(InterpreterAliveCheck check) noexcept;

class Enum {
public:
  using PtrT = std::uint32_t;
  using ValueIndex = v_bindex<PtrT, Address, std::less<PtrT>>;
  using ValueVector = v_bvector<PtrT>;
  // The record view, bound weakly to the fixture, with the collector flag.
  class Record : public has_fixture<v_object<o_enum, 2, 0>> {
  public:
    using has_fixture::has_fixture;
    using has_fixture::setGCRegistered;
  };

  // Creates the enum in a read/write fixture (see the top of the file).
  Enum(const swine_ptr<Fixture>& fixture, const std::string& name, const std::string& moduleName,
       const std::vector<std::string>& values, const char* typeId);
  // Opens the enum whose record is at `address`.
  Enum(const swine_ptr<Fixture>& fixture, std::uint64_t address);
  Enum(const Enum&) = delete;
  Enum& operator=(const Enum&) = delete;
  ~Enum();

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::uint32_t getUID() const noexcept { return m_uid; }
  std::uint64_t getFixtureUUID() const noexcept { return m_fixture_uuid; }
  const EnumDef& getEnumDef() const noexcept { return *m_def; }
  std::string getTypeName() const;
  std::string getModuleName() const;
  std::optional<std::string> getTypeId() const;
  std::uint64_t size() const;
  const Record& getRecord() const noexcept { return m_record; }
  Record& getRecord() noexcept { return m_record; }

  // The value UID of a text of this enum; InputException "Enum value not
  // found: <text>" (find) or 0 (tryFind) for any other text.
  PtrT find(const std::string& text) const;
  PtrT tryFind(const std::string& text) const;
  EnumValue makeValue(const std::string& text) const;
  // InputException "Enum value not found by UID: <uid.asULong()>".
  EnumValue get(EnumValueUID uid) const;
  std::vector<EnumValue> getValues() const;

  // New references to the cached Python value objects.
  PyObject* getLangValueByName(const std::string& text);
  PyObject* getLangValue(const EnumValue& value) { return getLangValueByName(value.m_value); }
  PyObject* getLangValueByUID(EnumValueUID uid);
  // Requires ordinal < size().
  PyObject* getLangValueAt(std::uint32_t ordinal);
  // Null (no error set, nothing cached) when the name is not a value.
  PyObject* getAttr(const std::string& name);

  void commit();
  void detach();

  // The operations of the garbage collector's enum row (storage class
  // KVL_ENUM_TYPE_REF), with detach and commit above:
  //   hasRefs         either counter of the record's header is not 0;
  //   invalidate      forget the record (an enum made in a cancelled atomic
  //                   section): the handle is reset, nothing is written;
  //   drop            free the record (the handle becomes null);
  //   getTypedAddress ((record address << 14) | 0x3fff, KVL_ENUM_TYPE_REF);
  //   dropByAddress   open the enum at an address and release it at once.
  bool hasRefs() const;
  void invalidate() noexcept { m_record.invalidate(); }
  void drop();
  std::pair<std::uint64_t, std::uint8_t> getTypedAddress() const noexcept;
  static void dropByAddress(const swine_ptr<Fixture>& fixture, std::uint64_t address);

private:
  std::string fetchText(PtrT key) const;
  PyObject* makeLangValue(const std::string& text, PtrT key);
  void registerWithCollector(const swine_ptr<Fixture>& fixture, bool isNew);

  Record m_record;
  std::uint64_t m_fixture_uuid = 0;
  std::uint32_t m_uid = 0;
  pools::RC_LimitedStringPool* m_string_pool = nullptr;
  ValueIndex m_index;
  ValueVector m_vector;
  std::unordered_map<std::string, PyObject*, Fnv1aHash> m_name_cache;
  std::unordered_map<std::uint32_t, PyObject*> m_ordinal_cache;
  std::unique_ptr<EnumDef> m_def;
};

}  // namespace kvl::object_model
