/*
 * Packs a list of 64-bit values behind a fixed header into one change-log record, and validates
 * and walks such records in place. Builder settles the form of the list when constructed, plain
 * values or runs of consecutive ones, and its size calculation must agree byte for byte with what
 * write puts out. On the way back, tryCheck tests the sizes and run lengths against the chunk, and
 * check turns a refusal into the decoding error. The iterator does no bounds checks of its own, so
 * a record has to pass one of the two before it is walked.
 */
#include "core/storage/ChangeLog.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/memory/address/Settings.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

using packed_u32 = o_packed_int<std::uint32_t, 0>;

// Bytes of the packed integer at `at`, which must end before `end`; 0 when
// it does not.
std::size_t packedLength(const std::uint8_t* at, const std::uint8_t* end) {
  for (std::size_t i = 0; i < packed_u32::kMaxSize && at + i < end; ++i) {
    if (!(at[i] & packed_u32::kContinue)) return i + 1;
  }
  return 0;
}

}  // namespace

// Callers such as readBoundedVarint go on as if the data were good once this returns, so it must
// not return.
void corruptDataDetected() {
  Settings::m_decode_error_callback();
  // The handler throws; should it ever return, the data is refused all the same.
  THROWF(IOException) << "Data decoding error: corrupt data detected";
  std::abort();  // not reached: the thrower raises at the end of its statement
}

// With build_runs, sorted values 5, 6, 6, 9 become the runs (5, 2) and (9, 1); keep_duplicates
// gives (5, 2), (6, 1), (9, 1) instead. Without build_runs the values keep their order and
// duplicates.
template <typename H>
o_change_log<H>::Builder::Builder(std::vector<std::uint64_t> values, bool build_runs, bool sorted,
                                  bool keep_duplicates)
    : m_values(std::move(values)) {
  if (!build_runs) return;
  if (!sorted) std::sort(m_values.begin(), m_values.end());
  for (std::uint64_t value : m_values) {
    if (!m_runs.empty()) {
      auto& [first, n] = m_runs.back();
      // A run whose 32-bit length is full ends here, and the next value starts a new one.
      if (value == first + n && n < std::numeric_limits<std::uint32_t>::max()) {
        ++n;
        continue;
      }
      if (value == first + n - 1 && !keep_duplicates) continue;
    }
    m_runs.emplace_back(value, 1);
  }
  m_values.clear();
}

template <typename H>
std::size_t o_change_log<H>::Builder::sizeOf() const noexcept {
  std::size_t list = 0;
  if (m_runs.empty()) {
    list = 8 * m_values.size();
  } else {
    for (const auto& run : m_runs) list += 8 + packed_u32::sizeOf(run.second);
  }
  // One byte for the flag and eight for the two 32-bit fields, list size and count.
  return kHeaderSize + 1 + 8 + list;
}

template <typename H>
void o_change_log<H>::Builder::write(std::uint8_t* buffer, const H& header) const {
  const std::size_t size = sizeOf();
  // The stored list size counts its own field and the count too: three plain values give 8 + 24 =
  // 32.
  if (size - kHeaderSize - 1 > std::numeric_limits<std::uint32_t>::max()) {
    THROWF(InternalException) << "Change-log record too large: " << size;
  }
  std::memcpy(buffer, &header, kHeaderSize);
  // Building runs from no values leaves m_runs empty, so that record is written as a plain list
  // with count 0.
  buffer[kFlagAt] = m_runs.empty() ? 0 : 1;
  storeLE<std::uint32_t>(buffer + kListSizeAt, static_cast<std::uint32_t>(size - kHeaderSize - 1));
  storeLE<std::uint32_t>(buffer + kCountAt,
                         static_cast<std::uint32_t>(m_runs.empty() ? m_values.size() : m_runs.size()));
  std::uint8_t* at = buffer + kListAt;
  if (m_runs.empty()) {
    for (std::uint64_t value : m_values) {
      storeLE<std::uint64_t>(at, value);
      at += 8;
    }
    return;
  }
  for (const auto& [first, n] : m_runs) {
    storeLE<std::uint64_t>(at, first);
    at = reinterpret_cast<std::uint8_t*>(packed_u32::encode(reinterpret_cast<std::byte*>(at + 8), n));
  }
}

