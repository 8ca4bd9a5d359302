// VLimitedMatrix<T, N, A>: a persistent sparse matrix of fixed-size items T
// with N rows and up to 2^32 columns, built for data where almost every
// column has an item in row 0 and only a few columns use rows 1..N-1. Items
// are set and read by key = (row << 32) | column; they are never removed.
//
// Persisted parts (limited_matrix_base.hpp for the root and the run index):
//   - row-0 vector: a v_bvector of o_optional_item<T> slots; position i
//     holds item (i, 0). Its size is 1 + the largest column with an item in
//     any row; positions without a row-0 item are empty slots;
//   - extension vector: a v_bvector of the same slots. A column's run is
//     N - 1 consecutive slots from its run start; slot start + j - 1 holds
//     item (i, j). Runs are appended in the order their columns first get an
//     item in rows 1..N-1 (starts are multiples of N - 1 in that order);
//   - run index: column -> run start, ascending by column.
// Invariants: every column with a run is below the row-0 vector's size;
// every run holds at least the item that created it; the root's item count
// equals the number of slots holding an item in both vectors.
//
// Failures:
//   - an absent key: get and modifyItem throw InternalException
//     "Index (i,j) not found" (decimal); tryGet gives no value. modifyItem of
//     an empty slot inside an existing run (or an empty row-0 slot of a
//     covered column) throws std::runtime_error "o_optional_item: item not
//     set". Nothing changes in either case;
//   - a key whose row is N or more would address another column's run: every
//     operation refuses it with InternalException;
//   - allocation failures of the memspace pass through. set grows the
//     extension vector before it records a new run, so a failure never
//     leaves an entry that points past the vector.
//
// Iteration (const_iterator) yields (key, item) in ascending column order;
// within a column the row-0 item first, then the run's items by row. The
// end is the row-0 vector's size; begin(i) / end(i) cover column i alone.
//
// Thread safety: none of its own; a matrix is used under its owner's locks.
// After a commit the owner calls commit() (mappings dropped, block caches
// kept); after a refresh or a cancelled atomic section, detach().
//
// Template code lives here; owners instantiate it for their item types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/collections/vector/limited_matrix_base.hpp"
#include "core/collections/vector/o_optional_item.hpp"
#include "core/collections/vector/v_bvector.hpp"

namespace kvl {

template <typename T, std::uint32_t N, typename A = Address>
class VLimitedMatrix : public limited_matrix_base {
  static_assert(N >= 2, "rows 1..N-1 are held in runs");

public:
  using item_type = T;
  using slot_type = o_optional_item<T>;
  using vector_type = v_bvector<slot_type, A>;
  static constexpr std::uint32_t kRows = N;
  static constexpr std::uint32_t kRunLength = N - 1;

