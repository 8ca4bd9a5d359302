// The class schema over the in-memory test space: the o_schema bytes, the
// kinds' mapping, the report order, normalization as counts move, the total
// changing under items no delta touches, the refusals, and a randomized
// model of instances whose fields change kind, flushed, committed, detached
// and reopened at random points.
#include "object_model/class/Schema.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;
using Types = std::vector<SchemaTypeId>;

constexpr SchemaTypeId sc(StorageClass storageClass) { return toInt(storageClass); }
const SchemaTypeId INT = sc(StorageClass::INT64);
const SchemaTypeId STR = sc(StorageClass::STRING_REF);
const SchemaTypeId FLT = sc(StorageClass::FP_NUMERIC64);
const SchemaTypeId DATE = sc(StorageClass::DATE);
const SchemaTypeId NONE = sc(StorageClass::NONE);
const SchemaTypeId BOOL = sc(StorageClass::BOOLEAN);

// Member index of (row i, cell j).
constexpr std::uint32_t member(std::uint32_t i, std::uint32_t j = 0) { return ((i << 6) | j) + 1; }

class SchemaTest : public ::testing::Test {
protected:
  // The test space keeps written pages until they are committed.
  void TearDown() override { m_space.commit(); }

  test::TestMemspace m_space;
  std::uint32_t m_total = 0;
  Schema::TotalFunc totalFunc() {
    return [this] { return m_total; };
  }
};

TEST(SchemaTypeIds, MappingAndReportStep) {
  struct Case {
    StorageClass storageClass;
    unsigned code;
    SchemaTypeId expected;
  };
  const Case cases[] = {
      {StorageClass::POOLED_STRING, 0, STR},
      {StorageClass::STR64, 0, STR},
      {StorageClass::KVL_SERIALIZED, 0, sc(StorageClass::BYTES)},
      {StorageClass::OBJECT_LONG_WEAK_REF, 0, sc(StorageClass::OBJECT_WEAK_REF)},
      {StorageClass::PACK_2, 0, NONE},
      {StorageClass::PACK_2, 1, BOOL},
      {StorageClass::PACK_2, 2, BOOL},
      {StorageClass::PACK_2, 3, sc(StorageClass::DELETED)},
      {StorageClass::INT64, 3, INT},
      {StorageClass::EMBEDDED_OBJECT_REF, 0, 246},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getSchemaTypeId(c.storageClass, c.code), c.expected) << int(toInt(c.storageClass)) << "/" << c.code;
  }
  EXPECT_EQ(getSchemaTypeId(StorageClass::PACK_2), sc(StorageClass::PACK_2));
  EXPECT_EQ(messageOf<InputException>([] { getSchemaTypeId(StorageClass::PACK_2, 4); }),
            "Invalid packed value store: 4\n");

  // The report's step: an embedded-object field is an immutable memo object;
  // toTypeId itself still refuses 246.
  EXPECT_EQ(schemaTypeToTypeId(246), TypeId::MEMO_IMMUTABLE_OBJECT);
  EXPECT_EQ(schemaTypeToTypeId(STR), TypeId::STRING);
  EXPECT_EQ(schemaTypeToTypeId(BOOL), TypeId::BOOLEAN);
  EXPECT_EQ(messageOf<InputException>([] { toTypeId(StorageClass::EMBEDDED_OBJECT_REF); }),
            "Type ID unknown for storage class: 246\n");
  EXPECT_EQ(messageOf<InputException>([] { schemaTypeToTypeId(300); }), "Type ID unknown for storage class: 300\n");
}

TEST_F(SchemaTest, ItemBytesAndTheSwapOfAPrimary) {
  Schema schema(m_space, totalFunc());
  const std::uint32_t x = member(3);
  // One object with x = 5.
  m_total = 1;
  schema.addType(x, INT);
  EXPECT_EQ(schema.getPrimaryType(x), INT);
  EXPECT_EQ(schema.getAllTypes(x), (Types{INT}));
  // A second one with x = "a": secondary, no swap at 1 = 1.
  m_total = 2;
  schema.addType(x, STR);
  EXPECT_EQ(schema.getAllTypes(x), (Types{INT, STR}));
  // A third with "b": the kinds swap.
  m_total = 3;
  schema.addType(x, STR);
  EXPECT_EQ(schema.getPrimaryType(x), STR);
  EXPECT_EQ(schema.getAllTypes(x), (Types{STR, INT}));

  // The item's bytes: primary at 2, the secondary o_type_item at 4..11.
  Schema::Matrix matrix(mptr(m_space, schema.getAddress()));
  const o_schema item = matrix.get(Schema::Matrix::makeKey(3, 0));
  const std::uint8_t expected[24] = {0, 0, STR, 0, 0, 0, INT, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(item.bytes(), expected, 24), 0);
}

