// A stub member layer for the set and dict bucket tests: values are small
// integers, boxed as the opaque Value; a member is a payload record of the
// stub (class 10 + n % 3, a fresh id per member made) so that every member
// made is a new word, members of classes 10 and 11 collide on their words
// (equal words of two storage classes), and class 12 words have the top bit
// set. The stub counts payloads per value (references held by members) and
// outstanding loaded values, and fails on use after release and double
// release. kNaN is never equal to anything, itself included; compare fails
// for `failing`; values in `dead` are gone (weak members).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "core/memory/alloc/mptr.hpp"
#include "object_model/value/hash_buckets.hpp"

namespace kvl::test {

namespace om = kvl::object_model;

inline om::CollectionOwner::Value box(std::int64_t n) {
  return reinterpret_cast<om::CollectionOwner::Value>(static_cast<std::uintptr_t>((n << 1) | 1));
}
inline std::int64_t unbox(om::CollectionOwner::Value value) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(value)) >> 1;
}

// What the members of several owners (a dict and its copy) hold.
struct StubPayloads {
  std::multimap<std::pair<std::uint8_t, std::uint64_t>, std::int64_t> live;  // (class, word) -> value
  std::map<std::uint8_t, std::uint64_t> nextId;
  long loaded = 0;

  std::size_t membersOf(std::int64_t n) const {
    std::size_t count = 0;
    for (const auto& [key, value] : live) count += value == n;
    return count;
  }
};

class StubMembers : public om::CollectionOwner {
public:
  static constexpr std::int64_t kNaN = -1;
  static constexpr std::uint64_t kNaNWord = 0x7FF8000000000000;

  explicit StubMembers(StubPayloads& payloads) : m_payloads(payloads) {}

  std::uint64_t count() const override { return m_count; }
  void setCount(std::uint64_t count) override { m_count = count; }

  om::o_typed_item makeMember(Value value) override {
    const std::int64_t n = unbox(value);
    if (n == failingMake) throw std::runtime_error("unsupported value");
    // A NaN is stored by its bits: the same item each time.
    if (n == kNaN) {
      m_payloads.live.emplace(std::pair<std::uint8_t, std::uint64_t>{13, kNaNWord}, n);
      return om::o_typed_item(13, kNaNWord);
    }
    const auto storageClass = static_cast<std::uint8_t>(10 + n % 3);
    auto [it, fresh] = m_payloads.nextId.try_emplace(storageClass, storageClass == 12 ? 0x7FFFFFFFFFFFFFF0 : 1);
    const std::uint64_t word = it->second++;
    m_payloads.live.emplace(std::pair<std::uint8_t, std::uint64_t>{storageClass, word}, n);
    return om::o_typed_item(storageClass, word);
  }
  Value loadMember(const om::o_typed_item& member) override {
    ++m_payloads.loaded;
    return box(valueOf(member));
  }
  void dropValue(Value) noexcept override { --m_payloads.loaded; }
  void releaseMember(const om::o_typed_item& member) override {
    const auto it = m_payloads.live.find({member.storageClass(), member.value()});
    if (it == m_payloads.live.end()) {
      ADD_FAILURE() << "release of a member not held: " << int{member.storageClass()} << "/" << member.value();
      return;
    }
    m_payloads.live.erase(it);
  }
  int compare(const om::o_typed_item& member, Value probe) override {
    const std::int64_t n = valueOf(member);
    const std::int64_t p = unbox(probe);
    if (n == failing || p == failing) return -1;
    if (n == kNaN) return 0;
    return n == p ? 1 : 0;
  }
  bool isLive(const om::o_typed_item& member) const override { return dead.count(valueOf(member)) == 0; }

  // The value a member stands for; a member not held is a failure.
  std::int64_t valueOf(const om::o_typed_item& member) const {
    const auto it = m_payloads.live.find({member.storageClass(), member.value()});
    if (it == m_payloads.live.end()) {
      ADD_FAILURE() << "use of a member not held: " << int{member.storageClass()} << "/" << member.value();
      return -2;
    }
    return it->second;
  }

  std::int64_t failing = -3;
  std::int64_t failingMake = -3;
  std::set<std::int64_t> dead;

private:
  StubPayloads& m_payloads;
  std::uint64_t m_count = 0;
};

// A hash folding values onto a few hashes (0, the ends of the signed range,
// all ones) so that buckets pass through every kind.
inline std::uint64_t foldedHash(std::int64_t n, unsigned buckets = 5) {
  static constexpr std::uint64_t kHashes[] = {0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0, ~std::uint64_t{0}, 42, 7};
  return kHashes[static_cast<std::uint64_t>(n) % buckets];
}

// foldedHash for the even values; with `spread`, the odd ones get hashes of
// their own scattered over the whole range, so that the bucket index spans
// many blocks (small pages) and walks step from block to block.
inline std::uint64_t mixedHash(std::int64_t n, unsigned buckets, bool spread) {
  if (!spread || n % 2 == 0) return foldedHash(n, buckets);
  return static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull;
}

// Checks every entry of a set's or dict's bucket index (kind 1 to 6, the
// kind's size rules, the sizes summing to the owner's count) and gives the
// number of records the store should own: the index's root, head, nodes and
// blocks and every bucket's container records.
template <typename Buckets>
std::size_t checkBuckets(Memspace& space, const Buckets& buckets) {
  using Bucket = typename Buckets::Bucket;
  using BIndex = typename Bucket::Definition::bindex_type;
  std::size_t records = 2 + 2 * buckets.index().nodeCount();
  std::uint64_t total = 0;
  for (auto at = buckets.index().begin(); !at.isEnd(); ++at) {
    const auto entry = *at;
    EXPECT_TRUE(entry.kind >= 1 && entry.kind <= 6) << int{entry.kind};
    if (entry.kind == 0 || entry.kind > 6) continue;
    const auto bucket = buckets.openBucket(entry);
    const std::uint64_t size = bucket->size();
    total += size;
    if (entry.kind <= 4) {
      EXPECT_EQ(entry.kind, size);
    } else if (entry.kind == 5) {
      EXPECT_LE(size, 48u);
    }
    EXPECT_GT(size, 0u);
    if (entry.kind >= 2 && entry.kind <= 5) records += 1;
    if (entry.kind == 6) records += 2 + 2 * BIndex(mptr(space, entry.bucket.address())).nodeCount();
  }
  EXPECT_EQ(buckets.owner().count(), total);
  return records;
}

}  // namespace kvl::test
