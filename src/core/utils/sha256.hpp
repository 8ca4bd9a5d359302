// SHA-256 (FIPS 180-4) and the order-independent combination of digests.
//
// Query iterators are signed by the SHA-256 digest of their serialized form;
// an iterator whose children may come in any order (AND, OR, AND-NOT) sorts
// the children's 32-byte signatures with sortBlobs32 before hashing them, so
// that its own signature does not depend on that order.
//
// All functions are thread-safe; they touch only the memory they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvl {

inline constexpr std::size_t kSha256DigestSize = 32;

// Writes the 32-byte digest of `length` bytes at `data` (null allowed when
// length is 0) into `digest`.
void sha256(const void* data, std::size_t length, std::uint8_t* digest) noexcept;

// Grows `out` by 32 bytes holding the digest of `range`. The range may lie
// inside `out` itself: it is hashed before `out` grows.
void appendSha256(std::span<const std::uint8_t> range, std::vector<std::uint8_t>& out);

// A byte range seen as consecutive N-byte blobs. Construction throws
// InternalException "Invalid size of the byte sequence" when the length is
// not a multiple of N. The view does not own the bytes. Instanced for N = 32.
template <std::size_t N>
class BlobSequence {
public:
  BlobSequence(std::uint8_t* begin, std::uint8_t* end);

  std::size_t size() const noexcept { return m_count; }
  std::uint8_t* operator[](std::size_t index) const noexcept { return m_begin + index * N; }

  // Sorts the blobs ascending, comparing them as N unsigned bytes with byte 0
  // the most significant.
  void sort();

private:
  std::uint8_t* m_begin;
  std::size_t m_count;
};

extern template class BlobSequence<32>;

// Sorts the 32-byte blobs of `bytes` in place. A length that is not a
// multiple of 32 throws (see BlobSequence) and leaves the bytes unchanged.
void sortBlobs32(std::span<std::uint8_t> bytes);

}  // namespace kvl