TEST_F(SchemaTest, ReportsAndKinds) {
  Schema schema(m_space, totalFunc());
  // Primary P, secondary S (3), further X (1) and Y (2): P, S, Y, X.
  m_total = 10;
  const std::uint32_t f = member(0, 5);
  for (int i = 0; i < 4; ++i) schema.addType(f, INT);
  for (int i = 0; i < 3; ++i) schema.addType(f, STR);
  schema.addType(f, FLT);
  schema.addType(f, DATE);
  schema.addType(f, DATE);
  EXPECT_EQ(schema.getAllTypes(f), (Types{INT, STR, DATE, FLT}));
  const Schema::Item item = *schema.tryGetItem(f);
  EXPECT_EQ(item.m_further_sum, 3u);
  ASSERT_EQ(item.m_further.size(), 2u);
  EXPECT_EQ(item.m_further[0].type(), FLT);  // stored by type
  EXPECT_EQ(item.m_further[1].count(), 2u);

  // True and None: BOOLEAN reported over a NONE primary.
  m_total = 2;
  const std::uint32_t b = member(0, 6);
  schema.addType(b, getSchemaTypeId(StorageClass::PACK_2, 2));
  schema.addType(b, getSchemaTypeId(StorageClass::PACK_2, 0));
  EXPECT_EQ(schema.tryGetItem(b), std::nullopt);  // nothing before a flush
  EXPECT_EQ(schema.getPrimaryType(b), BOOL);
  EXPECT_EQ(schema.getAllTypes(b), (Types{NONE, BOOL}));

  // UNDEFINED and DELETED are never counted; a stored query is BYTES, a long
  // weak reference OBJECT_WEAK_REF.
  m_total = 1;
  const std::uint32_t q = member(1);
  schema.addType(q, getSchemaTypeId(StorageClass::DELETED));
  schema.addType(q, getSchemaTypeId(StorageClass::UNDEFINED));
  schema.flush();
  EXPECT_EQ(schema.tryGetItem(q), std::nullopt);
  schema.addType(q, getSchemaTypeId(StorageClass::KVL_SERIALIZED));
  schema.addType(member(2), getSchemaTypeId(StorageClass::OBJECT_LONG_WEAK_REF));
  EXPECT_EQ(schema.getPrimaryType(q), sc(StorageClass::BYTES));
  EXPECT_EQ(schema.getPrimaryType(member(2)), sc(StorageClass::OBJECT_WEAK_REF));

  EXPECT_EQ(messageOf<InternalException>([&] { schema.getPrimaryType(member(7, 2)); }), "Index (7,2) not found\n");
  EXPECT_EQ(messageOf<InternalException>([&] { schema.getAllTypes(member(0, 9)); }), "Index (0,9) not found\n");
  EXPECT_THROW(schema.addType(member(0, 21), INT), InternalException);
  EXPECT_THROW(schema.addType(0, INT), InternalException);
}

TEST_F(SchemaTest, WithoutATotalFunction) {
  Schema schema(m_space);
  EXPECT_EQ(messageOf<InputException>([&] { schema.flush(); }), "Total count function is not set!\n");
  schema.addType(member(0), INT);
  EXPECT_EQ(messageOf<InputException>([&] { schema.getAllTypes(member(0)); }), "Total count function is not set!\n");
  schema.setTotalFunc([] { return 1u; });
  EXPECT_EQ(schema.getAllTypes(member(0)), (Types{INT}));
}

