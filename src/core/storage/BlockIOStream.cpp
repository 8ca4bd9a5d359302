#include "core/storage/BlockIOStream.hpp"

#include <algorithm>
#include <cstring>

#include "core/storage/ByteOrder.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/ByteCompare.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr std::uint32_t kSizeWord = 4;

// XOR of the u64 words of a block before its checksum word.
std::uint64_t blockChecksum(const std::uint8_t* block, std::uint32_t block_size) {
  std::uint64_t sum = 0;
  for (std::uint32_t at = 0; at + 8 <= block_size - 8; at += 8) sum ^= loadLE<std::uint64_t>(block + at);
  return sum;
}

}  // namespace

BlockIOStream::BlockIOStream(CFile& file, std::uint64_t first_block, std::uint32_t block_size,
                             TailFunction tail_function, AccessType access, bool checksums,
                             bool recover_torn_blocks)
    : m_file(&file),
      m_first_block(first_block),
      m_current_block(first_block),
      m_block_size(block_size),
      m_tail_function(std::move(tail_function)),
      m_access(access),
      m_checksums(checksums),
      m_recover_torn(recover_torn_blocks && checksums) {
  if (block_size % 8 != 0) {
    THROWF(InternalException) << "BlockIOStream block size must be 64-bit padded";
  }
  if (block_size < 32) {
    THROWF(InternalException) << "BlockIOStream block size too small: " << block_size;
  }
  if (access == AccessType::READ_WRITE && file.getAccessType() == AccessType::READ_ONLY) {
    THROWF(InternalException) << "BlockIOStream unable to write to read-only file";
  }
  m_data_end = block_size - (checksums ? 16 : 8);
  m_buffer.assign(block_size, 0);
  m_scratch.assign(block_size, 0);
  if (loadBlock(first_block, m_buffer)) return;
  std::fill(m_buffer.begin(), m_buffer.end(), 0);
  m_end_of_stream = true;
  m_modified = access == AccessType::READ_WRITE;
}

BlockIOStream::BlockIOStream(BlockIOStream&& other) noexcept { *this = std::move(other); }

BlockIOStream& BlockIOStream::operator=(BlockIOStream&& other) noexcept {
  if (this == &other) return *this;
  m_file = other.m_file;
  m_first_block = other.m_first_block;
  m_current_block = other.m_current_block;
  m_block_size = other.m_block_size;
  m_tail_function = std::move(other.m_tail_function);
  m_buffer = std::move(other.m_buffer);
  m_data_end = other.m_data_end;
  m_pos = other.m_pos;
  m_chunk_left = other.m_chunk_left;
  m_modified = other.m_modified;
  m_end_of_stream = other.m_end_of_stream;
  m_block_index = other.m_block_index;
  m_access = other.m_access;
  m_closed = other.m_closed;
  m_scratch = std::move(other.m_scratch);
  m_checksums = other.m_checksums;
  m_recover_torn = other.m_recover_torn;
  m_keep_torn = other.m_keep_torn;
  m_torn_block = other.m_torn_block;
  m_failed_checksums = other.m_failed_checksums;
  m_awaited_block = other.m_awaited_block;
  m_zero_continuation = other.m_zero_continuation;
  m_awaited_reject_zero = other.m_awaited_reject_zero;
  m_written = std::move(other.m_written);
  m_written_block = other.m_written_block;
  m_max_run_blocks = other.m_max_run_blocks;
  m_run_end = other.m_run_end;
  m_placed_blocks = other.m_placed_blocks;

  other.m_written_block = 0;
  other.m_buffer.clear();
  other.m_buffer.shrink_to_fit();
  other.m_scratch.clear();
  other.m_scratch.shrink_to_fit();
  other.m_tail_function = nullptr;
  other.m_modified = false;
  other.m_chunk_left = 0;
  other.m_closed = true;
  return *this;
}

BlockIOStream::~BlockIOStream() = default;

void BlockIOStream::checkOpen() const {
  if (m_closed) {
    THROWF(InternalException) << "BlockIOStream: stream is closed";
  }
}

