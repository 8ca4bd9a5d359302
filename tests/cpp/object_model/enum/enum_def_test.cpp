// Enum definitions: the values hash and the name-variant keys, equality of
// declared and read-back definitions, the printers, value identities, and
// the packed definition written, read and refused when damaged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;

// The type id is an argument of getEnumKeyVariant and is not taken from the definition: color is
// declared without one, yet passing "tid" yields the variant-0 key, and passing null yields none.
// Variants 0 to 3 are accepted and may return no key, while an id outside that range, such as 4 or
// -1, raises InputException.
TEST(EnumDef, ValuesHashAndKeyVariants) {
  const EnumDef color("Color", "pkg.mod", {"abc"}, nullptr);
  EXPECT_EQ(color.getValuesHash(), 88168267);
  EXPECT_EQ(getEnumKeyVariant(color, nullptr, 0), std::nullopt);
  EXPECT_EQ(getEnumKeyVariant(color, "tid", 0), "tid");
  EXPECT_EQ(getEnumKeyVariant(color, nullptr, 1), "enum:Color.pkg:pkg.mod");
  EXPECT_EQ(getEnumKeyVariant(color, nullptr, 2), "enum:Color#:88168267");
  EXPECT_EQ(getEnumKeyVariant(color, nullptr, 3), std::nullopt);
  EXPECT_EQ(messageOf<InputException>([&] { getEnumKeyVariant(color, nullptr, 4); }),
            "Invalid type name variant id: 4\n");
  EXPECT_EQ(messageOf<InputException>([&] { getEnumKeyVariant(color, nullptr, -1); }),
            "Invalid type name variant id: -1\n");

  // No values: hash 0 and no variant-2 key.
  const EnumDef empty("Empty", "m", std::vector<std::string>{}, nullptr);
  EXPECT_EQ(empty.getValuesHash(), 0);
  EXPECT_EQ(getEnumKeyVariant(empty, nullptr, 2), std::nullopt);

  // A hash with bit 31 set is printed unsigned.
  bool seen = false;
  // The sign of a hash cannot be chosen directly, so up to 64 one-value definitions are tried
  // until one hashes negative. The seen flag keeps the test from passing without having compared a
  // key.
  for (int i = 0; i < 64 && !seen; ++i) {
    const EnumDef def("E", "m", {"v" + std::to_string(i)}, nullptr);
    if (def.getValuesHash() >= 0) continue;
    seen = true;
    EXPECT_EQ(getEnumKeyVariant(def, nullptr, 2),
              "enum:E#:" + std::to_string(static_cast<std::uint32_t>(def.getValuesHash())));
  }
  EXPECT_TRUE(seen);

  // XOR: order is lost and equal pairs cancel.
  EXPECT_EQ(EnumDef("A", "m", {"x", "y"}, nullptr).getValuesHash(),
            EnumDef("A", "m", {"y", "x"}, nullptr).getValuesHash());
  // The two hashes of "a" cancel to zero, which leaves the hash of "b" alone. Different value
  // lists can therefore share a variant-2 key.
  EXPECT_EQ(EnumDef("A", "m", {"a", "a", "b"}, nullptr).getValuesHash(),
            EnumDef("A", "m", {"b"}, nullptr).getValuesHash());
}

TEST(EnumDef, EqualityOfDeclaredAndReadBackDefinitions) {
  const EnumDef ab("A", "m", {"a", "b"}, nullptr);
  // The type id takes no part in equality, so a definition with "tid" equals one without.
  EXPECT_EQ(ab, EnumDef("A", "m", {"a", "b"}, "tid"));
  EXPECT_EQ(ab, EnumDef("A", "other", {"a", "b"}, nullptr));  // name and hash
  EXPECT_NE(ab, EnumDef("A", "m", {"b", "a"}, nullptr));       // same hash, other order
  EXPECT_NE(ab, EnumDef("A", "m", {"a"}, nullptr));
  // Read back: no values, two of name, module and hash decide.
  const EnumDef stored("A", "m", 77, std::nullopt);
  EXPECT_EQ(stored, EnumDef("A", "n", 77, std::nullopt));
  EXPECT_EQ(stored, EnumDef("B", "m", 77, std::nullopt));
  // Only the name still agrees here, one match out of three, so the definitions differ. The two
  // cases above each have two matches.
  EXPECT_NE(stored, EnumDef("A", "n", 78, std::nullopt));
  EXPECT_NE(stored, ab);  // value lists differ
}