  static constexpr std::uint64_t makeKey(std::uint32_t column, std::uint32_t row) noexcept {
    return (std::uint64_t{row} << 32) | column;
  }
  static constexpr std::uint32_t columnOf(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key); }
  static constexpr std::uint32_t rowOf(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key >> 32); }

  class const_iterator {
  public:
    const_iterator() = default;

    // (key, item) of the current slot.
    std::pair<std::uint64_t, T> operator*() const { return {key(), item()}; }
    std::uint64_t key() const noexcept { return makeKey(m_column, m_row); }
    T item() const {
      const slot_type slot = m_row == 0 ? m_matrix->m_row0.getItem(m_column)
                                        : m_matrix->m_extension.getItem(m_run_start + m_row - 1);
      return slot.m_item;
    }
    const_iterator& operator++() {
      ++m_row;
      skip();
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.m_column == b.m_column;
    }

  private:
    friend class VLimitedMatrix;

    // At column `column`, stopping at `end`, with the first run entry whose
    // column is not below it.
    const_iterator(const VLimitedMatrix& matrix, std::uint64_t column, std::uint64_t end, std::uint32_t run)
        : m_matrix(&matrix), m_column(column), m_end(end), m_run(run) {}

    // Moves to the first present item at or after the current place.
    void skip() {
      const std::uint32_t runs = m_matrix->runCount();
      for (; m_column < m_end; ++m_column, m_row = 0) {
        if (m_row == 0) {
          if (m_matrix->m_row0.getItem(m_column).isSet()) return;
          m_row = 1;
        }
        if (m_run < runs) {
          const o_run_entry entry = m_matrix->runAt(m_run);
          if (entry.column() == m_column) {
            m_run_start = entry.start();
            for (; m_row <= kRunLength; ++m_row) {
              if (m_matrix->m_extension.getItem(m_run_start + m_row - 1).isSet()) return;
            }
            ++m_run;
          }
        }
      }
      m_column = m_end;
      m_row = 0;
    }

    const VLimitedMatrix* m_matrix = nullptr;
    std::uint64_t m_column = 0;
    std::uint64_t m_end = 0;
    std::uint32_t m_row = 0;
    std::uint32_t m_run = 0;
    std::uint64_t m_run_start = 0;
  };

  // Creates an empty matrix.
  explicit VLimitedMatrix(Memspace& memspace, AccessFlags access = {})
      : limited_matrix_base(memspace, access), m_row0(memspace, 0, access), m_extension(memspace, 0, access) {
    setVectorAddresses(m_row0.getAddress(), m_extension.getAddress());
  }
  // Opens the matrix whose root is at ptr.
  explicit VLimitedMatrix(mptr ptr, AccessFlags access = {})
      : limited_matrix_base(ptr, access),
        m_row0(mptr(ptr.m_memspace, row0Address()), access),
        m_extension(mptr(ptr.m_memspace, extensionAddress()), access) {}

  // 1 + the largest column that has an item in any row (the row-0 vector's
  // size).
  std::uint64_t columnCount() const { return m_row0.size(); }

  T get(std::uint64_t key) const {
    if (std::optional<T> item = tryGet(key)) return *item;
    throwNotFound(columnOf(key), rowOf(key));
  }

  std::optional<T> tryGet(std::uint64_t key) const {
    checkRow(key, N);
    const std::optional<Place> place = locate(columnOf(key), rowOf(key));
    if (!place) return std::nullopt;
    const slot_type slot = place->vector->getItem(place->position);
    if (!slot.isSet()) return std::nullopt;
    return slot.m_item;
  }

  // The item in place, writable (valid until the next operation on the
  // matrix).
  T& modifyItem(std::uint64_t key) {
    checkRow(key, N);
    const std::optional<Place> place = locate(columnOf(key), rowOf(key));
    if (!place) throwNotFound(columnOf(key), rowOf(key));
    vector_type& vector = const_cast<vector_type&>(*place->vector);
    if (!vector.getItem(place->position).isSet()) throw std::runtime_error("o_optional_item: item not set");
    return reinterpret_cast<slot_type*>(vector.modifyItemData(place->position))->m_item;
  }

  void set(std::uint64_t key, const T& item) {
    checkRow(key, N);
    const std::uint32_t column = columnOf(key);
    const std::uint32_t row = rowOf(key);
    if (row == 0) {
      const bool held = column < m_row0.size() && m_row0.getItem(column).isSet();
      m_row0.setItem(column, slot_type(item));
      if (!held) countItem();
      return;
    }
    // Cover the column in row 0 first.
    if (column >= m_row0.size()) m_row0.setItem(column, slot_type());
    if (const std::optional<std::uint64_t> runStart = runStartOf(column)) {
      const std::uint64_t position = *runStart + row - 1;
      const bool held = m_extension.getItem(position).isSet();
      m_extension.setItem(position, slot_type(item));
      if (!held) countItem();
      return;
    }
    const std::uint64_t start = m_extension.size();
    m_extension.growBy(kRunLength);
    try {
      addRun(column, start);
    } catch (...) {
      m_extension.pop_back(kRunLength);
      throw;
    }
    m_extension.setItem(start + row - 1, slot_type(item));
    countItem();
  }

  const_iterator begin() const { return startAt(0, m_row0.size()); }
  const_iterator end() const { return const_iterator(*this, m_row0.size(), m_row0.size(), 0); }
  // The items of one column.
  const_iterator begin(std::uint32_t column) const {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{column} + 1, m_row0.size());
    return startAt(std::min<std::uint64_t>(column, end), end);
  }
  const_iterator end(std::uint32_t column) const {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{column} + 1, m_row0.size());
    return const_iterator(*this, end, end, 0);
  }

  // After a commit of this process's own changes.
  void commit() {
    detachHandles();
    m_row0.commit();
    m_extension.commit();
  }
  // After a refresh or a cancelled atomic section.
  void detach() {
    detachHandles();
    followRunIndex();
    m_row0.detach();
    m_extension.detach();
  }

  // Visits (key, item) of every item of the columns in [firstColumn,
  // endColumn) in the iterator's order (columns ascending, in each its row-0
  // slot, then its run's rows 1..N-1) until visit returns false. The
  // iterator reads item by item (a block look-up each, and a run-index
  // look-up per column); this reads the two vectors a block at a time, each
  // item straight from the block's bytes, and the run index from one
  // mapping, for scans of every column of a matrix of 10^5 columns.
  template <typename Visit>
  void forEachSlot(Visit&& visit, std::uint32_t firstColumn = 0,
                   std::uint64_t endColumn = std::uint64_t{1} << 32) const {
    constexpr std::uint32_t L = kRunLength;
    constexpr std::size_t kSlotSize = vector_type::ITEM;
    static_assert(kSlotSize == sizeof(slot_type));
    // Read in place (slots are packed, alignment 1, as modifyItem uses
    // them): a copy of the bytes costs store-forwarding stalls that double
    // the scan.
    const auto slotAt = [](const std::byte* at) -> const slot_type& {
      return *reinterpret_cast<const slot_type*>(at);
    };
    const std::uint64_t columns = std::min(m_row0.size(), endColumn);
    if (firstColumn >= columns) return;
    const std::uint64_t extensionSize = m_extension.size();
    const std::vector<o_run_entry> runs = runEntries(firstColumn, columns);
    std::size_t run = 0;
    std::optional<typename vector_type::const_iterator> slots;
    // Visits the run's rows 1..L from `start` (inside the vector).
    const auto visitRun = [&](std::uint32_t column, std::uint64_t start) {
      // Runs mostly follow each other: the cursor steps on from the last one.
      if (!slots || slots->getPosition() > start || start >= slots->getLast()) {
        slots = m_extension.begin() + static_cast<std::int64_t>(start);
      } else if (slots->getPosition() != start) {
        *slots = *slots + static_cast<std::int64_t>(start - slots->getPosition());
      }
      std::uint32_t row = 1;
      while (true) {
        const std::uint64_t inBlock = slots->getLast() - slots->getPosition();
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(inBlock, L + 1 - row));
        const std::byte* at = slots->data();
        for (std::uint32_t i = 0; i < count; ++i, ++row, at += kSlotSize) {
          const slot_type& slot = slotAt(at);
          if (slot.isSet() && !visit(makeKey(column, row), slot.m_item)) return false;
        }
        *slots = *slots + static_cast<std::int64_t>(count);
        if (row > L) return true;
      }
    };
    typename vector_type::const_iterator it = m_row0.begin() + static_cast<std::int64_t>(firstColumn);
    for (std::uint64_t column = firstColumn; column < columns;) {
      if (column != it.getPosition()) it = it + static_cast<std::int64_t>(column - it.getPosition());
      const std::uint64_t last = std::min(it.getLast(), columns);
      for (const std::byte* at = it.data(); column < last; ++column, at += kSlotSize) {
        const slot_type& first = slotAt(at);
        const auto col = static_cast<std::uint32_t>(column);
        if (first.isSet() && !visit(makeKey(col, 0), first.m_item)) return;
        if (run >= runs.size() || runs[run].column() != col) continue;
        const std::uint64_t start = runs[run].start();
        ++run;
        if (start + L > extensionSize) {
          // Past the vector's end (a damaged matrix): read as the iterator
          // reads, which reports it.
          for (std::uint32_t row = 1; row <= L; ++row) {
            const slot_type slot = m_extension.getItem(start + row - 1);
            if (slot.isSet() && !visit(makeKey(col, row), slot.m_item)) return;
          }
          continue;
        }
        if (!visitRun(col, start)) return;
      }
    }
  }

  const vector_type& row0() const noexcept { return m_row0; }
  const vector_type& extension() const noexcept { return m_extension; }

private:
  struct Place {
    const vector_type* vector;
    std::uint64_t position;
  };

  std::optional<Place> locate(std::uint32_t column, std::uint32_t row) const {
    if (column >= m_row0.size()) return std::nullopt;
    if (row == 0) return Place{&m_row0, column};
    const std::optional<std::uint64_t> runStart = runStartOf(column);
    if (!runStart) return std::nullopt;
    return Place{&m_extension, *runStart + row - 1};
  }

  const_iterator startAt(std::uint64_t column, std::uint64_t end) const {
    const_iterator it(*this, column, end, firstRunFrom(static_cast<std::uint32_t>(column)));
    it.skip();
    return it;
  }

  vector_type m_row0;
  vector_type m_extension;
};

}  // namespace kvl
