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
// The storage asks for a checkpoint at every commit before anything else is
// written; one is recorded only when the streams it names grew by more than
// the step since the last one (in logical positions), so an opener reads at
// most about one step of change log past the last checkpoint. Its entries:
//   0  the data-page change log (a managed stream: `setTailAll` takes it to
//      its end from the checkpoint);
//   1  the DRAM change log (a marked stream: only its position is recorded,
//      where the next record would go; the storage starts loading the DRAM
//      space there and falls back to the log's start when no committed
//      record follows). Files written before this entry existed have
//      records of one entry, and readers that know only entry 0 ignore it.
//
// Thread safety: none; the storage drives it under its lock.
#pragma once

#include <cstdint>
#include <optional>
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
  // 128 KiB of change log between checkpoints: an opener reads a few blocks
  // of each log past the last one, and a checkpoint (about 50 bytes) is
  // written every hundred or so commits of 64 pages.
  static constexpr std::uint64_t kDefaultStep = 0x20000;

  // The managed and marked streams are not owned and must outlive this
  // stream; a checkpoint lists the managed streams' positions, then the
  // marked ones'.
  MetaIOStream(CFile& file, std::vector<BlockIOStream*> managed, std::uint64_t first_block,
               std::uint32_t block_size, TailFunction tail_function, AccessType access,
               bool checksums = false, std::uint64_t step = kDefaultStep,
               std::vector<BlockIOStream*> marked = {});
  MetaIOStream(MetaIOStream&&) noexcept = default;
  MetaIOStream& operator=(MetaIOStream&&) noexcept = default;

  // Appends a checkpoint of the managed streams' positions at `state` when
  // they grew by more than the step since the last one; true when it did.
  bool checkAndAppend(std::uint32_t state);
  // Moves every managed stream to its end: from the last checkpoint when
  // there is one, else from where it stands. A checkpoint with fewer entries
  // than managed streams fails (IOException "MetaIOStream::setTailAll error:
  // not enough meta items"). Marked streams are not moved: the position of
  // marked stream i at the last checkpoint is getTailPosition(i).
  void setTailAll();
  // After setTailAll: the position (block address, logical position) that
  // the last checkpoint recorded for marked stream `i`; none without a
  // checkpoint or when the checkpoint predates the entry.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> getTailPosition(std::size_t i) const;
  // The last checkpoint whose state is at most `state`, copied into `out`;
  // null when there is none. The stream's position is unchanged afterwards.
  const o_meta_record* findRecord(std::uint32_t state, std::vector<std::uint8_t>& out);

  std::uint32_t readChunk() override;
  using BlockIOStream::readChunk;
  const o_meta_record* getLastItem() const noexcept { return m_last; }

private:
  std::vector<BlockIOStream*> m_managed;
  std::vector<BlockIOStream*> m_marked;
  // Logical positions at the last checkpoint: managed streams, then marked.
  std::vector<std::uint64_t> m_checkpoint_positions;
  // The last checkpoint found by setTailAll (empty without one).
  std::vector<std::uint8_t> m_tail;
  std::uint64_t m_step;
  std::vector<std::uint8_t> m_buffer;
  std::vector<std::uint8_t> m_incoming;
  const o_meta_record* m_last = nullptr;
};

}  // namespace kvl
