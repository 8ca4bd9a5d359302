// B-indexes on a prefix file keep their node mappings, the allocation
// sizes of their blocks, and the read mappings of the blocks their lookups
// (contains, findOne) met, from one operation to the next
// (sg_node_mappings.hpp). Random operations on four indexes of one memspace,
// each against a multiset model, interleave lookups with inserts and erases
// (the indexes share pages, so one index's writes make new page versions
// under another's kept mappings), writes through a second handle of an index
// while the first keeps what it holds, records of random sizes allocated and
// freed beside the indexes (so that freed block addresses come back as
// records of other sizes, blocks included), commits with and without a
// detach before the next lookup, atomic sections merged or cancelled, and a
// reader process's view of the file refreshed after the writer's commits,
// under a page cache of a few pages and one of a few MiB. Lookups come as
// random keys, as runs in ascending order (every held key from a random one
// on, and the key after each), as two such runs read in turn, as one key
// asked again in turn with such a run, and as a few
// keys near one another looked for at once (readEqualEach), so that
// they go through the blocks the last lookups read (remembered blocks that
// another handle's writes split, shrink, grow or free). Every lookup's
// answer is compared with the model: a stale kept mapping shows up as a
// wrong descent, a stale block size or remembered block as a wrong answer
// or a block refused as damaged. Rounds: KVL_TEST_ROUNDS, else a bounded
// default.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "support/FilePrefix.hpp"
#include "support/FileReader.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using Index = v_bindex<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
using Model = std::multiset<std::uint64_t>;

UniqueAddress item(std::uint64_t key) { return UniqueAddress::fromValue(key); }

// Every lookup of `index` agrees with the model for `key`.
void checkKey(const Index& index, const Model& model, std::uint64_t key) {
  const std::size_t count = model.count(key);
  ASSERT_EQ(count > 0, index.contains(item(key))) << key;
  ASSERT_EQ(count > 0, !index.find(item(key)).isEnd()) << key;
  UniqueAddress found = item(key);
  ASSERT_EQ(count > 0, index.findOne(found)) << key;
  if (count > 0) {
    ASSERT_EQ(key, found.getValue());
  }
  const auto above = model.lower_bound(key);
  const auto lower = index.lowerBound(item(key));
  ASSERT_EQ(above == model.end(), lower.isEnd()) << key;
  if (above != model.end()) {
    ASSERT_EQ(*above, (*lower).getValue()) << key;
  }
  const auto atOrBelow = model.upper_bound(key);
  const auto lowerEqual = index.findLowerEqual(item(key));
  ASSERT_EQ(atOrBelow == model.begin(), lowerEqual.isEnd()) << key;
  if (atOrBelow != model.begin()) {
    ASSERT_EQ(*std::prev(atOrBelow), (*lowerEqual).getValue()) << key;
  }
}

// Batches the last block's kept mapping answered alone (readEqualEachKept):
// the test shows that path was taken, not only that it was allowed to be.
std::uint64_t keptBatches = 0;

// The keys looked for at once (readEqualEach, and first readEqualEachKept
// when it answers) agree with the model, each answer in its own place.
void checkEach(const Index& index, const Model& model, std::initializer_list<std::uint64_t> keys) {
  std::vector<UniqueAddress> items;
  for (const std::uint64_t key : keys) items.push_back(item(key));
  std::vector<std::optional<UniqueAddress>> kept(items.size());
  if (index.readEqualEachKept(items, kept)) {
    ++keptBatches;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::uint64_t key = items[i].getValue();
      ASSERT_EQ(model.count(key) > 0, kept[i].has_value()) << key << " #" << i << " (kept)";
      if (kept[i]) {
        ASSERT_EQ(key, kept[i]->getValue()) << " #" << i << " (kept)";
      }
    }
  }
  std::vector<std::optional<UniqueAddress>> found(items.size());
  index.readEqualEach(items, found);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t key = items[i].getValue();
    ASSERT_EQ(model.count(key) > 0, found[i].has_value()) << key << " #" << i;
    if (found[i]) {
      ASSERT_EQ(key, found[i]->getValue()) << " #" << i;
    }
  }
}

