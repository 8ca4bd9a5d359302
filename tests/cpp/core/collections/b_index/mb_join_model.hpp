// The differential test of the join iterators of a morphing index: every
// operation of the iterator of each kind against a model over a sorted
// vector of distinct values, in both directions, with clones. Shared by the
// tests of each item type; `make` turns a value into an item (key), `valueOf`
// an item back into its value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/collections/b_index/mb_test_support.hpp"

namespace kvl::test {

inline const std::string kArrayBoundRefusal = "Operation not permitted over bounded iterator";
inline const std::string kBIndexBoundRefusal =
    "joinBound cannot be used with limited iterator, first call joinBound, set limits next";

// The iterator semantics over a sorted vector of values. The array family
// (kinds 1 to 5) and the b-index differ in two places (three where the
// array kinds answer limitBy at end with true):
// join at end (the b-index seeks its whole tree again), and a join or peek
// key that itself lies beyond the limit (the b-index answers no at once).
class ModelIterator {
public:
  // arrayLimitAtEnd: what limitBy on an array kind at end answers.
  ModelIterator(std::vector<std::uint64_t> values, int direction, bool bindex, bool arrayLimitAtEnd = false)
      : m_v(std::move(values)), m_dir(direction), m_bindex(bindex), m_array_limit_at_end(arrayLimitAtEnd) {
    m_pos = direction >= 1 || m_v.empty() ? 0 : m_v.size() - 1;
  }

  bool isEnd() const { return m_pos == m_v.size(); }
  std::uint64_t current() const { return m_v[m_pos]; }
  bool limited() const { return m_limited; }
  std::uint64_t limit() const { return m_limit; }

  void increment() {
    ++m_pos;
    check();
  }
  void decrement() {
    if (m_pos == 0) {
      stop();
      return;
    }
    --m_pos;
    check();
  }
  void stop() { m_pos = m_v.size(); }

  bool join(std::uint64_t key, int direction) {
    if (m_bindex && m_limited && !inside(key)) return stopped();
    if (isEnd() && !m_bindex) return false;
    const std::size_t last = isEnd() ? m_v.size() : m_pos + 1;
    const std::size_t first = isEnd() ? 0 : m_pos;
    std::optional<std::size_t> found;
    if (direction < 1) {
      found = lastNotAbove(last, key);
    } else {
      auto i = std::lower_bound(m_v.begin() + first, m_v.end(), key);
      if (i != m_v.end()) found = i - m_v.begin();
    }
    if (!found) return stopped();
    m_pos = *found;
    if (m_limited && !inside(current())) return stopped();
    return true;
  }

  // Requires a position and key <= the current item.
  void joinBound(std::uint64_t key) {
    m_pos = std::lower_bound(m_v.begin(), m_v.begin() + m_pos + 1, key) - m_v.begin();
  }

  std::optional<std::uint64_t> peek(std::uint64_t key) const {
    if (m_bindex && m_limited && !inside(key)) return std::nullopt;
    const std::optional<std::size_t> found = lastNotAbove(isEnd() ? m_v.size() : m_pos + 1, key);
    if (!found || (m_limited && !inside(m_v[*found]))) return std::nullopt;
    return m_v[*found];
  }

  bool limitBy(std::uint64_t key) {
    m_limited = true;
    m_limit = key;
    if (isEnd()) return !m_bindex && m_array_limit_at_end;
    if (inside(current())) return true;
    return stopped();
  }

private:
  bool inside(std::uint64_t x) const { return m_dir >= 1 ? x < m_limit : m_limit < x; }
  void check() {
    if (!isEnd() && m_limited && !inside(current())) stop();
  }
  bool stopped() {
    stop();
    return false;
  }
  std::optional<std::size_t> lastNotAbove(std::size_t last, std::uint64_t key) const {
    auto i = std::upper_bound(m_v.begin(), m_v.begin() + last, key);
    if (i == m_v.begin()) return std::nullopt;
    return (i - m_v.begin()) - 1;
  }

