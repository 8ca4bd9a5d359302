#include "core/storage/ChangeLogIOStream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/utils/Exception.hpp"

namespace kvl {

template <typename T>
ChangeLogIOStream<T>::ChangeLogIOStream(CFile& file, std::uint64_t first_block, std::uint32_t block_size,
                                        TailFunction tail_function, AccessType access)
    : BlockIOStream(file, first_block, block_size, std::move(tail_function), access, true, true) {}

template <typename T>
void ChangeLogIOStream<T>::appendBuffer(std::size_t size) {
  addChunk(static_cast<std::uint32_t>(size));
  appendToChunk(m_buffer.data(), size);
  m_last = reinterpret_cast<const T*>(m_buffer.data());
  m_last_end = getStreamPos();
  m_last_uncertain = false;
  m_has_previous = false;
}

template <typename T>
void ChangeLogIOStream<T>::appendChangeLog(const Header& header, const typename T::Builder& builder) {
  const std::size_t size = builder.sizeOf();
  m_last = nullptr;
  m_buffer.resize(size);
  builder.write(m_buffer.data(), header);
  appendBuffer(size);
}

template <typename T>
void ChangeLogIOStream<T>::appendRecord(const T& record) {
  const std::size_t size = record.sizeOf();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  std::vector<std::uint8_t> copy(bytes, bytes + size);  // the record may be the last one
  m_last = nullptr;
  m_buffer.swap(copy);
  appendBuffer(size);
}

template <typename T>
std::uint32_t ChangeLogIOStream<T>::readChunk() {
  return readChunk(m_buffer);
}

template <typename T>
std::uint32_t ChangeLogIOStream<T>::readChunk(std::vector<std::uint8_t>& buffer, std::uint32_t expected_size,
                                              std::uint64_t* address) {
  // The own buffer keeps the last good record until the new one is checked.
  std::vector<std::uint8_t>& target = &buffer == &m_buffer ? m_incoming : buffer;
  // Where the record begins, for a stream that may hold a torn block (a
  // writer's stream with unwritten changes has none to read; a reader looks
  // for them while it opens, and keeps reading the DP change log's one) or
  // end in a block whose data never arrived.
  const bool read_write = getAccessType() == AccessType::READ_WRITE;
  const bool restorable = !read_write || !isModified();
  const State before = restorable ? saveState() : State();
  // The state of the record before this one, when the last record read
  // (or appended) is that one: after a move elsewhere in the stream (a
  // rewind, a checkpoint) the last record read lies further on.
  const std::optional<std::uint32_t> previous_state =
      m_last && m_last_end == getStreamPos() ? std::optional<std::uint32_t>(m_last->getStateNum()) : std::nullopt;
  std::uint64_t start = 0;
  const std::uint32_t size = BlockIOStream::readChunk(target, expected_size, &start);
  if (size == 0) return 0;
  if (address) *address = start;
  const std::uint64_t torn = restorable ? tornBlock() : 0;
  // Only the last commit rewrote a block that a crash may have torn: its
  // records are the stream's last ones. A record that begins past a torn
  // block shows that the block failed its checksum before that commit:
  // damage, which no recovery may paper over. (A reader that kept reading
  // the torn block after it opened finds records past it once a writer
  // rewrote it and went on.)
  if (torn != 0 && start >= torn + getBlockSize() && (read_write || recoversTornBlocks())) {
    THROWF(IOException) << "ChangeLogIOStream: damaged block " << torn << " (checksum failure)";
  }
  // A record read from a block whose last write was cut short, or running
  // into an all-zero block (the file grew, the block's data never arrived),
  // is checked before it is taken: one that is not whole, or that does not
  // follow the one before it, is where the writes of an interrupted commit
  // begin, and the stream ends before it.
  // Bytes past the cut read as zeros: a record cut short does not fill its
  // chunk exactly, or its plain list (chunk addresses, never 0) holds a
  // zero, or its run list a run of length 0 (tryCheck). A cut inside the
  // last value can still pass (see isLastItemUncertain).
  const std::uint64_t zero_block = restorable ? zeroContinuation() : 0;
  // A reader that stops before such a record waits for the block that was
  // not whole: the one the record ran into, or the torn one when it lies
  // past the record's start.
  const std::uint64_t awaited = zero_block != 0 ? zero_block : (torn != before.block_address ? torn : 0);
  const bool uncertain = torn != 0 || zero_block != 0;
  if (uncertain) {
    const T* record = T::tryCheck(target.data(), size, true);
    const bool whole = record && (previous_state ? record->getStateNum() >= *previous_state : true) &&
                       (record->isRunList() || std::find(record->begin(), record->end(), 0) == record->end());
    if (!whole) {
      // The record before is followed by the remains of a commit: it was
      // committed.
      m_last_uncertain = false;
      endBefore(before, awaited);
      return 0;
    }
  }
  T::check(target.data(), size);
  m_previous.swap(m_buffer);
  m_has_previous = m_last != nullptr;
  m_previous_end = m_last_end;
  if (&target == &m_incoming) {
    m_buffer.swap(m_incoming);
  } else {
    m_buffer.assign(target.begin(), target.begin() + size);
  }
  m_last = reinterpret_cast<const T*>(m_buffer.data());
  m_last_end = getStreamPos();
  m_last_uncertain = uncertain;
  m_last_start = before;
  m_last_awaited = awaited;
  return size;
}

template <typename T>
void ChangeLogIOStream<T>::endBefore(const State& before, std::uint64_t awaited) {
  restoreState(before);
  if (getAccessType() == AccessType::READ_WRITE) {
    truncate();
  } else {
    endHere(awaited);
  }
}

template <typename T>
void ChangeLogIOStream<T>::dropLastItem() {
  if (!m_last_uncertain) {
    THROWF(InternalException) << "ChangeLogIOStream::dropLastItem: the last record is not uncertain";
  }
  endBefore(m_last_start, m_last_awaited);
  m_buffer.swap(m_previous);
  m_last = m_has_previous ? reinterpret_cast<const T*>(m_buffer.data()) : nullptr;
  m_last_end = m_previous_end;
  m_has_previous = false;
  m_last_uncertain = false;
}

template <typename T>
const T* ChangeLogIOStream<T>::readNext() {
  return readChunk() == 0 ? nullptr : m_last;
}

template <typename T>
const T* ChangeLogIOStream<T>::Reader::next() {
  if (m_next < m_records.size()) return reinterpret_cast<const T*>(m_records[m_next++].data());
  std::vector<std::uint8_t> record;
  if (m_stream->readChunk(record) == 0) return nullptr;
  m_records.push_back(std::move(record));
  m_next = m_records.size();
  return reinterpret_cast<const T*>(m_records.back().data());
}

template <typename T>
void ChangeLogIOStream<T>::Writer::append(const T& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  m_records.emplace_back(bytes, bytes + record.sizeOf());
}

template <typename T>
void ChangeLogIOStream<T>::Writer::flush() {
  for (const auto& bytes : m_records) m_stream->appendRecord(*reinterpret_cast<const T*>(bytes.data()));
  m_records.clear();
}

template class ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;
template class ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;

}  // namespace kvl
