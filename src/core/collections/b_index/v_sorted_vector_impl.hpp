// Member definitions of v_sorted_vector (v_sorted_vector.hpp). Included only
// by the translation units that instantiate it explicitly.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// Capacity 0 is raised to 1, so a new record has room for at least one item.
template <typename T, typename A, typename Cmp>
v_sorted_vector<T, A, Cmp>::v_sorted_vector(Memspace& memspace, std::uint32_t capacity, std::uint32_t reserved,
                                            ItemCallback callback, AccessFlags access)
    : m_callback(std::move(callback)) {
  create(memspace, std::max<std::uint32_t>(capacity, 1), reserved, access);
}

template <typename T, typename A, typename Cmp>
v_sorted_vector<T, A, Cmp>::v_sorted_vector(mptr ptr, ItemCallback callback, AccessFlags access)
    : m_record(ptr, access), m_callback(std::move(callback)) {}

template <typename T, typename A, typename Cmp>
v_sorted_vector<T, A, Cmp>::v_sorted_vector(mptr ptr, std::uint32_t allocated, ItemCallback callback,
                                            AccessFlags access)
    : m_record(ptr.m_memspace, ptr.m_address, allocated, access), m_callback(std::move(callback)) {}

// The header holds three little-endian 32-bit numbers: capacity at byte 0, item count at 4 and
// reserved at 8. The items follow from kHeaderSize on, packed at kItemSize bytes each.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::create(Memspace& memspace, std::uint32_t capacity, std::uint32_t reserved,
                                        AccessFlags access) {
  m_record.createNew(memspace, recordSize(capacity), access);
  std::byte* d = modifyData();
  setHeader(d, 0, capacity);
  setHeader(d, 4, 0);
  setHeader(d, 8, reserved);
}

template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::checkHeader(const std::byte* data, const char* what) const {
  // The allocation's size is known once the record was opened from its
  // address; a record this handle created is trusted.
  checkRecord(data, getAddress(), m_record.getSize(), what);
}

// Accepts a record when its count fits its capacity and, if the allocated size is known, when the
// full capacity fits the allocation. Count 9 with capacity 8 is refused, and so is capacity 8 in
// an allocation made for 4.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::checkRecord(const std::byte* data, std::uint64_t address,
                                             std::optional<std::uint32_t> allocated, const char* what) {
  // Has to come before the loads: a record shorter than the header has no count or capacity to
  // read.
  if (allocated && *allocated < kHeaderSize) {
    THROWF(InternalException) << "Corrupted " << what << " found at " << address << ": record of " << *allocated
                              << " bytes";
  }
  const auto capacity = loadLE<std::uint32_t>(data);
  const auto size = loadLE<std::uint32_t>(data + 4);
  if (size <= capacity && (!allocated || recordSize(capacity) <= *allocated)) return;
  THROWF(InternalException) << "Corrupted " << what << " found at " << address << ": size " << size
                            << ", capacity " << capacity << ", record of " << allocated.value_or(0) << " bytes";
}

// Works on raw record bytes without a handle. The stored count sets the end of the search
// unchecked, so the bytes must have passed checkRecord() before.
template <typename T, typename A, typename Cmp>
std::optional<T> v_sorted_vector<T, A, Cmp>::findIn(const std::byte* data, const T& key) {
  const std::byte* begin = data + kHeaderSize;
  const std::byte* end = begin + std::size_t{loadLE<std::uint32_t>(data + 4)} * kItemSize;
  const std::byte* found = search::findEqual(begin, end, key);
  if (!found) return std::nullopt;
  return loadLE<T>(found);
}

// The header is checked on each fetch, so what is read through here never sees a count above the
// capacity.
template <typename T, typename A, typename Cmp>
const std::byte* v_sorted_vector<T, A, Cmp>::data() const {
  const auto* d = reinterpret_cast<const std::byte*>(m_record.fetch());
  checkHeader(d, "v_sorted_vector record");
  return d;
}

template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::validate(const char* what) const {
  checkHeader(reinterpret_cast<const std::byte*>(m_record.fetch()), what);
}

template <typename T, typename A, typename Cmp>
std::uint32_t v_sorted_vector<T, A, Cmp>::header(std::size_t offset) const {
  return loadLE<std::uint32_t>(data() + offset);
}

template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::setHeader(std::byte* data, std::size_t offset, std::uint32_t value) {
  storeLE(data + offset, value);
}

// The search gives null when every item is less than the key, which becomes size(), the place to
// append. In {10, 20, 30}, key 20 gives 1 and key 35 gives 3.
template <typename T, typename A, typename Cmp>
std::uint32_t v_sorted_vector<T, A, Cmp>::lowerBound(const T& key) const {
  const std::byte* begin = items();
  const std::byte* end = itemsEnd();
  const std::byte* found = search::firstNotLess(begin, end, key);
  return found ? static_cast<std::uint32_t>(search::count(begin, found)) : size();
}

