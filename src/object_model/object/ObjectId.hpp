// ObjectId: the name of one stored object across all prefixes, and its text
// form, which Python code sees and may keep outside the store (never change
// the encoding).
//
// Fields: prefix UUID (u64), unique address (u64: address << 14 | instance
// id), storage class (u8: OBJECT_REF for memo objects, embedded objects and
// expired references; KVL_CLASS for classes, whose unique address is
// class address << 14 | 0x3FFF). An id with any field 0 is null.
//
// Byte form, 10 to 20 bytes:
//   0        8 bytes  prefix UUID, little-endian
//   8        1-10     unique address, packed unsigned integer
//   after    1-2      storage class, packed unsigned integer (254 = 81 7E)
// Text form: the byte form in base32 (core/utils/base32.hpp: upper case, no
// padding), at most 32 characters.
//
// Texts come from users: parsing reads only inside its own buffers, takes at
// most 36 characters (37 or more give the null id before decoding) and
// refuses what it cannot read (below). Plain values; safe on any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvl::object_model {

struct ObjectId {
  // Characters of the longest text, and the buffer toBase32 needs.
  static constexpr std::size_t kMaxTextLength = 32;
  static constexpr std::size_t kTextBufferSize = kMaxTextLength + 1;

  std::uint64_t m_prefix_uuid = 0;
  std::uint64_t m_unique_address = 0;
  std::uint8_t m_storage_class = 0;

  bool isNull() const noexcept { return m_prefix_uuid == 0 || m_unique_address == 0 || m_storage_class == 0; }

  bool operator==(const ObjectId&) const noexcept = default;
  // Lexicographic on (UUID, unique address, storage class), unsigned.
  std::strong_ordering operator<=>(const ObjectId&) const noexcept = default;

  // Writes the text and a terminating zero into `text` (kTextBufferSize
  // characters); the number of characters.
  std::size_t toBase32(char* text) const noexcept;
  std::string toString() const;

  // The id of a text, or the null id for a text of 37 or more characters,
  // one that decodes to 9 bytes or less (lower case stops the decoding) or
  // one with more than one byte left after the storage class. A packed
  // integer that runs past the decoded bytes: InputException "Invalid UUID";
  // an address longer than 10 bytes or a storage class longer than 5:
  // InternalException "bad data".
  static ObjectId tryFromBase32(const char* text);
  // As tryFromBase32; a null result: InputException "Invalid UUID: <text>".
  static ObjectId fromBase32(const char* text);
};

}  // namespace kvl::object_model
