#include "core/storage/Diff_IO.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "core/storage/BoundedVarint.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/storage/o_diff_buffer.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

using PageVarint = o_packed_int<std::uint64_t, 0>;
using StateVarint = o_packed_int<std::uint32_t, 0>;

constexpr std::uint32_t kDiffSizeField = 2;

}  // namespace

// --- PageWriter -------------------------------------------------------------------

Diff_IO::PageWriter::PageWriter(Diff_IO& owner, std::uint32_t page_size)
    : m_owner(owner), m_page_size(page_size), m_buffer(2 * std::size_t{page_size}) {}

std::uint16_t Diff_IO::PageWriter::count() const noexcept { return loadLE<std::uint16_t>(m_buffer.data()); }
std::uint16_t Diff_IO::PageWriter::carryOver() const noexcept { return loadLE<std::uint16_t>(m_buffer.data() + 2); }
void Diff_IO::PageWriter::setCount(std::uint16_t value) noexcept { storeLE(m_buffer.data(), value); }
void Diff_IO::PageWriter::setCarryOver(std::uint16_t value) noexcept { storeLE(m_buffer.data() + 2, value); }

std::pair<bool, bool> Diff_IO::PageWriter::append(const void* image, std::uint64_t page_num,
                                                  std::uint32_t state_num,
                                                  const std::vector<std::uint16_t>& lengths) {
  const std::uint32_t start = m_position;
  std::byte* at = PageVarint::encode(m_buffer.data() + start, page_num);
  at = StateVarint::encode(at, state_num);
  const auto diff_at = static_cast<std::uint32_t>(at - m_buffer.data());
  // The varints and the diff's size field stay in the first page, so that a
  // reader finds every entry's head in the page where it begins.
  if (diff_at + kDiffSizeField > m_page_size) return {false, false};
  new (at) o_diff_buffer(image, lengths);
  m_position = diff_at + static_cast<std::uint32_t>(o_diff_buffer::measure(lengths));
  m_last_size = m_position - start;
  setCount(static_cast<std::uint16_t>(count() + 1));
  return {true, isPastFirstPage()};
}

void Diff_IO::PageWriter::undoLast() {
  setCount(static_cast<std::uint16_t>(count() - 1));
  m_position -= m_last_size;
  m_last_size = 0;
}

void Diff_IO::PageWriter::startNextPage() {
  std::uint32_t carry = 0;
  if (m_position > m_page_size) {
    carry = m_position - m_page_size;
    std::memmove(m_buffer.data() + kHeaderSize, m_buffer.data() + m_page_size, carry);
  }
  setCount(0);
  setCarryOver(static_cast<std::uint16_t>(carry));
  m_position = kHeaderSize + carry;
  m_last_size = 0;
}

std::uint32_t Diff_IO::PageWriter::flushPage() {
  if (isEmpty()) return 0;
  m_owner.Page_IO::append(m_buffer.data());
  m_owner.m_diff_bytes += m_page_size;
  startNextPage();
  return m_page_size;
}

void Diff_IO::PageWriter::flushAll() {
  while (!isEmpty()) flushPage();
}

// --- Diff_IO ------------------------------------------------------------------------

Diff_IO::Diff_IO(CFile& file, std::uint64_t base_offset, std::uint32_t page_size, std::uint32_t block_size,
                 std::uint32_t step_size, TailFunction tail_function, const Position& position)
    : Page_IO(file, base_offset, page_size, block_size, step_size, std::move(tail_function), position),
      m_writer(*this, page_size),
      m_read_buffer(2 * std::size_t{page_size}),
      m_kept(std::max(kMinKeptPages, std::bit_floor(kKeptBytes / page_size))) {}

std::uint64_t Diff_IO::append(const void* page, bool* new_step) {
  forgetReadPages();
  std::lock_guard<std::mutex> lock(m_write_mutex);
  m_writer.flushAll();
  const std::uint64_t page_num = Page_IO::append(page, new_step);
  m_whole_bytes += getPageSize();
  return page_num;
}

