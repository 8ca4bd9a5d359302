// BucketDirectory<Entry>: an in-memory directory of the data blocks of a
// set's or dict's bucket index (SetBucketIndex / DictBucketIndex), so that a
// lookup by hash reads no index node and searches one block by the hash's
// value. A descent of the index's tree met a dozen nodes and a halving
// search eight cache lines of a 4 KiB block: most of a lookup in a large set
// or dict.
//
// The directory lists, in tree order, each node's key hash, its block's
// address and the block's allocation size; a lookup finds the last node
// whose key is not above the hash in that array (a radix table of twice as
// many slots as nodes over the keys' range names the few keys to search),
// then the entry in the node's block by interpolation (the hashes of a block
// spread over its key range), halving every other step so that a skewed
// block costs no more than a halving search. About 60 bytes per block of
// about 4 KiB. It also keeps read mappings of the blocks it met under
// the rules of sg_node_mappings.hpp: only a mapping onto the lock of the
// block's page (a block within one page) and only while the prefix's mapping
// generation holds; a block across a page boundary is mapped anew on every
// read (a writer may map such a block onto a new range lock without a new
// generation). At most kMaxKept mappings are kept (64 MiB of 4 KiB pages),
// direct-mapped by the block's position in the directory: a dict of 10^6
// random str keys has about 9,500 blocks, and with 8,192 slots the blocks
// sharing one were mapped anew on one lookup in seven.
//
// When it is built: after as many lookups as the index has nodes (at least
// kMinLookups) went the tree's way since it was last dropped, so that its
// walk over the nodes costs a bounded share of the lookups it serves and
// writes, which drop it, never pay for it. What drops it: a change made
// through the owner (changed), detach, and a new size generation of the
// prefix (every free, commit, refresh and atomic section step): while that
// holds, no block it lists was freed, so each is a live block of the index
// with the allocation size it lists. A new mapping generation drops the kept
// mappings only. A prefix without generations (the DRAM space, snapshot
// views, test spaces) builds none.
//
// Answers: found (the stored entry) when the block holds an entry of the
// hash; absent only when the hash lies between two entries of the block,
// where no other block can hold it (blocks hold disjoint ranges in tree
// order), whatever another handle of the same index did to the tree
// meanwhile; unknown otherwise (the hash before or past the block's
// entries, an empty block, no directory), after which the owner asks the
// index itself. A block whose header does not fit its record is refused as
// the index refuses it ("Corrupted v_bindex data block found at ...").
//
// Thread safety: none; the owner serialises all calls, its const lookups
// included.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/utils/Prefetch.hpp"

namespace kvl::object_model {

template <typename Entry>
class BucketDirectory {
public:
  using Index = v_bindex<Entry, std::uint64_t, std::less<Entry>>;
  using Block = typename Index::block_type;
  enum class Answer { found, absent, unknown };

  static constexpr std::uint64_t kMinLookups = 64;
  static constexpr std::size_t kMaxKept = 16384;

  BucketDirectory() = default;
  // A copy starts empty: the mappings are its source's to keep.
  BucketDirectory(const BucketDirectory&) noexcept {}
  BucketDirectory& operator=(const BucketDirectory& other) noexcept {
    if (this != &other) drop();
    return *this;
  }

  // The entry of key's hash into `key` (found), or why not.
  Answer find(const Index& index, Entry& key);
  // The owner changed the index: the directory goes (kept mappings too).
  void changed() noexcept { drop(); }
  // Lets everything go, pages included.
  void detach() noexcept { drop(); }
  // Blocks listed (for tests; 0 when none is built).
  std::size_t size() const noexcept { return m_keys.size(); }

private:
  // What a lookup reads of a block besides its key, by the block's position
  // in the directory modulo the table's size: its kept mapping (null: none)
  // and its entry count when last read (0: not read yet), for the guess
  // asked of memory before the count is read.
  struct Hot {
    const std::byte* data = nullptr;
    std::uint32_t position = UINT32_MAX;
    std::uint32_t count = 0;
  };

  // The generations of `prefix` are still those the directory was built at;
  // a new mapping generation lets the kept mappings go.
  bool follow(const Prefix& prefix);
  void build(const Index& index);
  // The position of the last key not above `hash`; none below the first.
  std::optional<std::size_t> locate(std::uint64_t hash) const noexcept;
  // The checked bytes of the block at `position`, kept in `hot` (slot
  // `slot`) or mapped anew into `scratch`.
  const std::byte* mapBlock(Memspace& memspace, std::size_t position, Hot& hot, std::size_t slot,
                            MemLock& scratch);
  void unmapAll() noexcept;
  void drop() noexcept;

