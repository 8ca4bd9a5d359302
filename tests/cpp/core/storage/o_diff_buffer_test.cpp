#include "core/storage/o_diff_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/BoundedVarint.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::uint16_t>;

// Encodes into a buffer of exactly the measured size, so that the sanitizer
// build catches any byte written or read beyond it.
std::vector<std::byte> encode(const Bytes& image, const Lengths& lengths) {
  std::vector<std::byte> buffer(o_diff_buffer::measure(lengths));
  const auto* diff = new (buffer.data()) o_diff_buffer(image.data(), lengths);
  EXPECT_EQ(buffer.size(), diff->sizeOf());
  return buffer;
}

void replay(const std::vector<std::byte>& buffer, Bytes& page) {
  reinterpret_cast<const o_diff_buffer*>(buffer.data())->apply(page.data(), page.data() + page.size());
}

std::vector<std::byte> raw(std::initializer_list<int> bytes) {
  std::vector<std::byte> out;
  for (int b : bytes) out.push_back(static_cast<std::byte>(b));
  return out;
}

TEST(DiffBuffer, GoldenBytes) {
  Bytes old(300, 0x11);
  Bytes now = old;
  now[0] = 0xA0, now[1] = 0xA1;
  now[200] = 0xC0, now[201] = 0xC1, now[202] = 0xC2;
  Lengths lengths;
  DiffRange none;
  ASSERT_TRUE(getDiffs(now.data(), old.data(), now.size(), lengths, 0, {}, DiffRange::View(none)));
  ASSERT_EQ((Lengths{2, 198, 3}), lengths);
  // size 11 (little-endian), 2 changed bytes, skip 198 (two-byte varint), 3 changed bytes.
  EXPECT_EQ(raw({0x0B, 0x00, 0x02, 0xA0, 0xA1, 0x81, 0x46, 0x03, 0xC0, 0xC1, 0xC2}), encode(now, lengths));

  Bytes page = old;
  replay(encode(now, lengths), page);
  EXPECT_EQ(now, page);
}

TEST(DiffBuffer, ZeroFillPairClearsThePageFirst) {
  Bytes image(16, 0);
  image[0] = 'a', image[1] = 'b', image[2] = 'c';
  const auto buffer = encode(image, {0, 0, 3});
  EXPECT_EQ(raw({0x08, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}), buffer);
  Bytes page(16, 0xEE);
  replay(buffer, page);
  EXPECT_EQ(image, page);

  // Further into a buffer the pair clears from the current position on and
  // does not move it: skipped bytes before it stay, later bytes land at it.
  Bytes other(16, 0x77);
  replay(raw({0x0A, 0x00, 0x02, 'x', 'y', 0x03, 0x00, 0x00, 0x01, 'z'}), other);
  Bytes want(16, 0);
  want[0] = 'x', want[1] = 'y', want[2] = want[3] = want[4] = 0x77, want[5] = 'z';
  EXPECT_EQ(want, other);
}

// A diff against the zero page writes each byte of the page once, whatever
// the page held: changed runs as their bytes, everything else as zeros. The
// runs and the gaps between them vary around the word size, the page end and
// the long-run cut-over; some diffs carry a second zero-fill pair.
TEST(DiffBuffer, ZeroBasedDiffsOverwriteAnyPage) {
  std::mt19937_64 rng(9001);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = std::vector<std::size_t>{16, 33, 64, 100, 700, 4096}[pick(6)];
    Bytes image(size);
    for (auto& b : image) b = static_cast<std::uint8_t>(1 + pick(255));
    Lengths lengths{0, 0};
    Bytes want(size, 0);
    std::size_t at = 0;
    for (;;) {
      const std::size_t changed = std::min<std::size_t>(size - at, pick(5) == 0 ? 1 + pick(200) : 1 + pick(40));
      for (std::size_t i = at; i < at + changed; ++i) want[i] = image[i];
      lengths.push_back(static_cast<std::uint16_t>(changed));
      at += changed;
      if (at == size || pick(8) == 0) break;
      if (pick(10) == 0) {
        lengths.insert(lengths.end(), {0, 0, 0});  // no gap, then the pair
        continue;
      }
      const std::size_t unchanged = std::min<std::size_t>(size - at, pick(6) == 0 ? pick(400) : pick(40));
      lengths.push_back(static_cast<std::uint16_t>(unchanged));
      at += unchanged;
      if (at == size) {
        lengths.push_back(0);
        break;
      }
    }
    if (o_diff_buffer::measure(lengths) > 0xffff) continue;
    const auto buffer = encode(image, lengths);
    Bytes page(size);
    for (auto& b : page) b = static_cast<std::uint8_t>(rng());
    replay(buffer, page);
    ASSERT_EQ(want, page) << "round " << round;
  }
}

