// MetaIOStream: checkpoints of where other streams of the prefix file stood,
// so that an opener can skip to the end of a long change log and a reader of
// old states can start near them.
//
// Meta record (one chunk, little-endian, packed):
//   off  width       field
//   0    u16         reserved 0
//   2    u32         state number
//   6    u32         list byte size: 8 + 16 * count
//   10   u32         count: number of managed streams
//   14   16 * count  per managed stream, in order: u64 block address, u64
//                    logical position (a stream position)
//
// The storage manages one stream, its data-page change log, and asks for a
// checkpoint at every commit before anything else is written; one is
// recorded only when the managed streams grew by more than the step since
// the last one (in logical positions), so an opener reads at most about one
// step of change log past the last checkpoint.
//
// Thread safety: none; the storage drives it under its lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/storage/BlockIOStream.hpp"

namespace kvl {

class o_meta_record {
public:
  static constexpr std::size_t kEntriesAt = 14;
  static constexpr std::size_t sizeOf(std::uint32_t count) noexcept { return kEntriesAt + 16 * std::size_t{count}; }

  // The record at the start of a chunk of `size` bytes, once it was found to
  // lie inside it; the decoding-error handler otherwise.
  static const o_meta_record* check(const std::uint8_t* chunk, std::size_t size);
  static void write(std::uint8_t* buffer, std::uint32_t state,
                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& positions);

  std::uint32_t getStateNum() const noexcept;
  std::uint32_t getCount() const noexcept;
  // Entry i: (block address, logical position).
  std::pair<std::uint64_t, std::uint64_t> getEntry(std::uint32_t i) const noexcept;
  std::size_t sizeOf() const noexcept { return sizeOf(getCount()); }

  o_meta_record() = delete;
  o_meta_record(const o_meta_record&) = delete;
  o_meta_record& operator=(const o_meta_record&) = delete;

private:
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(this); }
};

class MetaIOStream : public BlockIOStream {
public:
  static constexpr std::uint64_t kDefaultStep = 0x1000000;

  // The managed streams are not owned and must outlive this stream.
  MetaIOStream(CFile& file, std::vector<BlockIOStream*> managed, std::uint64_t first_block,
               std::uint32_t block_size, TailFunction tail_function, AccessType access,
               bool checksums = false, std::uint64_t step = kDefaultStep);
  MetaIOStream(MetaIOStream&&) noexcept = default;
  MetaIOStream& operator=(MetaIOStream&&) noexcept = default;

  // Appends a checkpoint of the managed streams' positions at `state` when
  // they grew by more than the step since the last one; true when it did.
  bool checkAndAppend(std::uint32_t state);
  // Moves every managed stream to its end: from the last checkpoint when
  // there is one, else from where it stands. A checkpoint with fewer entries
  // than managed streams fails (IOException "MetaIOStream::setTailAll error:
  // not enough meta items").
  void setTailAll();
  // The last checkpoint whose state is at most `state`, copied into `out`;
  // null when there is none. The stream's position is unchanged afterwards.
  const o_meta_record* findRecord(std::uint32_t state, std::vector<std::uint8_t>& out);

  std::uint32_t readChunk() override;
  using BlockIOStream::readChunk;
  const o_meta_record* getLastItem() const noexcept { return m_last; }

private:
  std::vector<BlockIOStream*> m_managed;
  std::vector<std::uint64_t> m_checkpoint_positions;
  std::uint64_t m_step;
  std::vector<std::uint8_t> m_buffer;
  std::vector<std::uint8_t> m_incoming;
  const o_meta_record* m_last = nullptr;
};

}  // namespace kvl
