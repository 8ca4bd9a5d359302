// Storage classes: the three tables of the mapper, the printed names, the
// fidelity and the built-in type of persistent collections.
#include <gtest/gtest.h>

#include <sstream>

#include "core/utils/Exception.hpp"
#include "object_model/value/StorageClass.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;
using SC = StorageClass;

// Checks fixed tables of expected results against the conversions between type ids and storage
// classes, so a change to any listed mapping fails with the id or code that moved. The first test
// goes from type id to storage class through the shared mapper, the second goes back through
// toTypeId, and the third covers names, fidelity and built-in type ids. The two directions are not
// inverses, since several ids share one class, so each has its own expectations. The tests keep no
// state between them and can run in any order.
const StorageClassMapper& mapper() { return StorageClassMapper::get(); }

// The packed column differs from the plain one in two rows only: ids 0 and 17 (NONE and BOOLEAN)
// both become PACK_2. Gaps in the numbering, such as 14 or 105, give INVALID without throwing.
TEST(StorageClass, EveryTypeIdMapsToItsClassInThePlainAndPackedTables) {
  const struct {
    std::uint16_t id;
    SC plain;
    SC packed;
  } rows[] = {
      {0, SC::NONE, SC::PACK_2},          {1, SC::INT64, SC::INT64},
      {2, SC::FP_NUMERIC64, SC::FP_NUMERIC64}, {3, SC::STRING_REF, SC::STRING_REF},
      {4, SC::KVL_LIST, SC::KVL_LIST},    {5, SC::KVL_DICT, SC::KVL_DICT},
      {6, SC::KVL_SET, SC::KVL_SET},      {7, SC::DATETIME, SC::DATETIME},
      {8, SC::DATETIME_TZ, SC::DATETIME_TZ}, {9, SC::DATE, SC::DATE},
      {10, SC::TIME, SC::TIME},           {11, SC::TIME_TZ, SC::TIME_TZ},
      {12, SC::KVL_TUPLE, SC::KVL_TUPLE}, {13, SC::KVL_SERIALIZED, SC::KVL_SERIALIZED},
      {14, SC::INVALID, SC::INVALID},     {15, SC::BYTES, SC::BYTES},
      {16, SC::INVALID, SC::INVALID},     {17, SC::BOOLEAN, SC::PACK_2},
      {18, SC::DECIMAL, SC::DECIMAL},     {19, SC::CALLABLE, SC::CALLABLE},
      {20, SC::INVALID, SC::INVALID},     {99, SC::INVALID, SC::INVALID},
      {100, SC::OBJECT_REF, SC::OBJECT_REF}, {101, SC::KVL_LIST, SC::KVL_LIST},
      {102, SC::KVL_DICT, SC::KVL_DICT},  {103, SC::KVL_TUPLE, SC::KVL_TUPLE},
      {104, SC::KVL_SET, SC::KVL_SET},    {105, SC::INVALID, SC::INVALID},
      {107, SC::INVALID, SC::INVALID},    {108, SC::KVL_INDEX, SC::KVL_INDEX},
      {109, SC::BYTES_ARRAY, SC::BYTES_ARRAY}, {110, SC::INVALID, SC::INVALID},
      {111, SC::KVL_ENUM_VALUE, SC::KVL_ENUM_VALUE}, {112, SC::INVALID, SC::INVALID},
      {113, SC::KVL_CLASS, SC::KVL_CLASS}, {114, SC::KVL_ENUM_VALUE, SC::KVL_ENUM_VALUE},
      {115, SC::INVALID, SC::INVALID},    {116, SC::OBJECT_WEAK_REF, SC::OBJECT_WEAK_REF},
      {117, SC::INVALID, SC::INVALID},    {118, SC::KVL_CLASS, SC::KVL_CLASS},
      // Answered before the tables.
      {119, SC::OBJECT_REF, SC::OBJECT_REF}, {120, SC::KVL_WEAK_SET, SC::KVL_WEAK_SET},
  };
  for (const auto& row : rows) {
    const auto id = static_cast<TypeId>(row.id);
    EXPECT_EQ(mapper().getPreStorageClass(id, false), row.plain) << "type id " << row.id;
    EXPECT_EQ(mapper().getPreStorageClass(id, true), row.packed) << "type id " << row.id;
  }
  // 121 is the first id past the last row above. From there the lookup throws instead of giving
  // INVALID, whichever table is asked for.
  for (std::uint16_t id : {121, 122, 255, 1000, 0xFFFF}) {
    for (bool packed : {false, true}) {
      EXPECT_EQ(messageOf<InputException>([&] { mapper().getPreStorageClass(static_cast<TypeId>(id), packed); }),
                "Storage class unknown for common language type ID: " + std::to_string(id) + "\n");
    }
  }
}

