// BlockIOStream: a sequence of length-prefixed chunks in a chain of blocks of
// the prefix file.
//
// Block layout (block size B, a multiple of 8; words little-endian u64):
//   data area   B - 8 bytes, or B - 16 with checksums: chunk bytes, which
//               continue across blocks without alignment
//   next block  file offset of the stream's next block, 0 while none
//   checksum    with checksums only: XOR of every u64 word before it (the
//               data area and the next-block word)
// A chunk is a u32 size followed by that many payload bytes; size and payload
// may both be split across a block end. A size of 0 ends the stream; blocks
// are zero-filled when made, so the unwritten rest of the last block reads as
// the end. Blocks of one stream are not contiguous: a new block goes at the
// larger of the current block + B and the tail function's value (where all
// streams of the file end). A stream may reserve runs (setRunReservation): a
// new block placed at the tail then starts a run of consecutive blocks that
// the stream keeps for its next blocks (`tail` reports the run's end, so that
// the tail function keeps the other streams and the data pages out of it;
// nothing is written to reserve it). A reader walking such a stream reads
// consecutive blocks, which the system reads ahead of it. A run is only known
// to the writer that reserved it: reopened, the writer goes on right after
// its last block when nothing lies there yet, and otherwise starts a new run
// at the tail (the rest of the old run stays unused).
//
// Stream positions are (block address, logical position) with logical
// position = block index * B + offset in the data area; the block index counts
// blocks from the first one.
//
// Writers append at the end of the stream; the block being filled stays in
// memory and reaches the file when it fills up, at `flush`, `setStreamPos` or
// `close`. With checksums, a block this stream wrote before is rewritten in
// part: the changed bytes and the checksum word; the block in the file is then
// the same as after a whole write, and a write cut short leaves a block that
// fails its checksum, as a torn whole write does. Readers walk the chunks, stop at the end and pick up appended
// chunks through `refresh`. A chunk is read whole or not at all: when its rest
// is not in the file yet, the reader stays at the chunk's start (at the end of
// the stream) and reads it whole once `refresh` finds the missing block. A
// block that fails its checksum is never used.
//
// Blocks are only ever chained forward in the file; a next-block word that
// leads elsewhere is damage (IOException "BlockIOStream: invalid next block
// address ..."), never followed.
//
// Thread safety: none; the owner serialises all calls (the storage under its
// storage lock). Several streams may share one CFile.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"

namespace kvl {

class CFile;

class BlockIOStream {
public:
  using TailFunction = std::function<std::uint64_t()>;

  struct State {
    std::uint64_t block_address = 0;
    std::uint64_t position = 0;  // logical position
    std::uint32_t block_index = 0;
    bool end_of_stream = false;
  };

  // Loads the first block; a first block that the file does not hold, or that
  // fails its checksum, starts an empty stream (at its end; a READ_WRITE
  // stream then writes it at the next flush).
  //
  // With `recover_torn_blocks` (a stream with checksums, opened after a
  // crash may have cut a write short), a block that fails its checksum is
  // read all the same and reported by tornBlock(): a block is rewritten in
  // place each time chunks are appended to it, and a write cut short by a
  // crash leaves its chunks from before intact while its checksum no longer
  // matches. The owner checks every chunk read from it and ends the stream
  // before the first that is not whole (a writer truncates: the block then
  // gets a valid checksum when it is written next). A reader ends the
  // recovery once it has read to the end (endTornRecovery): from then on it
  // waits for the block to be written whole, or, told to keep it, goes on
  // reading that one block (and no other that fails its checksum) as it did
  // while opening, until it finds the block written whole.
  //
  // With checksums an all-zero block passes its checksum: a reader does not
  // step into one where a chunk would start (a block linked by a writer and
  // never written); one that a chunk ran into is reported by
  // zeroContinuation(), for the owner to tell a whole chunk from one whose
  // rest never reached the file. A block awaited in either case counts as
  // arrived once it is not all zero.
  BlockIOStream(CFile& file, std::uint64_t first_block, std::uint32_t block_size,
                TailFunction tail_function, AccessType access, bool checksums,
                bool recover_torn_blocks = false);
  // The moved-from stream is closed and owns no buffers. Assigning over a
  // stream drops what it has not written.
  BlockIOStream(BlockIOStream&& other) noexcept;
  BlockIOStream& operator=(BlockIOStream&& other) noexcept;
  BlockIOStream(const BlockIOStream&) = delete;
  BlockIOStream& operator=(const BlockIOStream&) = delete;
  // Writes nothing: owners `flush` or `close` first.
  virtual ~BlockIOStream();