TEST(EnumDef, PrintersAndIdentities) {
  EXPECT_EQ(EnumDef("Color", "pkg", {"r"}, nullptr).toString(), "EnumDef {Color, module_name: pkg}");
  EXPECT_EQ(EnumTypeDef(EnumDef("Color", "pkg", {"r", "g"}, nullptr), nullptr).toString(),
            "EnumTypeDef {Color, module_name: pkg, values: [r, g], type_id: null, prefix_name: null}");
  const EnumTypeDef named(EnumDef("C", "p", std::vector<std::string>{}, "tid"), "space");
  EXPECT_EQ(named.toString(), "EnumTypeDef {C, module_name: p, values: [], type_id: tid, prefix_name: space}");
  EXPECT_STREQ(named.getPrefixName(), "space");
  // A missing prefix name prints as null in toString(), but asking for it through prefixName()
  // throws instead of returning an empty text.
  EXPECT_THROW(EnumTypeDef(EnumDef("C", "p", std::vector<std::string>{}, nullptr), nullptr).prefixName(), std::bad_optional_access);

  const EnumValueUID uid{5, 7};
  // The packed form sets bit 63, puts the enum UID in the bits from 32 up and the value UID in the
  // low 32 bits: 2^63 + 5 * 2^32 + 7 = 9223372058329612295. The enum UID thus has 31 bits, and the
  // pair below tests both fields at their maximum.
  EXPECT_EQ(uid.asULong(), 9223372058329612295ULL);
  EXPECT_EQ(EnumValueUID::fromULong(uid.asULong()), uid);
  EXPECT_EQ(EnumValueUID::fromULong(EnumValueUID{0x7fffffff, 0xffffffff}.asULong()),
            (EnumValueUID{0x7fffffff, 0xffffffff}));
}

// The buffer is allocated to exactly what measure() reports, and write() must return its end. A
// disagreement between the two would leave unused bytes or run past the buffer.
std::vector<std::byte> pack(const EnumDef& def) {
  std::vector<std::byte> bytes(o_enum_def::measure(def));
  EXPECT_EQ(o_enum_def::write(bytes.data(), def), bytes.data() + bytes.size());
  return bytes;
}

// safeSizeOf() has to come first: it walks the definition inside the bounds held by buf and throws
// on damage, whereas read() gets a bare pointer and no length. When the walk throws, read() is
// never reached.
EnumDef unpack(const std::vector<std::byte>& bytes) {
  const std::byte* at = bytes.data();
  safe_buf_t buf(&serial::bufferUnderflow(), at, at + bytes.size());
  const std::size_t size = o_enum_def::safeSizeOf(buf);
  EXPECT_EQ(size, bytes.size());
  return o_enum_def::read(at);
}

// Values are not part of the packed form, so a definition read back has the hash but an empty
// value list. The empty type id is among the cases because it must stay distinct from an absent
// one.
TEST(EnumDef, PackedDefinitionRoundTripsWithNullableTypeId) {
  const std::string long_id(127, 'i');
  for (const char* typeId : {static_cast<const char*>(nullptr), "", "t", long_id.c_str()}) {
    const EnumDef def("Name", "module.sub", {"a", "b", "c"}, typeId);
    const auto bytes = pack(def);
    const EnumDef back = unpack(bytes);
    EXPECT_EQ(back.getName(), "Name");
    EXPECT_EQ(back.getModuleName(), "module.sub");
    EXPECT_EQ(back.getValuesHash(), def.getValuesHash());
    EXPECT_EQ(back.typeId(), def.typeId());
    EXPECT_TRUE(back.getValues().empty());
    // The type id is the last member: absent is the lone 7F, 127 bytes 80 7F.
    const std::size_t tail = bytes.size() - (typeId ? std::string(typeId).size() : 0);
    // With the text of the type id subtracted, tail is the offset where that text starts, so the
    // bytes just before it are its length. Length 127 needs two bytes because a single 7F already
    // means absent.
    if (!typeId) {
      EXPECT_EQ(bytes.back(), std::byte{0x7F});
    } else if (long_id == typeId) {
      EXPECT_EQ(bytes[tail - 2], std::byte{0x80});
      EXPECT_EQ(bytes[tail - 1], std::byte{0x7F});
    }
  }
}

TEST(EnumDef, DamagedPackedDefinitionsAreRefused) {
  const auto bytes = pack(EnumDef("Name", "mod", {"a"}, "tid"));
  // Each proper prefix of the packed bytes is tried, from no bytes at all to all but the last one,
  // and each must be reported as an underflow.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(messageOf<InputException>([&] { unpack(cut); }), "Buffer underflow\n") << n;
  }
  auto newer = bytes;
  newer[0] = std::byte{1};
  EXPECT_NE(messageOf<InternalException>([&] { unpack(newer); }).find("object version invalid"), std::string::npos);
  // A name length of six continuation bytes.
  std::vector<std::byte> wide(bytes.begin(), bytes.begin() + 6);
  // The zero bytes appended afterwards keep the buffer from running out, so the refusal comes from
  // the overlong length and not from an underflow.
  for (int i = 0; i < 6; ++i) wide.push_back(std::byte{0x80});
  wide.resize(wide.size() + 16);
  EXPECT_EQ(messageOf<InternalException>([&] { unpack(wide); }), "bad data\n");

  // Random bytes end in a definition or an error, never past the end.
  std::mt19937 random(29);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::byte> data(random() % 24);
    // At least a quarter of the bytes are 7F on average, which makes the absent marker frequent.
    // In about half of the rounds with two bytes or more, the first two are then zeroed, because a
    // wrong version there would end the parse before the later members are reached.
    for (auto& byte : data) byte = static_cast<std::byte>(random() % 4 == 0 ? 0x7F : random() & 0xFF);
    if (data.size() >= 2 && random() % 2) data[0] = data[1] = std::byte{0};
    try {
      unpack(data);
    } catch (const InputException&) {
    } catch (const InternalException&) {
    }
  }
}

}  // namespace
}  // namespace kvl::object_model