// Where ids share a class the higher one usually wins: 4 and 101 both map to KVL_LIST, which goes
// back to 101. OBJECT_REF is the exception, giving 100 although 119 maps to it too. A class with
// no type id of its own, such as PACK_2, gives 0xFFFF and does not throw.
TEST(StorageClass, TheBackTableGivesTheLaterTypeIdAndRefusesCodesAbove33) {
  const struct {
    SC storageClass;
    std::uint16_t id;
  } rows[] = {
      {SC::UNDEFINED, 0xFFFF},    {SC::NONE, 0},           {SC::STRING_REF, 3},      {SC::POOLED_STRING, 3},
      {SC::INT64, 1},             {SC::PTIME64, 0xFFFF},   {SC::FP_NUMERIC64, 2},    {SC::DATE, 9},
      {SC::DATETIME, 7},          {SC::DATETIME_TZ, 8},    {SC::TIME, 10},           {SC::TIME_TZ, 11},
      {SC::DECIMAL, 18},          {SC::OBJECT_REF, 100},   {SC::KVL_LIST, 101},      {SC::KVL_DICT, 102},
      {SC::KVL_SET, 104},         {SC::KVL_TUPLE, 103},    {SC::STR64, 3},           {SC{19}, 0xFFFF},
      {SC{20}, 0xFFFF},           {SC::KVL_CLASS, 118},    {SC::KVL_INDEX, 108},     {SC::BYTES, 15},
      {SC::KVL_SERIALIZED, 13},   {SC::BYTES_ARRAY, 109},  {SC::KVL_ENUM_TYPE_REF, 0xFFFF},
      {SC::KVL_ENUM_VALUE, 114},  {SC::BOOLEAN, 17},       {SC::PACK_2, 0xFFFF},     {SC::OBJECT_WEAK_REF, 116},
      {SC::DELETED, 0xFFFF},      {SC::CALLABLE, 19},      {SC::KVL_WEAK_SET, 120},
  };
  for (const auto& row : rows) {
    // The int conversion makes the failure message show a number, as a character-sized integer
    // would be streamed as a character.
    EXPECT_EQ(toInt(toTypeId(row.storageClass)), row.id) << "storage class " << int{toInt(row.storageClass)};
  }
  // 34 is the first refused code. 246, 254 and 255 are refused here although they have printed
  // names.
  for (int code : {34, 200, 246, 254, 255}) {
    EXPECT_EQ(messageOf<InputException>([&] { toTypeId(static_cast<SC>(code)); }),
              "Type ID unknown for storage class: " + std::to_string(code) + "\n");
  }
}

TEST(StorageClass, PrintedNamesFidelityAndBuiltinTypes) {
  // Compares the stream operator with getStorageClassName, so each expectation below covers both.
  auto printed = [](int code) {
    std::ostringstream out;
    out << static_cast<SC>(code);
    EXPECT_EQ(out.str(), getStorageClassName(static_cast<SC>(code)));
    return out.str();
  };
  EXPECT_EQ(printed(0), "UNDEFINED");
  EXPECT_EQ(printed(2), "STRING_REF");
  EXPECT_EQ(printed(29), "PACK_2");
  EXPECT_EQ(printed(33), "KVL_WEAK_SET");
  EXPECT_EQ(printed(246), "EMBEDDED_OBJECT_REF");
  EXPECT_EQ(printed(254), "OBJECT_LONG_WEAK_REF");
  EXPECT_EQ(printed(255), "INVALID");
  // 19 and 20 have rows in the back table but no name, so a code toTypeId accepts may still print
  // as ERROR!.
  for (int code : {19, 20, 32, 34, 40, 245}) EXPECT_EQ(printed(code), "ERROR!") << code;

  // The counter is an int because an 8-bit one would wrap at 255 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(getStorageFidelity(static_cast<SC>(code)), code == 29 ? 2u : 0u) << code;
  }

  // Ids without a built-in counterpart come back unchanged, even 0xFFFF, which getPreStorageClass
  // refuses.
  const struct {
    std::uint16_t in, out;
  } builtins[] = {{101, 4}, {102, 5}, {103, 12}, {104, 6}, {109, 16}, {100, 100}, {4, 4}, {120, 120}, {0xFFFF, 0xFFFF}};
  for (const auto& row : builtins) EXPECT_EQ(toInt(getBuiltinTypeId(static_cast<TypeId>(row.in))), row.out);
}

}  // namespace
}  // namespace kvl::object_model
