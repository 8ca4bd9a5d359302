// SchemaTypeId: the kind under which a class's schema counts a stored value
// (Schema.hpp). It is a storage class code after this mapping:
//
//   POOLED_STRING, STR64      -> STRING_REF
//   KVL_SERIALIZED            -> BYTES
//   PACK_2 with code 0        -> NONE
//   PACK_2 with code 1 or 2   -> BOOLEAN
//   PACK_2 with code 3        -> DELETED
//   OBJECT_LONG_WEAK_REF      -> OBJECT_WEAK_REF
//   any other                 -> itself
//
// The ids are persisted in o_schema items and o_type_item entries: never
// change the mapping. Plain functions; safe from any thread.
#pragma once

#include <cstdint>

#include "object_model/value/StorageClass.hpp"

namespace kvl::object_model {

using SchemaTypeId = std::uint16_t;

// Without the packed code: PACK_2 stays 29.
SchemaTypeId getSchemaTypeId(StorageClass storageClass) noexcept;
// With the 2-bit code of a PACK_2 member; a code above 3: InputException
// "Invalid packed value store: <code>".
SchemaTypeId getSchemaTypeId(StorageClass storageClass, unsigned packedCode);

// The TypeId of a schema type for the schema report: EMBEDDED_OBJECT_REF
// (246, a field holding an embedded immutable object) is reported as the
// immutable memo object type (119); every other id goes through toTypeId
// (InputException "Type ID unknown for storage class: <n>" for the other
// codes from 34 up).
TypeId schemaTypeToTypeId(SchemaTypeId type);

}  // namespace kvl::object_model