template <typename T, typename A, typename Cmp>
std::optional<std::uint32_t> v_sorted_vector<T, A, Cmp>::find(const T& key) const {
  const std::byte* begin = items();
  const std::byte* found = search::findEqual(begin, itemsEnd(), key);
  if (!found) return std::nullopt;
  return static_cast<std::uint32_t>(search::count(begin, found));
}

// Copies the items into a new record and frees the old one, so the record's address changes and
// pointers from data() or items() become void. The capacity must be at least size(), because the
// copy is not bounded by it.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::reallocate(std::uint32_t capacity) {
  const std::uint32_t count = size();
  // The replacement gets no callback, as its items are moved and not removed. This object keeps
  // its own m_callback, since only the record is taken over below.
  v_sorted_vector replacement(m_record.getMemspace(), capacity, reserved(), {}, m_record.getAccessMode());
  std::byte* d = replacement.modifyData();
  std::memcpy(d + kHeaderSize, items(), std::size_t{count} * kItemSize);
  setHeader(d, 4, count);
  m_record.destroy();
  m_record = std::move(replacement.m_record);
}

// Makes room for n items in all and returns whether the record moved. Capacity doubles until it
// reaches n; cap limits that, but never to less than n. From 4 with n = 5 it becomes 8, with cap 6
// it becomes 6, and with cap 3 it becomes 5.
template <typename T, typename A, typename Cmp>
bool v_sorted_vector<T, A, Cmp>::growCapacity(std::uint32_t n, std::optional<std::uint32_t> cap) {
  const std::uint32_t current = capacity();
  if (current >= n) return false;
  // Counted in 64 bits, because doubling 2^31 in 32 bits would wrap to 0 and the loop would not
  // end.
  std::uint64_t c = std::max<std::uint32_t>(current, 1);
  while (c < n) c *= 2;
  if (cap && *cap < c) c = std::max(*cap, n);
  reallocate(static_cast<std::uint32_t>(std::min<std::uint64_t>(c, std::numeric_limits<std::uint32_t>::max())));
  return true;
}

// Shrinks to the smallest power of two that holds the items, unless that is 4 or less or saves
// nothing. Five items in capacity 32 go to 8, while four items stay in 32.
template <typename T, typename A, typename Cmp>
bool v_sorted_vector<T, A, Cmp>::tryShrink() {
  const std::uint32_t count = size();
  if (count <= 1) return false;
  std::uint64_t c = 2;
  while (c < count) c *= 2;
  if (c <= 4 || c >= capacity()) return false;
  reallocate(static_cast<std::uint32_t>(c));
  return true;
}

// Growing comes first, because insertAt() writes without looking at the capacity. An item equal to
// stored ones goes in front of them; duplicates are not refused. The result tells the caller that
// the record's address changed.
template <typename T, typename A, typename Cmp>
bool v_sorted_vector<T, A, Cmp>::insert(const T& item, std::optional<std::uint32_t> cap) {
  const bool moved = growCapacity(size() + 1, cap);
  insertAt(lowerBound(item), item);
  return moved;
}

// Needs index <= size() and a free slot. The item is not compared with its neighbours, so the
// caller answers for the sort order.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::insertAt(std::uint32_t index, const T& item) {
  const std::uint32_t count = size();
  std::byte* d = modifyData();
  std::byte* at = d + kHeaderSize + std::size_t{index} * kItemSize;
  std::memmove(at + kItemSize, at, std::size_t{count - index} * kItemSize);
  storeLE(at, item);
  setHeader(d, 4, count + 1);
}

// Overwrites in place, without the callback and without a look at the neighbours: the new item
// must sort into the same position.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::setItem(std::uint32_t index, const T& item) {
  storeLE(modifyData() + kHeaderSize + std::size_t{index} * kItemSize, item);
}

// The index must be below size(), or the unsigned length of the move below would wrap around.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::eraseAt(std::uint32_t index) {
  // Runs before anything is changed, so a callback that throws leaves the item in place.
  if (m_callback) m_callback(at(index));
  const std::uint32_t count = size();
  std::byte* d = modifyData();
  std::byte* pos = d + kHeaderSize + std::size_t{index} * kItemSize;
  std::memmove(pos, pos + kItemSize, std::size_t{count - index - 1} * kItemSize);
  setHeader(d, 4, count - 1);
}

template <typename T, typename A, typename Cmp>
bool v_sorted_vector<T, A, Cmp>::erase(const T& key) {
  const std::optional<std::uint32_t> index = find(key);
  if (!index) return false;
  eraseAt(*index);
  return true;
}

// Merges from the back, so that each stored item moves at most once. The capacity must already
// hold size() + m. With {10, 20, 30} and the run {25, 5}, 30 moves to slot 4 and 25 takes slot 3;
// then 10 and 20 move to slots 1 and 2, and 5 takes slot 0.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::bulkMerge(const T* descending, std::uint32_t m) {
  if (m == 0) return;
  std::byte* d = modifyData();
  std::byte* base = d + kHeaderSize;
  // Block items [0, left) have not moved yet; `toPlace` run items remain.
  std::uint32_t left = header(4);
  for (std::uint32_t toPlace = m; toPlace > 0; --toPlace) {
    const T& item = descending[m - toPlace];
    const std::byte* found = search::firstNotLess(base, base + std::size_t{left} * kItemSize, item);
    const std::uint32_t pos = found ? static_cast<std::uint32_t>(search::count(base, found)) : left;
    std::memmove(base + std::size_t{pos + toPlace} * kItemSize, base + std::size_t{pos} * kItemSize,
                 std::size_t{left - pos} * kItemSize);
    storeLE(base + std::size_t{pos + toPlace - 1} * kItemSize, item);
    left = pos;
  }
  // The header still holds the count from before the merge.
  setHeader(d, 4, header(4) + m);
}

