// Little-endian fields at any alignment, for the file formats of the prefix
// file (headers, stream words, change-log records). Unaligned accesses go
// through memcpy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kvl {

static_assert(std::endian::native == std::endian::little,
              "the prefix file formats are little-endian and read in place");

template <typename T>
inline T loadLE(const void* at) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

template <typename T>
inline void storeLE(void* at, T value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &value, sizeof(T));
}

}  // namespace kvl