struct KeptMappingsCase {
  std::uint64_t cache_bytes;
  std::uint64_t key_range;  // small: many equal items
  unsigned seed;
};

void PrintTo(const KeptMappingsCase& c, std::ostream* out) {
  *out << c.cache_bytes << " cache bytes, keys below " << c.key_range << ", seed " << c.seed;
}

class BIndexKeptMappings : public ::testing::TestWithParam<KeptMappingsCase> {};

TEST_P(BIndexKeptMappings, LookupsMatchTheModelAcrossWritesCommitsSectionsAndRefreshes) {
  const KeptMappingsCase& c = GetParam();
  const unsigned rounds = test::roundCount(1);
  keptBatches = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(c.seed * 7919 + round);
    test::TempDir dir;
    const std::string path = dir.file("kept.kvl");
    test::FilePrefixOptions options;
    options.cache_bytes = c.cache_bytes;
    test::FilePrefix::create(path, options);
    test::FilePrefix writer(path, AccessType::READ_WRITE, options);
    Memspace& memspace = writer.memspace();

    // Blocks of 6, 23 and 48 items make trees of many nodes out of a few
    // thousand items (the smallest pack many nodes and blocks to a page, and
    // some nodes cross a page boundary); the page-sized blocks of the last
    // share its pages.
    constexpr int kIndexes = 4;
    const std::array<std::optional<std::uint32_t>, kIndexes> blockSizes{60, 196, 396, std::nullopt};
    std::vector<Index> indexes;
    std::array<Model, kIndexes> models;
    for (int i = 0; i < kIndexes; ++i) indexes.emplace_back(memspace, blockSizes[i]);
    std::array<Model, kIndexes> committed = models;
    writer.commit();
    for (Index& index : indexes) index.detach();

    test::FileReader reader(path, c.cache_bytes);
    std::vector<Index> views;
    const auto openViews = [&] {
      views.clear();
      for (int i = 0; i < kIndexes; ++i) {
        views.emplace_back(mptr(reader.memspace(), indexes[i].getAddress()), AccessFlags(), Index::ItemCallback(),
                           blockSizes[i]);
      }
    };
    openViews();

    // Records beside the indexes, of sizes from a few bytes to a page.
    std::vector<std::uint64_t> scratch;
    // An open atomic section: the models and records as it began.
    std::optional<std::array<Model, kIndexes>> section;
    std::vector<std::uint64_t> scratchAtSection;
    MetaAllocator& allocator = dynamic_cast<MetaAllocator&>(memspace.getAllocator());
    const auto detachAll = [&] {
      for (Index& each : indexes) each.detach();
    };
    const auto cancelSection = [&] {
      detachAll();
      memspace.cancelAtomic();
      allocator.cancelAtomic();
      models = *section;
      scratch = scratchAtSection;
      section.reset();
    };
    const auto key = [&] { return rng() % c.key_range; };
    // `n` lookups of random keys, or of one or two runs (see the top).
    const auto lookups = [&](const Index& index, const Model& model, int n) {
      const unsigned kind = static_cast<unsigned>(rng() % 4);
      if (kind == 0 || model.empty()) {
        for (int l = 0; l < n; ++l) ASSERT_NO_FATAL_FAILURE(checkKey(index, model, key()));
        ASSERT_NO_FATAL_FAILURE(checkEach(index, model, {key(), key(), key()}));
        return;
      }
      std::array<Model::const_iterator, 2> runs{model.lower_bound(key()), model.lower_bound(key())};
      if (kind == 3) {
        // One key asked again in turn with a run, two at a time, as a wide
        // object's field reads its packed row and then its own member.
        // A held key mostly (the repeat then answers), else any.
        const auto heldAgain = model.lower_bound(key());
        const std::uint64_t again = heldAgain != model.end() && rng() % 4 != 0 ? *heldAgain : key();
        for (int l = 0; l < n; ++l) {
          Model::const_iterator& at = runs[0];
          if (at == model.end()) at = model.begin();
          const std::uint64_t held = *at;
          ASSERT_NO_FATAL_FAILURE(checkEach(index, model, {again, held}));
          ASSERT_NO_FATAL_FAILURE(checkEach(index, model, {again, held + 1}));
          ASSERT_NO_FATAL_FAILURE(checkKey(index, model, again));
          at = model.upper_bound(held);
        }
        return;
      }
      for (int l = 0; l < n; ++l) {
        Model::const_iterator& at = runs[kind == 2 ? l % 2 : 0];
        if (at == model.end()) at = model.begin();
        const std::uint64_t held = *at;
        ASSERT_NO_FATAL_FAILURE(checkKey(index, model, held));
        ASSERT_NO_FATAL_FAILURE(checkKey(index, model, held + 1));
        // Keys near one another at once, either way round, with one far.
        ASSERT_NO_FATAL_FAILURE(checkEach(index, model, {held + 1, held, held + 2, key()}));
        at = model.upper_bound(held);
      }
    };
    constexpr std::size_t kMaxScratch = 64;
    // Block record sizes (12 + 8 * capacity) and others.
    const std::array<std::uint64_t, 8> blockRecordSizes{44, 76, 140, 268, 524, 1036, 2060, 4092};
    const auto churn = [&] {
      if (rng() % 8 == 0) {
        // All at once: whole runs of one record size empty and take others.
        for (std::uint64_t address : scratch) memspace.free(address);
        scratch.clear();
      }
      for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
        if (!scratch.empty() && (scratch.size() >= kMaxScratch || rng() % 2 == 0)) {
          const std::size_t at = rng() % scratch.size();
          memspace.free(scratch[at]);
          scratch[at] = scratch.back();
          scratch.pop_back();
        } else {
          const std::uint64_t size = rng() % 2 == 0 ? blockRecordSizes[rng() % blockRecordSizes.size()]
                                                    : 8 + rng() % (rng() % 4 == 0 ? 4096 : 600);
          scratch.push_back(memspace.alloc(size));
        }
      }
    };
    const int steps = 4000;
    // Steps that began with the handle holding its node directory.
    int withDirectory = 0;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      const int i = static_cast<int>(rng() % kIndexes);
      Index& index = indexes[i];
      Model& model = models[i];
      // Whatever the last step did (another handle's writes, a section
      // cancelled, a commit), the handle's directory lists the tree as it
      // is, once the handle was detached where owners detach.
      ASSERT_TRUE(index.nodeDirectoryMatchesTree());
      withDirectory += index.holdsNodeDirectory() ? 1 : 0;
      const unsigned op = rng() % 1000;
      if (op < 420) {
        const std::uint64_t k = key();
        if (rng() % 2 == 0) {
          index.insert(item(k));
          model.insert(k);
        } else {
          // Through the node directory the handle keeps, once it has one:
          // added only when absent.
          auto probe = item(k);
          const bool absent = model.count(k) == 0;
          ASSERT_EQ(absent, index.findOrInsert(probe, [&] { return item(k); })) << k;
          if (absent) model.insert(k);
        }
      } else if (op < 560) {
        // Mostly a held key, so that blocks empty and nodes go.
        std::uint64_t k = key();
        if (!model.empty() && rng() % 4 != 0) {
          k = *std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
        }
        const auto at = model.find(k);
        ASSERT_EQ(at != model.end(), index.erase(item(k))) << k;
        if (at != model.end()) model.erase(at);
      } else if (op < 900) {
        ASSERT_NO_FATAL_FAILURE(lookups(index, model, rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 40) : 1));
      } else if (op < 930) {
        // Another handle of the same index writes (blocks grow, shrink and
        // merge, their old records freed) while this one keeps its node
        // mappings and block sizes; records of other sizes take freed
        // addresses. This one then looks up, and detaches before it writes
        // (its root record mapping may be from before the other's writes,
        // as owners of one index never hold two handles).
        Index other(mptr(memspace, index.getAddress()), AccessFlags(), Index::ItemCallback(), blockSizes[i]);
        // Mostly inserts or mostly erases, so that blocks run through their
        // sizes and records come back at other sizes.
        const unsigned inserts = static_cast<unsigned>(rng() % 5);
        // Without records freed beside them every other time: splits then
        // leave this handle's remembered blocks shorter, and no free tells.
        const bool churning = rng() % 2 == 0;
        for (int n = static_cast<int>(rng() % 60); n > 0; --n) {
          if (churning) churn();
          std::uint64_t k = key();
          if (rng() % 4 < inserts) {
            other.insert(item(k));
            model.insert(k);
            continue;
          }
          if (!model.empty() && rng() % 4 != 0) {
            k = *std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
          }
          const auto at = model.find(k);
          ASSERT_EQ(at != model.end(), other.erase(item(k))) << k;
          if (at != model.end()) model.erase(at);
        }
        if (churning) churn();
        ASSERT_NO_FATAL_FAILURE(lookups(index, model, 8));
        index.detach();
      } else if (op < 940) {
        churn();
      } else if (op < 960) {
        if (section) continue;
        writer.commit();
        committed = models;
        // Owners detach after a commit; the kept node mappings must not
        // need it, so every other time the detach waits for a few more
        // lookups.
        if (rng() % 2 == 0) {
          ASSERT_NO_FATAL_FAILURE(lookups(index, model, 8));
        }
        detachAll();
      } else if (op < 975) {
        // Sections as a fixture runs them: the allocator's section with the
        // prefix's, handles detached as the section opens and ends.
        if (!section) {
          section = models;
          scratchAtSection = scratch;
          allocator.beginAtomic();
          detachAll();
          memspace.beginAtomic();
        } else if (rng() % 2 == 0) {
          detachAll();
          memspace.detach();
          allocator.endAtomic();
          memspace.endAtomic();
          section.reset();
        } else {
          cancelSection();
          for (int j = 0; j < kIndexes; ++j) ASSERT_NO_FATAL_FAILURE(test::checkValues(indexes[j], models[j]));
        }
      } else {
        // The reader follows the writer's commits.
        if (reader.refresh()) {
          for (Index& view : views) view.detach();
        }
        for (int j = 0; j < kIndexes; ++j) ASSERT_NO_FATAL_FAILURE(lookups(views[j], committed[j], 6));
        if (rng() % 4 == 0) {
          for (int j = 0; j < kIndexes; ++j) ASSERT_NO_FATAL_FAILURE(test::checkValues(views[j], committed[j]));
        }
      }
    }
    if (section) cancelSection();
    for (int j = 0; j < kIndexes; ++j) ASSERT_NO_FATAL_FAILURE(test::checkValues(indexes[j], models[j]));
    EXPECT_GT(withDirectory, steps / 50);
    writer.commit();
    detachAll();
    reader.refresh();
    for (Index& view : views) view.detach();
    for (int j = 0; j < kIndexes; ++j) ASSERT_NO_FATAL_FAILURE(test::checkValues(views[j], models[j]));
  }
  EXPECT_GT(keptBatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Caches, BIndexKeptMappings,
                         ::testing::Values(KeptMappingsCase{64 << 10, 1 << 20, 1},
                                           KeptMappingsCase{64 << 10, 300, 2},
                                           KeptMappingsCase{4 << 20, 1 << 20, 3},
                                           KeptMappingsCase{4 << 20, 300, 4}));

}  // namespace
}  // namespace kvl