  // Reads the next chunk into the stream's own buffer (streams that have
  // one); the base class has none and throws.
  virtual std::uint32_t readChunk();
  // Reads the next chunk into `buffer` (grown when too small, never shrunk),
  // reports the file offset of its size word in `address` and returns its
  // size; 0 at the end of the stream. A nonzero `expected_size` that differs
  // from the stored size fails.
  virtual std::uint32_t readChunk(std::vector<std::uint8_t>& buffer,
                                  std::uint32_t expected_size = 0,
                                  std::uint64_t* address = nullptr);

  // Begins a chunk at the end of the stream (READ_WRITE only, the previous
  // chunk complete); reports the file offset of its size word. The payload
  // follows through appendToChunk.
  std::uint32_t addChunk(std::uint32_t size, std::uint64_t* address = nullptr);
  void appendToChunk(const void* data, std::uint64_t length);

  // Random access to the bytes of a chunk whose file offset is known (at most
  // B - 8 bytes); the block held in memory is served and updated in memory
  // (and in the file too while it holds no bytes the file lacks, so that it
  // is not written whole later). Writing is refused on streams with
  // checksums.
  void readFromChunk(std::uint64_t address, void* buffer, std::uint64_t length);
  void writeToChunk(std::uint64_t address, const void* data, std::uint64_t length);

  // End of the stream's last block (current block + B), or of its reserved
  // run when that lies further; at the end only.
  std::uint64_t tail() const;
  // Writers: a new block placed at the tail reserves a run of consecutive
  // blocks, itself and the ones that follow it: as many as this writer has
  // placed before (at least one, up to `max_blocks`), so that the runs of a
  // growing stream double in length while the rest of a run left unused
  // when the writer stops is never larger than what it used; 0 places every
  // block on its own (the default).
  void setRunReservation(std::uint32_t max_blocks) noexcept { m_max_run_blocks = max_blocks; }
  std::pair<std::uint64_t, std::uint64_t> getStreamPos() const;  // (block, logical)
  std::uint64_t getAbsolutePos() const;
  // (block index, offset in the data area); the end of a data area counts as
  // offset 0 of the next block index.
  std::pair<std::uint32_t, std::uint32_t> getBlockPosition() const;
  // A reader whose block there fails its checksum gets IOException
  // "BlockIOStream: block <address> fails its checksum" (see
  // FileChangeWatch for telling a write in progress from damage).
  void setStreamPos(std::uint64_t block_address, std::uint64_t position);
  // READ_WRITE only: the stream ends at the current position. The rest of
  // the current block (its next-block word included) is cleared and written
  // at the next flush; the next chunk is appended here.
  void truncate();
  // The stream ends at the current position (a reader: until `refresh`
  // finds more, or finds `awaited_block` filled); nothing is written.
  void endHere(std::uint64_t awaited_block = 0);
  void rewind();
  State saveState() const;
  void restoreState(const State& state);

  // READ_ONLY only: true when there is something new to read (unread chunks,
  // the last block changed in the file, or the block the reader waits for
  // has arrived).
  bool refresh();
  // READ_ONLY only: reads the current block again from the file, the
  // position kept; false (nothing changed) when the block cannot be read
  // whole now. A reader that stopped after a record of a committed state
  // may hold bytes past it that a crashed writer wrote and the next writer
  // replaced: they are dropped here.
  bool reloadBlock();
  // Writes the block held in memory when modified, then flushes the file and,
  // unless `skip_sync`, syncs it. True when a block was written.
  bool flush(bool skip_sync = false);
  // A writer at the end marks the end explicitly (a zero size, when the
  // current or an already chained block holds it) and writes its block.
  void close();

