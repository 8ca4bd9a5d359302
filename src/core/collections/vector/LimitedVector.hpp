// LimitedVector<T>: a persisted vector of small values kept in page-sized
// blocks, with a limit value. A slab keeps one per-page counter of instance
// ids in one (T = unsigned short, limit 0x3fff).
//
// Layout (P = the block size, the page size of the memspace that holds it):
//   index block: one P-byte record of P / 8 little-endian u64 entries;
//     entry 0 counts the data blocks made, entry k + 1 holds the address of
//     data block k (0: not made yet), so at most P / 8 - 1 data blocks;
//   data block k: one P-byte record of P / sizeof(T) values, zero-filled
//     when made; value i lies in block i / (P / sizeof(T)).
// Values are read and written with memcpy, little-endian.
//
// The constructor that creates needs P to be a multiple of 8
// (InternalException "LimitedVector: page size must be a multiple of
// address size: P % 8"); making a data block needs P to be a multiple of
// sizeof(T) ("... value size: P % sizeof(T)"). An index beyond the last
// possible block is refused (InternalException).
//
// Handles: the index block and the data blocks opened so far stay mapped
// until commit (which unmaps them and keeps the handles) or detach (which
// also forgets the data-block handles).
//
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

// A page-sized block of raw bytes.
struct o_limited_block {
  static constexpr bool is_variable_size = true;
  std::byte m_first;
};

template <typename T>
class LimitedVector {
public:
  // Creates an empty vector (its index block) in the memspace.
  LimitedVector(Memspace& memspace, std::uint32_t page_size, T limit);
  // Opens the vector whose index block is at the address.
  LimitedVector(Memspace& memspace, std::uint64_t address, std::uint32_t page_size, T limit);

  std::uint64_t getAddress() const noexcept { return m_index.getAddress(); }
  T getLimit() const noexcept { return m_limit; }
  std::uint64_t valuesPerBlock() const noexcept { return m_page_size / sizeof(T); }
  std::uint64_t getBlockCount() const;

  // Makes the data blocks 0 to count / valuesPerBlock(), inclusive.
  void grow(std::uint64_t count);
  // 0 for a value whose block is not made.
  T get(std::uint64_t index) const;
  void set(std::uint64_t index, T value);
  // Raises the value by one and gives the new value, or nothing (and no
  // change) when it has reached the limit.
  std::optional<T> tryIncrement(std::uint64_t index);

  void commit();
  void detach();

private:
  std::uint64_t indexEntry(std::uint64_t entry) const;
  // The data block, made when `create` is set; null otherwise when missing.
  v_object<o_limited_block>* block(std::uint64_t k, bool create) const;
  v_object<o_limited_block>* makeBlock(std::uint64_t k) const;

  Memspace* m_memspace;
  std::uint32_t m_page_size;
  T m_limit;
  mutable v_object<o_limited_block> m_index;
  mutable std::vector<v_object<o_limited_block>> m_blocks;
};

extern template class LimitedVector<unsigned short>;

}  // namespace kvl
