// o_class: the persisted record of one memo class in one prefix, 94 bytes,
// allocated in allocator slot 2 (the class realm), packed, little-endian:
//
//   offset  width  field
//   0       u16    version: 1 (0: a record of the earlier format, which
//                  supports neither protected fields nor a content index)
//   2       u16    0
//   4       6      reference counter (o_object_header's counter pair): the
//                  tag-reference count, then the object-reference count:
//                  one for the class factory, one per materialized
//                  instance, one per stored member referring to the class
//   10      u64    random id (randomU64 at creation, never read)
//   18      u32    string-pool key of the class name
//   22      u32    string-pool key of the module name, 0: unknown
//   26      u32    string-pool key of the explicit type id, 0: none
//   30      u32    string-pool key of the declared prefix name, 0: none
//                  (never read)
//   34      u64    fields matrix (VLimitedMatrix of o_field, 21 rows)
//   42      u64    row fidelity table (v_bvector of (u8, u32) pairs)
//   50      u64    schema (its matrix root, Schema.hpp)
//   58      u32    flags, below
//   62      u64    unique address of the singleton instance, 0: none
//   70      u32    class reference of the base class, 0: a root class
//   74      u32    depth: 0 for a root class, else the base's depth + 1
//   78      u64    field-safe record, 0 until first needed
//   86      u64    content index record, 0 until first used
//
// Bytes 2 to 9 are an o_object_header (ObjectHeader.hpp). Plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/storage/ByteOrder.hpp"
#include "object_model/object/ObjectHeader.hpp"

namespace kvl::object_model {

struct o_class {
  static constexpr std::size_t kSize = 94;
  static constexpr std::uint16_t kVersion = 1;

  static constexpr std::size_t kVersionOffset = 0;
  static constexpr std::size_t kHeader = 2;
  static constexpr std::size_t kRandomId = 10;
  static constexpr std::size_t kName = 18;
  static constexpr std::size_t kModule = 22;
  static constexpr std::size_t kTypeId = 26;
  static constexpr std::size_t kPrefixName = 30;
  static constexpr std::size_t kFields = 34;
  static constexpr std::size_t kRowFidelities = 42;
  static constexpr std::size_t kSchema = 50;
  static constexpr std::size_t kFlags = 58;
  static constexpr std::size_t kSingleton = 62;
  static constexpr std::size_t kBaseClass = 70;
  static constexpr std::size_t kDepth = 74;
  static constexpr std::size_t kFieldSafe = 78;
  static constexpr std::size_t kContentIndex = 86;

  // Flag bits at offset 58.
  static constexpr std::uint32_t kSingletonFlag = 0x01;
  static constexpr std::uint32_t kNoDefaultTags = 0x02;
  static constexpr std::uint32_t kImmutable = 0x04;
  static constexpr std::uint32_t kProtectFields = 0x08;
  static constexpr std::uint32_t kIntern = 0x10;
  static constexpr std::uint32_t kAccessControl = 0x20;

  std::byte m_bytes[kSize];

  std::uint16_t version() const noexcept { return loadLE<std::uint16_t>(m_bytes + kVersionOffset); }
  std::uint32_t get32(std::size_t offset) const noexcept { return loadLE<std::uint32_t>(m_bytes + offset); }
  std::uint64_t get64(std::size_t offset) const noexcept { return loadLE<std::uint64_t>(m_bytes + offset); }
  void set16(std::size_t offset, std::uint16_t value) noexcept { storeLE(m_bytes + offset, value); }
  void set32(std::size_t offset, std::uint32_t value) noexcept { storeLE(m_bytes + offset, value); }
  void set64(std::size_t offset, std::uint64_t value) noexcept { storeLE(m_bytes + offset, value); }

  o_object_header& header() noexcept { return o_object_header::at(m_bytes + kHeader); }
  const o_object_header& header() const noexcept { return o_object_header::at(m_bytes + kHeader); }
};
static_assert(sizeof(o_class) == o_class::kSize && alignof(o_class) == 1);

}  // namespace kvl::object_model