  // The block read although it failed its checksum (see the constructor), 0
  // when there was none or it has been read or written whole since.
  std::uint64_t tornBlock() const noexcept { return m_torn_block; }
  bool recoversTornBlocks() const noexcept { return m_recover_torn; }
  // The all-zero block the last chunk read ran into, 0 when none.
  std::uint64_t zeroContinuation() const noexcept { return m_zero_continuation; }
  // Ends the recovery of torn blocks (readers, once opened). With
  // `keep_torn_block`, the torn block found so far is still read while it
  // fails its checksum: a reader that reads the stream again from its start
  // (the DP change log, whose records are fetched by state) would otherwise
  // stop there until a writer rewrote the block. Its owner keeps checking the
  // records read from it, and takes none of a state not committed.
  void endTornRecovery(bool keep_torn_block = false) noexcept {
    m_recover_torn = false;
    m_keep_torn = keep_torn_block && m_torn_block != 0;
    if (!m_keep_torn) m_torn_block = 0;
  }
  // Blocks refused so far because they failed their checksum. A reader that
  // meets one at its end cannot tell "nothing new" from a block caught while
  // the writer was rewriting it: whoever concludes from the end of a stream
  // that nothing follows compares this count before and after.
  std::uint64_t getFailedChecksumCount() const noexcept { return m_failed_checksums; }
  bool isEndOfStream() const noexcept { return m_end_of_stream; }
  bool isClosed() const noexcept { return m_closed; }
  bool isModified() const noexcept { return m_modified; }
  std::uint32_t getBlockSize() const noexcept { return m_block_size; }
  std::uint64_t getFirstBlock() const noexcept { return m_first_block; }
  std::uint64_t getCurrentBlock() const noexcept { return m_current_block; }
  AccessType getAccessType() const noexcept { return m_access; }
  bool hasChecksums() const noexcept { return m_checksums; }
  CFile* getFile() const noexcept { return m_file; }

private:
  std::uint64_t nextBlockWord() const noexcept;
  // The next-block word, checked: IOException "BlockIOStream: invalid next
  // block address <address> in block <block>" when it does not lead forward.
  std::uint64_t nextBlock() const;
  // Reads the block at `address` into `dest` when the file holds it whole and
  // it passes its checksum (and, with `reject_zero`, is not all zero).
  bool loadBlock(std::uint64_t address, std::vector<std::uint8_t>& dest, bool reject_zero = false);
  static bool isZero(const std::vector<std::uint8_t>& block) noexcept;
  void writeBlock();
  // Reading: moves to the next block when it can be used; otherwise records
  // the block waited for. `continuing`: a chunk runs into it (an all-zero
  // one is noted).
  bool moveToNextBlock(bool continuing = false);
  // Appending: moves to (and allocates when needed) the next block.
  void advanceForAppend();
  // A writer whose walk ends at a block whose link leads to a block holding
  // none of its chunks (not in the file, or nothing where the next chunk
  // would start) drops the link: a commit that never completed made it, at
  // a place chosen by that commit's writer, which this writer may since
  // have given to data pages or another stream. The next append links a
  // block placed by this writer.
  void dropDanglingLink();
  void appendBytes(const std::uint8_t* data, std::uint64_t length);
  // Puts a reader back at the start of a chunk it could not read whole.
  void returnToChunkStart(std::uint64_t block, std::uint32_t block_index, std::uint32_t offset);
  void checkOpen() const;

  CFile* m_file = nullptr;
  std::uint64_t m_first_block = 0;
  std::uint64_t m_current_block = 0;
  std::uint32_t m_block_size = 0;
  TailFunction m_tail_function;
  std::vector<std::uint8_t> m_buffer;
  std::uint32_t m_data_end = 0;  // data area is [0, m_data_end)
  std::uint32_t m_pos = 0;
  std::uint32_t m_chunk_left = 0;
  bool m_modified = false;
  bool m_end_of_stream = false;
  std::uint32_t m_block_index = 0;
  AccessType m_access = AccessType::READ_ONLY;
  bool m_closed = false;
  std::vector<std::uint8_t> m_scratch;  // blocks are read and verified here
  bool m_checksums = false;
  bool m_recover_torn = false;
  // m_torn_block is read while it fails its checksum after the recovery
  // ended (see endTornRecovery).
  bool m_keep_torn = false;
  std::uint64_t m_torn_block = 0;
  std::uint64_t m_failed_checksums = 0;
  // The block a reader stopped for (it was not in the file or failed its
  // checksum), 0 when it stopped at a zero size.
  std::uint64_t m_awaited_block = 0;
  std::uint64_t m_zero_continuation = 0;
  // The awaited block arrives only once it is not all zero.
  bool m_awaited_reject_zero = false;
  // Checksummed streams: the bytes this stream last wrote of block
  // m_written_block (0 when none is known), so that rewriting the block sends
  // only what changed and the checksum. Nothing else writes the blocks of a
  // checksummed stream (writeToChunk refuses them).
  std::vector<std::uint8_t> m_written;
  std::uint64_t m_written_block = 0;
  // Run reservation (setRunReservation): the most blocks of a run, the end
  // of the run the current block lies in (0 when none is reserved), and the
  // blocks this writer placed.
  std::uint32_t m_max_run_blocks = 0;
  std::uint64_t m_run_end = 0;
  std::uint64_t m_placed_blocks = 0;
};

}  // namespace kvl
