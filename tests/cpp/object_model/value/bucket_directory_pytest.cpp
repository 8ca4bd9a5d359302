// Set and dict lookups read a directory of the bucket index's blocks and the
// block mappings it keeps (bucket_directory.hpp). Random operations on a set
// and a dict of one prefix file, each against a std::map model, interleave
// bursts of lookups (long enough for the directory to be built: present
// keys, absent keys, and hashes next to stored ones, which fall between two
// entries of a block or at a block's edge) with inserts and erases that
// split, merge and free blocks, dict values replaced in place, records of
// random sizes allocated and freed beside them (so that freed block
// addresses come back as records of other sizes, blocks of the other index
// included), commits after which only the written store is told (as the
// collector does), atomic sections merged or cancelled as a fixture runs
// them, a reader process's views refreshed after the writer's commits, and
// second handles of the writer's set and dict that only look up and are
// never told of a change, under a page cache of a few pages and one of a
// few MiB. Hashes mix
// sequential values (as ints hash), values spread over the whole range and
// a few shared by many keys. A directory or kept mapping that outlived a
// change shows up as a wrong answer or a block refused.
// Rounds: KVL_TEST_ROUNDS, else a bounded default.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/dict_buckets.hpp"
#include "object_model/value/set_buckets.hpp"
#include "object_model/value/stub_members.hpp"
#include "support/KeptMappingsFile.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace om = kvl::object_model;
using test::box;
using test::unbox;

// Members are the values themselves (one storage class, the value as the
// word), so that a reader's view and a cancelled section need no payloads.
class WordMembers : public om::CollectionOwner {
public:
  std::uint64_t count() const override { return m_count; }
  void setCount(std::uint64_t count) override { m_count = count; }
  om::o_typed_item makeMember(Value value) override {
    return om::o_typed_item(10, static_cast<std::uint64_t>(unbox(value)));
  }
  Value loadMember(const om::o_typed_item& member) override { return box(static_cast<std::int64_t>(member.value())); }
  void dropValue(Value) noexcept override {}
  void releaseMember(const om::o_typed_item&) override {}
  int compare(const om::o_typed_item& member, Value probe) override {
    return member.value() == static_cast<std::uint64_t>(unbox(probe)) ? 1 : 0;
  }

private:
  std::uint64_t m_count = 0;
};

std::uint64_t hashOf(std::int64_t key) {
  const auto k = static_cast<std::uint64_t>(key);
  switch (k % 4) {
    case 0:
    case 1:
      return k;
    case 2:
      return k * 0x9E3779B97F4A7C15ull;
    default:
      // One key in 23 of these shares one of four hashes.
      return k % 23 == 3 ? 0x5555000000000000ull + k % 4 : (k * 0xC2B2AE3D27D4EB4Full) ^ 0x8000000000000000ull;
  }
}

using Model = std::map<std::int64_t, std::int64_t>;
constexpr std::int64_t kKeys = 12000;

// A burst of lookups in the set (values ignored) or dict against the model:
// more than the index has nodes, so that the directory is built and used.
template <typename Buckets>
void checkLookups(const Buckets& store, const Model& model, std::mt19937_64& rng) {
  const std::uint64_t lookups = 2 * store.index().nodeCount() + 200;
  for (std::uint64_t n = 0; n < lookups; ++n) {
    std::int64_t key = static_cast<std::int64_t>(rng() % kKeys);
    if (!model.empty() && rng() % 2 == 0) {
      auto at = model.lower_bound(key);
      if (at == model.end()) at = model.begin();
      key = at->first;
    }
    const auto found = model.find(key);
    std::uint64_t hash = hashOf(key);
    // A hash next to a stored one is a lookup of nothing: between two
    // entries of a block, at a block's edge or past the last one.
    const unsigned shift = rng() % 8;
    if (shift == 0) ++hash;
    if (shift == 1) --hash;
    const bool present = found != model.end() && shift > 1;
    if constexpr (std::is_same_v<Buckets, om::DictBuckets>) {
      const std::optional<om::CollectionOwner::Value> value = store.get(hash, box(key));
      ASSERT_EQ(present, value.has_value()) << "key " << key << " hash " << hash;
      if (present) {
        ASSERT_EQ(found->second, unbox(*value)) << "key " << key;
      }
    } else {
      ASSERT_EQ(present, store.has(hash, box(key))) << "key " << key << " hash " << hash;
    }
  }
}