std::optional<std::pair<std::uint64_t, bool>> Diff_IO::appendDiff(const void* page_image, std::uint64_t page_num,
                                                                  std::uint32_t state_num,
                                                                  const std::vector<std::uint16_t>& diff_lengths,
                                                                  bool* new_step) {
  forgetReadPages();
  std::lock_guard<std::mutex> lock(m_write_mutex);
  const std::uint32_t page_size = getPageSize();
  const std::size_t entry_size =
      PageVarint::sizeOf(page_num) + StateVarint::sizeOf(state_num) + o_diff_buffer::measure(diff_lengths);
  if (entry_size > page_size - kHeaderSize) return std::nullopt;
  for (;;) {
    if (m_writer.isAtOrPastFirstPageEnd()) m_writer.flushPage();
    const bool fresh_page = m_writer.isEmpty();
    bool fresh_step = false;
    const auto [storage_page, pages_left] = getCurrentBlock(&fresh_step);
    const auto [placed, spills] = m_writer.append(page_image, page_num, state_num, diff_lengths);
    if (placed && (!spills || pages_left >= 2)) {
      // A spilled entry's remaining bytes become the carry-over of the next
      // page of this block.
      if (spills) m_writer.flushPage();
      if (new_step) *new_step = fresh_page && fresh_step;
      return std::make_pair(storage_page, spills);
    }
    if (placed) {
      // The block's last page: the entry goes to a page of the next block.
      m_writer.undoLast();
    } else if (m_writer.isEmpty()) {
      THROWF(InternalException) << "Diff_IO::appendDiff: entry does not fit an empty diff page";
    }
    m_writer.flushPage();
  }
}

void Diff_IO::write(std::uint64_t page_num, const void* page) {
  forgetReadPages();
  std::lock_guard<std::mutex> lock(m_write_mutex);
  m_writer.flushAll();
  Page_IO::write(page_num, page);
}

void Diff_IO::read(std::uint64_t page_num, void* buffer) const { Page_IO::read(page_num, buffer); }

void Diff_IO::flush() {
  forgetReadPages();
  std::lock_guard<std::mutex> lock(m_write_mutex);
  m_writer.flushAll();
}

std::pair<std::uint64_t, std::uint64_t> Diff_IO::getStats() const {
  std::lock_guard<std::mutex> lock(m_write_mutex);
  return {m_whole_bytes + m_diff_bytes, m_diff_bytes};
}

const std::byte* Diff_IO::readDiffPage(std::uint64_t storage_page, std::byte* dest, bool& fromKept) {
  const std::size_t page_size = getPageSize();
  const std::uint64_t generation = m_kept_generation.load(std::memory_order_acquire);
  // One slot per storage page: the diff pages of one commit are consecutive
  // and take consecutive slots.
  const std::size_t slot = static_cast<std::size_t>(storage_page & (m_kept.size() - 1));
  KeptPage& kept = m_kept[slot];
  if (kept.generation == generation && kept.storage_page == storage_page) {
    fromKept = true;
    return m_kept_bytes->data() + slot * page_size;
  }
  fromKept = false;
  {
    std::lock_guard<std::mutex> lock(m_write_mutex);
    // The diff page being filled changes with every entry: never kept.
    if (!m_writer.isEmpty() && storage_page == nextPageInBlock()) {
      std::memcpy(dest, m_writer.firstPage(), page_size);
      return dest;
    }
  }
  if (!m_kept_bytes) m_kept_bytes = std::make_unique<HugeRegion>(m_kept.size() * page_size, HugeRegion::Reused{});
  // The slot is emptied first: a failed read leaves no copy behind. Kept at
  // the generation seen before the read: a drop while it ran makes the copy
  // gone.
  kept = KeptPage{};
  std::byte* const copy = m_kept_bytes->data() + slot * page_size;
  Page_IO::read(storage_page, copy);
  kept = KeptPage{storage_page, generation};
  return copy;
}

