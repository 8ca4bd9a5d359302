// Enum values serialized and read back (open prefix, closed prefix, the
// registered Python type or none), their refusals of damaged bytes, and
// enum values stored as members and unloaded again, across prefixes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumSerialization.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "support/PrefixFileFixture.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::messageOf;
using test::PrefixFileFixture;
using test::PyScope;

// Stand-ins for the Python layer: capsules that carry the engine's values,
// and a registry of type definitions found by their name variants.
constexpr const char* kValueName = "test.EnumValue";
// PyCapsule compares this name on each access, so it is what tells a representation capsule apart
// from a value capsule.
constexpr const char* kReprName = "test.EnumValueRepr";

// Global because findTypeDef has no parameter through which a registry could reach it. The fixture
// empties it before and after each test, so one test's registrations cannot satisfy another's
// lookup.
std::vector<std::shared_ptr<EnumTypeDef>> g_registered;

// Returns a new reference. The capsule owns a heap copy of the value, which its destructor deletes
// with the last reference; the destructor must ask for the same name, or it gets null and the copy
// leaks.
PyObject* makeValue(const EnumValue& value) {
  return PyCapsule_New(new EnumValue(value), kValueName,
                       [](PyObject* c) { delete static_cast<EnumValue*>(PyCapsule_GetPointer(c, kValueName)); });
}
PyObject* makeRepr(const std::shared_ptr<EnumTypeDef>& def, const std::string& value) {
  return PyCapsule_New(new EnumValueRepr{def, value}, kReprName,
                       [](PyObject* c) { delete static_cast<EnumValueRepr*>(PyCapsule_GetPointer(c, kReprName)); });
}
// Goes through the whole registry for variant 0, then 1, 2 and 3, so a match under a lower variant
// wins whatever the order of registration. Null means no type is known, which a reader in a
// foreign prefix turns into "Enum type not found".
std::shared_ptr<EnumTypeDef> findTypeDef(const EnumDef& def) {
  for (int variant = 0; variant < 4; ++variant) {
    const auto key = getEnumKeyVariant(def, def.getTypeId(), variant);
    // A definition may have no key for a variant. Without this skip, two absent keys would compare
    // equal and match unrelated types.
    if (!key) continue;
    for (const auto& known : g_registered) {
      if (getEnumKeyVariant(*known, known->getTypeId(), variant) == key) return known;
    }
  }
  return nullptr;
}
// The object must be a value capsule: for another name PyCapsule_GetPointer returns null, which is
// dereferenced here. The result is a copy, so it may outlive the capsule.
EnumValue valueOf(PyObject* object) { return *static_cast<EnumValue*>(PyCapsule_GetPointer(object, kValueName)); }
EnumValueRepr reprOf(PyObject* object) {
  return *static_cast<EnumValueRepr*>(PyCapsule_GetPointer(object, kReprName));
}
bool isValue(PyObject* object) { return PyCapsule_IsValid(object, kValueName); }
bool isRepr(PyObject* object) { return PyCapsule_IsValid(object, kReprName); }

class EnumValues : public ::testing::Test {
protected:
  void SetUp() override {
    g_registered.clear();
    // The order is positional: make a value, make a representation, find a type, unwrap a value,
    // unwrap a representation.
    setEnumLangServices({&makeValue, &makeRepr, &findTypeDef, &valueOf, &reprOf});
  }
  void TearDown() override {
    g_registered.clear();
    setEnumLangServices({});
  }
  // The fixture shares ownership of the factory, so the returned reference is good only while the
  // fixture keeps its resource.
  static EnumFactory& createFactory(const swine_ptr<Fixture>& fixture) {
    return fixture->addResource(std::make_shared<EnumFactory>(fixture));
  }
  // `whole`: the bytes hold exactly one record.
  static shared_py_object read(const swine_ptr<Fixture>& fixture, const std::vector<std::byte>& bytes, bool repr,
                               bool whole = true) {
    const std::byte* at = bytes.data();
    const std::byte* end = at + bytes.size();
    // The reader moves `at` past what it consumes, and the wrapper takes over the returned
    // reference, so callers have nothing to release.
    shared_py_object result(repr ? deserializeEnumValueRepr(fixture, at, end) : deserializeEnumValue(fixture, at, end));
    if (whole) {
      EXPECT_EQ(at, end);
    }
    return result;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so capsules held by a test
  // body's locals are released while it still exists.
  PyScope py;
};

TEST_F(EnumValues, SerializedValueLayoutAndReadBackInItsOwnPrefix) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto color = factory.getOrCreateEnum(EnumDef("Color", "pkg", {"red", "green"}, "cid"));
  const EnumValue green = color->makeValue("green");
  std::vector<std::byte> bytes;
  serializeEnumValue(green, bytes);

