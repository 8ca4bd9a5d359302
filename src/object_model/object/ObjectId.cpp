#include "object_model/object/ObjectId.hpp"

#include <cstring>

#include "core/serialization/packed_int.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/base32.hpp"

namespace kvl::object_model {
namespace {

constexpr std::size_t kMaxBytes = 8 + 10 + 2;
// A text of 36 characters decodes to at most 23 bytes; one byte more of room
// lets nothing be cut silently.
constexpr std::size_t kMaxAcceptedText = 36;
constexpr std::size_t kDecodeCapacity = (kMaxAcceptedText * 5 + 7) / 8 + 1;

// Reads a packed integer of at most maxSize bytes from [at, end), advancing
// `at`. Running past the end is the user's text being short ("Invalid
// UUID"); a continuation bit on the last allowed byte is bad data.
template <typename T>
T readPacked(const std::uint8_t*& at, const std::uint8_t* end) {
  constexpr std::size_t maxSize = o_packed_int<T, 0>::kMaxSize;
  for (std::size_t i = 0; i < maxSize; ++i) {
    if (at + i >= end) THROWF(InputException) << "Invalid UUID";
    if (!(at[i] & 0x80)) {
      const T value = o_packed_int<T, 0>::value(reinterpret_cast<const std::byte*>(at));
      at += i + 1;
      return value;
    }
  }
  THROWF(InternalException) << "bad data";
  __builtin_unreachable();
}

}  // namespace

std::size_t ObjectId::toBase32(char* text) const noexcept {
  std::byte bytes[kMaxBytes];
  storeLE(bytes, m_prefix_uuid);
  std::byte* at = o_packed_int<std::uint64_t, 0>::encode(bytes + 8, m_unique_address);
  at = o_packed_int<std::uint32_t, 0>::encode(at, m_storage_class);
  return base32Encode(bytes, static_cast<std::size_t>(at - bytes), text);
}

std::string ObjectId::toString() const {
  char text[kTextBufferSize];
  const std::size_t length = toBase32(text);
  return std::string(text, length);
}

ObjectId ObjectId::tryFromBase32(const char* text) {
  if (!text || ::strnlen(text, kMaxAcceptedText + 1) > kMaxAcceptedText) return {};
  std::uint8_t bytes[kDecodeCapacity];
  const std::size_t length = base32Decode(text, bytes, sizeof(bytes));
  if (length <= 8 + 1) return {};
  const std::uint8_t* at = bytes + 8;
  const std::uint8_t* end = bytes + length;
  ObjectId id;
  id.m_prefix_uuid = loadLE<std::uint64_t>(reinterpret_cast<const std::byte*>(bytes));
  id.m_unique_address = readPacked<std::uint64_t>(at, end);
  id.m_storage_class = static_cast<std::uint8_t>(readPacked<std::uint32_t>(at, end));
  // The decoded length counts a final partly filled byte: one byte more is
  // the text's padding bits, more is garbage.
  if (end - at > 1) return {};
  return id;
}

ObjectId ObjectId::fromBase32(const char* text) {
  const ObjectId id = tryFromBase32(text);
  if (id.isNull()) THROWF(InputException) << "Invalid UUID: " << (text ? text : "");
  return id;
}

}  // namespace kvl::object_model