bool BlockIOStream::isZero(const std::vector<std::uint8_t>& block) noexcept {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t BlockIOStream::nextBlockWord() const noexcept {
  return loadLE<std::uint64_t>(m_buffer.data() + m_data_end);
}

std::uint64_t BlockIOStream::nextBlock() const {
  // A stream's blocks only ever go forward in the file (a new block lies at
  // or past the end of the current one): any other link is damage, and
  // following it could go round in circles.
  const std::uint64_t next = nextBlockWord();
  if (next != 0 && next < m_current_block + m_block_size) {
    THROWF(IOException) << "BlockIOStream: invalid next block address " << next << " in block "
                        << m_current_block;
  }
  return next;
}

bool BlockIOStream::loadBlock(std::uint64_t address, std::vector<std::uint8_t>& dest, bool chained) {
  if (m_file->getSize() < address + m_block_size) return false;
  m_file->read(address, m_block_size, dest.data());
  // An all-zero block passes the XOR checksum, yet a chunk never continues
  // into one: it is space the file was extended by whose data never arrived
  // (a torn write, or a block another stream's write went past). It counts
  // as not in the file yet.
  if (chained && m_checksums && std::all_of(dest.begin(), dest.end(), [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  if (!m_checksums) return true;
  if (loadLE<std::uint64_t>(dest.data() + m_block_size - 8) != blockChecksum(dest.data(), m_block_size)) {
    if (!m_recover_torn && !(m_keep_torn && address == m_torn_block)) {
      ++m_failed_checksums;
      return false;
    }
    m_torn_block = address;
  } else if (address == m_torn_block) {
    // Written whole since: records that follow it are no sign of damage.
    m_torn_block = 0;
    m_keep_torn = false;
  }
  return true;
}

void BlockIOStream::writeBlock() {
  if (!m_checksums) {
    m_file->write(m_current_block, m_block_size, m_buffer.data());
    m_modified = false;
    return;
  }
  storeLE<std::uint64_t>(m_buffer.data() + m_block_size - 8, blockChecksum(m_buffer.data(), m_block_size));
  const std::uint64_t block = m_current_block;
  const bool known = m_written_block == block && m_written.size() == m_block_size;
  // Unknown until the writes below have all been made.
  m_written_block = 0;
  if (!known) {
    m_file->write(block, m_block_size, m_buffer.data());
  } else {
    const std::uint8_t* now = m_buffer.data();
    const std::uint8_t* was = m_written.data();
    const std::uint32_t checksum_at = m_block_size - 8;
    std::uint32_t first = static_cast<std::uint32_t>(firstDifference(now, was, checksum_at));
    const std::uint32_t end = first + static_cast<std::uint32_t>(lastDifferenceEnd(now + first, was + first, checksum_at - first));
    // A short gap before the checksum word goes in the same write.
    constexpr std::uint32_t kJoinGap = 512;
    if (first < end && checksum_at - end > kJoinGap) {
      m_file->write(block + first, end - first, now + first);
      first = checksum_at;
    }
    first = std::min(first, checksum_at);
    m_file->write(block + first, m_block_size - first, now + first);
  }
  m_written.assign(m_buffer.begin(), m_buffer.end());
  m_written_block = block;
  m_modified = false;
  if (block == m_torn_block) m_torn_block = 0;
}

bool BlockIOStream::moveToNextBlock(bool continuing) {
  const std::uint64_t next = nextBlock();
  // A block where a chunk starts holds at least its size word: all zero, it
  // is a block a writer linked and never wrote (a commit cut short), which
  // the next writer may link elsewhere. A reader does not step into it.
  const bool reject_zero = !continuing && m_checksums;
  if (next == 0 || !loadBlock(next, m_scratch, reject_zero)) {
    m_awaited_block = next;
    m_awaited_reject_zero = reject_zero;
    return false;
  }
  // A writer does not step into a block where a chunk would start and none
  // does: it was linked by a commit that never wrote it (see
  // dropDanglingLink).
  if (!continuing && m_access == AccessType::READ_WRITE && loadLE<std::uint32_t>(m_scratch.data()) == 0) {
    return false;
  }
  // An all-zero block passes the XOR checksum: a chunk running into one may
  // be whole (its last bytes zero) or the rest of a write that never
  // arrived; the owner tells them apart (zeroContinuation).
  if (continuing && m_checksums && m_zero_continuation == 0 && isZero(m_scratch)) m_zero_continuation = next;
  m_buffer.swap(m_scratch);
  m_current_block = next;
  m_pos = 0;
  ++m_block_index;
  m_awaited_block = 0;
  return true;
}

void BlockIOStream::advanceForAppend() {
  std::uint64_t next = nextBlock();
  bool allocated = false;
  if (next == 0) {
    if (!m_end_of_stream) {
      THROWF(InternalException) << "BlockIOStream::tail: Failed (must be EOS)";
    }
    next = m_current_block + m_block_size;
    // The next block of the run reserved is this stream's: the tail function
    // counts the run (through `tail`), so nothing else was placed there.
    if (next >= m_run_end) {
      if (m_tail_function) next = std::max(next, m_tail_function());
      m_run_end = 0;
      if (m_max_run_blocks > 0) {
        const std::uint64_t run = std::clamp<std::uint64_t>(m_placed_blocks, 1, m_max_run_blocks);
        m_run_end = next + run * m_block_size;
      }
    }
    ++m_placed_blocks;
    storeLE<std::uint64_t>(m_buffer.data() + m_data_end, next);
    m_modified = true;
    allocated = true;
  }
  if (m_modified) writeBlock();
  // A chained block that exists but fails its checksum is the remains of a
  // damaged write: it is started afresh, as a bad first block is.
  if (allocated || !loadBlock(next, m_scratch)) {
    std::fill(m_scratch.begin(), m_scratch.end(), 0);
    m_modified = true;
    m_end_of_stream = true;
  }
  m_buffer.swap(m_scratch);
  m_current_block = next;
  m_pos = 0;
  ++m_block_index;
}

void BlockIOStream::dropDanglingLink() {
  if (m_access != AccessType::READ_WRITE || nextBlockWord() == 0) return;
  storeLE<std::uint64_t>(m_buffer.data() + m_data_end, 0);
  m_modified = true;
}

void BlockIOStream::appendBytes(const std::uint8_t* data, std::uint64_t length) {
  while (length > 0) {
    if (m_pos == m_data_end) advanceForAppend();
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, m_data_end - m_pos));
    std::memcpy(m_buffer.data() + m_pos, data, n);
    m_pos += n;
    data += n;
    length -= n;
    m_modified = true;
  }
}

std::uint32_t BlockIOStream::addChunk(std::uint32_t size, std::uint64_t* address) {
  checkOpen();
  if (m_access != AccessType::READ_WRITE) {
    THROWF(InternalException) << "BlockIOStream unable to append to read-only stream";
  }
  if (!m_end_of_stream) {
    THROWF(InternalException) << "BlockIOStream unable to append to stream";
  }
  if (m_chunk_left != 0) {
    THROWF(InternalException) << "BlockIOStream::addChunk: chunk is not finished";
  }
  if (m_pos == m_data_end) advanceForAppend();
  if (address) *address = m_current_block + m_pos;
  std::uint8_t word[kSizeWord];
  storeLE<std::uint32_t>(word, size);
  appendBytes(word, kSizeWord);
  m_chunk_left = size;
  return size;
}

void BlockIOStream::appendToChunk(const void* data, std::uint64_t length) {
  checkOpen();
  if (length > m_chunk_left) {
    THROWF(InternalException) << "BlockIOStream::appendToChunk: chunk size is too large";
  }
  appendBytes(static_cast<const std::uint8_t*>(data), length);
  m_chunk_left -= static_cast<std::uint32_t>(length);
}

std::uint32_t BlockIOStream::readChunk() {
  THROWF(InternalException) << "BlockIOStream::readChunk() operation not supported";
  return 0;
}

void BlockIOStream::returnToChunkStart(std::uint64_t block, std::uint32_t block_index,
                                       std::uint32_t offset) {
  const std::uint64_t awaited = m_awaited_block;
  if (block != m_current_block) {
    if (!loadBlock(block, m_buffer)) {
      THROWF(InternalException) << "BlockIOStream unable to restore state";
    }
    m_current_block = block;
    m_block_index = block_index;
  }
  m_pos = offset;
  m_end_of_stream = true;
  m_awaited_block = awaited;
  if (m_access == AccessType::READ_WRITE) {
    // A writer meets an unfinished chunk only at the end of a stream whose
    // last write never completed: the stream ends here, and the next append
    // starts a fresh chain instead of leaving stale bytes behind its chunks.
    std::fill(m_buffer.begin() + m_pos, m_buffer.begin() + m_data_end + 8, 0);
    m_awaited_block = 0;
    m_modified = true;
  }
}

std::uint32_t BlockIOStream::readChunk(std::vector<std::uint8_t>& buffer, std::uint32_t expected_size,
                                       std::uint64_t* address) {
  checkOpen();
  m_zero_continuation = 0;
  if (m_end_of_stream) return 0;
  if (m_pos == m_data_end && !moveToNextBlock()) {
    m_end_of_stream = true;
    dropDanglingLink();
    return 0;
  }
  const std::uint64_t start_block = m_current_block;
  const std::uint32_t start_index = m_block_index;
  const std::uint32_t start_pos = m_pos;

  // The size word, possibly split across the block end.
  std::uint8_t word[kSizeWord];
  const std::uint32_t here = std::min(kSizeWord, m_data_end - m_pos);
  std::memcpy(word, m_buffer.data() + m_pos, here);
  if (here < kSizeWord) {
    const std::uint64_t next = nextBlock();
    if (next == 0 || !loadBlock(next, m_scratch)) {
      m_awaited_block = next;
      m_awaited_reject_zero = false;
      returnToChunkStart(start_block, start_index, start_pos);
      return 0;
    }
    if (m_checksums && isZero(m_scratch)) m_zero_continuation = next;
    std::memcpy(word + here, m_scratch.data(), kSizeWord - here);
  }
  const std::uint32_t size = loadLE<std::uint32_t>(word);
  if (size == 0) {
    // The position stays before the zero, so that an appender overwrites it.
    m_awaited_block = 0;
    m_end_of_stream = true;
    return 0;
  }
  if (expected_size != 0 && expected_size != size) {
    THROWF(IOException) << "BlockIOStream::readChunk: chunk size mismatch";
  }

  // The size comes from the file: the buffer grows only with the bytes that
  // the stream's blocks actually hold, so a damaged size cannot claim
  // memory beyond what the file has.
  std::uint64_t left = std::uint64_t{kSizeWord} + size;
  std::uint64_t copied = 0;
  while (left > 0) {
    if (m_pos == m_data_end && !moveToNextBlock(true)) {
      returnToChunkStart(start_block, start_index, start_pos);
      return 0;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, m_data_end - m_pos));
    // The first kSizeWord bytes of the walk are the size word.
    std::uint32_t skip = 0;
    if (copied < kSizeWord) skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kSizeWord - copied));
    if (n > skip) {
      const std::uint64_t filled = copied + n - kSizeWord;
      if (buffer.size() < filled) buffer.resize(filled);
      std::memcpy(buffer.data() + (copied + skip - kSizeWord), m_buffer.data() + m_pos + skip, n - skip);
    }
    copied += n;
    m_pos += n;
    left -= n;
  }
  if (address) *address = start_block + start_pos;
  m_awaited_block = 0;
  if (m_pos == m_data_end && !moveToNextBlock()) {
    m_end_of_stream = true;
    dropDanglingLink();
  }
  return size;
}