// Damaged buffers over a page of 16 bytes: each is refused, and neither the
// page nor the buffer is touched out of bounds (the sanitizer build checks).
TEST(DiffBuffer, DamagedBuffersAreRefused) {
  const std::string kCorrupt = "o_diff_buffer::apply: corrupt diff data\n";
  const std::string kDecode = "Data decoding error: corrupt data detected\n";
  struct Case {
    const char* what;
    std::vector<std::byte> buffer;
    std::string message;
  };
  std::vector<std::byte> past_page = raw({0x00, 0x00, 0x11});
  past_page.resize(2 + 1 + 17, std::byte{'x'});
  past_page[0] = static_cast<std::byte>(past_page.size());
  const Case cases[] = {
      {"changed run longer than the page", past_page, kCorrupt},
      {"skip past the page end", raw({0x06, 0x00, 0x01, 'x', 0x10, 0x00}), kCorrupt},
      {"large varint skip", raw({0x08, 0x00, 0x00, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), kCorrupt},
      {"second run past the page end", raw({0x09, 0x00, 0x01, 'x', 0x0E, 0x02, 'y', 'z', 0x00}), kCorrupt},
      {"changed bytes past the buffer end", raw({0x05, 0x00, 0x05, 'a', 'b'}), kDecode},
      {"varint cut at the buffer end", raw({0x05, 0x00, 0x01, 'a', 0x81}), kDecode},
      {"unchanged run as the last entry", raw({0x05, 0x00, 0x01, 'a', 0x02}), kDecode},
      {"nothing after the size field", raw({0x02, 0x00}), kDecode},
      {"size field below its own size", raw({0x01, 0x00}), kDecode},
      {"size field zero", raw({0x00, 0x00}), kDecode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes page(16, 0x55);
    try {
      replay(c.buffer, page);
      ADD_FAILURE() << "accepted";
    } catch (const IOException& e) {
      EXPECT_EQ(c.message, e.getMessage());
    }
  }
}

// Short runs are copied in words that overlap: every length up to past the
// word sizes, at the page's start, middle and end, writes exactly its bytes
// (an exactly-sized buffer lets the sanitizer build see any read beyond it).
TEST(DiffBuffer, EveryShortRunWritesExactlyItsBytes) {
  constexpr std::size_t kPage = 64;
  for (std::uint16_t length = 1; length <= 40; ++length) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, kPage - length}) {
      Bytes now(kPage, 0xAA);
      for (std::size_t i = 0; i < length; ++i) now[at + i] = static_cast<std::uint8_t>(i + 1);
      const Lengths lengths = at == 0 ? Lengths{length}
                                      : Lengths{0, static_cast<std::uint16_t>(at), length};
      Bytes page(kPage, 0xAA);
      replay(encode(now, lengths), page);
      EXPECT_EQ(now, page) << "length " << length << " at " << at;
    }
  }
}

