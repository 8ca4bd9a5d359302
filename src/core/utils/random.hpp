// Random 64-bit identifiers (prefix UUIDs, class UIDs).
//
// Each call seeds a fresh 64-bit Mersenne Twister with 64 bits of the
// platform's non-deterministic random device and returns its first output,
// so identifiers drawn by different calls or processes collide only by
// chance over the full 64-bit range. Thread-safe.
#pragma once

#include <cstdint>

namespace kvl {

std::uint64_t randomU64();

}  // namespace kvl
