// Block vectors on a prefix file keep the handles of the data blocks they
// met from one read to the next (bvector_base.hpp). Random operations on
// three vectors of one memspace, each against a std::vector model,
// interleave reads at random positions with writes, appends that add blocks,
// pops that free them (the single small block moving through its size
// classes on the way), erases, records of random sizes allocated and freed
// beside the vectors (so that freed block addresses come back as records of
// other sizes, data blocks included), commits followed by the commit() an
// owner makes after writing (or by nothing, for a vector left unwritten),
// atomic sections merged or cancelled as a fixture runs them, and a reader
// process's views refreshed after the writer's commits, under a page cache
// of a few pages and one of a few MiB. Every read is compared with the
// model: a kept handle that outlived its block, a write through a mapping
// from before a commit, or a view that kept what a refresh or a cancelled
// section replaced shows up as a wrong item or a block refused.
// Rounds: KVL_TEST_ROUNDS, else a bounded default.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "support/FilePrefix.hpp"
#include "support/FileReader.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using Vector = v_bvector<std::uint64_t>;
using Model = std::vector<std::uint64_t>;

// Items at random positions of the vector (every one with `all`) agree with
// the model.
void checkItems(const Vector& vector, const Model& model, std::mt19937_64& rng, bool all = false) {
  ASSERT_EQ(vector.size(), model.size());
  if (model.empty()) return;
  const std::size_t reads = all ? model.size() : 16;
  for (std::size_t r = 0; r < reads; ++r) {
    const std::size_t at = all ? r : rng() % model.size();
    ASSERT_EQ(vector.getItem(at), model[at]) << "at " << at << " of " << model.size();
  }
}

struct KeptBlocksCase {
  std::uint64_t cache_bytes;
  unsigned seed;
};

void PrintTo(const KeptBlocksCase& c, std::ostream* out) { *out << c.cache_bytes << " cache bytes, seed " << c.seed; }

class BlockVectorKeptBlocks : public ::testing::TestWithParam<KeptBlocksCase> {};

