/*
 * Folds storage classes that hold the same kind of value into one schema id, and turns such an id
 * back into a TypeId for reports.
 */
#include "object_model/class/SchemaTypeId.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::object_model {

SchemaTypeId getSchemaTypeId(StorageClass storageClass) noexcept {
  switch (storageClass) {
    case StorageClass::POOLED_STRING:
    case StorageClass::STR64:
      return toInt(StorageClass::STRING_REF);
    case StorageClass::KVL_SERIALIZED:
      return toInt(StorageClass::BYTES);
    case StorageClass::OBJECT_LONG_WEAK_REF:
      return toInt(StorageClass::OBJECT_WEAK_REF);
    default:
      return toInt(storageClass);
  }
}

SchemaTypeId getSchemaTypeId(StorageClass storageClass, unsigned packedCode) {
  // The packed code counts only for PACK_2; with any other class it is ignored, even when above 3.
  if (storageClass != StorageClass::PACK_2) return getSchemaTypeId(storageClass);
  switch (packedCode) {
    case 0:
      return toInt(StorageClass::NONE);
    case 1:
    case 2:
      return toInt(StorageClass::BOOLEAN);
    case 3:
      // Schema ignores deltas of DELETED, so a cell with code 3 adds to no count.
      return toInt(StorageClass::DELETED);
    default:
      THROWF(InputException) << "Invalid packed value store: " << packedCode;
      __builtin_unreachable();
  }
}

TypeId schemaTypeToTypeId(SchemaTypeId type) {
  // Tested before toTypeId, which has no mapping for this id: 246 fits in a byte and would pass
  // the range check below.
  if (type == toInt(StorageClass::EMBEDDED_OBJECT_REF)) return TypeId::MEMO_IMMUTABLE_OBJECT;
  // A stored id past the byte range (damage) is no storage class at all.
  if (type > 0xFF) THROWF(InputException) << "Type ID unknown for storage class: " << type;
  return toTypeId(static_cast<StorageClass>(type));
}

}  // namespace kvl::object_model