  // Copied out with memcpy because the fields are packed: the 8-byte one starts at offset 2, where
  // a direct load would be misaligned.
  auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  auto u64 = [&](std::size_t at) { std::uint64_t v; std::memcpy(&v, bytes.data() + at, 8); return v; };
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u64(2), file->getUUID());
  EXPECT_EQ(u32(10), green.m_enum_uid);
  EXPECT_EQ(u32(14), green.m_value_uid);
  EXPECT_EQ(std::to_integer<int>(bytes[18]), 5);
  EXPECT_EQ(std::memcmp(bytes.data() + 19, "green", 5), 0);
  // The definition is encoded separately through o_enum_def, so the record's embedded copy can be
  // compared byte for byte.
  std::vector<std::byte> def(o_enum_def::measure(color->getEnumDef()));
  o_enum_def::write(def.data(), color->getEnumDef());
  // 24 is 2 (version) + 8 (prefix UUID) + 4 + 4 (the two uids) + 1 (length) + 5 ("green"); the
  // last byte is the sentinel. This is an ASSERT because the comparison below reads def.size()
  // bytes from offset 24.
  ASSERT_EQ(bytes.size(), 24 + def.size() + 1);
  EXPECT_EQ(std::memcmp(bytes.data() + 24, def.data(), def.size()), 0);
  EXPECT_EQ(bytes.back(), std::byte{0});

  shared_py_object back = read(file.fixture(), bytes, false);
  shared_py_object cached(color->getLangValueByName("green"));
  // Compares pointers, not contents: reading must hand back the factory's cached object rather
  // than a second capsule for the same value.
  EXPECT_EQ(back.get(), cached.get());
}

TEST_F(EnumValues, ReadBackWhereThePrefixIsNotOpen) {
  PrefixFileFixture file;
  test::TempDir dir;
  const std::string path = dir.file("elsewhere.kvl");
  test::FileFixture::create(path);
  test::FileFixture other(path, AccessType::READ_WRITE, "other");
  EnumFactory& factory = createFactory(file.fixture());
  createFactory(other.fixture());
  const EnumValue red = factory.getOrCreateEnum(EnumDef("Color", "pkg", {"red"}, nullptr))->makeValue("red");
  std::vector<std::byte> bytes;
  serializeEnumValue(red, bytes);

  // The enum was created only in the first prefix and the registry is still empty, so neither
  // source can supply the type.
  EXPECT_EQ(messageOf<InputException>([&] { read(other.fixture(), bytes, false); }),
            "Enum type not found: EnumDef {Color, module_name: pkg}\n");
  auto registered = std::make_shared<EnumTypeDef>(EnumDef("Color", "pkg", {"red"}, nullptr), nullptr);
  g_registered.push_back(registered);
  shared_py_object repr = read(other.fixture(), bytes, false);
  ASSERT_TRUE(isRepr(repr.get()));
  // The representation carries the registered definition itself, not an equal one rebuilt from the
  // bytes.
  EXPECT_EQ(reprOf(repr.get()).m_type_def, registered);
  EXPECT_EQ(reprOf(repr.get()).m_value, "red");
}

TEST_F(EnumValues, RepresentationsSerializedAndResolved) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  const std::string longName(127, 'p');
  for (const char* prefix : {static_cast<const char*>(nullptr), "space", longName.c_str()}) {
    auto def = std::make_shared<EnumTypeDef>(EnumDef("Shape", "geo", {"round", "square"}, nullptr), prefix);
    // Replaces the registry instead of adding to it, so the lookup cannot return the definition of
    // an earlier round, which differs only in its prefix name.
    g_registered = {def};
    std::vector<std::byte> bytes;
    serializeEnumValueRepr(EnumValueRepr{def, "square"}, bytes);
    EXPECT_EQ(bytes.back(), std::byte{0});
    // The prefix name closes the record: 7F for none, 80 7F before 127 bytes.
    if (!prefix) {
      EXPECT_EQ(bytes[bytes.size() - 2], std::byte{0x7F});
    } else if (longName == prefix) {
      // Counted from the end: 1 sentinel + 127 name bytes + 2 length bytes = 130. A plain 7F would
      // be taken for "no prefix name", hence the longer form at this length.
      EXPECT_EQ(bytes[bytes.size() - 130], std::byte{0x80});
      EXPECT_EQ(bytes[bytes.size() - 129], std::byte{0x7F});
    }
    // No enum in the prefix yet: the representation again, nothing created.
    shared_py_object first = read(file.fixture(), bytes, true);
    ASSERT_TRUE(isRepr(first.get()));
    EXPECT_TRUE(reprOf(first.get()) == (EnumValueRepr{def, "square"}));
    EXPECT_EQ(factory.tryGetExistingEnum(*def), nullptr);
  }
  // The loop leaves the definition with the 127-byte prefix name registered. Once its enum exists
  // in the prefix, the same kind of record yields a value instead of a representation.
  auto def = g_registered[0];
  auto shape = factory.getOrCreateEnum(*def);
  std::vector<std::byte> bytes;
  serializeEnumValueRepr(EnumValueRepr{def, "square"}, bytes);
  shared_py_object resolved = read(file.fixture(), bytes, true);
  ASSERT_TRUE(isValue(resolved.get()));
  shared_py_object cached(shape->getLangValueByName("square"));
  EXPECT_EQ(resolved.get(), cached.get());
}