struct DirectoryCase {
  std::uint64_t cache_bytes;
  unsigned seed;
};

void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.cache_bytes << " cache bytes, seed " << c.seed; }

class BucketDirectoryModel : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(BucketDirectoryModel, LookupsMatchTheModelAcrossWritesCommitsSectionsAndRefreshes) {
  const DirectoryCase& c = GetParam();
  const unsigned rounds = test::roundCount(1);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(c.seed * 7919 + round);
    test::KeptMappingsFile file(c.cache_bytes, "directory.kvl");
    Memspace& memspace = file.memspace();

    // 0: the set, 1: the dict (the set's models map each key to 0).
    std::array<WordMembers, 2> owners;
    om::SetBuckets set(memspace, owners[0]);
    om::DictBuckets dict(memspace, owners[1]);
    std::array<Model, 2> models;
    std::array<Model, 2> committed;
    std::array<bool, 2> written{};
    file.commit();
    set.detach();
    dict.detach();

    test::FileReader& reader = file.reader();
    std::array<WordMembers, 2> viewOwners;
    om::SetBuckets setView(reader.memspace(), set.getAddress(), viewOwners[0]);
    om::DictBuckets dictView(reader.memspace(), dict.getAddress(), viewOwners[1]);

    // Second handles of the writer's stores, which only look up: the
    // writes through the first ones are never announced to them.
    std::array<WordMembers, 2> aliasOwners;
    om::SetBuckets setAlias(memspace, set.getAddress(), aliasOwners[0]);
    om::DictBuckets dictAlias(memspace, dict.getAddress(), aliasOwners[1]);

    const auto check = [&](bool views) {
      const std::array<Model, 2>& expected = views ? committed : models;
      ASSERT_NO_FATAL_FAILURE(checkLookups(views ? setView : set, expected[0], rng));
      ASSERT_NO_FATAL_FAILURE(checkLookups(views ? dictView : dict, expected[1], rng));
      if (!views) {
        ASSERT_NO_FATAL_FAILURE(checkLookups(setAlias, expected[0], rng));
        ASSERT_NO_FATAL_FAILURE(checkLookups(dictAlias, expected[1], rng));
      }
    };
    const auto detachAll = [&] {
      set.detach();
      dict.detach();
    };
    struct Section {
      std::array<Model, 2> models;
      std::array<std::uint64_t, 2> counts;
    };
    std::optional<Section> section;
    // Sizes of bucket index blocks (set and dict entries), full ones too.
    std::vector<std::uint64_t> blockSizes{12 + 18 * om::SetBucketIndex::nodeCapacityFor(4096),
                                          12 + 27 * om::DictBucketIndex::nodeCapacityFor(4096)};
    for (unsigned capacity = 8; capacity <= 128; capacity *= 2) {
      blockSizes.push_back(12 + 18 * capacity);
      blockSizes.push_back(12 + 27 * capacity);
    }
    const auto churn = [&] { file.churn(rng, blockSizes); };
    const int steps = 600;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      const int i = static_cast<int>(rng() % 2);
      Model& model = models[i];
      const unsigned op = rng() % 1000;
      if (op < 250) {
        ASSERT_NO_FATAL_FAILURE(check(false));
      } else if (op < 450) {
        // Many keys at once (blocks split) or a few.
        const int count = static_cast<int>(rng() % 3 == 0 ? rng() % 2000 : rng() % 6) + 1;
        for (int n = 0; n < count; ++n) {
          const auto key = static_cast<std::int64_t>(rng() % kKeys);
          const auto value = static_cast<std::int64_t>(rng() % 1000000);
          if (i == 0) {
            ASSERT_EQ(model.count(key) == 0, set.append(hashOf(key), box(key)));
            model[key] = 0;
          } else {
            dict.set(hashOf(key), box(key), box(value));
            model[key] = value;
          }
        }
        written[i] = true;
      } else if (op < 600) {
        if (model.empty()) continue;
        // Erase a run of neighbouring keys (blocks empty and merge) or a few.
        const int count = static_cast<int>(rng() % 3 == 0 ? rng() % 1500 : rng() % 6) + 1;
        auto at = model.lower_bound(static_cast<std::int64_t>(rng() % kKeys));
        for (int n = 0; n < count && !model.empty(); ++n) {
          if (at == model.end()) at = model.begin();
          const std::int64_t key = at->first;
          const bool erased = i == 0 ? set.remove(hashOf(key), box(key)) : dict.erase(hashOf(key), box(key));
          ASSERT_TRUE(erased) << key;
          at = model.erase(at);
        }
        written[i] = true;
        churn();
      } else if (op < 700) {
        churn();
      } else if (op < 800) {
        if (section) continue;
        file.commit();
        committed = models;
        // As the collector does: the written stores are told, the others not.
        if (written[0]) set.detach();
        if (written[1]) dict.detach();
        written.fill(false);
      } else if (op < 880) {
        // Sections as a fixture runs them: the stores told as the section
        // opens, detached as it is cancelled or merged.
        if (!section) {
          section = Section{models, {owners[0].count(), owners[1].count()}};
          file.beginSection(detachAll);
        } else if (rng() % 2 == 0) {
          file.mergeSection(detachAll);
          section.reset();
          written.fill(true);
        } else {
          file.cancelSection(detachAll);
          models = section->models;
          for (int j = 0; j < 2; ++j) owners[j].setCount(section->counts[j]);
          section.reset();
          ASSERT_NO_FATAL_FAILURE(check(false));
        }
      } else {
        // The reader follows the writer's commits; as a fixture refreshes,
        // the views let go of what they read.
        if (reader.refresh()) {
          setView.detach();
          dictView.detach();
        }
        ASSERT_NO_FATAL_FAILURE(check(true));
      }
    }
    if (section) {
      file.cancelSection(detachAll);
      models = section->models;
    }
    ASSERT_NO_FATAL_FAILURE(check(false));
    file.commit();
    committed = models;
    detachAll();
    reader.refresh();
    setView.detach();
    dictView.detach();
    ASSERT_NO_FATAL_FAILURE(check(true));
  }
}

