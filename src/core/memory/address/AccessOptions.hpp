// How a prefix is open (AccessType) and how a range of it is mapped
// (AccessOptions).
//
// AccessOptions is a 16-bit flag set passed with every mapping request and
// kept on every page lock and persistent-record handle. Callers above the
// storage engine pass only `read`, `write` and `no_cache`; the other bits are
// set by the prefix and its page cache while they serve a request.
//
//   0x01 read            the existing content is needed
//   0x02 write           the caller will change the range (a record made
//                        writable is mapped read|write, a new one write)
//   0x04 create          the range has no stored version (diff base: zeros)
//   0x08 no_cache        the record belongs to an instance kept out of the
//                        caches; it is allocated with locality 1 instead of 0.
//                        The page cache reads the same bit as `secondary`: it
//                        selects the recycler's second priority list.
//   0x10 atomic          the lock belongs to an open atomic layer
//   0x20 no_cow          take no diff-base copy when the lock is built
//   0x40 no_dirty_cache  never register the lock with the dirty cache
#pragma once

#include <cstdint>
#include <string_view>

#include "core/utils/FlagSet.hpp"

namespace kvl {

enum class AccessType : std::int32_t {
  READ_ONLY = 1,
  READ_WRITE = 2,
};

enum class AccessOptions : std::uint16_t {
  read = 0x1,
  write = 0x2,
  create = 0x4,
  no_cache = 0x8,
  secondary = 0x8,
  atomic = 0x10,
  no_cow = 0x20,
  no_dirty_cache = 0x40,
};

using AccessFlags = FlagSet<AccessOptions>;

constexpr AccessFlags operator|(AccessOptions a, AccessOptions b) noexcept {
  return AccessFlags(a) | AccessFlags(b);
}

// Reads an open mode such as "r", "w" or "rw": every 'w' makes it READ_WRITE,
// 'r' changes nothing (so "" is READ_ONLY); any other character throws
// InternalException "Invalid access type: <text>".
AccessType parseAccessType(std::string_view text);

}  // namespace kvl
