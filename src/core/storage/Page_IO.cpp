/*
 * Turns page numbers into file offsets and tracks where the next page goes. An append first leaves
 * the current block if it is full, then writes and advances; leaving is lazy, so a full block
 * stays current until another page is asked for. Inside a reserved step the next block is simply
 * adjacent, and the tail function is consulted only when a new step has to be placed. Reading or
 * rewriting a page by number does not touch the position.
 */
#include "core/storage/Page_IO.hpp"

#include <algorithm>

#include "core/storage/CFile.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// The zero checks on the page size let the initialisers run without dividing by zero, so the body
// can reject the layout. The first page follows from the block offset: base 4096, page size 4096
// and block 20480 give page 4.
Page_IO::Page_IO(CFile& file, std::uint64_t base_offset, std::uint32_t page_size, std::uint32_t block_size,
                 std::uint32_t step_size, TailFunction tail_function, const Position& position)
    : m_base_offset(base_offset),
      m_page_size(page_size),
      m_block_size(block_size),
      m_pages_per_block(page_size ? block_size / page_size : 0),
      m_step_size(std::max<std::uint32_t>(step_size, 1)),
      m_file(&file),
      m_current_block(position.current_block),
      m_position(position.position),
      m_first_page(page_size ? (position.current_block - base_offset) / page_size : 0),
      m_tail_function(std::move(tail_function)),
      m_block_index(position.block_index),
      m_step_reserved(position.step_reserved) {
  // A position equal to the pages per block is accepted and means a full block. Zero pages per
  // block covers both a zero page size and a block smaller than a page.
  if (m_pages_per_block == 0 || position.current_block < base_offset || m_position > m_pages_per_block) {
    THROWF(InternalException) << "Page_IO: invalid layout (page size " << page_size << ", block size "
                              << block_size << ", block " << position.current_block << ")";
  }
}

Page_IO::Position Page_IO::getPosition() const noexcept {
  return Position{m_current_block, m_position, m_block_index, m_step_reserved};
}

// With 4 blocks in a step and block index 1, the end lies 3 blocks past the start of the current
// block.
std::uint64_t Page_IO::getStepEnd() const noexcept {
  if (m_step_reserved) return m_current_block + std::uint64_t{m_block_size} * (m_step_size - m_block_index);
  return m_current_block + m_block_size;
}

std::pair<std::uint64_t, bool> Page_IO::nextBlockStart() const {
  if (m_step_reserved && m_block_index + 1 < m_step_size) return {m_current_block + m_block_size, true};
  std::uint64_t start = getStepEnd();
  // Taking the maximum keeps the new step clear of this object's own last step even when the
  // reported tail is lower.
  if (m_tail_function) start = std::max(start, m_tail_function());
  return {start, false};
}

void Page_IO::moveToNextBlock() {
  const auto [start, same_step] = nextBlockStart();
  m_current_block = start;
  // Recomputed from the offset because a new step may jump past other blocks.
  m_first_page = (start - m_base_offset) / m_page_size;
  m_position = 0;
  if (same_step) {
    ++m_block_index;
  } else {
    m_block_index = 0;
    m_step_reserved = true;
  }
}

void Page_IO::moveToNextBlockIfFull() {
  if (m_position >= m_pages_per_block) moveToNextBlock();
}

std::uint64_t Page_IO::append(const void* data, bool* new_step) {
  moveToNextBlockIfFull();
  // Read before the position advances, since the flag depends on position 0.
  if (new_step) *new_step = isNewStepHere();
  const std::uint64_t page = nextPageInBlock();
  m_file->write(m_base_offset + page * m_page_size, m_page_size, data);
  // Advanced only after the write returns, so if it throws the next append gives the same page
  // number.
  ++m_position;
  return page;
}

// Needs a reserved step unless the current block is full, in which case the first move reserves
// one.
std::uint64_t Page_IO::appendPages(const void* data, std::uint32_t count) {
  moveToNextBlockIfFull();
  const std::uint64_t first = nextPageInBlock();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    moveToNextBlockIfFull();
    const std::uint32_t n = std::min(getCurrentStepRemainingPages(), count);
    if (n == 0) {
      THROWF(InternalException) << "Page_IO::appendPages: no room left in the current step";
    }
    m_file->write(m_base_offset + nextPageInBlock() * m_page_size, std::uint64_t{n} * m_page_size, bytes);
    moveBy(n);
    bytes += std::uint64_t{n} * m_page_size;
    count -= n;
  }
  return first;
}

std::uint32_t Page_IO::getCurrentStepRemainingPages() const {
  if (!m_step_reserved) {
    THROWF(InternalException) << "Page_IO::getCurrentStepRemainingPages: step access not initialized";
  }
  if (m_block_index >= m_step_size) return 0;
  return (m_step_size - m_block_index) * m_pages_per_block - m_position;
}

// With 4 pages per block, 3 blocks and position 1 in block 0, a move of 7 gives t = 8, so block 2,
// position 0.
void Page_IO::moveBy(std::uint32_t count) {
  if (!m_step_reserved) {
    THROWF(InternalException) << "Page_IO::moveBy: step access not initialized";
  }
  const std::uint64_t blocks_left = m_step_size - m_block_index;
  const std::uint64_t t = std::uint64_t{m_position} + count;
  if (t > blocks_left * m_pages_per_block) {
    THROWF(InternalException) << "Page_IO::moveBy: attempt to move beyond the current step";
  }
  std::uint64_t k = t / m_pages_per_block;
  std::uint64_t r = t % m_pages_per_block;
  // In the same layout a move of 11 gives t = 12 and k = 3, which becomes block 2 with position 4.
  // Left at position 0 of block 3, the next append would write outside the reserved step.
  if (k == blocks_left) {
    // The move ends exactly at the end of the step: the last block is full.
    k -= 1;
    r = m_pages_per_block;
  }
  m_block_index += static_cast<std::uint32_t>(k);
  m_current_block += k * m_block_size;
  m_first_page += k * m_pages_per_block;
  m_position = static_cast<std::uint32_t>(r);
}

std::pair<std::uint64_t, std::uint32_t> Page_IO::getCurrentBlock(bool* new_step) {
  moveToNextBlockIfFull();
  if (new_step) *new_step = isNewStepHere();
  // The count is at least 1, because a full block has just been left.
  return {nextPageInBlock(), m_pages_per_block - m_position};
}

// For a full block this may ask the tail function, so the answer matches the next append only
// while the tail stays put.
std::uint64_t Page_IO::getNextPageNum(bool* new_step) const {
  if (m_position < m_pages_per_block) {
    if (new_step) *new_step = isNewStepHere();
    return nextPageInBlock();
  }
  const auto [start, same_step] = nextBlockStart();
  if (new_step) *new_step = !same_step;
  return (start - m_base_offset) / m_page_size;
}

void Page_IO::read(std::uint64_t page_num, void* buffer) const {
  m_file->read(m_base_offset + page_num * m_page_size, m_page_size, buffer);
}

void Page_IO::write(std::uint64_t page_num, const void* data) {
  m_file->write(m_base_offset + page_num * m_page_size, m_page_size, data);
}

}  // namespace kvl
