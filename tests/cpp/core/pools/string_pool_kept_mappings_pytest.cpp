// The string pool on a prefix file, its index keeping node mappings and node
// sizes from one search to the next (v_map.hpp). Random adds (both forms),
// finds, fetches and releases run against a map model, interleaved with a
// second handle of the pool writing while the first keeps what it holds,
// records of random sizes allocated and freed beside the pool (so that freed
// node addresses come back as records of other sizes), commits with and
// without a detach before the next search, atomic sections merged or
// cancelled, a reader's refreshes after the writer's commits, and the writer
// closed and reopened at random points (what was not committed is then
// gone). Texts range from empty to a few pages, many of them prefixes of
// others, so nodes cross page boundaries and equal leading bytes decide
// nothing. A stale kept mapping or size shows as a wrong key, a text found
// that was released, or one lost. Each full check also reads every text at
// once (fetchEach), in key order and in another. Rounds: KVL_TEST_ROUNDS,
// else one.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "support/FilePrefix.hpp"
#include "support/FileReader.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"

namespace kvl::pools {
namespace {

using Pool = RC_LimitedStringPool;
// text -> (key, count)
using Model = std::map<std::string, std::pair<Pool::PtrT, std::uint32_t>>;

// Texts of many lengths; every fourth a prefix of an earlier one.
std::vector<std::string> makeTexts(std::mt19937_64& rng) {
  std::vector<std::string> texts{""};
  while (texts.size() < 500) {
    const std::string& earlier = texts[rng() % texts.size()];
    if (rng() % 4 == 0 && !earlier.empty()) {
      texts.push_back(earlier.substr(0, rng() % earlier.size()));
      continue;
    }
    const std::size_t length = rng() % 16 == 0 ? 200 + rng() % 9000 : rng() % 40;
    std::string text = rng() % 2 == 0 ? earlier : std::string();
    for (std::size_t i = 0; i < length; ++i) {
      text.push_back(static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 3));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

void checkText(const Pool& pool, const Model& model, const std::string& text) {
  const auto at = model.find(text);
  ASSERT_EQ(at == model.end() ? 0u : at->second.first, pool.find(text)) << text.size();
  if (at != model.end()) {
    ASSERT_EQ(text, pool.fetch(at->second.first));
  }
}

void checkAll(const Pool& pool, const Model& model) {
  ASSERT_EQ(model.size(), pool.size());
  for (const auto& [text, entry] : model) ASSERT_NO_FATAL_FAILURE(checkText(pool, model, text));
  // Every text read at once: by keys ascending (blocks read from the pages
  // mapped for earlier ones) and in the model's order.
  std::map<Pool::PtrT, std::string> byKey;
  std::vector<Pool::PtrT> inModelOrder;
  for (const auto& [text, entry] : model) {
    byKey.emplace(entry.first, text);
    inModelOrder.push_back(entry.first);
  }
  std::vector<Pool::PtrT> ascending;
  for (const auto& [key, text] : byKey) ascending.push_back(key);
  for (const std::vector<Pool::PtrT>* keys : {&ascending, &inModelOrder}) {
    std::size_t visited = 0;
    pool.fetchEach(*keys, [&](std::size_t i, std::string_view text) {
      EXPECT_EQ(i, visited++);
      EXPECT_EQ(byKey.at((*keys)[i]), text) << (*keys)[i];
    });
    ASSERT_EQ(visited, keys->size());
  }
}

struct KeptCase {
  std::uint64_t cache_bytes;
  unsigned seed;
  bool sections;
};

void PrintTo(const KeptCase& c, std::ostream* out) {
  *out << c.cache_bytes << " cache bytes, seed " << c.seed << (c.sections ? ", sections" : "");
}

class StringPoolKeptMappings : public ::testing::TestWithParam<KeptCase> {};

TEST_P(StringPoolKeptMappings, SearchesMatchTheModelAcrossWritesCommitsSectionsRefreshesAndReopens) {
  const KeptCase& c = GetParam();
  const unsigned rounds = test::roundCount(1);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(c.seed * 7919 + round);
    const std::vector<std::string> texts = makeTexts(rng);
    test::TempDir dir;
    const std::string path = dir.file("pool.kvl");
    test::FilePrefixOptions options;
    options.cache_bytes = c.cache_bytes;
    test::FilePrefix::create(path, options);
    auto writer = std::make_unique<test::FilePrefix>(path, AccessType::READ_WRITE, options);
    std::uint64_t root = 0;
    {
      Pool created(writer->memspace(), writer->memspace());
      root = created.getAddress();
    }
    writer->commit();
    std::optional<Pool> pool;
    const auto openPool = [&] { pool.emplace(writer->memspace(), root, writer->memspace()); };
    openPool();
    Model model;
    Model committed;

    test::FileReader reader(path, c.cache_bytes);
    Pool view(reader.memspace(), root, reader.memspace());

    std::vector<std::uint64_t> scratch;
    std::optional<Model> section;
    const auto allocator = [&]() -> MetaAllocator& {
      return dynamic_cast<MetaAllocator&>(writer->memspace().getAllocator());
    };
    const auto text = [&]() -> const std::string& { return texts[rng() % texts.size()]; };
    // A text held, mostly; else any.
    const auto heldText = [&]() -> const std::string& {
      if (model.empty() || rng() % 4 == 0) return text();
      return std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()))->first;
    };
    const auto churn = [&] {
      // Outside sections only: the records are the pool's neighbours, not
      // what a section undoes here.
      if (section) return;
      Memspace& memspace = writer->memspace();
      for (int n = static_cast<int>(rng() % 16); n > 0; --n) {
        if (!scratch.empty() && (scratch.size() >= 48 || rng() % 2 == 0)) {
          const std::size_t at = rng() % scratch.size();
          memspace.free(scratch[at]);
          scratch[at] = scratch.back();
          scratch.pop_back();
        } else {
          scratch.push_back(memspace.alloc(8 + rng() % (rng() % 4 == 0 ? 4096 : 120)));
        }
      }
    };
    // One add or release through `p`, checked against the model.
    const auto write = [&](Pool& p) {
      const std::string& t = heldText();
      const auto at = model.find(t);
      switch (rng() % 3) {
        case 0: {
          const Pool::PtrT key = p.add(t);
          if (at == model.end()) {
            model[t] = {key, 1};
          } else {
            ASSERT_EQ(at->second.first, key);
            ++at->second.second;
          }
          break;
        }
        case 1: {
          bool addRef = rng() % 2 == 0;
          const bool asked = addRef;
          const Pool::PtrT key = p.add(t.c_str(), addRef);
          if (t.find('\0') != std::string::npos) {
            // The tag form reads up to the first zero byte: another text.
            const auto cut = model.find(std::string(t.c_str()));
            if (cut == model.end()) {
              model[std::string(t.c_str())] = {key, 1};
              ASSERT_TRUE(addRef);
            } else {
              ASSERT_EQ(cut->second.first, key);
              if (asked) ++cut->second.second;
            }
          } else if (at == model.end()) {
            ASSERT_TRUE(addRef);
            model[t] = {key, 1};
          } else {
            ASSERT_EQ(at->second.first, key);
            ASSERT_EQ(asked, addRef);
            if (asked) ++at->second.second;
          }
          break;
        }
        default:
          if (at == model.end()) break;
          p.unRef(at->second.first);
          if (--at->second.second == 0) model.erase(at);
      }
    };

    for (int step = 0; step < 6000; ++step) {
      SCOPED_TRACE(step);
      unsigned op = rng() % 1000;
      if (!c.sections && op >= 920 && op < 940) op = 500;
      if (op < 400) {
        ASSERT_NO_FATAL_FAILURE(write(*pool));
      } else if (op < 850) {
        ASSERT_NO_FATAL_FAILURE(checkText(*pool, model, heldText()));
      } else if (op < 880) {
        // Another handle writes while this one keeps its mappings; this one
        // then searches, and detaches before it writes.
        Pool other(writer->memspace(), root, writer->memspace());
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
          churn();
          ASSERT_NO_FATAL_FAILURE(write(other));
        }
        for (int l = 0; l < 8; ++l) ASSERT_NO_FATAL_FAILURE(checkText(*pool, model, heldText()));
        pool->detach();
      } else if (op < 900) {
        churn();
      } else if (op < 920) {
        if (section) continue;
        writer->commit();
        committed = model;
        if (rng() % 2 == 0) {
          for (int l = 0; l < 8; ++l) ASSERT_NO_FATAL_FAILURE(checkText(*pool, model, heldText()));
        }
        pool->detach();
      } else if (op < 940) {
        Memspace& memspace = writer->memspace();
        if (!section) {
          section = model;
          allocator().beginAtomic();
          pool->detach();
          memspace.beginAtomic();
        } else if (rng() % 2 == 0) {
          pool->detach();
          memspace.detach();
          allocator().endAtomic();
          memspace.endAtomic();
          section.reset();
        } else {
          pool->detach();
          memspace.cancelAtomic();
          allocator().cancelAtomic();
          model = *section;
          section.reset();
          ASSERT_NO_FATAL_FAILURE(checkAll(*pool, model));
        }
      } else if (op < 990) {
        if (reader.refresh()) view.detach();
        for (int l = 0; l < 8; ++l) ASSERT_NO_FATAL_FAILURE(checkText(view, committed, text()));
        if (rng() % 8 == 0) {
          ASSERT_NO_FATAL_FAILURE(checkAll(view, committed));
        }
      } else {
        // Closed at a random point: what was not committed is gone.
        if (section) continue;
        if (rng() % 2 == 0) {
          writer->commit();
          committed = model;
        }
        pool.reset();
        writer.reset();
        writer = std::make_unique<test::FilePrefix>(path, AccessType::READ_WRITE, options);
        openPool();
        model = committed;
        scratch.clear();
        ASSERT_NO_FATAL_FAILURE(checkAll(*pool, model));
      }
    }
    if (section) {
      pool->detach();
      writer->memspace().cancelAtomic();
      allocator().cancelAtomic();
      model = *section;
    }
    ASSERT_NO_FATAL_FAILURE(checkAll(*pool, model));
    writer->commit();
    pool->detach();
    reader.refresh();
    view.detach();
    ASSERT_NO_FATAL_FAILURE(checkAll(view, model));
  }
}

