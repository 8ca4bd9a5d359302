// Randomized differential test of the joins: random trees of AND (both
// flavours), OR, ORX and AND-NOT over leaves with random key multisets, driven
// by random next / join / limitBy / detach / copy sequences in both
// directions, against the same tree evaluated over std::map multisets; the
// bytes of random trees read part way; and ANDs with span children against a
// brute-force filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "ft_test_support.hpp"

namespace kvl {
namespace {

using namespace fttest;
using Keys = std::vector<std::uint64_t>;
using Counts = std::map<std::uint64_t, int>;

enum Kind { kLeaf, kAnd1, kAnd0, kOr, kOrx, kAndNot };

struct Node {
  Kind kind = kLeaf;
  Keys keys;
  std::vector<Node> children;
};

constexpr std::uint64_t kUniverse = 40;

Node randomNode(std::mt19937_64& rng, int depth) {
  Node node;
  node.kind = depth == 0 ? kLeaf : static_cast<Kind>(rng() % 6);
  if (node.kind == kLeaf) {
    // Dense, sparse, empty and repeated keys.
    const int n = static_cast<int>(rng() % 16);
    const std::uint64_t spread = 1 + rng() % kUniverse;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t k = 1 + rng() % spread;
      node.keys.push_back(k);
      if (rng() % 5 == 0) node.keys.push_back(k);
    }
    return node;
  }
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) node.children.push_back(randomNode(rng, depth - 1));
  return node;
}

Counts evaluate(const Node& node) {
  Counts out;
  if (node.kind == kLeaf) {
    for (auto k : node.keys) ++out[k];
    return out;
  }
  std::vector<Counts> parts;
  for (const Node& child : node.children) parts.push_back(evaluate(child));
  switch (node.kind) {
    case kAnd1:
    case kAnd0:
      for (const auto& [k, c] : parts[0]) {
        int total = c - 1;
        bool everywhere = true;
        for (std::size_t i = 1; i < parts.size() && everywhere; ++i) {
          auto it = parts[i].find(k);
          everywhere = it != parts[i].end();
          if (everywhere) total += it->second - 1;
        }
        // Flavour 0 yields a common key again for every further duplicate.
        if (everywhere) out[k] = node.kind == kAnd1 ? 1 : total + 1;
      }
      break;
    case kOr:
    case kOrx:
      for (const auto& part : parts) {
        for (const auto& [k, c] : part) out[k] = node.kind == kOrx ? 1 : out[k] + c;
      }
      break;
    case kAndNot:
      for (const auto& [k, c] : parts[0]) {
        bool excluded = false;
        for (std::size_t i = 1; i < parts.size(); ++i) excluded = excluded || parts[i].count(k) > 0;
        if (!excluded) out[k] = c;
      }
      break;
    default:
      break;
  }
  return out;
}

Keys sequenceOf(const Counts& counts, int direction) {
  Keys seq;
  for (const auto& [k, c] : counts) seq.insert(seq.end(), static_cast<std::size_t>(c), k);
  if (direction < 0) std::reverse(seq.begin(), seq.end());
  return seq;
}

FT_IteratorPtr build(const Node& node, int direction, bool limitedLeaves) {
  if (node.kind == kLeaf) {
    if (limitedLeaves) return std::make_unique<LimitedStream>(node.keys, direction);
    return fixedOf(node.keys, direction);
  }
  FT_IteratorList children;
  for (const Node& child : node.children) children.push_back(build(child, direction, limitedLeaves));
  switch (node.kind) {
    case kAnd1: return std::make_unique<FT_JoinANDIterator<true>>(std::move(children), direction);
    case kAnd0: return std::make_unique<FT_JoinANDIterator<false>>(std::move(children), direction);
    case kOr: return std::make_unique<FT_JoinORXIterator>(std::move(children), direction, false);
    case kOrx: return std::make_unique<FT_JoinORXIterator>(std::move(children), direction, true);
    default: return std::make_unique<FT_ANDNOTIterator>(std::move(children), direction);
  }
}

