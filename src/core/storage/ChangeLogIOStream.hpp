// ChangeLogIOStream: a block-chained stream with checksums whose chunks are
// change-log records (o_change_log<H>), one per committed state.
//
// Writers append one record per state, in increasing state order; readers
// follow with `refresh` and `readNext`. Every record read is checked against
// its chunk before it is used (the decoding-error handler otherwise; the
// position has then moved past the chunk, and a caller that must undo it
// restores a saved state). The last record read or appended stays available
// until the next one replaces it.
//
// A block is rewritten in place each time a record is appended to it, so a
// crash during that write leaves a block whose checksum fails although the
// records it held before are whole. The writer that opens the file next
// (READ_WRITE) reads such a block all the same: it keeps each record that is
// whole (it lies inside its chunk, its state does not go back, and neither a
// plain list value nor a run length is zero, which is what the bytes past a
// cut read as) and ends the stream before the first that is not; the block
// gets a valid checksum with its next write. A reader opening the file
// takes the same records; once opened it uses no such block, except the DP
// change log's one that it found torn while opening (see
// BlockIOStream::endTornRecovery), whose records it goes on checking.
//
// A cut inside a value of the last record cannot be seen in the record
// alone: the value's first bytes are as written and the rest reads as
// whatever the block held before (zeros), a plausible value. Such a record
// is reported uncertain (isLastItemUncertain), for the owner to check it
// against what it names and drop it when that does not hold.
//
// Thread safety: none; the storage drives its change logs under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "core/storage/BlockIOStream.hpp"
#include "core/storage/ChangeLog.hpp"

namespace kvl {

template <typename T>
class ChangeLogIOStream : public BlockIOStream {
public:
  using Record = T;
  using Header = typename T::header_type;

  ChangeLogIOStream(CFile& file, std::uint64_t first_block, std::uint32_t block_size,
                    TailFunction tail_function, AccessType access);
  ChangeLogIOStream(ChangeLogIOStream&&) noexcept = default;
  ChangeLogIOStream& operator=(ChangeLogIOStream&&) noexcept = default;

  // Appends the record built from `header` and `builder` as one chunk; it
  // becomes the last record.
  void appendChangeLog(const Header& header, const typename T::Builder& builder);
  // Appends a copy of a record.
  void appendRecord(const T& record);

  std::uint32_t readChunk() override;
  std::uint32_t readChunk(std::vector<std::uint8_t>& buffer, std::uint32_t expected_size = 0,
                          std::uint64_t* address = nullptr) override;
  // The next record, or null at the end of the stream.
  const T* readNext();
  const T* getLastItem() const noexcept { return m_last; }
  // The last record was taken from a block that a crash may have torn (its
  // checksum fails, or the record runs into an all-zero block), and nothing
  // past it was read: the commit that wrote it may have been cut short.
  bool isLastItemUncertain() const noexcept { return m_last_uncertain; }
  // Only while the last record is uncertain: the stream ends before it (a
  // writer truncates it away) and the record before it, if any, is the last
  // one again.
  void dropLastItem();

  // Reads records into buffers of its own, kept for its life, so that they
  // can be walked again after `rewind`.
  class Reader {
  public:
    explicit Reader(ChangeLogIOStream& stream) : m_stream(&stream) {}
    // The next record: again the ones already read after a rewind, then new
    // ones from the stream; null at its end.
    const T* next();
    void rewind() noexcept { m_next = 0; }

  private:
    ChangeLogIOStream* m_stream;
    std::deque<std::vector<std::uint8_t>> m_records;
    std::size_t m_next = 0;
  };

  // Collects copies of records and appends them to the stream in order at
  // `flush`.
  class Writer {
  public:
    explicit Writer(ChangeLogIOStream& stream) : m_stream(&stream) {}
    void append(const T& record);
    void flush();

  private:
    ChangeLogIOStream* m_stream;
    std::vector<std::vector<std::uint8_t>> m_records;
  };

private:
  void appendBuffer(std::size_t size);

  // Ends the stream at `before` (the start of a record that is not to be
  // taken): a writer truncates there, a reader waits for `awaited`.
  void endBefore(const State& before, std::uint64_t awaited);

  std::vector<std::uint8_t> m_buffer;   // the last record
  std::vector<std::uint8_t> m_incoming; // a record being read, until checked
  std::vector<std::uint8_t> m_previous; // the record before the last one
  const T* m_last = nullptr;
  bool m_has_previous = false;
  // The stream position right after m_last, and after the record before it.
  std::pair<std::uint64_t, std::uint64_t> m_last_end;
  std::pair<std::uint64_t, std::uint64_t> m_previous_end;
  // Where the last record begins, and the block a reader waits for should it
  // be dropped, while it is uncertain.
  bool m_last_uncertain = false;
  State m_last_start;
  std::uint64_t m_last_awaited = 0;
};

using DP_ChangeLogStream = ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
using DRAM_ChangeLogStream = ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;

extern template class ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
extern template class ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;

}  // namespace kvl