// Whatever the bytes, apply either replays them inside the page or throws
// one of the engine's exceptions.
TEST(DiffBuffer, RandomBytesNeverEscapeTheirBuffers) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::byte> buffer(2 + rng() % 24);
    for (auto& b : buffer) b = static_cast<std::byte>(rng() % 4 == 0 ? rng() : rng() % 20);
    buffer[0] = static_cast<std::byte>(rng() % 3 == 0 ? rng() : buffer.size());
    buffer[1] = std::byte{0};
    if (rng() % 2) buffer.resize(std::max<std::size_t>(2, std::to_integer<std::size_t>(buffer[0])));
    buffer[0] = static_cast<std::byte>(std::min<std::size_t>(buffer.size(), std::to_integer<std::size_t>(buffer[0])));
    Bytes page(1 + rng() % 32, 0x55);
    try {
      replay(buffer, page);
    } catch (const AbstractException&) {
    }
  }
}

// Random old and new pages and recorded ranges: whenever the difference can
// be encoded, replaying it onto the old page gives the new one; a zero-based
// difference gives it from any page at all.
TEST(DiffBuffer, EncodedDiffsReplayToTheNewPage) {
  std::mt19937_64 rng(4242);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int replayed = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::size_t size = std::vector<std::size_t>{2, 8, 64, 512, 4096}[pick(5)];
    Bytes old(size);
    const unsigned spread = pick(3) == 0 ? 256 : 3;
    for (auto& b : old) b = static_cast<std::uint8_t>(rng() % spread);
    Bytes now = old;
    const std::size_t edits = pick(10) == 0 ? size : pick(16);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = pick(size), len = 1 + pick(std::min<std::size_t>(size - at, 300));
      for (std::size_t i = at; i < at + len; ++i) now[i] = static_cast<std::uint8_t>(rng() % spread);
    }
    DiffRange range;
    for (std::size_t m = pick(8); m > 0; --m) {
      const std::size_t at = pick(size), len = 1 + pick(std::min<std::size_t>(size - at, 100));
      range.add(static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(at + len), 64);
    }
    const std::optional<std::size_t> max_count =
        pick(4) == 0 ? std::optional<std::size_t>(pick(16)) : std::nullopt;

    Lengths lengths;
    if (getDiffs(now.data(), old.data(), size, lengths, 0, max_count, DiffRange::View(range))) {
      ++replayed;
      Bytes page = old;
      if (!lengths.empty()) replay(encode(now, lengths), page);
      EXPECT_EQ(now, page) << "round " << round;
      EXPECT_LE(o_diff_buffer::measure(lengths), size);
    } else {
      ++refused;
      EXPECT_TRUE(lengths.empty()) << "round " << round;
    }

    if (getDiffsFromZero(now.data(), size, lengths, 0, max_count, DiffRange::View(range))) {
      Bytes page(size);
      for (auto& b : page) b = static_cast<std::uint8_t>(rng());
      replay(encode(now, lengths), page);
      EXPECT_EQ(now, page) << "round " << round;
    } else {
      EXPECT_TRUE(lengths.empty()) << "round " << round;
    }
  }
  // Both outcomes must have been exercised for the test to mean anything.
  EXPECT_GT(replayed, 500);
  EXPECT_GT(refused, 500);
}

// The buffer's format replayed one length and one byte at a time, with the
// checks apply makes in the order it makes them: the model the word-wise
// replay is held to. Throws as apply does.
void replayByBytes(const std::vector<std::byte>& buffer, Bytes& page) {
  const std::size_t size = std::to_integer<std::size_t>(buffer[0]) | std::to_integer<std::size_t>(buffer[1]) << 8;
  if (size < 2) corruptDataDetected();
  std::size_t at = 2;
  std::size_t q = 0;
  for (;;) {
    const auto changed = readBoundedVarint<std::uint32_t>(buffer.data(), at, size);
    if (changed > page.size() - q) THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
    if (changed > size - at) corruptDataDetected();
    for (std::uint32_t i = 0; i < changed; ++i) page[q++] = std::to_integer<std::uint8_t>(buffer[at++]);
    if (at == size) break;
    const auto unchanged = readBoundedVarint<std::uint32_t>(buffer.data(), at, size);
    if (unchanged > page.size() - q) THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
    q += unchanged;
    if (changed == 0 && unchanged == 0) std::fill(page.begin() + static_cast<std::ptrdiff_t>(q), page.end(), 0);
  }
}