  std::vector<std::uint64_t> m_v;
  std::size_t m_pos;
  int m_dir;
  bool m_bindex;
  bool m_array_limit_at_end;
  bool m_limited = false;
  std::uint64_t m_limit = 0;
};

template <typename Iterator, typename ValueOf>
void expectSame(const ModelIterator& model, const Iterator& it, const std::string& where, ValueOf valueOf) {
  ASSERT_EQ(model.isEnd(), it.isEnd()) << where;
  if (!model.isEnd()) {
    ASSERT_EQ(model.current(), valueOf(*it)) << where;
    ASSERT_FALSE(it.nextKeyEquals()) << where;
  }
  ASSERT_EQ(model.limited(), it.isLimited()) << where;
  if (model.limited()) {
    ASSERT_EQ(model.limit(), valueOf(*it.getLimitKey())) << where;
  }
}

// An index of the given kind holding the values (kinds 5 and 6 at any size).
template <typename Index, typename Make>
void fillJoinIndex(Index& index, Kind kind, const std::vector<std::uint64_t>& values, Make make) {
  index.createNew();
  if (kind == Kind::SortedVector) index.morphToSortedVector();
  if (kind == Kind::BIndex) index.morphToBIndex();
  for (std::uint64_t v : values) {
    if (kind >= Kind::SortedVector) {
      index.insert(make(v));
    } else {
      index.morphToAndInsert(make(v));
    }
  }
  EXPECT_EQ(kind, index.getIndexType());
}

// Random operations on iterators of `index`, which holds `values`, checked
// step by step against the model.
template <typename Index, typename Make, typename ValueOf>
void checkJoinModel(const Index& index, const std::vector<std::uint64_t>& values, bool arrayLimitAtEnd,
                    std::mt19937_64& rng, Make make, ValueOf valueOf) {
  const bool bindex = index.getIndexType() == Kind::BIndex;
  const std::uint64_t top = values.empty() ? 10 : values.back() + 4;
  const std::string boundRefusal = bindex ? kBIndexBoundRefusal : kArrayBoundRefusal;

  for (int direction : {1, -1}) {
    for (int round = 0; round < 40; ++round) {
      ModelIterator model(values, direction, bindex, arrayLimitAtEnd);
      auto it = index.beginJoin(direction);
      // The operations so far, for the failure report.
      std::string trace;
      for (int step = 0; step < 25; ++step) {
        const std::string where = "direction " + std::to_string(direction) + ", round " + std::to_string(round) +
                                  " after" + trace;
        ASSERT_NO_FATAL_FAILURE(expectSame(model, it, where, valueOf));
        const std::uint64_t key = rng() % (top + 1);
        const auto operation = rng() % 9;
        trace += " " + std::to_string(operation) + ":" + std::to_string(key);
        switch (operation) {
          case 0:
          case 1:
            if (model.isEnd()) break;
            model.increment();
            ++it;
            break;
          case 2:
            if (model.isEnd()) break;
            model.decrement();
            --it;
            break;
          case 3:
          case 4:
            ASSERT_EQ(model.join(key, direction), it.join(make(key), direction)) << where << " join " << key;
            break;
          case 5:
            if (model.isEnd()) break;
            if (model.limited()) {
              ASSERT_EQ(boundRefusal, internalMessage([&] { it.joinBound(make(key)); })) << where;
            } else {
              const std::uint64_t bound = key % (model.current() + 1);
              model.joinBound(bound);
              it.joinBound(make(bound));
            }
            break;
          case 6: {
            const std::optional<std::uint64_t> expected = model.peek(key);
            const auto got = it.peek(make(key));
            ASSERT_EQ(expected.has_value(), got.has_value()) << where << " peek " << key;
            if (expected) {
              ASSERT_EQ(*expected, valueOf(*got)) << where << " peek " << key;
            }
            break;
          }
          case 7:
            if (rng() % 3 != 0) break;
            ASSERT_EQ(model.limitBy(key), it.limitBy(make(key))) << where << " limitBy " << key;
            break;
          case 8: {
            // A clone goes on from the same state; moving the original does
            // not move it.
            auto copy = it.clone();
            ModelIterator copyModel = model;
            if (!model.isEnd()) {
              model.increment();
              ++it;
            }
            ASSERT_NO_FATAL_FAILURE(expectSame(copyModel, copy, where + " clone", valueOf));
            if (rng() % 2 == 0) {
              it = copy;
              model = copyModel;
            }
            break;
          }
        }
      }
      it.stop();
      EXPECT_TRUE(it.isEnd());
    }
  }
}

}  // namespace kvl::test