TEST_F(EnumValues, DamagedBytesAreRefused) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto color = factory.getOrCreateEnum(EnumDef("Color", "pkg", {"red"}, "cid"));
  auto def = std::make_shared<EnumTypeDef>(color->getEnumDef(), "pfx");
  g_registered = {def};
  std::vector<std::byte> value, repr;
  serializeEnumValue(color->makeValue("red"), value);
  serializeEnumValueRepr(EnumValueRepr{def, "red"}, repr);

  for (bool isReprForm : {false, true}) {
    const auto& bytes = isReprForm ? repr : value;
    // Starts with empty input and stops before the cut that drops only the sentinel, since that
    // one fails with a different exception, checked below.
    for (std::size_t n = 0; n + 1 < bytes.size(); ++n) {
      const std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(messageOf<InputException>([&] { read(file.fixture(), cut, isReprForm); }), "Buffer underflow\n")
          << n;
    }
    const std::vector<std::byte> noSentinel(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(messageOf<InternalException>([&] { read(file.fixture(), noSentinel, isReprForm); }),
              "Not enough bytes to read\n");
    auto sentinel = bytes;
    sentinel.back() = std::byte{1};
    EXPECT_EQ(messageOf<InputException>([&] { read(file.fixture(), sentinel, isReprForm); }),
              "Invalid sentinel byte for EnumValue deserialization\n");
    auto newer = bytes;
    // Byte 0 belongs to the version field, which is 0 in a valid record.
    newer[0] = std::byte{1};
    EXPECT_NE(messageOf<InternalException>([&] { read(file.fixture(), newer, isReprForm); }).find("object version invalid"),
              std::string::npos);
  }
  // A value length of six continuation bytes.
  std::vector<std::byte> wide(value.begin(), value.begin() + 18);
  for (int i = 0; i < 6; ++i) wide.push_back(std::byte{0x81});
  // Zero padding gives the reader enough bytes, so the refusal comes from the overlong length and
  // not from "Buffer underflow".
  wide.resize(wide.size() + 64);
  EXPECT_EQ(messageOf<InternalException>([&] { read(file.fixture(), wide, false); }), "bad data\n");

  // Random and mutated byte strings end in a value or an error.
  std::mt19937 random(2029);
  // The generator's seed is fixed, so a failing round repeats on the next run.
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::byte> data = random() % 3 == 0 ? value : repr;
    // Chosen independently of the bytes, so each reader also meets records of the other form.
    const bool asRepr = random() % 2;
    // Gives a length of 0 to 39: this may cut the record or extend it with zero bytes.
    if (random() % 4 == 0) data.resize(random() % 40);
    // Changes up to three bytes. The empty check keeps the modulo below from dividing by zero.
    for (int k = random() % 4; k-- > 0 && !data.empty();) {
      data[random() % data.size()] = static_cast<std::byte>(random() & 0xFF);
    }
    if (random() % 3 == 0) data.resize(random() % (data.size() + 1));
    // Only these three exception types are accepted; another one escapes and fails the test.
    try {
      read(file.fixture(), data, asRepr, false);
    } catch (const InputException&) {
    } catch (const InternalException&) {
    } catch (const BadAddressException&) {
    }
    // A refused read may leave a Python error pending, which would otherwise carry over into the
    // next round.
    PyErr_Clear();
  }
}

