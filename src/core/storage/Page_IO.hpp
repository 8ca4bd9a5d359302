// Page_IO: the data pages of a prefix file, one page per storage page number.
//
// Absolute storage page n lies at file offset base + n * page size (the
// storage's base is 4096, past the header), so page 0 never holds data and 0
// means "no page" in the indexes. Pages are appended into runs of `step`
// consecutive blocks that Page_IO reserves at the end of the file: nothing is
// written to reserve a step; the file's block streams keep out of it because
// the storage's tail function includes getStepEnd(). Within a step the page
// numbers handed out are consecutive; a new step starts at the larger of the
// old step's end and the streams' tail, so numbers jump over whatever the
// streams appended meanwhile. Pages never move; `write` rewrites one in place.
//
// Position: the current block (file offset), the pages already written in it,
// its index within the step and whether the step was reserved by this
// Page_IO. A writer reopening a file gives the position that follows the
// last data page (the step then is not reserved: the next full block starts a
// fresh step).
//
// The new-step flag of append / getNextPageNum / getCurrentBlock tells that
// the page is the first page of a freshly reserved step (REL_Index starts a
// new run there).
//
// Errors: InternalException "Page_IO::moveBy: step access not initialized",
// "Page_IO::moveBy: attempt to move beyond the current step",
// "Page_IO::getCurrentStepRemainingPages: step access not initialized"; file
// errors from CFile.
//
// Thread safety: none; Diff_IO drives it under its mutexes, and the storage
// lock is held around every call.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace kvl {

class CFile;

class Page_IO {
public:
  using TailFunction = std::function<std::uint64_t()>;

  struct Position {
    std::uint64_t current_block = 0;
    std::uint32_t position = 0;
    std::uint32_t block_index = 0;
    bool step_reserved = false;
  };

  Page_IO(CFile& file, std::uint64_t base_offset, std::uint32_t page_size, std::uint32_t block_size,
          std::uint32_t step_size, TailFunction tail_function, const Position& position);
  ~Page_IO() = default;
  Page_IO(const Page_IO&) = delete;
  Page_IO& operator=(const Page_IO&) = delete;

  // Writes one page at the next position; its absolute page number.
  std::uint64_t append(const void* data, bool* new_step = nullptr);
  // Writes `count` consecutive pages with one file write; they must fit in
  // the current step. The first page's number.
  std::uint64_t appendPages(const void* data, std::uint32_t count);
  // Pages left in the reserved step from the current position.
  std::uint32_t getCurrentStepRemainingPages() const;
  // Moves the write position `count` pages further inside the reserved step.
  void moveBy(std::uint32_t count);
  // (next page number, pages left in its block), after moving to the next
  // block when the current one is full.
  std::pair<std::uint64_t, std::uint32_t> getCurrentBlock(bool* new_step = nullptr);
  // The number the next append will give, without moving.
  std::uint64_t getNextPageNum(bool* new_step = nullptr) const;
  // File offset just past the reserved step (just past the current block when
  // no step is reserved).
  std::uint64_t getStepEnd() const noexcept;

  void read(std::uint64_t page_num, void* buffer) const;
  void write(std::uint64_t page_num, const void* data);

  std::uint32_t getPageSize() const noexcept { return m_page_size; }
  std::uint32_t getBlockSize() const noexcept { return m_block_size; }
  std::uint32_t getPagesPerBlock() const noexcept { return m_pages_per_block; }
  std::uint32_t getStepSize() const noexcept { return m_step_size; }
  Position getPosition() const noexcept;
  CFile& getFile() const noexcept { return *m_file; }

protected:
  // The page number the next append gives, with the position already in a
  // block that has room (position < pages per block).
  std::uint64_t nextPageInBlock() const noexcept { return m_first_page + m_position; }
  bool isNewStepHere() const noexcept { return m_position == 0 && m_block_index == 0 && m_step_reserved; }

private:
  // Where the next block begins: (block offset, same step).
  std::pair<std::uint64_t, bool> nextBlockStart() const;
  void moveToNextBlock();
  void moveToNextBlockIfFull();

  std::uint64_t m_base_offset;
  std::uint32_t m_page_size;
  std::uint32_t m_block_size;
  std::uint32_t m_pages_per_block;
  std::uint32_t m_step_size;
  CFile* m_file;
  std::uint64_t m_current_block;
  std::uint32_t m_position;
  std::uint64_t m_first_page;
  TailFunction m_tail_function;
  std::uint32_t m_block_index;
  bool m_step_reserved;
};

}  // namespace kvl
