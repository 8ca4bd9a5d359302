/*
 * Ties a fixed root record to a sorted index of column runs. The root stores the index's address,
 * and a lookup goes from column to index entry to the run's start position. Code here reaches the
 * index through runIndex(), which follows the root's address again once the index has been marked
 * as moved.
 */
#include "core/collections/vector/limited_matrix_base.hpp"

#include "core/collections/b_index/v_sorted_vector_impl.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// The one instantiation behind the header's extern template declaration; without it, users of
// run_index_t would fail to link.
template class v_sorted_vector<o_run_entry, Address, run_entry_comp>;

limited_matrix_base::limited_matrix_base(Memspace& memspace, AccessFlags access)
    : m_root(memspace, access), m_run_index(memspace, kInitialRunCapacity, 0, {}, access) {
  m_root.modify()->setWord(o_limited_matrix::kRunIndexOffset, m_run_index.getAddress());
}

// m_root is declared before m_run_index and so is built first; the index's address is read through
// it.
limited_matrix_base::limited_matrix_base(mptr ptr, AccessFlags access)
    : m_root(ptr.m_memspace, ptr.m_address, access),
      m_run_index(mptr(ptr.m_memspace, m_root->word(o_limited_matrix::kRunIndexOffset)), {}, access) {}

std::uint32_t limited_matrix_base::findRun(std::uint32_t column) const {
  const run_index_t& index = runIndex();
  // The comparator looks at the column alone, so the probe's start of 0 has no effect on the
  // match.
  return index.find(o_run_entry::make(column, 0)).value_or(index.size());
}

void limited_matrix_base::setVectorAddresses(std::uint64_t row0, std::uint64_t extension) {
  o_limited_matrix* root = m_root.modify();
  root->setWord(o_limited_matrix::kRow0Offset, row0);
  root->setWord(o_limited_matrix::kExtensionOffset, extension);
}

void limited_matrix_base::addRun(std::uint32_t column, std::uint64_t start) {
  run_index_t& index = runIndex();
  if (index.insert(o_run_entry::make(column, start))) {
    // A reopened matrix finds the index only through this word, so it has to follow the record
    // when an insert relocates it.
    m_root.modify()->setWord(o_limited_matrix::kRunIndexOffset, index.getAddress());
  }
}

void limited_matrix_base::countItem() {
  o_limited_matrix* root = m_root.modify();
  root->setWord(o_limited_matrix::kCountOffset, root->word(o_limited_matrix::kCountOffset) + 1);
}

void limited_matrix_base::throwNotFound(std::uint32_t column, std::uint32_t row) {
  THROWF(InternalException) << "Index (" << column << "," << row << ") not found";
  __builtin_unreachable();
}

void limited_matrix_base::checkRow(std::uint64_t key, std::uint32_t rows) {
  // The row is the key's upper half: key 0x0000000300000005 gives row 3, which is refused when
  // rows is 3.
  const auto row = static_cast<std::uint32_t>(key >> 32);
  if (row >= rows) {
    THROWF(InternalException) << "VLimitedMatrix: row " << row << " of key " << key << " is outside 0.."
                              << rows - 1;
  }
}

void limited_matrix_base::detachHandles() {
  m_root.detach();
  m_run_index.detach();
  m_last_run.reset();
}

std::optional<std::uint64_t> limited_matrix_base::runStartOf(std::uint32_t column) const {
  if (m_last_run && m_last_run->first == column && !m_run_index_moved) return m_last_run->second;
  const run_index_t& index = runIndex();
  const std::optional<std::uint32_t> run = index.find(o_run_entry::make(column, 0));
  // A miss is not remembered, so asking again for a column without a run searches the index again.
  if (!run) return std::nullopt;
  const std::uint64_t start = index.at(*run).start();
  m_last_run.emplace(column, start);
  return start;
}

std::vector<o_run_entry> limited_matrix_base::runEntries(std::uint32_t firstColumn, std::uint64_t endColumn) const {
  const run_index_t& index = runIndex();
  std::vector<o_run_entry> entries;
  const std::uint32_t size = index.size();
  // With columns 2, 5, 9 and the range [4, 9), the scan starts at index 1, takes 5 and stops at 9.
  std::uint32_t i = firstColumn == 0 ? 0 : index.lowerBound(o_run_entry::make(firstColumn, 0));
  if (firstColumn == 0 && endColumn > 0xFFFFFFFFu) entries.reserve(size);
  const std::byte* at = index.items() + std::size_t{i} * run_index_t::kItemSize;
  for (; i < size; ++i, at += run_index_t::kItemSize) {
    const o_run_entry entry = loadLE<o_run_entry>(at);
    if (entry.column() >= endColumn) break;
    entries.push_back(entry);
  }
  return entries;
}

const run_index_t& limited_matrix_base::runIndex() const {
  if (m_run_index_moved) {
    const std::uint64_t address = m_root->word(o_limited_matrix::kRunIndexOffset);
    if (address != m_run_index.getAddress()) {
      m_run_index = run_index_t(mptr(m_root.getMemspace(), address), {}, m_root.getAccessMode());
    }
    // Cleared last: if reading the root or opening the index throws, the mark stays and the next
    // call tries again.
    m_run_index_moved = false;
  }
  return m_run_index;
}

}  // namespace kvl