TEST_F(EnumValues, StoredAsMembersAcrossPrefixes) {
  PrefixFileFixture file;
  test::TempDir dir;
  const std::string path = dir.file("source.kvl");
  test::FileFixture::create(path);
  test::FileFixture source(path, AccessType::READ_WRITE, "source");
  EnumFactory& factory = createFactory(file.fixture());
  EnumFactory& sourceFactory = createFactory(source.fixture());
  factory.getOrCreateEnum(EnumDef("Pad", "m", {"x", "y"}, nullptr));

  // A value of this prefix: its identity, bit 63 set.
  auto local = factory.getOrCreateEnum(EnumDef("Size", "m", {"s", "l"}, nullptr));
  shared_py_object large(local->getLangValueByName("l"));
  const std::uint64_t word = createMember<std::uint64_t>(file.fixture(), TypeId::KVL_ENUM_VALUE, large.get(),
                                                         StorageClass::KVL_ENUM_VALUE, {});
  // The enum uid with its top bit set fills the high half and the value uid the low half: uids
  // 0x10 and 0x22 would give 0x8000001000000022.
  EXPECT_EQ(word, (static_cast<std::uint64_t>(local->getUID() | 0x80000000u) << 32) | local->find("l"));
  shared_py_object back(unloadMember(file.fixture(), StorageClass::KVL_ENUM_VALUE, word));
  EXPECT_EQ(back.get(), large.get());
  unrefMember(file.fixture(), StorageClass::KVL_ENUM_VALUE, word);  // holds nothing

  // A value of another prefix is migrated (its enum created here).
  shared_py_object foreign(sourceFactory.getOrCreateEnum(EnumDef("Mood", "m", {"calm", "glad"}, nullptr))
                               ->getLangValueByName("glad"));
  const std::uint64_t migrated = createMember<std::uint64_t>(file.fixture(), TypeId::KVL_ENUM_VALUE, foreign.get(),
                                                             StorageClass::KVL_ENUM_VALUE, {});
  auto mood = factory.tryGetExistingEnum(EnumDef("Mood", "m", {"calm", "glad"}, nullptr));
  // The lookup does not create enums, so a non-null result shows that createMember made this one.
  ASSERT_TRUE(mood);
  EXPECT_EQ(EnumValueUID::fromULong(migrated), (EnumValueUID{mood->getUID(), mood->find("glad")}));
  shared_py_object unloaded(unloadMember(file.fixture(), StorageClass::KVL_ENUM_VALUE, migrated));
  EXPECT_EQ(valueOf(unloaded.get()).m_value, "glad");
  // The two values belong to different prefixes and must still compare equal.
  EXPECT_TRUE(valueOf(unloaded.get()) == valueOf(foreign.get()));

  // A representation is resolved, creating its enum in a writable prefix.
  auto def = std::make_shared<EnumTypeDef>(EnumDef("Tone", "m", {"low", "high"}, "tone-id"), nullptr);
  // The registry is empty in this test, so the enum is made from the definition that the
  // representation carries.
  shared_py_object repr(makeRepr(def, "high"));
  const std::uint64_t resolved = createMember<std::uint64_t>(file.fixture(), TypeId::KVL_ENUM_VALUE_REPR, repr.get(),
                                                             StorageClass::KVL_ENUM_VALUE, {});
  auto tone = factory.getExistingEnum(*def);
  EXPECT_EQ(EnumValueUID::fromULong(resolved), (EnumValueUID{tone->getUID(), tone->find("high")}));
  // The enum exists by now, so the refusal concerns the value name alone.
  shared_py_object missing(makeRepr(def, "middle"));
  EXPECT_EQ(messageOf<InputException>([&] {
              createMember<std::uint64_t>(file.fixture(), TypeId::KVL_ENUM_VALUE_REPR, missing.get(),
                                          StorageClass::KVL_ENUM_VALUE, {});
            }),
            "Enum value not found: middle\n");

  // Members read back after reopening.
  const std::uint64_t factoryAddress = factory.getAddress();
  // The factory's address is taken before this call because `factory` belongs to the fixture that
  // is being replaced.
  file.reopen();
  // Attaches to the stored factory by its address; a newly created one would not hold the enums
  // that the three words refer to.
  EnumFactory& reopened = file->addResource(std::make_shared<EnumFactory>(file.fixture(), factoryAddress));
  for (auto [w, text] : {std::pair{word, "l"}, std::pair{migrated, "glad"}, std::pair{resolved, "high"}}) {
    shared_py_object again(unloadMember(file.fixture(), StorageClass::KVL_ENUM_VALUE, w));
    // Compared by text, since the cached Python objects seen earlier came from the factory before
    // reopening.
    EXPECT_EQ(valueOf(again.get()).m_value, text);
  }
  (void)reopened;
}

}  // namespace
}  // namespace kvl::object_model
