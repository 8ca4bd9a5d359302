/*
 * Encodes, validates and scans checkpoint records, each a state number plus one (block, position)
 * pair per watched stream, stored as a chunk of the underlying block stream. While writing,
 * checkAndAppend compares the streams' positions with a shared list of baselines and adds a record
 * once their combined growth passes the step. While opening, setTailAll scans to the last record,
 * moves the managed streams there, reads them to their ends and resets the baselines;
 * getTailPosition answers from the record it kept. findRecord scans from the start instead and
 * then puts the stream's position back.
 */
#include "core/storage/MetaIOStream.hpp"

#include "core/storage/ByteOrder.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLog.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// The sums are done in 64 bits so that a huge count cannot wrap into a matching list size: in 32
// bits, 16 * 0x10000000 would be 0. A record of two entries has list size 40 and needs a chunk of
// at least 46 bytes.
const o_meta_record* o_meta_record::check(const std::uint8_t* chunk, std::size_t size) {
  if (size < kEntriesAt) corruptDataDetected();
  const std::uint32_t list_size = loadLE<std::uint32_t>(chunk + 6);
  const std::uint32_t count = loadLE<std::uint32_t>(chunk + 10);
  if (std::uint64_t{list_size} != 8 + 16 * std::uint64_t{count} || 6 + std::uint64_t{list_size} > size) {
    corruptDataDetected();
  }
  return reinterpret_cast<const o_meta_record*>(chunk);
}

// The buffer must hold sizeOf(positions.size()) bytes; nothing here checks it.
void o_meta_record::write(std::uint8_t* buffer, std::uint32_t state,
                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& positions) {
  const auto count = static_cast<std::uint32_t>(positions.size());
  storeLE<std::uint16_t>(buffer, 0);
  storeLE<std::uint32_t>(buffer + 2, state);
  storeLE<std::uint32_t>(buffer + 6, 8 + 16 * count);
  storeLE<std::uint32_t>(buffer + 10, count);
  std::uint8_t* at = buffer + kEntriesAt;
  for (const auto& [block, position] : positions) {
    storeLE<std::uint64_t>(at, block);
    storeLE<std::uint64_t>(at + 8, position);
    at += 16;
  }
}

std::uint32_t o_meta_record::getStateNum() const noexcept { return loadLE<std::uint32_t>(bytes() + 2); }
std::uint32_t o_meta_record::getCount() const noexcept { return loadLE<std::uint32_t>(bytes() + 10); }
std::pair<std::uint64_t, std::uint64_t> o_meta_record::getEntry(std::uint32_t i) const noexcept {
  const std::uint8_t* at = bytes() + kEntriesAt + 16 * std::size_t{i};
  return {loadLE<std::uint64_t>(at), loadLE<std::uint64_t>(at + 8)};
}

// The baselines are sized from the members, since the parameters have been moved from by then;
// this relies on both stream lists being declared before them.
MetaIOStream::MetaIOStream(CFile& file, std::vector<BlockIOStream*> managed, std::uint64_t first_block,
                           std::uint32_t block_size, TailFunction tail_function, AccessType access,
                           bool checksums, std::uint64_t step, std::vector<BlockIOStream*> marked)
    : BlockIOStream(file, first_block, block_size, std::move(tail_function), access, checksums),
      m_managed(std::move(managed)),
      m_marked(std::move(marked)),
      m_checkpoint_positions(m_managed.size() + m_marked.size(), 0),
      m_step(step) {}

// Reads into a second buffer and swaps only after the check, so at the end of the stream m_last
// still points to the previous record. The swap exchanges the storage, so m_last must be set again
// after it.
std::uint32_t MetaIOStream::readChunk() {
  const std::uint32_t size = BlockIOStream::readChunk(m_incoming);
  if (size == 0) return 0;
  o_meta_record::check(m_incoming.data(), size);
  m_buffer.swap(m_incoming);
  m_last = reinterpret_cast<const o_meta_record*>(m_buffer.data());
  return size;
}