  // The node key hashes, ascending, and their blocks.
  std::vector<std::uint64_t> m_keys;
  std::vector<std::uint64_t> m_blocks;
  std::vector<std::uint32_t> m_sizes;
  // The radix table: slot j holds the position of the first key whose
  // distance from the first key, shifted right by m_shift, is j or more.
  std::vector<std::uint32_t> m_radix;
  unsigned m_shift = 0;
  std::vector<Hot> m_hot;
  // The page locks of the kept mappings, by the slot of their Hot.
  std::vector<std::shared_ptr<ResourceLock>> m_locks;
  std::size_t m_keptCount = 0;
  bool m_built = false;
  // Lookups that went the tree's way since the directory was dropped.
  std::uint64_t m_misses = 0;
  const Prefix* m_prefix = nullptr;
  std::uint64_t m_mappingGeneration = 0;
  std::uint64_t m_sizeGeneration = 0;
};

namespace bucket_directory_detail {

inline std::uint64_t hashAt(const std::byte* items, std::uint32_t index, std::uint32_t itemSize) noexcept {
  return loadLE<std::uint64_t>(items + std::size_t{index} * itemSize);
}

// Where `hash` lies among `count` entries ascending by hash: at an entry
// (found), strictly between two entries (absent) or outside them.
struct Place {
  enum { found, absent, outside } kind;
  std::uint32_t index = 0;
};

// round(count * offset / span) for offset < span, roughly: a guess, which
// floating point gives at a fraction of a 128-bit division's cost.
inline std::uint32_t guessBetween(std::uint64_t offset, std::uint64_t span, std::uint32_t count) noexcept {
  const double guess = static_cast<double>(offset) / static_cast<double>(span) * count;
  return guess < count ? static_cast<std::uint32_t>(guess) : count;
}

// The search between entries lo < hi whose hashes bracket `hash` strictly.
// Interpolates where the hashes spread evenly; every other step halves, so
// that no layout costs more than twice a halving search.
inline Place searchBetween(const std::byte* items, std::uint32_t itemSize, std::uint64_t hash, std::uint32_t lo,
                           std::uint64_t loHash, std::uint32_t hi, std::uint64_t hiHash) noexcept {
  bool interpolate = true;
  while (hi - lo > 1) {
    std::uint32_t probe;
    if (interpolate) {
      probe = std::clamp(lo + guessBetween(hash - loHash, hiHash - loHash, hi - lo), lo + 1, hi - 1);
    } else {
      probe = lo + (hi - lo) / 2;
    }
    interpolate = !interpolate;
    const std::uint64_t probeHash = hashAt(items, probe, itemSize);
    if (probeHash == hash) return {Place::found, probe};
    if (probeHash < hash) {
      lo = probe;
      loHash = probeHash;
    } else {
      hi = probe;
      hiHash = probeHash;
    }
  }
  return {Place::absent, lo};
}

// The place of `hash` among the entries, starting at `guess` (below count):
// a few steps from it cover an entry that the guess placed well, the search
// between the last two entries read covers the rest.
inline Place searchHash(const std::byte* items, std::uint32_t count, std::uint32_t itemSize, std::uint64_t hash,
                        std::uint32_t guess) noexcept {
  constexpr std::uint32_t kSteps = 4;
  const std::uint64_t guessHash = hashAt(items, guess, itemSize);
  if (guessHash == hash) return {Place::found, guess};
  if (guessHash < hash) {
    std::uint32_t at = guess;
    for (std::uint32_t step = 0; step < kSteps; ++step) {
      if (++at == count) return {Place::outside, 0};
      const std::uint64_t atHash = hashAt(items, at, itemSize);
      if (atHash == hash) return {Place::found, at};
      if (atHash > hash) return {Place::absent, at - 1};
    }
    const std::uint64_t lastHash = hashAt(items, count - 1, itemSize);
    if (lastHash == hash) return {Place::found, count - 1};
    if (lastHash < hash) return {Place::outside, 0};
    return searchBetween(items, itemSize, hash, at, hashAt(items, at, itemSize), count - 1, lastHash);
  }
  std::uint32_t at = guess;
  for (std::uint32_t step = 0; step < kSteps; ++step) {
    if (at-- == 0) return {Place::outside, 0};
    const std::uint64_t atHash = hashAt(items, at, itemSize);
    if (atHash == hash) return {Place::found, at};
    if (atHash < hash) return {Place::absent, at};
  }
  const std::uint64_t firstHash = hashAt(items, 0, itemSize);
  if (firstHash == hash) return {Place::found, 0};
  if (firstHash > hash) return {Place::outside, 0};
  return searchBetween(items, itemSize, hash, 0, firstHash, at, hashAt(items, at, itemSize));
}

}  // namespace bucket_directory_detail

template <typename Entry>
typename BucketDirectory<Entry>::Answer BucketDirectory<Entry>::find(const Index& index, Entry& key) {
  Memspace& memspace = index.getMemspace();
  const Prefix& prefix = memspace.getPrefix();
  if (!follow(prefix)) return Answer::unknown;
  if (!m_built) {
    if (++m_misses < kMinLookups || m_misses < index.nodeCount()) return Answer::unknown;
    build(index);
    if (!m_built) return Answer::unknown;
  }
  const std::uint64_t hash = key.hash();
  const std::optional<std::size_t> located = locate(hash);
  if (!located) return Answer::unknown;
  const std::size_t position = *located;
  const std::size_t slot = position & (m_hot.size() - 1);
  Hot& hot = m_hot[slot];
  if (hot.position != position) {
    if (hot.data) --m_keptCount;
    hot = Hot();
    m_locks[slot].reset();
    hot.position = static_cast<std::uint32_t>(position);
  }
  MemLock scratch;
  const std::byte* data = hot.data ? hot.data : mapBlock(memspace, position, hot, slot, scratch);
  const std::byte* items = data + Block::kHeaderSize;
  // The first guess from the node keys around the block, which bound its
  // hashes: no entry read for it. The entry count it needs is read from the
  // block's header, but the line of the guess is asked for first, from the
  // count met last time (or three quarters of the capacity), so that the two
  // reads wait for memory together.
  const bool bounded = position + 1 < m_keys.size();
  const std::uint64_t lower = m_keys[position];
  const std::uint64_t span = bounded ? m_keys[position + 1] - lower : 0;
  const auto guessFor = [&](std::uint32_t count) {
    if (!bounded) return count / 2;
    return std::min(bucket_directory_detail::guessBetween(hash - lower, span, count), count - 1);
  };
  const std::uint32_t expected =
      hot.count != 0 ? hot.count
                     : std::max<std::uint32_t>(1, (m_sizes[position] - Block::kHeaderSize) / sizeof(Entry) * 3 / 4);
  prefetchLine(items + std::size_t{guessFor(expected)} * sizeof(Entry));
  const std::uint32_t count = loadLE<std::uint32_t>(data + 4);
  if (count == 0) return Answer::unknown;
  hot.count = count;
  const std::uint32_t guess = guessFor(count);
  const auto place = bucket_directory_detail::searchHash(items, count, sizeof(Entry), hash, guess);
  switch (place.kind) {
    case bucket_directory_detail::Place::found:
      key = loadLE<Entry>(items + std::size_t{place.index} * sizeof(Entry));
      return Answer::found;
    case bucket_directory_detail::Place::absent:
      return Answer::absent;
    case bucket_directory_detail::Place::outside:
      break;
  }
  return Answer::unknown;
}

template <typename Entry>
std::optional<std::size_t> BucketDirectory<Entry>::locate(std::uint64_t hash) const noexcept {
  const std::uint64_t first = m_keys.front();
  if (hash < first) return std::nullopt;
  const std::uint64_t slot = std::min<std::uint64_t>((hash - first) >> m_shift, m_radix.size() - 2);
  // Keys of earlier slots are below the hash, keys of later ones above it.
  const auto begin = m_keys.begin() + m_radix[slot];
  const auto end = m_keys.begin() + m_radix[slot + 1];
  return static_cast<std::size_t>(std::upper_bound(begin, end, hash) - m_keys.begin()) - 1;
}

template <typename Entry>
bool BucketDirectory<Entry>::follow(const Prefix& prefix) {
  const std::atomic<std::uint64_t>* mappings = prefix.getMappingGeneration();
  const std::atomic<std::uint64_t>* sizes = prefix.getSizeGeneration();
  if (!mappings || !sizes) {
    if (m_prefix) drop();
    return false;
  }
  const std::uint64_t mappingGeneration = mappings->load(std::memory_order_acquire);
  const std::uint64_t sizeGeneration = sizes->load(std::memory_order_acquire);
  if (&prefix != m_prefix || sizeGeneration != m_sizeGeneration) {
    drop();
    m_prefix = &prefix;
  } else if (mappingGeneration != m_mappingGeneration) {
    unmapAll();
  }
  m_mappingGeneration = mappingGeneration;
  m_sizeGeneration = sizeGeneration;
  return true;
}

template <typename Entry>
void BucketDirectory<Entry>::build(const Index& index) {
  using format = typename Index::format;
  m_misses = 0;
  const std::uint64_t nodes = index.nodeCount();
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> blocks;
  std::vector<std::uint32_t> sizes;
  keys.reserve(nodes);
  blocks.reserve(nodes);
  sizes.reserve(nodes);
  Memspace& memspace = index.getMemspace();
  try {
    const auto& tree = index.getTree();
    for (sg_node_ptr node = tree.begin(); node != tree.end(); node = sgtree_base::increment(node)) {
      // A damaged tree (a loop, keys out of order, a missing block) builds
      // nothing: the index's own walk reports it.
      if (keys.size() == nodes) return;
      const std::byte* bytes = node.data();
      const std::uint64_t hash = loadLE<std::uint64_t>(bytes + format::kKeyOffset);
      const std::uint64_t block = loadLE<std::uint64_t>(bytes + format::kBlockOffset);
      if (block == 0 || (!keys.empty() && hash <= keys.back())) return;
      keys.push_back(hash);
      blocks.push_back(block);
      sizes.push_back(static_cast<std::uint32_t>(memspace.getAllocator().getAllocSize(block, 0)));
    }
  } catch (const std::exception&) {
    return;
  }
  // An empty index has nothing to look up.
  if (keys.size() != nodes || keys.empty()) return;
  m_keys = std::move(keys);
  m_blocks = std::move(blocks);
  m_sizes = std::move(sizes);
  // Twice as many radix slots as keys, so that keys spread evenly over
  // their range share a slot with one other at most.
  const std::uint64_t range = m_keys.back() - m_keys.front();
  const std::uint64_t wanted = 2 * m_keys.size();
  m_shift = 0;
  while ((range >> m_shift) >= wanted) ++m_shift;
  const std::uint64_t radixSlots = (range >> m_shift) + 1;
  m_radix.assign(radixSlots + 1, 0);
  std::size_t at = 0;
  for (std::uint64_t slot = 0; slot <= radixSlots; ++slot) {
    while (at < m_keys.size() && ((m_keys[at] - m_keys.front()) >> m_shift) < slot) ++at;
    m_radix[slot] = static_cast<std::uint32_t>(at);
  }
  std::size_t slots = 1;
  while (slots < m_keys.size() && slots < kMaxKept) slots *= 2;
  m_hot.assign(slots, Hot());
  m_locks.assign(slots, nullptr);
  m_keptCount = 0;
  m_built = true;
}

template <typename Entry>
const std::byte* BucketDirectory<Entry>::mapBlock(Memspace& memspace, std::size_t position, Hot& hot,
                                                  std::size_t slot, MemLock& scratch) {
  const std::uint64_t address = m_blocks[position];
  const std::uint32_t size = m_sizes[position];
  Prefix& prefix = memspace.getPrefix();
  MemLock lock = prefix.mapRange(address, size, AccessOptions::read);
  Block::checkRecord(lock.data(), address, size, "v_bindex data block");
  const std::uint64_t pageSize = memspace.getPageSize();
  const std::uint64_t page = address & ~(pageSize - 1);
  const bool onPageLock = lock.lock() && lock.lock()->getAddress() == page && lock.lock()->getSize() == pageSize;
  if (!onPageLock || prefix.getMappingGeneration()->load(std::memory_order_acquire) != m_mappingGeneration) {
    scratch = std::move(lock);
    return scratch.data();
  }
  ++m_keptCount;
  hot.data = lock.data();
  m_locks[slot] = lock.lock();
  return hot.data;
}

template <typename Entry>
void BucketDirectory<Entry>::unmapAll() noexcept {
  if (m_keptCount == 0) return;
  for (Hot& hot : m_hot) hot.data = nullptr;
  for (auto& lock : m_locks) lock.reset();
  m_keptCount = 0;
}

template <typename Entry>
void BucketDirectory<Entry>::drop() noexcept {
  m_misses = 0;
  m_prefix = nullptr;
  // Every change drops the directory, so a run of sets finds it dropped
  // already: six empty vectors released again cost more than the check.
  // Only build and the kept mappings fill them; drop leaves no capacity.
  if (!m_built && m_keys.capacity() == 0 && m_blocks.capacity() == 0 && m_sizes.capacity() == 0 &&
      m_radix.capacity() == 0 && m_hot.capacity() == 0 && m_locks.capacity() == 0) {
    assert(m_keptCount == 0);
    return;
  }
  m_keys.clear();
  m_keys.shrink_to_fit();
  m_blocks.clear();
  m_blocks.shrink_to_fit();
  m_sizes.clear();
  m_sizes.shrink_to_fit();
  m_radix.clear();
  m_radix.shrink_to_fit();
  m_hot.clear();
  m_hot.shrink_to_fit();
  m_locks.clear();
  m_locks.shrink_to_fit();
  m_keptCount = 0;
  m_built = false;
}

}  // namespace kvl::object_model