TEST_P(BlockVectorKeptBlocks, ReadsMatchTheModelAcrossWritesCommitsSectionsAndRefreshes) {
  const KeptBlocksCase& c = GetParam();
  const unsigned rounds = test::roundCount(1);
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
    MetaAllocator& allocator = dynamic_cast<MetaAllocator&>(memspace.getAllocator());

    // 512 items per full block: a few thousand items make a tree of many
    // blocks under one pointer block.
    constexpr int kVectors = 3;
    std::vector<Vector> vectors;
    for (int i = 0; i < kVectors; ++i) vectors.emplace_back(memspace);
    std::array<Model, kVectors> models;
    std::array<Model, kVectors> committed = models;
    std::array<bool, kVectors> written{};
    writer.commit();
    for (Vector& vector : vectors) vector.commit();

    test::FileReader reader(path, c.cache_bytes);
    std::vector<Vector> views;
    for (int i = 0; i < kVectors; ++i) views.emplace_back(mptr(reader.memspace(), vectors[i].getAddress()));

    std::vector<std::uint64_t> scratch;
    std::optional<std::array<Model, kVectors>> section;
    std::vector<std::uint64_t> scratchAtSection;
    const auto detachAll = [&] {
      for (Vector& each : vectors) each.detach();
    };
    // Data block sizes of u64 items (size classes 0 to 6) and others.
    const std::array<std::uint64_t, 7> blockSizes{4096, 2048, 1024, 512, 256, 128, 64};
    const auto churn = [&] {
      for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
        if (!scratch.empty() && (scratch.size() >= 64 || rng() % 2 == 0)) {
          const std::size_t at = rng() % scratch.size();
          memspace.free(scratch[at]);
          scratch[at] = scratch.back();
          scratch.pop_back();
        } else {
          const std::uint64_t size = rng() % 2 == 0 ? blockSizes[rng() % blockSizes.size()] : 8 + rng() % 600;
          scratch.push_back(memspace.alloc(size));
        }
      }
    };
    const int steps = 3000;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      const int i = static_cast<int>(rng() % kVectors);
      Vector& vector = vectors[i];
      Model& model = models[i];
      const unsigned op = rng() % 1000;
      if (op < 300) {
        ASSERT_NO_FATAL_FAILURE(checkItems(vector, model, rng));
      } else if (op < 450) {
        if (model.empty()) continue;
        for (int n = static_cast<int>(rng() % 8) + 1; n > 0; --n) {
          const std::size_t at = rng() % model.size();
          model[at] = rng();
          vector.setItem(at, model[at]);
        }
        written[i] = true;
      } else if (op < 600) {
        // Up to three full blocks at once, or a few items.
        const int count = static_cast<int>(rng() % 2 == 0 ? rng() % 1500 : rng() % 5) + 1;
        for (int n = 0; n < count; ++n) {
          model.push_back(rng());
          vector.push_back(model.back());
        }
        written[i] = true;
      } else if (op < 680) {
        if (model.empty()) continue;
        // Any number, a few, or all but a few (the single small block then
        // moves through its size classes as the vector grows again).
        const std::uint64_t size = model.size();
        const unsigned kind = rng() % 3;
        const std::uint64_t count = kind == 0   ? rng() % size + 1
                                    : kind == 1 ? rng() % 4 % size + 1
                                                : size - std::min<std::uint64_t>(size - 1, rng() % 6);
        vector.pop_back(count);
        model.resize(model.size() - count);
        written[i] = true;
        churn();
      } else if (op < 700) {
        if (model.empty() || model.size() > 3000) continue;
        const std::size_t at = rng() % model.size();
        vector.erase(at);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        written[i] = true;
      } else if (op < 760) {
        churn();
      } else if (op < 860) {
        if (section) continue;
        writer.commit();
        committed = models;
        // As the collector does: commit() for the vectors written since the
        // last commit, nothing for the others, whose read mappings stay.
        for (int j = 0; j < kVectors; ++j) {
          if (written[j]) vectors[j].commit();
          written[j] = false;
        }
      } else if (op < 920) {
        // Sections as a fixture runs them: commit() for every vector as the
        // section opens, a detach as it is cancelled or merged.
        if (!section) {
          section = models;
          scratchAtSection = scratch;
          allocator.beginAtomic();
          for (Vector& each : vectors) each.commit();
          memspace.beginAtomic();
        } else if (rng() % 2 == 0) {
          detachAll();
          memspace.detach();
          allocator.endAtomic();
          memspace.endAtomic();
          section.reset();
          written.fill(true);
        } else {
          detachAll();
          memspace.cancelAtomic();
          allocator.cancelAtomic();
          models = *section;
          scratch = scratchAtSection;
          section.reset();
          for (int j = 0; j < kVectors; ++j) {
            ASSERT_NO_FATAL_FAILURE(checkItems(vectors[j], models[j], rng, true));
          }
        }
      } else {
        // The reader follows the writer's commits; as a fixture refreshes,
        // the views let go of what they read.
        if (reader.refresh()) {
          for (Vector& view : views) view.detach();
        }
        for (int j = 0; j < kVectors; ++j) {
          ASSERT_NO_FATAL_FAILURE(checkItems(views[j], committed[j], rng, rng() % 8 == 0));
        }
      }
    }
    if (section) {
      detachAll();
      memspace.cancelAtomic();
      allocator.cancelAtomic();
      models = *section;
    }
    for (int j = 0; j < kVectors; ++j) ASSERT_NO_FATAL_FAILURE(checkItems(vectors[j], models[j], rng, true));
    writer.commit();
    for (Vector& vector : vectors) vector.commit();
    reader.refresh();
    for (Vector& view : views) view.detach();
    for (int j = 0; j < kVectors; ++j) ASSERT_NO_FATAL_FAILURE(checkItems(views[j], models[j], rng, true));
    views.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, BlockVectorKeptBlocks,
                         ::testing::Values(KeptBlocksCase{64 << 10, 1}, KeptBlocksCase{64 << 10, 2},
                                           KeptBlocksCase{4 << 20, 3}, KeptBlocksCase{4 << 20, 4}));

}  // namespace
}  // namespace kvl