bool MetaIOStream::checkAndAppend(std::uint32_t state) {
  std::vector<BlockIOStream*> streams(m_managed);
  streams.insert(streams.end(), m_marked.begin(), m_marked.end());
  std::uint64_t growth = 0;
  bool due = false;
  for (std::size_t i = 0; i < streams.size() && !due; ++i) {
    const std::uint64_t now = streams[i]->getAbsolutePos();
    // A stream that stands before its baseline counts as no growth instead of wrapping around.
    // With a step of 131072, growths of 100000 and 31072 are not yet enough; one more byte is.
    growth += now > m_checkpoint_positions[i] ? now - m_checkpoint_positions[i] : 0;
    due = growth > m_step;
  }
  if (!due) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
  // A separate pass, because the loop above stops as soon as the step is exceeded and may not have
  // visited the later streams.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    positions.push_back(streams[i]->getStreamPos());
    m_checkpoint_positions[i] = positions.back().second;
  }
  const auto count = static_cast<std::uint32_t>(positions.size());
  std::vector<std::uint8_t> record(o_meta_record::sizeOf(count));
  o_meta_record::write(record.data(), state, positions);
  addChunk(static_cast<std::uint32_t>(record.size()));
  appendToChunk(record.data(), record.size());
  return true;
}

void MetaIOStream::setTailAll() {
  std::vector<std::uint8_t>& last = m_tail;
  last.clear();
  while (readChunk() != 0) last.assign(m_buffer.begin(), m_buffer.begin() + m_last->sizeOf());
  std::vector<std::uint8_t> scratch;
  const auto* record = last.empty() ? nullptr : reinterpret_cast<const o_meta_record*>(last.data());
  for (std::size_t i = 0; i < m_marked.size(); ++i) {
    // A record too short for this marked stream leaves its baseline alone. With one managed
    // stream, marked stream 0 is entry 1 and needs a count of at least 2.
    if (record && record->getCount() > m_managed.size() + i) {
      m_checkpoint_positions[m_managed.size() + i] =
          record->getEntry(static_cast<std::uint32_t>(m_managed.size() + i)).second;
    }
  }
  for (std::size_t i = 0; i < m_managed.size(); ++i) {
    if (record) {
      if (record->getCount() <= i) {
        THROWF(IOException) << "MetaIOStream::setTailAll error: not enough meta items";
      }
      const auto [block, position] = record->getEntry(static_cast<std::uint32_t>(i));
      m_managed[i]->setStreamPos(block, position);
      // Growth is measured from the checkpoint the stream was found at.
      m_checkpoint_positions[i] = position;
    }
    // Reading until no chunk is left is what takes the stream to its end; the contents are
    // discarded.
    while (m_managed[i]->readChunk(scratch) != 0) {
    }
  }
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> MetaIOStream::getTailPosition(std::size_t i) const {
  if (m_tail.empty()) return std::nullopt;
  const auto* record = reinterpret_cast<const o_meta_record*>(m_tail.data());
  const std::size_t entry = m_managed.size() + i;
  if (i >= m_marked.size() || record->getCount() <= entry) return std::nullopt;
  return record->getEntry(static_cast<std::uint32_t>(entry));
}

const o_meta_record* MetaIOStream::findRecord(std::uint32_t state, std::vector<std::uint8_t>& out) {
  const State saved = saveState();
  // A stream whose first block was never written holds no record.
  if (getFile()->getSize() < getFirstBlock() + getBlockSize()) return nullptr;
  const o_meta_record* found = nullptr;
  try {
    rewind();
    // Relies on records standing in ascending state order. With records at 5, 9 and 14, a search
    // for 10 copies 5, then 9, and stops at 14, returning 9.
    while (readChunk() != 0 && m_last->getStateNum() <= state) {
      // Copied because the next readChunk replaces the buffer; the result points into out and
      // lasts only while out is unchanged.
      out.assign(m_buffer.begin(), m_buffer.begin() + m_last->sizeOf());
      found = reinterpret_cast<const o_meta_record*>(out.data());
      if (m_last->getStateNum() == state) break;
    }
  } catch (...) {
    restoreState(saved);
    throw;
  }
  restoreState(saved);
  return found;
}

}  // namespace kvl