// Instances holding x's primary kind go while another field has a pending
// delta: x is normalized against the new total too.
TEST_F(SchemaTest, AChangedTotalRecountsItemsNoDeltaTouched) {
  Schema schema(m_space, totalFunc());
  const std::uint32_t x = member(0), y = member(1);
  m_total = 10;
  for (int i = 0; i < 6; ++i) schema.addType(x, INT);
  for (int i = 0; i < 4; ++i) schema.addType(x, STR);
  schema.addType(y, INT);
  schema.flush();
  EXPECT_EQ(schema.tryGetItem(x)->m_primary, INT);
  EXPECT_EQ(schema.tryGetItem(x)->m_secondary_count, 4u);

  // Five INT holders go: their removals of the primary kind record nothing.
  m_total = 5;
  for (int i = 0; i < 5; ++i) schema.removeType(x, INT);
  schema.addType(y, STR);  // y's delta is pending
  schema.flush();
  const Schema::Item item = *schema.tryGetItem(x);
  EXPECT_EQ(item.m_primary, STR);
  EXPECT_EQ(item.m_secondary, INT);
  EXPECT_EQ(item.m_secondary_count, 1u);

  // The same without a pending delta anywhere.
  m_total = 1;
  for (int i = 0; i < 4; ++i) schema.removeType(x, STR);
  schema.flush();
  EXPECT_EQ(schema.tryGetItem(x)->m_primary, INT);
  EXPECT_EQ(schema.tryGetItem(x)->m_secondary, 0);
}

TEST_F(SchemaTest, PendingDeltasSurviveADetachAndGoWithARollback) {
  Schema schema(m_space, totalFunc());
  m_total = 2;
  schema.addType(member(0), INT);
  schema.addType(member(0), STR);
  schema.detach();
  EXPECT_TRUE(schema.hasPendingDeltas());
  EXPECT_EQ(schema.getAllTypes(member(0)), (Types{STR, INT}));  // a tie goes to the lower type
  schema.addType(member(1), INT);
  schema.rollback();
  EXPECT_FALSE(schema.hasPendingDeltas());
  schema.commit();
  EXPECT_EQ(schema.tryGetItem(member(1)), std::nullopt);
  m_space.commit();
}

// A class given a new field per write: thousands of keys between two flushes
// (the builder's tables grow, and shrink after), deltas that come back to 0
// (no item, nothing pending), and a later small batch.
TEST_F(SchemaTest, ThousandsOfNewFieldsBetweenFlushesAndDeltasBackAtZero) {
  Schema schema(m_space, totalFunc());
  m_total = 1;
  const std::uint32_t fields = 3000;
  const auto field = [](std::uint32_t k) { return member(k / 21, k % 21); };
  for (std::uint32_t k = 0; k < fields; ++k) {
    schema.addType(field(k), k % 2 ? INT : STR);
    if (k % 3 == 0) schema.removeType(field(k), k % 2 ? INT : STR);
  }
  EXPECT_TRUE(schema.hasPendingDeltas());
  schema.flush();
  EXPECT_FALSE(schema.hasPendingDeltas());
  for (std::uint32_t k = 0; k < fields; ++k) {
    SCOPED_TRACE(k);
    const std::optional<Schema::Item> item = schema.tryGetItem(field(k));
    if (k % 3 == 0) {
      EXPECT_EQ(item, std::nullopt);
    } else {
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->m_primary, k % 2 ? INT : STR);
      EXPECT_EQ(item->m_secondary, 0u);
    }
  }
  // Back at 0 between flushes: nothing pending, nothing written.
  schema.addType(field(fields), DATE);
  schema.removeType(field(fields), DATE);
  EXPECT_FALSE(schema.hasPendingDeltas());
  schema.addType(field(1), FLT);
  schema.removeType(field(1), schema.getPrimaryType(field(1)));
  schema.flush();
  EXPECT_EQ(schema.tryGetItem(field(fields)), std::nullopt);
  EXPECT_EQ(schema.getAllTypes(field(1)), (Types{FLT}));
}