// Short texts packed past many page ends, read at once in key order:
// blocks ending one byte before a page's end and exactly at it (read in
// place), and blocks running past it (read by the slower paths). Each is
// read as fetch reads it, before and after a commit.
TEST(StringPoolReadEach, ShortTextsAroundPageEnds) {
  test::TempDir dir;
  const std::string path = dir.file("pool.kvl");
  test::FilePrefix::create(path, {});
  test::FilePrefix file(path, AccessType::READ_WRITE, {});
  Pool pool(file.memspace(), file.memspace());
  const std::uint64_t pageSize = file.memspace().getPageSize();
  constexpr std::uint64_t kHeader = 9;  // node address and a one-byte length
  std::map<Pool::PtrT, std::string> byKey;
  std::set<std::int64_t> endings;  // block end - page end, near or past it
  for (std::size_t i = 0; byKey.size() < 4000; ++i) {
    std::string text(i % 120, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    const Pool::PtrT key = pool.add(text);
    const std::uint64_t end = key + kHeader + text.size();
    const std::uint64_t pageEnd = (key / pageSize + 1) * pageSize;
    if (end + 1 >= pageEnd) endings.insert(end > pageEnd ? 1 : static_cast<std::int64_t>(end - pageEnd));
    byKey.emplace(key, std::move(text));
  }
  // The layouts the read in place and its fallbacks part on all occurred.
  for (const std::int64_t ending : {-1, 0, 1}) EXPECT_TRUE(endings.count(ending)) << ending;
  std::vector<Pool::PtrT> keys;
  for (const auto& [key, text] : byKey) keys.push_back(key);
  for (const bool committed : {false, true}) {
    if (committed) file.commit();
    std::size_t visited = 0;
    pool.fetchEach(keys, [&](std::size_t i, std::string_view text) {
      ASSERT_EQ(i, visited++);
      ASSERT_EQ(text, byKey.at(keys[i])) << keys[i];
      ASSERT_EQ(pool.fetch(keys[i]), text);
    });
    ASSERT_EQ(visited, keys.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, StringPoolKeptMappings,
                         ::testing::Values(KeptCase{64 << 10, 1, true}, KeptCase{64 << 10, 2, true},
                                           KeptCase{4 << 20, 3, true}, KeptCase{4 << 20, 4, true}));

}  // namespace
}  // namespace kvl::pools
