// Difference of a page image against its previous image, as the lengths of
// alternating changed and unchanged runs:
//
//   changed, unchanged, changed, ..., changed
//
// (an odd count; the unchanged run that reaches the page end is never
// stored). An empty vector means the page did not change. o_diff_buffer
// (core/storage/o_diff_buffer.hpp) encodes the lengths together with the
// changed bytes.
//
// Bytes inside the view's ranges are always part of changed runs and are not
// compared; bytes outside them are. The size of a diff is estimated as its
// changed bytes plus 2 per changed run; when the estimate passes max_size
// (0: three quarters of the page) or the lengths would pass max_count
// (absent: 0xffff), the functions return false: the page is to be written
// whole. A false result leaves the lengths empty, so nothing half-computed
// can be taken for a diff.
//
// Thread safety: the functions touch only the buffers they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/storage/DiffRange.hpp"

namespace kvl {

bool getDiffs(const void* new_image, const void* old_image, std::size_t size, std::vector<std::uint16_t>& lengths,
              std::size_t max_size, std::optional<std::size_t> max_count, const DiffRange::View& view);

// The difference against an all-zero previous image. The lengths always start
// with the pair 0, 0 (fill the page with zero bytes first), so an all-zero
// page gives 0, 0, 0 and the lengths are never empty on success. Returns
// false at once when max_count is not above 2.
bool getDiffsFromZero(const void* new_image, std::size_t size, std::vector<std::uint16_t>& lengths,
                      std::size_t max_size, std::optional<std::size_t> max_count, const DiffRange::View& view);

}  // namespace kvl
