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
// gets a valid checksum with its next write. Readers never use such a block.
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

  std::vector<std::uint8_t> m_buffer;   // the last record
  std::vector<std::uint8_t> m_incoming; // a record being read, until checked
  const T* m_last = nullptr;
  // The stream position right after m_last.
  std::pair<std::uint64_t, std::uint64_t> m_last_end;
};

using DP_ChangeLogStream = ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
using DRAM_ChangeLogStream = ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;

extern template class ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
extern template class ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;

}  // namespace kvl
