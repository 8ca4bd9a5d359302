// DRAM_IOStream: a DRAM space (DRAM_Prefix + DRAM_Allocator) persisted in
// the prefix file as a block-chained stream of checksummed chunks, one chunk
// per DRAM page version.
//
// Chunk format (one chunk of the block stream, payload little-endian):
//   u32 chunk size = page size + 20 (the block stream's size word)
//   u64 hash    MurmurHash64A of the page bytes, seed = page number + state
//   u32 state   the state number that wrote this version
//   u64 page    the DRAM page number
//   page size bytes of the page
// A chunk whose 20 header bytes are zero is empty. The file's block size
// makes one chunk fill exactly one block, so every chunk starts at a block
// start and can be rewritten in place. A chunk's address is the file offset
// of its size word.
//
// At commit (flushUpdates) the dirty DRAM pages are written over free chunks
// (outdated or discarded versions) where possible, appended otherwise, and
// one item of the DRAM change log lists the chunks written, in order. A page
// goes first to the free chunk holding its own older version (its spare;
// another page's spare is never taken: a new chunk is appended instead), and
// a chunk rewritten in place gets its header and only the page bytes that
// differ from the file's (a cut write leaves what a cut whole rewrite
// could). The writer keeps a copy of the chunks it wrote, so that finding
// those bytes reads nothing back, and compares them in the pass that hashes
// the page. That
// item reaching the disk is the commit point of the whole prefix (the storage
// flushes and syncs the log after the file). So that a crash before it, or a
// reader following the writer, always finds the last committed version of
// every page intact, a flush overwrites neither the chunks named by the last
// change-log item nor the chunks it frees itself: those become reusable at
// the next flush.
//
// Chunks appended go in runs of consecutive blocks that the stream reserves
// (see BlockIOStream::setRunReservation), so that a load, which reads every
// chunk, reads them in order.
//
// At open (load) every chunk is scanned and the newest valid version of each
// page at or below the last committed state is loaded; a writer zeroes (and
// frees) the chunks that are empty, torn or newer than that state: the
// remains of a commit that never reached its commit point. A chunk failing
// its hash passes only as an outdated version a cut rewrite left: its page
// has a version loaded newer than the state that, by the log, wrote the
// chunk last. Otherwise the file is refused.
//
// A reader follows the writer with beginApplyChanges (read the chunks listed
// by new change-log items) and completeApplyChanges (check and apply them,
// all or none); false from the latter means that a chunk was being rewritten
// while it was read (or holds a state two or more ahead): nothing was
// applied, and the storage reads the refresh again.
//
// Errors: IOException "DRAM_IOStream::flushUpdates error: read-only stream",
// "DRAM_IOStream::load error: unaligned block", "isDRAM_ChunkValid: invalid
// chunk size"; InternalException "DRAM_IOStream::applyChanges require
// read-only stream"; block-stream and file errors pass through.
//
// Thread safety: none; the storage lock serializes every call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/ChangeLogIOStream.hpp"

namespace kvl {

#pragma pack(push, 1)
struct o_dram_chunk_header {
  std::uint64_t m_hash = 0;
  std::uint32_t m_state_num = 0;
  std::uint64_t m_page_num = 0;

  bool isEmpty() const noexcept { return m_hash == 0 && m_state_num == 0 && m_page_num == 0; }
};
#pragma pack(pop)
static_assert(sizeof(o_dram_chunk_header) == 20);
// The header is copied to and from the file as it lies in memory: the
// format is little-endian, and so must the host be.
static_assert(std::endian::native == std::endian::little, "DRAM chunk headers are stored little-endian");

// True when the page bytes match the header's hash; an empty header is
// invalid. `end` bounds the bytes available after `bytes` (IOException
// "isDRAM_ChunkValid: invalid chunk size" when a page does not fit).
bool isDRAM_ChunkValid(std::uint32_t page_size, const o_dram_chunk_header& header, const std::byte* bytes,
                       const std::byte* end);

class DRAM_IOStream : public BlockIOStream {
public:
  using ChangeLog = DRAM_ChangeLogStream;
  // A chunk image: the u32 size word followed by the payload.
  using ChunkImage = std::vector<std::uint8_t>;