// Random diffs, zero-based or not, whole or damaged, over random pages: apply
// gives every byte the one-byte model gives, refuses what the model refuses
// with the same error, and writes nothing past the page. Runs cluster around the word sizes, gaps
// around two words, and pages around the size one step of a word run and a
// two-word gap needs, where the replay changes from words to checked steps.
TEST(DiffBuffer, ReplayMatchesTheByteModel) {
  std::mt19937_64 rng(31337);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int damaged = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = std::vector<std::size_t>{1, 17, 47, 48, 49, 50, 64, 100, 511, 4096}[pick(10)];
    Bytes image(size);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    Lengths lengths;
    if (pick(2) == 0) lengths = {0, 0};
    std::size_t at = 0;
    for (;;) {
      const std::size_t roll = pick(20);
      std::size_t changed = roll < 14 ? 1 + pick(17) : roll < 16 ? 0 : 1 + pick(300);
      changed = std::min(changed, size - at);
      lengths.push_back(static_cast<std::uint16_t>(changed));
      at += changed;
      if (at == size || pick(30) == 0) break;
      const std::size_t gap = std::min(size - at, pick(4) == 0 ? pick(300) : pick(35));
      lengths.push_back(static_cast<std::uint16_t>(gap));
      at += gap;
    }
    if (o_diff_buffer::measure(lengths) > 0xffff) continue;
    std::vector<std::byte> buffer = encode(image, lengths);
    if (pick(3) == 0) {
      ++damaged;
      if (pick(4) == 0 && buffer.size() > 2) {
        buffer.resize(2 + pick(buffer.size() - 2));  // cut short, size field to match
        buffer[0] = static_cast<std::byte>(buffer.size() & 0xff);
        buffer[1] = static_cast<std::byte>(buffer.size() >> 8);
      }
      for (std::size_t n = 1 + pick(3); n > 0 && buffer.size() > 2; --n) {
        buffer[2 + pick(buffer.size() - 2)] = static_cast<std::byte>(pick(2) == 0 ? pick(40) : rng());
      }
    }
    Bytes start(size);
    for (auto& b : start) b = static_cast<std::uint8_t>(rng());
    Bytes want = start;
    std::string want_error;
    try {
      replayByBytes(buffer, want);
    } catch (const IOException& e) {
      want_error = e.getMessage();
    }
    // The page sits in a larger block: the bytes after it must stay as
    // they were, whatever the buffer holds.
    constexpr std::size_t kGuard = 64;
    Bytes block = start;
    block.resize(size + kGuard, 0xA5);
    std::string error;
    try {
      reinterpret_cast<const o_diff_buffer*>(buffer.data())->apply(block.data(), block.data() + size);
    } catch (const IOException& e) {
      error = e.getMessage();
    }
    ASSERT_EQ(Bytes(kGuard, 0xA5), Bytes(block.begin() + static_cast<std::ptrdiff_t>(size), block.end()))
        << "round " << round;
    const Bytes page(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(size));
    ASSERT_EQ(want_error, error) << "round " << round;
    // A refused buffer may have written part of the page: only what an
    // accepted one writes is held to the model.
    if (want_error.empty()) {
      ASSERT_EQ(want, page) << "round " << round;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(damaged, 3000);
  EXPECT_GT(refused, 1000);
  EXPECT_GT(damaged - refused, 1000);  // damage in the bytes of runs is replayed, not refused
}

}  // namespace
}  // namespace kvl