// Instances with one kind per field; fields change kind, instances come and
// go; the schema is flushed, committed, detached and reopened at random
// points. After every flush each item agrees with the model's counts and is
// normalized.
TEST_F(SchemaTest, RandomInstancesAgainstACountModel) {
  const unsigned rounds = test::roundCount(4);
  const SchemaTypeId kinds[] = {INT, STR, FLT, DATE, NONE, BOOL, sc(StorageClass::KVL_LIST)};
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(round * 104729 + 17);
    test::TestMemspace space(test::TestSpaceOptions{});
    std::vector<std::uint32_t> fields;
    const std::size_t fieldCount = 1 + rng() % 6;
    while (fields.size() < fieldCount) {
      const std::uint32_t m = member(rng() % 5, rng() % 2 ? 0 : rng() % 21);
      if (std::find(fields.begin(), fields.end(), m) == fields.end()) fields.push_back(m);
    }
    // Each instance: one kind per field.
    std::vector<std::vector<SchemaTypeId>> instances;
    std::map<std::uint32_t, std::map<SchemaTypeId, std::uint32_t>> model;
    std::uint32_t total = 0;
    auto schema = std::make_unique<Schema>(space, [&] { return total; });
    const std::uint64_t address = schema->getAddress();
    // Kinds drift: a skewed choice whose favourite moves now and then.
    std::size_t favourite = 0;
    const auto kind = [&] {
      if (rng() % 3 != 0) return kinds[favourite];
      return kinds[rng() % std::size(kinds)];
    };
    const auto check = [&] {
      for (const std::uint32_t m : fields) {
        SCOPED_TRACE(m);
        const std::optional<Schema::Item> item = schema->tryGetItem(m);
        if (!item) {
          for (const auto& [type, count] : model[m]) EXPECT_EQ(count, 0u) << type;
          continue;
        }
        std::map<SchemaTypeId, std::uint32_t> stored;
        const std::int64_t primary =
            std::int64_t{total} - (item->m_secondary ? item->m_secondary_count : 0) - item->m_further_sum;
        if (item->m_secondary != 0) {
          EXPECT_NE(item->m_secondary_count, 0u);
          EXPECT_NE(item->m_secondary, item->m_primary);
          EXPECT_GE(primary, std::int64_t{item->m_secondary_count});
          stored[item->m_secondary] = item->m_secondary_count;
        } else {
          EXPECT_EQ(item->m_secondary_count, 0u);
          EXPECT_TRUE(item->m_further.empty());
        }
        std::uint32_t sum = 0;
        for (const o_type_item& entry : item->m_further) {
          EXPECT_NE(entry.count(), 0u);
          EXPECT_LE(entry.count(), item->m_secondary_count);
          EXPECT_TRUE(stored.emplace(entry.type(), entry.count()).second) << entry.type();
          sum += entry.count();
        }
        EXPECT_EQ(sum, item->m_further_sum);
        EXPECT_EQ(stored.count(item->m_primary), 0u);
        for (const auto& [type, count] : model[m]) {
          if (type == item->m_primary) {
            EXPECT_EQ(primary, std::int64_t{count}) << type;
          } else {
            EXPECT_EQ(stored.count(type) ? stored[type] : 0u, count) << type;
          }
        }
        for (const auto& [type, count] : stored) EXPECT_EQ(model[m][type], count) << type;
      }
    };
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE(step);
      const int op = static_cast<int>(rng() % 100);
      if (op < 30 || instances.empty()) {
        std::vector<SchemaTypeId> instance;
        for (const std::uint32_t m : fields) {
          instance.push_back(kind());
          schema->addType(m, instance.back());
          ++model[m][instance.back()];
        }
        instances.push_back(std::move(instance));
        ++total;
      } else if (op < 50) {
        const std::size_t at = rng() % instances.size();
        for (std::size_t f = 0; f < fields.size(); ++f) {
          schema->removeType(fields[f], instances[at][f]);
          --model[fields[f]][instances[at][f]];
        }
        instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(at));
        --total;
      } else if (op < 85) {
        std::vector<SchemaTypeId>& instance = instances[rng() % instances.size()];
        const std::size_t f = rng() % fields.size();
        const SchemaTypeId next = kind();
        if (next != instance[f]) {
          schema->removeType(fields[f], instance[f]);
          --model[fields[f]][instance[f]];
          schema->addType(fields[f], next);
          ++model[fields[f]][next];
          instance[f] = next;
        }
      } else if (op < 93) {
        schema->flush();
        check();
      } else if (op < 96) {
        schema->commit();
        space.commit();
        check();
      } else if (op < 98) {
        schema->flush();
        schema->detach();
        check();
      } else {
        // Reopened: the total remembered is gone, so the next flush walks
        // every item.
        schema->flush();
        schema = std::make_unique<Schema>(mptr(space, address), [&] { return total; });
        check();
      }
      if (rng() % 200 == 0) favourite = rng() % std::size(kinds);
      if (::testing::Test::HasFailure()) break;
    }
    schema.reset();
    space.commit();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kvl::object_model
