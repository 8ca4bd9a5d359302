#include "object_model/value/MemberRecords.hpp"

#include <cstring>
#include <limits>

#include "core/serialization/packed_int.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl::object_model {
namespace {

using PackedLength = o_packed_int<std::uint32_t, 0>;

// A record of the allocation's size; the creators fill its bytes.
struct o_member_record {
  static constexpr bool is_variable_size = true;
  std::byte m_first;
};

std::byte* createRecord(Memspace& memspace, std::uint64_t size, AccessFlags access, v_object<o_member_record>& record) {
  record.createNew(memspace, size, access);
  return &record.modify()->m_first;
}

// The whole allocation mapped for reading; its size in `size`.
const std::byte* mapRecord(Memspace& memspace, std::uint64_t address, MemLock& lock, std::uint64_t& size) {
  size = memspace.getAllocator().getAllocSize(address);
  lock = memspace.getPrefix().mapRange(address, size, AccessOptions::read);
  return lock.data();
}

std::uint32_t checkedLength(std::size_t size, const char* what) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    THROWF(InputException) << what << " of " << size << " bytes is too long to be stored";
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace

std::uint64_t createStringRecord(Memspace& memspace, std::string_view text, AccessFlags access) {
  const std::uint32_t length = checkedLength(text.size(), "A string");
  v_object<o_member_record> record;
  std::byte* at = createRecord(memspace, PackedLength::sizeOf(length) + length, access, record);
  at = PackedLength::encode(at, length);
  if (length) std::memcpy(at, text.data(), length);
  return record.getAddress();
}

std::uint64_t createBytesRecord(Memspace& memspace, std::span<const std::byte> bytes, AccessFlags access) {
  const std::uint32_t length = checkedLength(bytes.size(), "A bytes value");
  v_object<o_member_record> record;
  std::byte* at = createRecord(memspace, 4 + std::uint64_t{length}, access, record);
  storeLE(at, length);
  if (length) std::memcpy(at + 4, bytes.data(), length);
  return record.getAddress();
}

std::uint64_t createLongWeakRef(Memspace& memspace, const LongWeakRef& ref) {
  v_object<o_member_record> record;
  std::byte* at = createRecord(memspace, 16, AccessFlags{}, record);
  storeLE(at, ref.m_prefix_uuid);
  storeLE(at + 8, ref.m_unique_address);
  return record.getAddress();
}

std::string_view readStringRecord(Memspace& memspace, std::uint64_t address, MemLock& lock) {
  std::uint64_t size = 0;
  const std::byte* at = mapRecord(memspace, address, lock, size);
  // The packed length is measured inside the allocation before it is read.
  std::size_t lengthSize = 0;
  while (lengthSize < size && lengthSize < PackedLength::kMaxSize &&
         (std::to_integer<std::uint8_t>(at[lengthSize]) & PackedLength::kContinue)) {
    ++lengthSize;
  }
  if (lengthSize >= size || lengthSize == PackedLength::kMaxSize) {
    THROWF(InputException) << "Failed to convert to string";
  }
  ++lengthSize;
  const std::uint32_t length = PackedLength::value(at);
  if (length > size - lengthSize) THROWF(InputException) << "Failed to convert to string";
  return std::string_view(reinterpret_cast<const char*>(at + lengthSize), length);
}

std::span<const std::byte> readBytesRecord(Memspace& memspace, std::uint64_t address, MemLock& lock) {
  std::uint64_t size = 0;
  const std::byte* at = mapRecord(memspace, address, lock, size);
  if (size < 4) THROWF(InputException) << "Failed to convert to bytes";
  const std::uint32_t length = loadLE<std::uint32_t>(at);
  if (length > size - 4) THROWF(InputException) << "Failed to convert to bytes";
  return {at + 4, length};
}

LongWeakRef readLongWeakRef(Memspace& memspace, std::uint64_t address) {
  MemLock lock;
  std::uint64_t size = 0;
  const std::byte* at = mapRecord(memspace, address, lock, size);
  if (size < 16) THROWF(InputException) << "Invalid long weak reference";
  return {loadLE<std::uint64_t>(at), loadLE<std::uint64_t>(at + 8)};
}

void freeMemberRecord(Memspace& memspace, std::uint64_t address) { memspace.free(address); }

}  // namespace kvl::object_model
