// Byte helpers for tests that drive a Prefix directly: a deterministic fill
// pattern, and whole-range writes and reads through mapRange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/cache/Prefix.hpp"

namespace kvl::test {

using Bytes = std::vector<std::byte>;

// size bytes, never zero, different for each seed.
inline Bytes pattern(std::uint64_t size, int seed) {
  Bytes out(size);
  for (std::uint64_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::byte>((i * 13 + static_cast<std::uint64_t>(seed) * 7) % 251 + 1);
  }
  return out;
}

// Writes bytes at address through one writable mapping, marked dirty.
inline void put(Prefix& prefix, std::uint64_t address, const Bytes& bytes) {
  MemLock lock = prefix.mapRange(address, bytes.size(), AccessOptions::read | AccessOptions::write);
  std::memcpy(lock.data(), bytes.data(), bytes.size());
  lock.setDirtyRange(lock.data(), bytes.size());
}

// The size bytes at address, through one read mapping.
inline Bytes get(Prefix& prefix, std::uint64_t address, std::uint64_t size) {
  MemLock lock = prefix.mapRange(address, size, AccessOptions::read);
  return Bytes(lock.data(), lock.data() + size);
}

}  // namespace kvl::test