// "a comes before b" in the stream's direction.
bool before(std::uint64_t a, std::uint64_t b, int direction) { return direction > 0 ? a < b : b < a; }

int rounds() {
  const char* env = std::getenv("KVL_TEST_ROUNDS");
  return env ? std::max(1, std::atoi(env)) * 4 : 600;
}

void runOne(std::uint64_t seed, bool limitedLeaves) {
  std::mt19937_64 rng(seed);
  const Node tree = randomNode(rng, 1 + static_cast<int>(rng() % 3));
  const int direction = rng() % 2 ? 1 : -1;
  const Counts counts = evaluate(tree);
  const Keys seq = sequenceOf(counts, direction);
  auto it = build(tree, direction, limitedLeaves);

  std::size_t pos = 0;
  std::size_t limit = seq.size();  // end of the part the current limit admits
  std::optional<std::uint64_t> limitKey;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step << " direction " << direction
                                      << (limitedLeaves ? " limited leaves" : " fixed leaves"));
    ASSERT_EQ(it->isEnd(), pos >= limit);
    if (pos >= limit) return;  // the end is where a run stops
    ASSERT_EQ(it->getKey().getValue(), seq[pos]);
    ASSERT_EQ(it->nextKeyEquals(), pos + 1 < limit && seq[pos + 1] == seq[pos]);

    switch (rng() % 6) {
      case 0:
      case 1: {
        UniqueAddress out;
        it->next(&out);
        ASSERT_EQ(out.getValue(), seq[pos]);
        ++pos;
        break;
      }
      case 2: {
        const std::uint64_t k = rng() % (kUniverse + 5);
        while (pos < limit && before(seq[pos], k, direction)) ++pos;
        ASSERT_EQ(it->join(key(k), direction), pos < limit) << "join " << k;
        break;
      }
      case 3: {
        if (!limitedLeaves) {
          it->detach();
          break;
        }
        // Limits only tighten: a leaf that a limit ended stays ended.
        std::uint64_t k = rng() % (kUniverse + 5);
        if (limitKey && before(*limitKey, k, direction)) k = *limitKey;
        limitKey = k;
        while (limit > pos && !before(seq[limit - 1], k, direction)) --limit;
        ASSERT_EQ(it->limitBy(key(k)), pos < limit) << "limitBy " << k;
        break;
      }
      case 4:
        it->detach();
        break;
      default: {
        const int copyDirection = rng() % 2 ? 1 : -1;
        auto copy = it->beginTyped(copyDirection);
        ASSERT_EQ(drain(*copy), sequenceOf(counts, copyDirection)) << "copy";
        break;
      }
    }
  }
}

TEST(FTJoinModel, RandomTreesAgainstMultisets) {
  const int n = rounds();
  for (int seed = 1; seed <= n; ++seed) {
    runOne(static_cast<std::uint64_t>(seed), false);
    if (HasFatalFailure()) return;
    runOne(static_cast<std::uint64_t>(seed) + 1000000, true);
    if (HasFatalFailure()) return;
  }
}

// Whole streams of random trees in both directions, and fetchKeys.
TEST(FTJoinModel, WholeStreamsAndFetchKeys) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed * 7919);
    const Node tree = randomNode(rng, 3);
    const Counts counts = evaluate(tree);
    for (int direction : {1, -1}) {
      auto it = build(tree, direction, false);
      Keys fetched;
      it->fetchKeys([&](const UniqueAddress* ks, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) fetched.push_back(ks[i].getValue());
      }, 1 + seed % 5);
      ASSERT_EQ(fetched, sequenceOf(counts, 1)) << seed;
      ASSERT_EQ(drain(*it), sequenceOf(counts, direction)) << seed << " " << direction;
    }
  }
}

