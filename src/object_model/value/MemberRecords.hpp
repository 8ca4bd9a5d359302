// The records that a member's value word may point to. Each belongs to the
// one member that points to it: it is made when the member is created and
// freed when the member is released (UnloadMember.hpp); no code copies a
// member word, a copy creates the member anew.
//
// o_string_record (STRING_REF, CALLABLE): the byte length n of the UTF-8
//   text as a packed unsigned integer (1 to 5 bytes), then the n bytes; no
//   header, no terminator. The allocation is exactly n plus the length of
//   the packed integer ("" is the single byte 00; 128 bytes start 81 00).
// o_bytes (BYTES, KVL_SERIALIZED):
//   0  u32  n, little-endian
//   4  n    the bytes
// o_long_weak_ref (OBJECT_LONG_WEAK_REF), 16 bytes, no header, not counted:
//   0  u64  UUID of the prefix that holds the referenced object
//   8  u64  its unique address there
//
// All three are allocated in slot 0 of the container's prefix, mapped
// writable and listed as modified at once; strings and bytes take the
// container's no_cache flag as their locality, weak references locality 0.
//
// Words come from the file: readers map exactly the allocation (its size
// from the allocator) and refuse a length that runs past it, so they never
// read outside it: "Failed to convert to string" / "Failed to convert to
// bytes" (InputException), as for undecodable text. Callers hold the
// fixture lock that serialises the prefix's writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/ResourceLock.hpp"

namespace kvl::object_model {

struct LongWeakRef {
  std::uint64_t m_prefix_uuid = 0;
  std::uint64_t m_unique_address = 0;
};

// Address of a new record.
std::uint64_t createStringRecord(Memspace& memspace, std::string_view text, AccessFlags access);
std::uint64_t createBytesRecord(Memspace& memspace, std::span<const std::byte> bytes, AccessFlags access);
std::uint64_t createLongWeakRef(Memspace& memspace, const LongWeakRef& ref);

// The record's content, valid while `lock` holds the mapping.
std::string_view readStringRecord(Memspace& memspace, std::uint64_t address, MemLock& lock);
std::span<const std::byte> readBytesRecord(Memspace& memspace, std::uint64_t address, MemLock& lock);
// InputException "Invalid long weak reference" when the allocation is too
// small to hold one.
LongWeakRef readLongWeakRef(Memspace& memspace, std::uint64_t address);

// Frees a record of any of the three kinds.
void freeMemberRecord(Memspace& memspace, std::uint64_t address);

}  // namespace kvl::object_model
