// limited_matrix_base: the item-type-independent part of VLimitedMatrix
// (VLimitedMatrix.hpp): the root record, the item count and the run index.
//
// Root record o_limited_matrix, 50 bytes, created zero-filled (integers
// little-endian, packed):
//
//   offset  width  field
//   0       u16    0
//   2       u64    address of the row-0 vector's header
//   10      u64    address of the run index record
//   18      u64    address of the extension vector's header
//   26      u64    number of items held
//   34      u64    0, not used by the matrix
//   42      u64    0, not used by the matrix
//
// Run index: a v_sorted_vector record {u32 capacity; u32 entries; u32 0;
// entries} of 12-byte entries {u32 column; u64 run start}, ascending by
// column, one per column that has a run; created with capacity 8. Growing it
// may move it: offset 10 of the root then names the new record.
//
// Thread safety: none; a matrix is used under its owner's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/memory/address/Address.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

struct o_limited_matrix {
  static constexpr std::size_t kRow0Offset = 2;
  static constexpr std::size_t kRunIndexOffset = 10;
  static constexpr std::size_t kExtensionOffset = 18;
  static constexpr std::size_t kCountOffset = 26;

  std::byte m_bytes[50];

  std::uint64_t word(std::size_t offset) const noexcept { return loadLE<std::uint64_t>(m_bytes + offset); }
  void setWord(std::size_t offset, std::uint64_t value) noexcept { storeLE(m_bytes + offset, value); }
};
static_assert(sizeof(o_limited_matrix) == 50);

// A run-index entry: the column and the position of its run's first slot in
// the extension vector.
struct o_run_entry {
  std::byte m_bytes[12];

  static o_run_entry make(std::uint32_t column, std::uint64_t start) noexcept {
    o_run_entry entry;
    storeLE(entry.m_bytes, column);
    storeLE(entry.m_bytes + 4, start);
    return entry;
  }
  std::uint32_t column() const noexcept { return loadLE<std::uint32_t>(m_bytes); }
  std::uint64_t start() const noexcept { return loadLE<std::uint64_t>(m_bytes + 4); }
};
static_assert(sizeof(o_run_entry) == 12);

// Orders entries by column (unsigned).
struct run_entry_comp {
  bool operator()(const o_run_entry& a, const o_run_entry& b) const noexcept { return a.column() < b.column(); }
};

using run_index_t = v_sorted_vector<o_run_entry, Address, run_entry_comp>;
extern template class v_sorted_vector<o_run_entry, Address, run_entry_comp>;

class limited_matrix_base {
public:
  static constexpr std::uint32_t kInitialRunCapacity = 8;

  // The root record's address, which the owner keeps.
  std::uint64_t getAddress() const noexcept { return m_root.getAddress(); }
  // Number of items held.
  std::uint64_t size() const { return m_root->word(o_limited_matrix::kCountOffset); }

  // Index of the column's run-index entry; runCount() when it has no run.
  std::uint32_t findRun(std::uint32_t column) const;
  // Index of the first entry whose column is not below `column`.
  std::uint32_t firstRunFrom(std::uint32_t column) const {
    return runIndex().lowerBound(o_run_entry::make(column, 0));
  }
  std::uint32_t runCount() const { return runIndex().size(); }
  o_run_entry runAt(std::uint32_t index) const { return runIndex().at(index); }
  // The run-index entries of the columns in [firstColumn, endColumn), in
  // column order, read from one mapping of the index (a scan of every
  // column reads them all; runAt maps it per entry).
  std::vector<o_run_entry> runEntries(std::uint32_t firstColumn = 0,
                                      std::uint64_t endColumn = std::uint64_t{1} << 32) const;
  // Address of the run index record (it moves when it grows).
  std::uint64_t getRunIndexAddress() const { return runIndex().getAddress(); }
  // Where the column's run starts in the extension vector; none when the
  // column has no run. The last column found is remembered: a column's run
  // never moves while the handle's view holds (entries are only added), and
  // adds go to a few columns at a time. Forgotten with the handles (commit,
  // detach).
  std::optional<std::uint64_t> runStartOf(std::uint32_t column) const;

protected:
  // Creates the root and the run index; the vectors are the derived class's.
  limited_matrix_base(Memspace& memspace, AccessFlags access);
  // Opens the root at ptr; the run index is mapped when first used.
  limited_matrix_base(mptr ptr, AccessFlags access);

  std::uint64_t row0Address() const { return m_root->word(o_limited_matrix::kRow0Offset); }
  std::uint64_t extensionAddress() const { return m_root->word(o_limited_matrix::kExtensionOffset); }
  void setVectorAddresses(std::uint64_t row0, std::uint64_t extension);
  // Adds the entry {column, start}, growing (and maybe moving) the index.
  void addRun(std::uint32_t column, std::uint64_t start);
  void countItem();

  // "Index (i,j) not found".
  [[noreturn]] static void throwNotFound(std::uint32_t column, std::uint32_t row);
  // Refuses a row outside 0..rows-1: it would address another column's run.
  static void checkRow(std::uint64_t key, std::uint32_t rows);

  void detachHandles();
  // After a refresh or a cancelled atomic section: the run index is the one
  // the root names then, read on next use (it moves as it grows: the one
  // this handle grew may be gone, another process may have moved it, and
  // the root itself may be gone with a cancelled section).
  void followRunIndex() noexcept { m_run_index_moved = true; }

private:
  // The run index as the root names it (see followRunIndex).
  const run_index_t& runIndex() const;
  run_index_t& runIndex() { return const_cast<run_index_t&>(std::as_const(*this).runIndex()); }

  v_object<o_limited_matrix> m_root;
  mutable run_index_t m_run_index;
  mutable bool m_run_index_moved = false;
  // The last column runStartOf found a run for, and its start.
  mutable std::optional<std::pair<std::uint32_t, std::uint64_t>> m_last_run;
};

}  // namespace kvl