// One query writes one byte form: the serialized bytes (the input of the
// query's digest) do not change as the query is read, joined or copied.
TEST(FTJoinModel, BytesDoNotDependOnHowFarTheQueryWasRead) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    std::mt19937_64 rng(seed * 31);
    const Node tree = randomNode(rng, 1 + static_cast<int>(rng() % 3));
    const int direction = rng() % 2 ? 1 : -1;
    auto it = build(tree, direction, false);
    std::vector<std::byte> before;
    it->serialize(before);
    for (int step = 0; step < 6 && !it->isEnd(); ++step) {
      if (rng() % 3 == 0) {
        it->join(key(rng() % (kUniverse + 5)), direction);
      } else {
        it->next();
      }
      std::vector<std::byte> after;
      it->serialize(after);
      ASSERT_EQ(before, after) << "seed " << seed << " after step " << step;
    }
    std::vector<std::byte> copied;
    it->beginTyped(direction)->serialize(copied);
    ASSERT_EQ(before, copied) << "seed " << seed << " copy";
  }
}

// AND of fixed-key streams and span streams (random exponents, addresses
// and instance ids, children in random order so that a span may lead),
// against the keys of the fixed streams whose span, at each span child's
// exponent, holds a key of that child. Read with next and with joins to
// random keys, in both directions.
TEST(FTJoinModel, SpanChildrenAgainstBruteForce) {
  const auto spanOf = [](std::uint64_t value, int s) { return (value >> UniqueAddress::kInstanceIdBits) >> s; };
  for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(rounds()); ++seed) {
    std::mt19937_64 rng(seed);
    const auto randomKeys = [&](std::size_t most) {
      std::set<std::uint64_t> out;
      const std::size_t n = rng() % (most + 1);
      const std::uint64_t addresses = 1 + rng() % 96;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t instance = static_cast<std::uint16_t>(rng() % 3 == 0 ? UniqueAddress::kInstanceIdMask : rng() % 4);
        out.insert(UniqueAddress(Address(rng() % addresses), instance).getValue());
      }
      return Keys(out.begin(), out.end());
    };
    std::vector<Keys> fixedChildren(1 + rng() % 2);
    for (Keys& k : fixedChildren) k = randomKeys(24);
    std::vector<std::pair<Keys, int>> spanChildren(1 + rng() % 2);
    for (auto& [k, s] : spanChildren) {
      k = randomKeys(6);
      s = static_cast<int>(rng() % 6);
    }
    Keys expected;
    for (std::uint64_t k : fixedChildren[0]) {
      bool kept = true;
      for (std::size_t i = 1; i < fixedChildren.size(); ++i) {
        kept = kept && std::binary_search(fixedChildren[i].begin(), fixedChildren[i].end(), k);
      }
      for (const auto& [inner, s] : spanChildren) {
        kept = kept && std::any_of(inner.begin(), inner.end(), [&](std::uint64_t i) { return spanOf(i, s) == spanOf(k, s); });
      }
      if (kept) expected.push_back(k);
    }
    for (int direction : {1, -1}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " direction " << direction);
      FT_IteratorList children;
      for (const Keys& k : fixedChildren) children.push_back(fixedOf(k, direction));
      for (const auto& [k, s] : spanChildren) {
        children.push_back(std::make_unique<FT_SpanIterator>(fixedOf(k, direction), s, direction));
      }
      std::shuffle(children.begin(), children.end(), rng);
      FT_JoinANDIterator<true> join(std::move(children), direction);
      Keys seq = expected;
      if (direction < 0) std::reverse(seq.begin(), seq.end());
      std::size_t pos = 0;
      while (pos < seq.size() || !join.isEnd()) {
        ASSERT_EQ(join.isEnd(), pos >= seq.size());
        ASSERT_EQ(join.getKey().getValue(), seq[pos]);
        if (rng() % 4 == 0) {
          // A join to a key at or past the current one.
          const std::uint64_t ahead = seq[std::min(seq.size() - 1, pos + rng() % 3)];
          const std::uint64_t k = direction > 0 ? ahead + rng() % 3 : ahead - std::min<std::uint64_t>(ahead, rng() % 3);
          while (pos < seq.size() && before(seq[pos], k, direction)) ++pos;
          ASSERT_EQ(join.join(UniqueAddress::fromValue(k), direction), pos < seq.size()) << "join " << k;
        } else {
          UniqueAddress out;
          join.next(&out);
          ASSERT_EQ(out.getValue(), seq[pos]);
          ++pos;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvl
