#include "core/storage/o_diff_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "core/serialization/packed_int.hpp"
#include "core/storage/BoundedVarint.hpp"
#include "core/utils/Exception.hpp"
#include "core/memory/address/Settings.hpp"

namespace kvl {
namespace {

using Varint = o_packed_int<std::uint32_t, 0>;

constexpr std::size_t kSizeField = 2;
constexpr std::size_t kMaxBufferSize = 0xffff;

[[noreturn]] void corrupt() {
  THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
  __builtin_unreachable();
}

// Data running past the buffer goes to the decode-error handler; should the
// handler return, the buffer is refused here as well.
[[noreturn, gnu::noinline]] void overflow() {
  Settings::m_decode_error_callback();
  corrupt();
}

// A damaged varint (past the buffer, or longer than a u32 takes) goes to
// the decode-error handler as well. Gives the value and the bytes it took
// (returned, not through a pointer, so that the caller's cursor stays in a
// register).
struct Length {
  std::uint32_t value;
  std::uint32_t bytes;
};
[[gnu::noinline]] Length readLongLength(const std::byte* at, const std::byte* end) {
  std::size_t length = 0;
  const std::uint32_t value = readBoundedVarint<std::uint32_t>(at, length, static_cast<std::size_t>(end - at));
  return Length{value, static_cast<std::uint32_t>(length)};
}

// A diff of a page is hundreds of runs, nearly all shorter than 128 bytes:
// their length is one byte with bit 7 clear, read here without the general
// decoder.
inline std::uint32_t readLength(const std::byte*& at, const std::byte* end) {
  if (at != end) {
    const auto first = std::to_integer<std::uint8_t>(*at);
    if ((first & 0x80) == 0) {
      ++at;
      return first;
    }
  }
  const Length length = readLongLength(at, end);
  at += length.bytes;
  return length.value;
}

template <typename Word>
inline void copyEnds(std::byte* to, const std::byte* from, std::size_t count) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

// A changed run of 1 to kWord bytes with a whole word readable at its source
// and writable at its destination: the word is read on both sides and the
// run's bytes blended into it, with no branch on the run's length (a page's
// diff is hundreds of runs of 1 to 16 bytes in no order a branch predictor
// could follow). The page buffer is the caller's alone while it is replayed.
constexpr std::size_t kWord = 16;
using Word = std::uint8_t __attribute__((vector_size(kWord)));
// Bytes [kWord - n, 2 kWord - n) hold n set bytes and then clear ones.
alignas(kWord) constexpr std::uint8_t kHeadMasks[2 * kWord] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline void blendRun(std::byte* to, const std::byte* from, std::size_t count) {
  Word run;
  Word page;
  Word mask;
  std::memcpy(&run, from, kWord);
  std::memcpy(&page, to, kWord);
  std::memcpy(&mask, kHeadMasks + kWord - count, kWord);
  page = (run & mask) | (page & ~mask);
  std::memcpy(to, &page, kWord);
}

// blendRun over a page whose bytes past the run are still to be written
// (see replayRuns): the word goes as the run and zeros after it, with no
// read of the page.
inline void storeRun(std::byte* to, const std::byte* from, std::size_t count) {
  Word run;
  Word mask;
  std::memcpy(&run, from, kWord);
  std::memcpy(&mask, kHeadMasks + kWord - count, kWord);
  run &= mask;
  std::memcpy(to, &run, kWord);
}

// Zeros [to, to + count) of a page ending at page_end; the last whole word
// may reach past the run, into bytes that are written again later (see
// replayRuns). Long runs go to the library's clear.
inline void zeroRun(std::byte* to, std::size_t count, const std::byte* page_end) {
  constexpr std::size_t kLong = 256;
  const Word zero{};
  // Most runs between the changes of a page are a few bytes: two words, no
  // loop.
  if (count <= 2 * kWord && page_end - to >= static_cast<std::ptrdiff_t>(2 * kWord)) {
    std::memcpy(to, &zero, kWord);
    std::memcpy(to + kWord, &zero, kWord);
    return;
  }
  if (count >= kLong) {
    std::memset(to, 0, count);
    return;
  }
  const std::byte* const stop = to + count;
  while (to < stop && page_end - to >= static_cast<std::ptrdiff_t>(kWord)) {
    std::memcpy(to, &zero, kWord);
    to += kWord;
  }
  if (to < stop) std::memset(to, 0, static_cast<std::size_t>(stop - to));
}

// Copies a changed run (count >= 1) where no whole word fits: up to 16 bytes
// are two word copies that overlap in the middle, in place of a library call
// per run.
inline void copyRun(std::byte* to, const std::byte* from, std::size_t count) {
  if (count > 16) {
    std::memcpy(to, from, count);
  } else if (count >= 8) {
    copyEnds<std::uint64_t>(to, from, count);
  } else if (count >= 4) {
    copyEnds<std::uint32_t>(to, from, count);
  } else if (count >= 2) {
    copyEnds<std::uint16_t>(to, from, count);
  } else {
    *to = *from;
  }
}

}  // namespace

std::size_t o_diff_buffer::measure(const std::vector<std::uint16_t>& lengths) {
  std::size_t size = kSizeField;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    size += Varint::sizeOf(lengths[i]);
    if (i % 2 == 0) size += lengths[i];  // a changed run carries its bytes
  }
  return size;
}

o_diff_buffer::o_diff_buffer(const void* new_image, const std::vector<std::uint16_t>& lengths) {
  const std::size_t size = measure(lengths);
  if (size > kMaxBufferSize) {
    THROWF(InternalException) << "o_diff_buffer: diff too large: " << size;
  }
  m_size[0] = static_cast<std::uint8_t>(size & 0xff);
  m_size[1] = static_cast<std::uint8_t>(size >> 8);
  std::byte* at = reinterpret_cast<std::byte*>(this) + kSizeField;
  const auto* image = static_cast<const std::byte*>(new_image);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    at = Varint::encode(at, lengths[i]);
    if (i % 2 == 0) {
      std::memcpy(at, image, lengths[i]);
      at += lengths[i];
    }
    image += lengths[i];
  }
}

bool o_diff_buffer::clearsPageFirst() const noexcept {
  // The pair is two one-byte varints of 0 right after the size field.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(this);
  return sizeOf() >= kSizeField + 2 && bytes[kSizeField] == 0 && bytes[kSizeField + 1] == 0;
}

std::size_t o_diff_buffer::sizeOf() const {
  return static_cast<std::size_t>(m_size[0]) | static_cast<std::size_t>(m_size[1]) << 8;
}

namespace {

// Over the zero page nearly every step is a changed run of 1 to kWord bytes
// and then a gap of at most 2 kWord: both lengths one byte, the run one word,
// the gap two words of zeros. Such steps are taken here, leaving the page
// bytes the general step leaves, up to the first other one. A step takes at most kStepBytes of the buffer (the gap's length byte
// included) and writes at most kStepPage bytes of the page from its
// position, so that as many steps as both have room for go with no bounds
// check of their own.
constexpr std::size_t kStepBytes = kWord + 2;
constexpr std::size_t kStepPage = 3 * kWord;

inline void replayShortSteps(std::byte*& q, const std::byte* const page_end, const std::byte*& at,
                             const std::byte* const buffer_end) {
  for (;;) {
    std::size_t steps = std::min(static_cast<std::size_t>(buffer_end - at) / kStepBytes,
                                 static_cast<std::size_t>(page_end - q) / kStepPage);
    if (steps == 0) return;
    do {
      const std::uint32_t run = std::to_integer<std::uint8_t>(at[0]);
      if (run - 1u >= kWord) return;
      const std::uint32_t gap = std::to_integer<std::uint8_t>(at[1 + run]);
      if (gap > 2 * kWord) return;
      // The run's word goes unmasked: the bytes it carries past the run are
      // the buffer's next ones, and the gap's two words of zeros, stored
      // right after at the run's end, cover them (run + 2 kWord > kWord).
      Word word;
      std::memcpy(&word, at + 1, kWord);
      std::memcpy(q, &word, kWord);
      q += run;
      const Word zero{};
      std::memcpy(q, &zero, kWord);
      std::memcpy(q + kWord, &zero, kWord);
      q += gap;
      at += run + 2;
    } while (--steps != 0);
  }
}

// The runs of a buffer replayed onto [q, page_end). With kOverZero the page
// is taken to be all zero under the buffer, whatever its bytes are: each
// byte is written once, a changed run as its bytes, an unchanged one as
// zeros, the rest of the page after the last run as zeros. That is the
// page the buffer describes, in one pass in place of a clear of the whole
// page and the runs written over it. The pass goes from the page's start
// to its end, so a word stored past a run only touches bytes written later.
template <bool kOverZero>
void replayRuns(std::byte* q, std::byte* const page_end, const std::byte* at, const std::byte* const buffer_end) {
  // The usual run: its length one byte of 1 to kWord, a word readable after
  // it (the length byte below at_words) and writable at the position (q
  // below q_words). The bounds are taken once: neither end moves.
  constexpr auto kWordSize = static_cast<std::ptrdiff_t>(kWord);
  const std::byte* const at_words = buffer_end - at > kWordSize ? buffer_end - kWordSize : at;
  const std::byte* const q_words = page_end - q >= kWordSize ? page_end - (kWordSize - 1) : q;
  for (;;) {
    if constexpr (kOverZero) replayShortSteps(q, page_end, at, buffer_end);
    std::uint32_t changed;
    if (at < at_words && q < q_words && (changed = std::to_integer<std::uint8_t>(*at)) - 1u < kWord) {
      if constexpr (kOverZero) {
        storeRun(q, at + 1, changed);
      } else {
        blendRun(q, at + 1, changed);
      }
      at += 1 + changed;
      q += changed;
    } else {
      changed = readLength(at, buffer_end);
      if (changed > 0) {
        if (changed > static_cast<std::size_t>(page_end - q)) corrupt();
        if (changed > static_cast<std::size_t>(buffer_end - at)) overflow();
        copyRun(q, at, changed);
        at += changed;
        q += changed;
      }
    }
    if (at == buffer_end) break;
    const std::uint32_t unchanged = readLength(at, buffer_end);
    if (unchanged > static_cast<std::size_t>(page_end - q)) corrupt();
    if constexpr (kOverZero) {
      // A pair 0, 0 clears what the pass zeros anyway.
      zeroRun(q, unchanged, page_end);
      q += unchanged;
    } else {
      q += unchanged;
      if (changed == 0 && unchanged == 0) {
        std::memset(q, 0, static_cast<std::size_t>(page_end - q));
      }
    }
  }
  if constexpr (kOverZero) zeroRun(q, static_cast<std::size_t>(page_end - q), page_end);
}

}  // namespace

void o_diff_buffer::apply(void* begin, void* end) const {
  auto* q = static_cast<std::byte*>(begin);
  auto* const page_end = static_cast<std::byte*>(end);
  const auto* start = reinterpret_cast<const std::byte*>(this);
  const std::size_t size = sizeOf();
  if (size < kSizeField) {
    overflow();
  }
  // Lengths come from the file: every one is checked against what is left of
  // the page (writes) and of the buffer (reads) before it is used.
  const std::byte* at = start + kSizeField;
  const std::byte* const buffer_end = start + size;
  if (clearsPageFirst()) {
    // A diff against the zero page (the pair read here, the position kept).
    replayRuns<true>(q, page_end, at + 2, buffer_end);
  } else {
    replayRuns<false>(q, page_end, at, buffer_end);
  }
}

}  // namespace kvl