// A block whose header is damaged after the directory kept its mapping is
// refused on the next lookup through it, with the index's own message, and
// never read as entries.
TEST(BucketDirectory, ADamagedBlockHeaderIsRefused) {
  test::KeptMappingsFile file(4 << 20, "damage.kvl");
  Memspace& memspace = file.memspace();
  WordMembers owner;
  om::SetBuckets set(memspace, owner);
  constexpr std::int64_t kCount = 3000;
  for (std::int64_t k = 0; k < kCount; ++k) ASSERT_TRUE(set.append(static_cast<std::uint64_t>(k), box(k)));
  file.commit();
  set.detach();
  // Enough lookups for the directory to be built and every block kept.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t k = 0; k < kCount; ++k) ASSERT_TRUE(set.has(static_cast<std::uint64_t>(k), box(k)));
  }
  const auto at = set.index().find(om::set_bucket_entry::ofHash(kCount / 2));
  ASSERT_FALSE(at.isEnd());
  const std::uint64_t block = om::SetBucketIndex::format::block(at.getNode());
  {
    // More entries than slots.
    MemLock header = memspace.getPrefix().mapRange(block, 12, AccessFlags(AccessOptions::read) | AccessOptions::write);
    storeLE(header.data() + 4, loadLE<std::uint32_t>(header.data()) + 1);
    header.setDirty();
  }
  const std::string message =
      test::messageOf<InternalException>([&] { set.has(static_cast<std::uint64_t>(kCount / 2), box(kCount / 2)); });
  EXPECT_NE(message.find("Corrupted v_bindex data block found at " + std::to_string(block)), std::string::npos)
      << message;
  // Keys of other blocks are still found.
  EXPECT_TRUE(set.has(0, box(0)));
  EXPECT_TRUE(set.has(kCount - 1, box(kCount - 1)));
}

INSTANTIATE_TEST_SUITE_P(Caches, BucketDirectoryModel,
                         ::testing::Values(DirectoryCase{64 << 10, 1}, DirectoryCase{64 << 10, 2},
                                           DirectoryCase{4 << 20, 3}, DirectoryCase{4 << 20, 4}));

}  // namespace
}  // namespace kvl