template <typename H>
const o_change_log<H>* o_change_log<H>::tryCheck(const std::uint8_t* chunk, std::size_t size, bool exact) {
  if (size < kListAt) return nullptr;
  const std::uint8_t flag = chunk[kFlagAt];
  const std::uint64_t list_size = loadLE<std::uint32_t>(chunk + kListSizeAt);
  const std::uint32_t count = loadLE<std::uint32_t>(chunk + kCountAt);
  // A list size below 8 would make the subtractions below wrap around.
  if (flag > 1 || list_size < 8 || kHeaderSize + 1 + list_size > size) return nullptr;
  // Builder leaves no slack: a record cut short by a crash, whose lost
  // bytes read as zeros, is not exact unless only list values were cut.
  if (exact && kHeaderSize + 1 + list_size != size) return nullptr;
  const std::uint8_t* at = chunk + kListAt;
  const std::uint8_t* const end = chunk + kHeaderSize + 1 + list_size;
  if (flag == 0) {
    if (std::uint64_t{count} * 8 > list_size - 8) return nullptr;
    if (exact && std::uint64_t{count} * 8 != list_size - 8) return nullptr;
  } else {
    for (std::uint32_t i = 0; i < count; ++i) {
      // A run takes at least nine bytes: its first value and one byte of length.
      if (end - at < 9) return nullptr;
      const std::size_t length = packedLength(at + 8, end);
      // A run of length 0 would look to the iterator like the end of the list.
      if (length == 0 || packed_u32::value(reinterpret_cast<const std::byte*>(at + 8)) == 0) return nullptr;
      at += 8 + length;
    }
    if (exact && at != end) return nullptr;
  }
  return reinterpret_cast<const o_change_log*>(chunk);
}

template <typename H>
const o_change_log<H>* o_change_log<H>::check(const std::uint8_t* chunk, std::size_t size) {
  const o_change_log* record = tryCheck(chunk, size);
  if (!record) corruptDataDetected();
  return record;
}

template <typename H>
std::uint32_t o_change_log<H>::listSize() const noexcept {
  return loadLE<std::uint32_t>(bytes() + kListSizeAt);
}

template <typename H>
std::uint32_t o_change_log<H>::count() const noexcept {
  return loadLE<std::uint32_t>(bytes() + kCountAt);
}

template <typename H>
typename o_change_log<H>::const_iterator o_change_log<H>::begin() const noexcept {
  const_iterator it;
  it.m_at = bytes() + kListAt;
  it.m_runs = isRunList();
  it.m_items_left = count();
  it.load();
  return it;
}

template <typename H>
void o_change_log<H>::const_iterator::load() noexcept {
  if (m_items_left == 0) {
    m_left_in_run = 0;
    return;
  }
  --m_items_left;
  m_value = loadLE<std::uint64_t>(m_at);
  m_at += 8;
  if (!m_runs) {
    m_left_in_run = 1;
    return;
  }
  // check() found every packed length within the record.
  m_left_in_run = packed_u32::value(reinterpret_cast<const std::byte*>(m_at));
  while (*m_at & packed_u32::kContinue) ++m_at;
  ++m_at;
}

// For the run (5, 3) this steps through 5, 6 and 7, then loads the next item; a plain value counts
// as a run of one.
template <typename H>
typename o_change_log<H>::const_iterator& o_change_log<H>::const_iterator::operator++() noexcept {
  if (--m_left_in_run > 0) {
    ++m_value;
  } else {
    load();
  }
  return *this;
}

// The member templates are defined in this source file, so each header type in use needs its
// instantiation here.
template class o_change_log<o_dp_changelog_header>;
template class o_change_log<o_dram_changelog_header>;

}  // namespace kvl