  DRAM_IOStream(CFile& file, std::uint64_t first_block, std::uint32_t block_size, TailFunction tail_function,
                AccessType access, std::uint32_t dram_page_size);
  ~DRAM_IOStream() override;

  DRAM_Pair getDRAMPair() const { return {m_prefix, m_allocator}; }

  // Fills the DRAM space from the stream, up to `max_state` or else the
  // state of the change log's last item (which is read to its end). Items
  // past `max_state` come from a commit that did not reach its commit
  // point: a writer cuts the log before them, a reader stops there. With a
  // `checkpoint` (block address, logical position in the log, where a
  // record begins) the log is read from there, and from its start when no
  // committed record follows it.
  void load(ChangeLog& change_log, std::optional<std::uint32_t> max_state = std::nullopt,
            std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint = std::nullopt);
  // Writes every dirty DRAM page at `state` and appends the change-log item.
  void flushUpdates(std::uint32_t state, ChangeLog& change_log);

  // Reader side: reads the chunks of the new change-log items (up to
  // `max_state`: the log stops before a later item); the state of the last
  // item read, none without a new item. On an IOException the log's
  // position is restored and nothing stays pending.
  std::optional<std::uint32_t> beginApplyChanges(ChangeLog& change_log,
                                                 std::optional<std::uint32_t> max_state = std::nullopt);
  // True when every pending chunk can be applied at `state`: none was caught
  // while being rewritten, and none may have held a version still current at
  // `state` before a newer commit reused it.
  bool isPendingComplete(std::uint32_t state) const;
  // Applies the pending chunks at `state` when they are complete; otherwise
  // applies nothing and returns false (the refresh must be read again). The
  // pending chunks are dropped either way.
  bool completeApplyChanges(std::uint32_t state);
  void dropPendingChanges() noexcept { m_pending.clear(); }

  // The prefix copy: valid chunk images appended as new chunks, or written
  // in place at their addresses; invalid ones are skipped.
  void appendValidChunks(const std::vector<ChunkImage>& chunks);
  void writeValidChunks(const std::unordered_map<std::uint64_t, ChunkImage>& chunks);

  // Chunks rewritten in place ("dram_io_rand_ops").
  std::uint64_t getRewriteCount() const noexcept { return m_rewrite_count; }
  std::uint32_t getPageSize() const noexcept { return m_page_size; }
  // Chunks that may be overwritten by the next flush.
  const std::set<std::uint64_t>& getFreeChunks() const noexcept { return m_free_chunks; }

private:
  struct Location {
    std::uint32_t state;
    std::uint64_t address;
  };

