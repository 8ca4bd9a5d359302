// Fixed-size values to and from byte vectors, and variable-size records
// taken from them.
//
// Output is a std::vector<std::byte> appended at its end. Input is a read
// position passed by reference, which successful reads advance, and the end
// position; a read that fails leaves the position where it was.
//
// Format: values are stored in their in-memory byte order, little-endian on
// every supported platform (a u16 is 2 bytes, u32 4, u64 8), one after the
// other with no alignment gaps. Reads copy the bytes out (memcpy), so the
// data needs no alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/serialization/safe_buf_t.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::serial {

static_assert(std::endian::native == std::endian::little, "persisted integers are little-endian");

// Appends the sizeof(T) bytes of value.
template <typename T>
void write(std::vector<std::byte>& buf, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t at = buf.size();
  buf.resize(at + sizeof(T));
  std::memcpy(buf.data() + at, &value, sizeof(T));
}

// Grows the vector by count zeroed bytes, for a part the caller then writes
// in place; returns the first of them (valid until the vector changes again).
inline std::byte* grow(std::vector<std::byte>& buf, std::size_t count) {
  const std::size_t at = buf.size();
  buf.resize(at + count);
  return buf.data() + at;
}

// The T stored at pos; advances pos by sizeof(T). InternalException
// "Not enough bytes to read" when fewer bytes are left before end.
template <typename T>
T read(const std::byte*& pos, const std::byte* end) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (pos > end || static_cast<std::size_t>(end - pos) < sizeof(T)) {
    THROWF(InternalException) << "Not enough bytes to read";
  }
  T value;
  std::memcpy(&value, pos, sizeof(T));
  pos += sizeof(T);
  return value;
}

// The overflow callable of the cursors that pop builds: throws
// InputException "Buffer underflow". Lives for the whole process.
const safe_buf_t::OnOverflow& bufferUnderflow();

// Takes the variable-size record T stored at pos: measures it with
// T::safeSizeOf(safe_buf_t&) through a cursor over [pos, end), returns the
// record in place and advances pos by its size. A record that does not fit
// throws InputException "Buffer underflow" and leaves pos unchanged.
template <typename T>
const T& pop(const std::byte*& pos, const std::byte* end) {
  safe_buf_t buf(&bufferUnderflow(), pos, end);
  const std::size_t size = T::safeSizeOf(buf);
  if (pos > end || size > static_cast<std::size_t>(end - pos)) buf.overflow();
  const T& record = *reinterpret_cast<const T*>(pos);
  pos += size;
  return record;
}

}  // namespace kvl::serial