void BlockIOStream::readFromChunk(std::uint64_t address, void* buffer, std::uint64_t length) {
  checkOpen();
  if (length > m_block_size - 8) {
    THROWF(InternalException) << "BlockIOStream::readChunk: invalid chunk size";
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t begin = m_current_block;
  const std::uint64_t end = m_current_block + m_block_size;
  if (m_modified && address >= begin && address + length <= end) {
    std::memcpy(out, m_buffer.data() + (address - begin), length);
    return;
  }
  m_file->read(address, length, out);
  if (m_modified) {
    // Bytes of the block held in memory are newer than the file's.
    const std::uint64_t lo = std::max(address, begin);
    const std::uint64_t hi = std::min(address + length, end);
    if (lo < hi) std::memcpy(out + (lo - address), m_buffer.data() + (lo - begin), hi - lo);
  }
}

void BlockIOStream::writeToChunk(std::uint64_t address, const void* data, std::uint64_t length) {
  checkOpen();
  if (length > m_block_size - 8) {
    THROWF(InternalException) << "BlockIOStream::writeChunk: invalid chunk size";
  }
  if (m_checksums) {
    THROWF(InternalException) << "BlockIOStream::writeToChunk not allowed with checksums enabled";
  }
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::uint64_t begin = m_current_block;
  const std::uint64_t end = m_current_block + m_block_size;
  const std::uint64_t lo = std::max(address, begin);
  const std::uint64_t hi = std::min(address + length, end);
  if (lo >= hi) {
    m_file->write(address, length, in);
    return;
  }
  // The part in the block held in memory goes there (the file copy would be
  // overwritten when the block is written); the rest goes to the file. A
  // block held as the file has it takes the write in both places and stays
  // unmodified: the block is not written whole for a few bytes.
  if (!m_modified) {
    m_file->write(address, length, in);
  } else {
    if (address < lo) m_file->write(address, lo - address, in);
    if (hi < address + length) m_file->write(hi, address + length - hi, in + (hi - address));
  }
  std::memcpy(m_buffer.data() + (lo - begin), in + (lo - address), hi - lo);
}

std::uint64_t BlockIOStream::tail() const {
  if (!m_end_of_stream) {
    THROWF(InternalException) << "BlockIOStream::tail: Failed (must be EOS)";
  }
  return std::max(m_current_block + m_block_size, m_run_end);
}

std::pair<std::uint64_t, std::uint64_t> BlockIOStream::getStreamPos() const {
  return {m_current_block, getAbsolutePos()};
}

std::uint64_t BlockIOStream::getAbsolutePos() const {
  return std::uint64_t{m_block_index} * m_block_size + m_pos;
}

std::pair<std::uint32_t, std::uint32_t> BlockIOStream::getBlockPosition() const {
  if (m_pos == m_data_end) return {m_block_index + 1, 0};
  return {m_block_index, m_pos};
}

void BlockIOStream::setStreamPos(std::uint64_t block_address, std::uint64_t position) {
  checkOpen();
  if (m_modified) writeBlock();
  const std::uint64_t offset = position % m_block_size;
  const std::uint64_t index = position / m_block_size;
  if (offset > m_data_end || index > UINT32_MAX) {
    THROWF(InternalException) << "BlockIOStream unable to set position in stream";
  }
  if (m_access == AccessType::READ_ONLY) m_file->refresh();
  if (!loadBlock(block_address, m_scratch)) {
    // For a reader, a block that fails its checksum was caught while the
    // writer rewrote it, or is damaged: its caller tells which (it reads
    // again while the file changes, see FileChangeWatch). For a writer it
    // cannot be.
    if (m_access == AccessType::READ_ONLY && m_file->getSize() >= block_address + m_block_size) {
      THROWF(IOException) << "BlockIOStream: block " << block_address << " fails its checksum";
    }
    THROWF(InternalException) << "BlockIOStream unable to set position in stream";
  }
  m_buffer.swap(m_scratch);
  // A run reserved is only ever continued from the block where the stream
  // ended.
  m_run_end = 0;
  m_current_block = block_address;
  m_block_index = static_cast<std::uint32_t>(index);
  m_pos = static_cast<std::uint32_t>(offset);
  m_end_of_stream = false;
  m_chunk_left = 0;
  m_awaited_block = 0;
}

void BlockIOStream::endHere(std::uint64_t awaited_block) {
  checkOpen();
  m_end_of_stream = true;
  m_chunk_left = 0;
  m_awaited_block = awaited_block;
  m_awaited_reject_zero = awaited_block != 0;
}

void BlockIOStream::truncate() {
  checkOpen();
  if (m_access != AccessType::READ_WRITE) {
    THROWF(InternalException) << "BlockIOStream unable to append to read-only stream";
  }
  std::fill(m_buffer.begin() + m_pos, m_buffer.begin() + m_data_end + 8, 0);
  m_end_of_stream = true;
  m_chunk_left = 0;
  m_awaited_block = 0;
  m_modified = true;
  m_run_end = 0;
}

void BlockIOStream::rewind() { setStreamPos(m_first_block, 0); }

BlockIOStream::State BlockIOStream::saveState() const {
  if (m_closed) {
    THROWF(InternalException) << "BlockIOStream::saveState: stream is closed";
  }
  if (m_modified) {
    THROWF(InternalException) << "BlockIOStream::saveState: stream is modified, must be flushed first";
  }
  if (m_chunk_left != 0) {
    THROWF(InternalException) << "BlockIOStream::saveState: chunk is not finished";
  }
  return State{m_current_block, getAbsolutePos(), m_block_index, m_end_of_stream};
}

void BlockIOStream::restoreState(const State& state) {
  checkOpen();
  if (m_modified) writeBlock();
  const std::uint64_t offset = state.position % m_block_size;
  if (offset > m_data_end) THROWF(InternalException) << "BlockIOStream unable to restore state";
  if (m_access == AccessType::READ_ONLY) m_file->refresh();
  bool reload = false;
  if (loadBlock(state.block_address, m_scratch)) {
    m_buffer.swap(m_scratch);
  } else if (m_access == AccessType::READ_ONLY && state.block_address != m_current_block &&
             m_file->getSize() >= state.block_address + m_block_size) {
    // Caught while the writer rewrote it (a reader saves and restores
    // states around reads that may fail for just that reason): the reader
    // stands at the state's position, at the end, and `refresh` reads the
    // block once it reads whole.
    std::fill(m_buffer.begin(), m_buffer.end(), 0);
    reload = true;
  } else if (state.block_address != m_current_block) {
    // The block in memory is kept when it is the one to return to: a
    // reader's copy of a block torn by a crash, read while it opened.
    THROWF(InternalException) << "BlockIOStream unable to restore state";
  }
  m_run_end = 0;
  m_current_block = state.block_address;
  m_block_index = state.block_index;
  m_pos = static_cast<std::uint32_t>(offset);
  // A reader looks for the end again from here: the block it waited for
  // when the state was saved is not known any more, and a refresh that only
  // looked at the block in memory would never find it.
  m_end_of_stream = m_access == AccessType::READ_ONLY ? reload : state.end_of_stream;
  m_chunk_left = 0;
  m_awaited_block = 0;
}

bool BlockIOStream::refresh() {
  checkOpen();
  if (m_access != AccessType::READ_ONLY) {
    THROWF(InternalException) << "BlockIOStream::refresh only allowed for read-only streams";
  }
  if (!m_end_of_stream) return true;
  m_file->refresh();
  if (m_file->getSize() < m_current_block + m_block_size) return false;
  // The last block read was rewritten with more chunks: the position in it
  // stays, so reading resumes right after the last chunk read.
  if (loadBlock(m_current_block, m_scratch) && m_scratch != m_buffer) {
    m_buffer.swap(m_scratch);
    m_end_of_stream = false;
    return true;
  }
  // The block that the reader stopped for (full block, or a chunk running
  // into it) has arrived.
  // A block awaited for a chunk start, or that a chunk ran into while all
  // zero, has arrived once it is not all zero.
  if (m_awaited_block != 0 && loadBlock(m_awaited_block, m_scratch, m_awaited_reject_zero)) {
    m_end_of_stream = false;
    return true;
  }
  return false;
}

bool BlockIOStream::reloadBlock() {
  checkOpen();
  if (m_access != AccessType::READ_ONLY) {
    THROWF(InternalException) << "BlockIOStream::reloadBlock only allowed for read-only streams";
  }
  m_file->refresh();
  if (!loadBlock(m_current_block, m_scratch)) return false;
  m_buffer.swap(m_scratch);
  m_end_of_stream = false;
  m_awaited_block = 0;
  return true;
}

bool BlockIOStream::flush(bool skip_sync) {
  checkOpen();
  if (!m_modified) return false;
  writeBlock();
  m_file->flush();
  if (!skip_sync) m_file->fsync();
  return true;
}

void BlockIOStream::close() {
  if (m_closed) return;
  if (m_access == AccessType::READ_WRITE && m_end_of_stream && m_chunk_left == 0 &&
      (m_data_end - m_pos >= kSizeWord || nextBlockWord() != 0)) {
    const std::uint8_t end_marker[kSizeWord] = {0, 0, 0, 0};
    appendBytes(end_marker, kSizeWord);
  }
  if (m_modified) writeBlock();
  m_file->flush();
  m_closed = true;
}

}  // namespace kvl
