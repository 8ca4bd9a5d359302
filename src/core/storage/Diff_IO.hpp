// Diff_IO: the page writer of a prefix file. It appends whole pages (Page_IO)
// and packs the encoded diffs of many pages (o_diff_buffer) into diff pages.
//
// Diff page (one storage page; little-endian):
//   0  u16  number of entries that begin in this page
//   2  u16  carry-over: bytes at offset 4 that finish the previous diff
//           page's last entry
//   4  the carry-over bytes, then the entries, each: varint logical page
//      number (u64), varint state number (u32), o_diff_buffer
// The rest of the page after the last entry is unspecified. An entry that
// does not fit in its page continues in the next storage page, which is
// always the next page of the same block (an entry is split only when at
// least two pages are left in the block); its remaining bytes are that page's
// carry-over.
//
// The diff page being filled lives in memory until the next whole-page
// append, in-place write, flush, or until it is full; its storage page number
// is the one Page_IO will give it. Reads of that page (applyFrom) are served
// from memory meanwhile, so a diff is readable as soon as it is recorded.
//
// appendDiff refuses an entry that would not fit in an empty diff page (the
// caller then writes the whole page): such an entry could never be placed.
//
// applyFrom keeps the diff pages it read from the file, the first page of an
// entry and the next page an entry runs on into alike, in 2 MiB of slots
// (512 of 4 KiB pages; at least kMinKeptPages; a slot per storage page
// number modulo their count, its memory touched only once used): a page read at a fresh open
// finds its diffs in the diff pages of the commits that changed it, and the
// other pages of the same commits have their diffs in those same diff pages,
// so a walk over every page of a prefix reads each diff page about once
// instead of once per entry. A written diff page never changes while its
// entries are readable, so a kept copy serves its entries; even so, the copies
// are dropped at every write, diff write and flush here, and by the storage
// at every refresh, open, close and stream reset (forgetReadPages), and an
// entry missing from a kept copy reads the page from the file again before it
// is called missing. The page being filled is never kept.
//
// Errors: InternalException "Diff block not found" when the diff page lacks
// the entry; damaged diff pages (counts, carry-overs or sizes running past
// the bytes read) go to the decoding-error handler.
//
// Thread safety: a write mutex around append, appendDiff, write and flush; a
// read mutex around applyFrom (which takes the write mutex only to copy a
// pending diff page). The storage lock is held around all of them as well.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/storage/Page_IO.hpp"
#include "core/utils/HugeRegion.hpp"

namespace kvl {

class Diff_IO : public Page_IO {
public:
  Diff_IO(CFile& file, std::uint64_t base_offset, std::uint32_t page_size, std::uint32_t block_size,
          std::uint32_t step_size, TailFunction tail_function, const Position& position);

  // Writes out the pending diff pages, then appends the whole page.
  std::uint64_t append(const void* page, bool* new_step = nullptr);
  // Places one diff entry of (page, state): the absolute storage page of the
  // diff page where it begins and whether it spills into the next storage
  // page; none when the entry is too large for any diff page.
  std::optional<std::pair<std::uint64_t, bool>> appendDiff(const void* page_image, std::uint64_t page_num,
                                                           std::uint32_t state_num,
                                                           const std::vector<std::uint16_t>& diff_lengths,
                                                           bool* new_step = nullptr);
  // Writes out the pending diff pages, then overwrites the page in place.
  void write(std::uint64_t page_num, const void* page);
  void read(std::uint64_t page_num, void* buffer) const;
  // Applies the diff of (page, state) found in the diff page at storage page
  // `storage_page` to the page buffer. With `clear`, the buffer's bytes are
  // not set yet and stand for a zero page: it is cleared first, unless the
  // diff clears it itself (o_diff_buffer::clearsPageFirst), as a diff against
  // the zero page does.
  void applyFrom(std::uint64_t storage_page, void* page_buffer, std::uint64_t page_num, std::uint32_t state_num,
                 bool clear = false);
  // Writes out the pending diff pages.
  void flush();
  // Drops the kept copies of diff pages (any thread, any lock held).
  void forgetReadPages() noexcept { m_kept_generation.fetch_add(1, std::memory_order_acq_rel); }
  // (bytes written as whole pages and diff pages, bytes written as diff pages).
  std::pair<std::uint64_t, std::uint64_t> getStats() const;

private:
  static constexpr std::uint32_t kHeaderSize = 4;

