// The page caches' lookup table (PageHashMap) and the inline vector of a
// page's versions (InlineVector), against std::map and std::vector models.
#include "core/memory/cache/PageHashMap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/cache/InlineVector.hpp"

namespace kvl {
namespace {

// Elements own a shared counter: a lost, doubled or leaked element shows in
// its use count (and to the sanitizers).
using Element = std::shared_ptr<int>;
using Versions = InlineVector<Element>;
using Model = std::map<std::uint64_t, std::vector<int>>;

void expectSame(PageHashMap<Versions>& table, const Model& model, const std::shared_ptr<int>& witness) {
  ASSERT_EQ(table.size(), model.size());
  ASSERT_EQ(table.empty(), model.empty());
  std::size_t seen = 0;
  long elements = 0;
  for (auto& [page, versions] : table) {
    ++seen;
    auto it = model.find(page);
    ASSERT_NE(it, model.end()) << "page " << page;
    ASSERT_EQ(versions.size(), it->second.size()) << "page " << page;
    for (std::size_t i = 0; i < versions.size(); ++i) ASSERT_EQ(*versions[i], it->second[i]) << "page " << page;
    elements += static_cast<long>(versions.size());
  }
  ASSERT_EQ(seen, model.size());
  for (const auto& [page, values] : model) ASSERT_NE(table.find(page), table.end()) << "page " << page;
  // Every element alive is in the table (the witness holds one more).
  ASSERT_EQ(witness.use_count(), elements + 1);
}

// Random edits of pages dense (consecutive, as a store's pages are) and
// sparse (anywhere below the reserved keys), with few and many versions per
// page, erasures while iterating, moves through rehashes and clears; and a
// dense table given room ahead (reserve, below and above what it
// holds) at random points, which every later rehash keeps.
TEST(PageHashMapTest, RandomEditsMatchTheModel) {
  for (const int variant : {0, 1, 2}) {
    const bool dense = variant != 1;
    const bool reserving = variant == 2;
    SCOPED_TRACE(reserving ? "dense pages, reserved" : dense ? "dense pages" : "sparse pages");
    std::mt19937_64 rng(static_cast<std::uint64_t>(variant == 0 ? 1 : variant == 1 ? 2 : 3));
    auto witness = std::make_shared<int>(0);
    // Each element shares the witness's count and points at its value.
    std::deque<int> values_made;
    auto element = [&](int value) { return Element(witness, &values_made.emplace_back(value)); };
    PageHashMap<Versions> table;
    Model model;
    const std::uint64_t span = dense ? 3000 : PageHashMap<Versions>::kTombstone;
    auto randomPage = [&] { return rng() % span; };
    for (int step = 0; step < 60000; ++step) {
      const auto op = rng() % 100;
      const std::uint64_t page = randomPage();
      if (op < 45) {
        // Insert a version at a random position of the page's versions.
        auto& versions = table[page];
        auto& values = model[page];
        const std::size_t at = rng() % (values.size() + 1);
        const int value = static_cast<int>(rng() % 1000);
        versions.insert(versions.begin() + at, element(value));
        values.insert(values.begin() + static_cast<std::ptrdiff_t>(at), value);
      } else if (op < 70) {
        // Erase one version, or a run of them; the page goes when empty.
        auto it = table.find(page);
        auto mit = model.find(page);
        ASSERT_EQ(it == table.end(), mit == model.end());
        if (it == table.end()) continue;
        auto& versions = it->second;
        auto& values = mit->second;
        const std::size_t first = rng() % values.size();
        const std::size_t last = first + 1 + rng() % (values.size() - first);
        versions.erase(versions.begin() + first, versions.begin() + last);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(first),
                     values.begin() + static_cast<std::ptrdiff_t>(last));
        if (values.empty()) {
          // Either erase: the one that finds the next slot, or the one that
          // does not look.
          if (rng() % 2 == 0) {
            table.erase(it);
          } else {
            table.eraseAt(it);
          }
          model.erase(mit);
        }
      } else if (op < 72) {
        // Erase while iterating: drop the pages whose first version is odd.
        for (auto it = table.begin(); it != table.end();) {
          if (*it->second.front() % 2 == 1) {
            model.erase(it->first);
            it = table.erase(it);
          } else {
            ++it;
          }
        }
      } else if (reserving && op == 72) {
        table.reserve(rng() % (2 * table.size() + 16));
      } else if (op < 73 && rng() % 20 == 0) {
        table.clear();
        model.clear();
      } else {
        // A lookup, present or absent.
        auto it = table.find(page);
        ASSERT_EQ(it == table.end(), model.count(page) == 0) << "page " << page;
        if (it != table.end()) {
          ASSERT_EQ(*it->second.back(), model[page].back());
        }
      }
      if (step % 5000 == 0) expectSame(table, model, witness);
    }
    expectSame(table, model, witness);
    // A moved vector, inline or on the heap, keeps its elements and leaves
    // its source empty and usable.
    for (std::size_t count : {0, 1, 2, 9}) {
      Versions source;
      for (std::size_t i = 0; i < count; ++i) source.push_back(element(static_cast<int>(i)));
      Versions moved(std::move(source));
      ASSERT_EQ(moved.size(), count);
      ASSERT_TRUE(source.empty());
      source.push_back(element(-1));
      Versions assigned;
      assigned.push_back(element(-2));
      assigned = std::move(moved);
      ASSERT_EQ(assigned.size(), count);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(*assigned[i], static_cast<int>(i));
    }
    table.clear();
    ASSERT_EQ(witness.use_count(), 1);
  }
}

}  // namespace
}  // namespace kvl