// Removes one item per matching key in one forward pass. The keys must be ascending, since the
// search never goes back before `read`. From {1, 3, 3, 5} the keys {3, 3, 4} remove both 3s, leave
// {1, 5} and return 2.
template <typename T, typename A, typename Cmp>
std::uint32_t v_sorted_vector<T, A, Cmp>::eraseSorted(const T* ascending, std::size_t n,
                                                      const ItemCallback& onErase) {
  const std::uint32_t count = size();
  if (n == 0 || count == 0) return 0;
  std::byte* d = modifyData();
  std::byte* base = d + kHeaderSize;
  const std::byte* end = base + std::size_t{count} * kItemSize;
  // Items from `read` on are where they were; kept items are packed down to
  // `write`.
  std::byte* read = base;
  std::byte* write = base;
  std::uint32_t removed = 0;
  for (std::size_t i = 0; i < n && read < end; ++i) {
    // The first of equal items, so that repeated keys remove as many.
    const std::byte* found = search::firstNotLess(read, end, ascending[i]);
    // Every item left is less than this key, and later keys are no smaller, so no more can match.
    if (!found) break;
    std::byte* at = base + (found - base);
    std::memmove(write, read, static_cast<std::size_t>(at - read));
    write += at - read;
    read = at;
    const T item = loadLE<T>(at);
    // The item found is greater than the key, so the key is absent. The item stays at `read` to be
    // compared with the next key.
    if (Cmp()(ascending[i], item)) continue;
    if (m_callback) m_callback(item);
    if (onErase) onErase(item);
    read += kItemSize;
    ++removed;
  }
  std::memmove(write, read, static_cast<std::size_t>(end - read));
  setHeader(d, 4, count - removed);
  return removed;
}

// The first loop only reads, so a call that matches nothing never asks for a writable record.
template <typename T, typename A, typename Cmp>
std::uint32_t v_sorted_vector<T, A, Cmp>::eraseIf(const ItemPredicate& predicate, const ItemCallback& onErase) {
  const std::uint32_t count = size();
  const std::byte* src = items();
  std::uint32_t first = 0;
  while (first < count && !predicate(loadLE<T>(src + std::size_t{first} * kItemSize))) ++first;
  if (first == count) return 0;
  std::byte* d = modifyData();
  std::byte* base = d + kHeaderSize;
  std::uint32_t kept = first;
  // Starts at the first match again, so the predicate is asked twice about that item and must
  // answer the same. `kept` never gets ahead of `i`, so no unread item is overwritten.
  for (std::uint32_t i = first; i < count; ++i) {
    const T item = loadLE<T>(base + std::size_t{i} * kItemSize);
    if (predicate(item)) {
      if (m_callback) m_callback(item);
      if (onErase) onErase(item);
    } else {
      storeLE(base + std::size_t{kept++} * kItemSize, item);
    }
  }
  setHeader(d, 4, kept);
  return count - kept;
}

// The caller provides the room and makes sure that the new items sort after the last stored one.
// The source must not overlap the target, as memcpy does the copying.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::append(const std::byte* source, std::uint32_t n) {
  if (n == 0) return;
  const std::uint32_t count = size();
  std::byte* d = modifyData();
  std::memcpy(d + kHeaderSize + std::size_t{count} * kItemSize, source, std::size_t{n} * kItemSize);
  setHeader(d, 4, count + n);
}

// Copies the items from index on into a new vector of the same capacity, then cuts them off here.
// The callback does not run, because the items live on in the upper half. The index must not
// exceed size().
template <typename T, typename A, typename Cmp>
v_sorted_vector<T, A, Cmp> v_sorted_vector<T, A, Cmp>::split(std::uint32_t index) {
  const std::uint32_t count = size();
  v_sorted_vector upper(m_record.getMemspace(), capacity(), reserved(), m_callback, m_record.getAccessMode());
  upper.append(items() + std::size_t{index} * kItemSize, count - index);
  truncate(index);
  return upper;
}

template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::truncate(std::uint32_t count) {
  if (count >= size()) return;
  setHeader(modifyData(), 4, count);
}

// Passes each item to the callback before the record goes; freeRecord() frees it without doing so.
template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::destroy() {
  if (isNull()) return;
  if (m_callback) {
    const std::uint32_t count = size();
    for (std::uint32_t i = 0; i < count; ++i) m_callback(at(i));
  }
  freeRecord();
}

template <typename T, typename A, typename Cmp>
void v_sorted_vector<T, A, Cmp>::freeRecord() {
  m_record.destroy();
}

}  // namespace kvl