  // Places a chunk's page in the DRAM space: the page's bytes to copy the
  // chunk into, or null when the chunk is not applied (empty, beyond
  // max_state or outdated). `ok` is false for a chunk two or more states
  // beyond max_state.
  std::byte* applyChunk(std::uint64_t address, std::unordered_set<std::uint64_t>* loaded,
                        const o_dram_chunk_header& header, std::uint32_t max_state, bool* ok);
  // Header and page of a chunk payload; "isDRAM_ChunkValid: invalid chunk
  // size" when the payload cannot hold them.
  o_dram_chunk_header readHeader(const std::uint8_t* payload, std::size_t size) const;
  // Reads the header of a payload and tells whether the chunk is valid.
  bool isPayloadValid(const std::uint8_t* payload, std::size_t size, o_dram_chunk_header& header) const;
  // Whether a change-log record of `state` that lists `addresses` reads as
  // one cut inside its last address: every address before it is a chunk of
  // this stream holding a version of `state` (each listed once), the last is
  // not.
  bool isRecordCut(std::uint32_t state, const std::vector<std::uint64_t>& addresses) const;
  // The state of the last record up to `last_state` that names each of
  // `addresses`, read from the log's start (addresses no such record names
  // are left out).
  std::unordered_map<std::uint64_t, std::uint32_t> lastWrites(
      ChangeLog& change_log, std::uint32_t last_state, const std::unordered_set<std::uint64_t>& addresses) const;
  // Overwrites the payload of the chunk at `address` in place.
  void rewriteChunk(std::uint64_t address, const o_dram_chunk_header& header, const std::byte* page);
  // Writes the version of `page_num` at `state` over the chunk at `address`:
  // the header and only the page bytes that differ from what the chunk holds
  // in the file (its copy when this writer has one, else read from the
  // file).
  void updateChunk(std::uint64_t address, std::uint64_t page_num, std::uint32_t state, const std::byte* page);
  // The chunks of flushUpdates: every dirty page written at `state`, the
  // chunks' addresses appended to `written`.
  void writeDirtyPages(std::uint32_t state, const std::unordered_set<std::uint64_t>& protected_chunks,
                       std::vector<std::uint64_t>& written);
  // Keeps a copy of the page bytes just written to the chunk at `address`.
  void keepChunkCopy(std::uint64_t address, const std::byte* page);
  // A free chunk for a new version of `page_num`, none protected; taken out
  // of the free set. None when no free chunk fits (the page's version goes
  // into a new chunk).
  std::optional<std::uint64_t> takeFreeChunk(std::uint64_t page_num,
                                             const std::unordered_set<std::uint64_t>& protected_chunks);
  // The free set (a chunk taken out of it is nobody's spare any more).
  void addFreeChunk(std::uint64_t address);
  void removeFreeChunk(std::uint64_t address);
  // Notes that the free chunk at `address` holds an older version of
  // `page_num`: its spare, in place of the one it had.
  void setSpareChunk(std::uint64_t page_num, std::uint64_t address);

  std::uint32_t m_page_size;
  std::uint32_t m_payload_size;
  std::set<std::uint64_t> m_free_chunks;
  // Chunks freed by the flush in progress, with the page they hold a version
  // of: they may hold the last committed version of a page until the
  // flush's change-log item is committed.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_freed_in_flush;
  // Writers: a free chunk holding an older version of a page, per page (at
  // most one), and the reverse. A page's next version goes there first, so
  // that its rewrite sends only the bytes changed since that version; the
  // file's bytes are read before every such rewrite, so an entry only
  // steers placement and is never trusted for content.
  std::unordered_map<std::uint64_t, std::uint64_t> m_spare_chunks;
  std::unordered_map<std::uint64_t, std::uint64_t> m_spare_owners;
  // The free chunks that are no page's spare.
  std::set<std::uint64_t> m_unowned_free;
  std::vector<std::uint8_t> m_chunk_scratch;
  // Which 64-byte blocks of a page differ from its chunk's (updateChunk).
  std::vector<std::uint64_t> m_differs;
  // Writers: the page bytes of chunks this writer wrote, by chunk address,
  // exactly as the file holds them, so that a rewrite in place finds the
  // changed stretches without reading the chunk back (the page bytes lie
  // after room for a header, which is never compared). Only this object
  // writes the stream's chunks while it is open for writing; a chunk written
  // any other way (a write that failed, recovery at load, a prefix copy)
  // loses its copy first, and then is read from the file as before.
  // At most kMaxChunkCopies copies are kept (32 MiB with 16 KiB pages).
  static constexpr std::size_t kMaxChunkCopies = 2048;
  std::unordered_map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> m_chunk_copies;
  std::unordered_map<std::uint64_t, Location> m_page_map;
  std::shared_ptr<DRAM_Prefix> m_prefix;
  std::shared_ptr<DRAM_Allocator> m_allocator;
  std::map<std::uint64_t, ChunkImage> m_pending;
  std::uint64_t m_rewrite_count = 0;
};

}  // namespace kvl
