// v_sorted_vector<T, A, Cmp>: a persisted sorted array of fixed-size items in
// one record; the data block of every b-index (v_bindex.hpp) and a container
// of its own (the small kind of the morphing index, run indexes, schema
// lists).
//
// Record (little-endian, packed; written where the record is created):
//
//   offset  width         field
//   0       u32           capacity: item slots in the record
//   4       u32           size: items held, in the first `size` slots
//   8       u32           reserved: given when the record is created and
//                         carried over unchanged when the record is replaced
//                         (growth, shrinking) or split
//   12      capacity * S  items, ascending by Cmp; slots past size undefined
//
// The record is replaced, at a new address, whenever its capacity changes:
// owners re-read getAddress() after growCapacity, tryShrink and insert
// (which report whether the record moved). Items are copied in and out with
// loadLE / storeLE (packed_items.hpp). Equal items are kept; an insert goes in front of
// the equal item the halving search meets.
//
// The handle carries an optional item callback, run on each item that leaves
// the vector through eraseAt / erase / eraseSorted / eraseIf / destroy (not
// through growth, shrinking, split, truncate or freeRecord).
//
// Stored headers are checked where the record is read: a size above the
// capacity, or a capacity whose items would run past the record's
// allocation, is damage and raises InternalException "Corrupted
// v_sorted_vector record found at <address>: ..." (validate names the
// owner's record instead) before any item is touched.
//
// Requires: mutating calls need room where they say so (bulkMerge, append);
// item indexes are below size(). Thread safety: none; one thread at a time
// under the owner's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/collections/vector/packed_items.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

// The record's fixed part; the items follow it.
struct o_sorted_vector {
  static constexpr bool is_variable_size = true;
  std::byte header[12];
};

template <typename T, typename A, typename Cmp>
class v_sorted_vector {
public:
  using item_type = T;
  using comp_type = Cmp;
  using ItemCallback = std::function<void(const T&)>;
  using ItemPredicate = std::function<bool(const T&)>;

  static constexpr std::uint32_t kHeaderSize = 12;
  static constexpr std::uint32_t kItemSize = sizeof(T);
  static constexpr std::uint64_t recordSize(std::uint32_t capacity) noexcept {
    return kHeaderSize + std::uint64_t{capacity} * kItemSize;
  }

  v_sorted_vector() = default;
  // A new empty vector of `capacity` slots (1 at least).
  v_sorted_vector(Memspace& memspace, std::uint32_t capacity, std::uint32_t reserved = 0, ItemCallback callback = {},
                  AccessFlags access = {});
  // Opens the vector at an address.
  explicit v_sorted_vector(mptr ptr, ItemCallback callback = {}, AccessFlags access = {});
  // Same with the record's allocation size, known to the caller.
  v_sorted_vector(mptr ptr, std::uint32_t allocated, ItemCallback callback, AccessFlags access);

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  // Takes a read mapping of the record made by the caller (the allocation
  // size given when opened; vtypeless::adoptReadMapping).
  void adoptReadMapping(MemLock mapping) { m_record.adoptReadMapping(std::move(mapping), *m_record.getSize()); }
  // Maps the record and checks its header; a damaged one raises
  // InternalException naming `what` (the owner's name for the record).
  void validate(const char* what) const;
  bool isNull() const noexcept { return m_record.isNull(); }
  const ItemCallback& getCallback() const noexcept { return m_callback; }

  std::uint32_t capacity() const { return header(0); }
  std::uint32_t size() const { return header(4); }
  std::uint32_t reserved() const { return header(8); }
  bool empty() const { return size() == 0; }
  std::uint64_t storageSize() const { return recordSize(capacity()); }

  // The items, mapped for reading (valid until the next change).
  const std::byte* items() const { return data() + kHeaderSize; }
  const std::byte* itemsEnd() const { return items() + std::size_t{size()} * kItemSize; }
  T at(std::uint32_t index) const { return loadLE<T>(items() + std::size_t{index} * kItemSize); }

  // Index of the first item >= key (size() when none). Searches compare
  // whole items.
  std::uint32_t lowerBound(const T& key) const;
  // Index of an item equal to key.
  std::optional<std::uint32_t> find(const T& key) const;

  // Makes room for n items: nothing when the capacity holds them (false).
  // Otherwise the capacity doubles until it does; with a cap below that, the
  // cap is taken, but never less than n. The record is replaced (true).
  bool growCapacity(std::uint32_t n, std::optional<std::uint32_t> cap = std::nullopt);
  // With more than one item, the smallest power of two >= size; when that is
  // above 4 and below the capacity, the record is replaced by one of that
  // capacity (true). So the capacity never shrinks below 8.
  bool tryShrink();

  // Grows (by growCapacity(size + 1, cap)) and inserts in order; true when
  // the record moved.
  bool insert(const T& item, std::optional<std::uint32_t> cap = std::nullopt);
  // Inserts at `index` (growing is the caller's), shifting the tail up.
  void insertAt(std::uint32_t index, const T& item);
  void setItem(std::uint32_t index, const T& item);
  // Removes the item at index (the callback runs on it first).
  void eraseAt(std::uint32_t index);
  // Removes one item equal to key; false when there is none.
  bool erase(const T& key);

  // Merges m items, given largest first, into the vector from the back; an
  // item goes in front of equal items held. Requires size + m <= capacity.
  void bulkMerge(const T* descending, std::uint32_t m);
  // For each key (ascending) removes one equal item, searching from the
  // previous removal on (a key repeated n times removes n equal items); runs the callback and `onErase` on each removed
  // item. Returns the number removed.
  std::uint32_t eraseSorted(const T* ascending, std::size_t n, const ItemCallback& onErase = {});
  // Removes every item the predicate selects (the callback and `onErase`
  // run on each); returns the number removed.
  std::uint32_t eraseIf(const ItemPredicate& predicate, const ItemCallback& onErase = {});
  // Copies n items to the end. Requires size + n <= capacity and the items
  // not less than the last held one.
  void append(const std::byte* items, std::uint32_t n);
  // Moves the items from `index` on into a new vector of the same capacity,
  // reserved word and callback (in the same memspace); this one keeps the
  // items before index.
  v_sorted_vector split(std::uint32_t index);
  // Drops the items from `count` on, running no callback.
  void truncate(std::uint32_t count);

  // Runs the callback on every item, then frees the record.
  void destroy();
  // Frees the record; no callback runs.
  void freeRecord();
  void detach() { m_record.detach(); }

private:
  using search = packed_search<T, Cmp>;

  // The record mapped for reading, its header checked.
  const std::byte* data() const;
  // The header check of data() and validate.
  void checkHeader(const std::byte* data, const char* what) const;

public:
  // The same check of a record's bytes mapped elsewhere (`allocated`: its
  // allocation's size when known).
  static void checkRecord(const std::byte* data, std::uint64_t address, std::optional<std::uint32_t> allocated,
                          const char* what);
  // The item equal to key in a checked record's bytes, none when absent.
  static std::optional<T> findIn(const std::byte* data, const T& key);

private:
  std::byte* modifyData() { return reinterpret_cast<std::byte*>(m_record.modify()); }
  std::uint32_t header(std::size_t offset) const;
  static void setHeader(std::byte* data, std::size_t offset, std::uint32_t value);
  // Replaces the record by one of `capacity` slots holding the same items.
  void reallocate(std::uint32_t capacity);
  void create(Memspace& memspace, std::uint32_t capacity, std::uint32_t reserved, AccessFlags access);

  v_object<o_sorted_vector> m_record;
  ItemCallback m_callback;
};

}  // namespace kvl
