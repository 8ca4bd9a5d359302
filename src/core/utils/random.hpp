// Random 64-bit identifiers (prefix UUIDs, class UIDs).
//
// Each call returns 64 bits of the kernel's random source (getrandom; the
// platform's random device where that fails), so identifiers drawn by
// different calls or processes collide only by chance over the full 64-bit
// range. Thread-safe.
#pragma once

#include <cstdint>

namespace kvl {

std::uint64_t randomU64();

}  // namespace kvl
