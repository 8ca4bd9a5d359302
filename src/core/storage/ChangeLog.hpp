// Change-log records: one per committed state, the chunks of the change-log
// streams of a prefix file.
//
// Record o_change_log<H> (little-endian, packed):
//   off     width      field
//   0       sizeof(H)  header H
//   h       u8         0: plain list, 1: run list
//   h + 1   u32        list byte size L, counted from h + 1 (it includes
//                      this word and the next)
//   h + 5   u32        count: values (plain) or runs
//   h + 9   L - 8      plain: count u64 values; runs: count times a u64
//                      first value followed by the run length as a packed
//                      u32 (7-bit groups, most significant first, 0x80 on
//                      every byte but the last). A run (first, n) stands for
//                      first, first + 1, ..., first + n - 1.
// The record's size is h + 1 + L.
//
// Headers: o_dp_changelog_header (28 bytes: u32 state, u64 end page, two u64
// reserved 0) for the data-page change log, whose values are the logical
// page numbers written in the state, always as runs; o_dram_changelog_header
// (20 bytes: u32 state, two u64 reserved 0) for the DRAM change logs, whose
// values are the file offsets of the DRAM chunks written, as a plain list in
// the order written.
//
// A record is read in place from the buffer that holds its chunk, after
// `check` has made sure that the record lies inside the chunk; corrupt data
// goes to the decoding-error handler ("Data decoding error: corrupt data
// detected").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace kvl {

#pragma pack(push, 1)
struct o_dp_changelog_header {
  std::uint32_t m_state_num = 0;
  // The storage's next storage page number after this state.
  std::uint64_t m_end_page = 0;
  std::uint64_t m_reserved_1 = 0;
  std::uint64_t m_reserved_2 = 0;
};

struct o_dram_changelog_header {
  std::uint32_t m_state_num = 0;
  std::uint64_t m_reserved_1 = 0;
  std::uint64_t m_reserved_2 = 0;
};
#pragma pack(pop)

// The packed headers are read and written in place: the format is
// little-endian, and so must the host be.
static_assert(std::endian::native == std::endian::little, "change-log headers are stored little-endian");
static_assert(sizeof(o_dp_changelog_header) == 28);
static_assert(sizeof(o_dram_changelog_header) == 20);

template <typename H>
class o_change_log {
public:
  using header_type = H;
  static constexpr std::size_t kHeaderSize = sizeof(H);
  static constexpr std::size_t kFlagAt = kHeaderSize;
  static constexpr std::size_t kListSizeAt = kHeaderSize + 1;
  static constexpr std::size_t kCountAt = kHeaderSize + 5;
  static constexpr std::size_t kListAt = kHeaderSize + 9;

  // Collects the values of a record to be written. Without runs the values
  // keep their order (a plain list). With runs they are sorted (unless said
  // sorted) and cut into runs of consecutive values; a value equal to the
  // last one of the current run is dropped unless duplicates are kept. A
  // builder that made at least one run writes a run list, else a plain one.
  class Builder {
  public:
    Builder(std::vector<std::uint64_t> values, bool build_runs, bool sorted = false,
            bool keep_duplicates = false);

    std::size_t sizeOf() const noexcept;
    // Writes the record into `buffer`, which holds sizeOf() bytes.
    void write(std::uint8_t* buffer, const H& header) const;

  private:
    std::vector<std::uint64_t> m_values;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> m_runs;
  };

  // The values, runs expanded.
  class const_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = std::uint64_t;

    const_iterator() = default;
    std::uint64_t operator*() const noexcept { return m_value; }
    const_iterator& operator++() noexcept;
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const noexcept {
      return m_items_left == other.m_items_left && m_left_in_run == other.m_left_in_run;
    }

  private:
    friend class o_change_log;
    void load() noexcept;

    const std::uint8_t* m_at = nullptr;  // the next run or value to decode
    bool m_runs = false;
    std::uint32_t m_items_left = 0;      // runs or values not yet decoded
    std::uint32_t m_left_in_run = 0;     // values left, the current one included
    std::uint64_t m_value = 0;
  };

  // The record at the start of a chunk of `size` bytes, once it was found to
  // lie inside the chunk; the decoding-error handler otherwise.
  static const o_change_log* check(const std::uint8_t* chunk, std::size_t size);
  // The same without the handler: null when the record does not lie inside
  // the chunk, or, with `exact`, does not fill it exactly with a list of
  // `count` values or runs, as Builder writes it.
  static const o_change_log* tryCheck(const std::uint8_t* chunk, std::size_t size, bool exact = false);

  // The header in place (packed: bind no reference to its wider fields; copy
  // them out, or use getStateNum).
  const H& header() const noexcept { return *reinterpret_cast<const H*>(bytes()); }
  std::uint32_t getStateNum() const noexcept { return header().m_state_num; }
  bool isRunList() const noexcept { return bytes()[kFlagAt] == 1; }
  std::uint32_t listSize() const noexcept;
  std::uint32_t count() const noexcept;
  std::size_t sizeOf() const noexcept { return kHeaderSize + 1 + listSize(); }

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept { return const_iterator(); }

  o_change_log() = delete;
  o_change_log(const o_change_log&) = delete;
  o_change_log& operator=(const o_change_log&) = delete;

private:
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(this); }
};

extern template class o_change_log<o_dp_changelog_header>;
extern template class o_change_log<o_dram_changelog_header>;

// Calls the decoding-error handler (Settings) for corrupt stored data; never
// returns.
[[noreturn]] void corruptDataDetected();

}  // namespace kvl