void Diff_IO::applyFrom(std::uint64_t storage_page, void* page_buffer, std::uint64_t page_num,
                        std::uint32_t state_num, bool clear) {
  std::lock_guard<std::mutex> lock(m_read_mutex);
  bool fromKept = false;
  if (applyFromLocked(storage_page, page_buffer, page_num, state_num, clear, fromKept)) return;
  if (fromKept) {
    // A kept copy without the entry: the file decides.
    forgetReadPages();
    if (applyFromLocked(storage_page, page_buffer, page_num, state_num, clear, fromKept)) return;
  }
  THROWF(InternalException) << "Diff block not found";
}

bool Diff_IO::applyFromLocked(std::uint64_t storage_page, void* page_buffer, std::uint64_t page_num,
                              std::uint32_t state_num, bool clear, bool& fromKept) {
  const std::size_t page_size = getPageSize();
  auto replay = [&](const std::byte* entry) {
    const auto* diff = reinterpret_cast<const o_diff_buffer*>(entry);
    if (clear && !diff->clearsPageFirst()) std::memset(page_buffer, 0, page_size);
    diff->apply(page_buffer, static_cast<std::byte*>(page_buffer) + page_size);
  };
  std::byte* const buffer = m_read_buffer.data();
  // The page: a kept copy, or read into the second half of the read buffer.
  const std::byte* const page = readDiffPage(storage_page, buffer + page_size, fromKept);
  const std::uint16_t count = loadLE<std::uint16_t>(page);
  const std::uint16_t carry = loadLE<std::uint16_t>(page + 2);
  if (kHeaderSize + std::size_t{carry} > page_size) corruptDataDetected();

  // Positions below are offsets into the page.
  std::size_t pos = kHeaderSize + carry;
  const std::size_t end = page_size;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = pos;
    const auto entry_page = readBoundedVarint<std::uint64_t>(page, pos, end);
    const auto entry_state = readBoundedVarint<std::uint32_t>(page, pos, end);
    if (pos + kDiffSizeField > end) corruptDataDetected();
    const std::size_t diff_size = loadLE<std::uint16_t>(page + pos);
    if (diff_size < kDiffSizeField) corruptDataDetected();
    const bool runs_on = pos + diff_size > end;
    if (entry_page != page_num || entry_state != state_num) {
      // Only the page's last entry may run on into the next page.
      if (runs_on && i + 1 < count) corruptDataDetected();
      pos += diff_size;
      continue;
    }
    if (!runs_on) {
      replay(page + pos);
      return true;
    }
    // Put the entry's first part at the end of the read buffer's first half,
    // read the next page into the second half, move the part up to just
    // before that page's carry-over and decode the joined entry (positions
    // from here on are offsets into the two-page buffer).
    const std::size_t head = end - entry;
    std::memmove(buffer + page_size - head, page + entry, head);
    std::byte* const next = buffer + page_size;
    // The next page begins with the rest of the entry and then holds entries
    // of its own, which the next pages read look for: it is kept as well.
    bool nextKept = false;
    const std::byte* const rest = readDiffPage(storage_page + 1, next, nextKept);
    const std::uint16_t next_carry = loadLE<std::uint16_t>(rest + 2);
    if (kHeaderSize + std::size_t{next_carry} > page_size) corruptDataDetected();
    // Of a kept page only its header and the entry's rest are needed here.
    if (rest != next) std::memcpy(next, rest, kHeaderSize + next_carry);
    std::memmove(buffer + page_size - head + kHeaderSize, buffer + page_size - head, head);
    std::size_t at = page_size + kHeaderSize - head;
    const std::size_t joined_end = page_size + kHeaderSize + next_carry;
    readBoundedVarint<std::uint64_t>(buffer, at, joined_end);
    readBoundedVarint<std::uint32_t>(buffer, at, joined_end);
    if (at + diff_size > joined_end) corruptDataDetected();
    replay(buffer + at);
    return true;
  }
  return false;
}

}  // namespace kvl