  // The diff page being filled: the first page of a two-page buffer whose
  // second page takes the part of an entry that spills over.
  class PageWriter {
  public:
    PageWriter(Diff_IO& owner, std::uint32_t page_size);
    // (placed, spills).
    std::pair<bool, bool> append(const void* image, std::uint64_t page_num, std::uint32_t state_num,
                                 const std::vector<std::uint16_t>& lengths);
    // Takes the last entry back.
    void undoLast();
    // Writes the first page when it holds anything; the bytes past it become
    // the next page's carry-over. Bytes written.
    std::uint32_t flushPage();
    void flushAll();
    bool isEmpty() const noexcept { return count() == 0 && carryOver() == 0; }
    bool isPastFirstPage() const noexcept { return m_position > m_page_size; }
    bool isAtOrPastFirstPageEnd() const noexcept { return m_position >= m_page_size; }
    const std::byte* firstPage() const noexcept { return m_buffer.data(); }

  private:
    std::uint16_t count() const noexcept;
    std::uint16_t carryOver() const noexcept;
    void setCount(std::uint16_t value) noexcept;
    void setCarryOver(std::uint16_t value) noexcept;
    // Moves the bytes past the first page to the carry-over of a fresh page.
    void startNextPage();

    Diff_IO& m_owner;
    std::uint32_t m_page_size;
    std::vector<std::byte> m_buffer;
    std::uint32_t m_position = kHeaderSize;
    std::uint32_t m_last_size = 0;
  };

  static constexpr std::size_t kKeptBytes = std::size_t{2} << 20;
  static constexpr std::size_t kMinKeptPages = 32;

  std::uint64_t appendWholePage(const void* page, bool* new_step);
  // A diff page an entry begins in or runs on into: a kept copy when one of
  // this generation is there (`fromKept` set); else the pending page copied
  // into `dest`, or the page read from the file into its slot of the kept
  // copies. Valid until the next call. Under the read mutex.
  const std::byte* readDiffPage(std::uint64_t storage_page, std::byte* dest, bool& fromKept);
  // applyFrom's work under the read mutex: whether the entry was found.
  bool applyFromLocked(std::uint64_t storage_page, void* page_buffer, std::uint64_t page_num,
                       std::uint32_t state_num, bool clear, bool& fromKept);

  mutable std::mutex m_write_mutex;
  std::mutex m_read_mutex;
  PageWriter m_writer;
  std::vector<std::byte> m_read_buffer;
  // Kept diff pages (under the read mutex): the storage page number and the
  // generation each copy was read in; a copy of an older generation is gone.
  struct KeptPage {
    std::uint64_t storage_page = 0;
    std::uint64_t generation = 0;  // 0: empty
  };
  // A power of two of slots.
  std::vector<KeptPage> m_kept;
  // A page per slot, allocated at first use and never cleared (a slot is
  // read before its generation is set), so it may be a region an earlier
  // storage gave back: a storage reopened in the same process does not
  // fault it in again. One huge page where the kernel gives one: a walk
  // over a prefix fills slot after slot, and 2 MiB of fresh 4 KiB pages
  // would cost a fault each.
  std::unique_ptr<HugeRegion> m_kept_bytes;
  std::atomic<std::uint64_t> m_kept_generation{1};
  std::uint64_t m_whole_bytes = 0;
  std::uint64_t m_diff_bytes = 0;
};

}  // namespace kvl
