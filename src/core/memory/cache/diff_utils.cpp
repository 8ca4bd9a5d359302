#include "core/memory/cache/diff_utils.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/utils/ByteCompare.hpp"

namespace kvl {
namespace {

constexpr std::size_t kDefaultMaxCount = 0xffff;
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint16_t>::max();

// One walk for both forms; kFromZero compares against zero bytes instead of
// an old image.
template <bool kFromZero>
bool computeDiffs(const std::uint8_t* now, const std::uint8_t* old, std::size_t size,
                  std::vector<std::uint16_t>& lengths, std::size_t max_size, std::size_t max_count,
                  const DiffRange::View& view) {
  if (max_size == 0) max_size = size * 3 / 4;
  auto unchanged_at = [&](std::size_t p) {
    if constexpr (kFromZero) {
      return now[p] == 0;
    } else {
      return now[p] == old[p];
    }
  };

  auto unchanged_word = [&](std::size_t p) {
    std::uint64_t a;
    std::memcpy(&a, now + p, sizeof a);
    return a == 0;
  };

  constexpr std::size_t kNoRange = std::numeric_limits<std::size_t>::max();
  std::size_t range = 0;
  auto range_start = [&] { return range < view.size() ? std::size_t{view[range].first} : kNoRange; };
  std::size_t next_range = range_start();

  auto fail = [&] {
    lengths.clear();
    return false;
  };
  std::size_t pos = 0;
  std::size_t estimate = 0;
  std::size_t changed_total = 0;
  auto finish = [&] {
    if (!kFromZero && changed_total == 0) lengths.clear();
    return true;
  };

  while (lengths.size() < max_count) {
    std::size_t run = 0;
    while (pos < size) {
      if (pos == next_range) {
        // A recorded range is taken whole without comparing; a range that
        // reaches past the page is cut at its end.
        const DiffRange::Range r = view[range];
        const std::size_t len = std::min<std::size_t>(r.second - r.first, size - pos);
        run += len;
        pos += len;
        ++range;
        next_range = range_start();
        continue;
      }
      if (unchanged_at(pos)) break;
      ++run;
      ++pos;
    }
    estimate += run + 2;
    if (estimate > max_size) return fail();
    changed_total += run;
    if (run == 0 && pos == size) return finish();
    // Lengths are stored as u16: a longer run cannot be told, so the page
    // goes whole (only pages above 64 KiB can get here).
    if (run > kMaxLength) return fail();
    lengths.push_back(static_cast<std::uint16_t>(run));

    std::size_t same = 0;
    for (;;) {
      // Most of a page is unchanged: whole words first, up to the next
      // recorded range.
      const std::size_t limit = std::min(size, next_range);
      if constexpr (kFromZero) {
        while (pos + 8 <= limit && unchanged_word(pos)) {
          same += 8;
          pos += 8;
        }
      } else if (pos < limit) {
        // 64 bytes a compare: a page mostly equal to its previous image is
        // most of what a small commit compares.
        const std::size_t equal = firstDifference(now + pos, old + pos, limit - pos);
        same += equal;
        pos += equal;
      }
      if (pos == size) return finish();
      if (pos == next_range || !unchanged_at(pos)) break;
      ++same;
      ++pos;
    }
    if (same > kMaxLength) return fail();
    lengths.push_back(static_cast<std::uint16_t>(same));
  }
  return fail();
}

}  // namespace

bool getDiffs(const void* new_image, const void* old_image, std::size_t size, std::vector<std::uint16_t>& lengths,
              std::size_t max_size, std::optional<std::size_t> max_count, const DiffRange::View& view) {
  lengths.clear();
  return computeDiffs<false>(static_cast<const std::uint8_t*>(new_image), static_cast<const std::uint8_t*>(old_image),
                             size, lengths, max_size, max_count.value_or(kDefaultMaxCount), view);
}

bool getDiffsFromZero(const void* new_image, std::size_t size, std::vector<std::uint16_t>& lengths,
                      std::size_t max_size, std::optional<std::size_t> max_count, const DiffRange::View& view) {
  lengths.clear();
  const std::size_t count = max_count.value_or(kDefaultMaxCount);
  if (count <= 2) return false;
  // The zero-fill marker: nothing changed, nothing kept, fill the rest of
  // the page with zero bytes.
  lengths.push_back(0);
  lengths.push_back(0);
  return computeDiffs<true>(static_cast<const std::uint8_t*>(new_image), nullptr, size, lengths, max_size, count,
                            view);
}

}  // namespace kvl
