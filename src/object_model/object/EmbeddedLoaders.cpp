// unloadEmbeddedInstance (EmbeddedLoaders.hpp).
#include "object_model/object/EmbeddedLoaders.hpp"

#include <cstring>

#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/tuple/o_tuple_item.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

// Shared by every call in the process; its makers start null, so nested containers are refused
// until setEmbeddedViewMakers has run.
EmbeddedViewMakers g_makers;

PyObject* checked(PyObject* value, const char* failure) {
  if (value == nullptr) {
    // The C++ exception replaces the Python error, which must not stay set beside it.
    PyErr_Clear();
    THROWF(InputException) << failure;
  }
  return value;
}

std::uint64_t word(const std::byte* at, const std::byte* end) {
  packed::requireWithin(at, 8, end);
  return loadLE<std::uint64_t>(at);
}

// A view of the nested image (u32 size, then the image) over the root.
PyObject* view(const swine_ptr<Fixture>& fixture, PyObject* root, const std::byte* at, const std::byte* end,
               EmbeddedViewMakers::Maker maker, const char* what) {
  // Tested before any byte is read, so a missing root is reported even when the image is cut
  // short.
  if (root == nullptr) THROWF(InputException) << "Embedded " << what << " retrieval requires a root memo object";
  const std::uint32_t length = packed::readU32(at, end);
  packed::requireWithin(at + 4, length, end);
  if (maker == nullptr) THROWF(InternalException) << "Embedded views are not installed";
  // The maker gets a pointer into the record's own bytes, past the 4-byte size, not a copy; those
  // bytes must stay mapped as long as the view reads them.
  return maker(fixture, root, at + 4, length);
}

}  // namespace

void setEmbeddedViewMakers(const EmbeddedViewMakers& makers) noexcept { g_makers = makers; }

PyObject* unloadEmbeddedInstance(const swine_ptr<Fixture>& fixture, PyObject* root, std::span<const std::byte> member) {
  const std::byte* at = member.data();
  const std::byte* end = member.data() + member.size();
  packed::requireWithin(at, 1, end);
  // Steps past the storage class byte, so each case below starts at its payload.
  const auto sc = static_cast<StorageClass>(std::to_integer<std::uint8_t>(*at++));
  switch (sc) {
    case StorageClass::NONE:
      return Py_NewRef(Py_None);
    case StorageClass::STRING_REF:
    case StorageClass::EMBEDDED_STRING: {
      // readVarint moves at to the first text byte, unlike readU32 below, which leaves it in
      // place. The length is then checked against the span before decoding.
      const std::uint32_t length = packed::readVarint(at, end);
      packed::requireWithin(at, length, end);
      return checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(at), length, nullptr),
                     "Failed to convert embedded string");
    }
    case StorageClass::INT64:
      return PyLong_FromLongLong(static_cast<long long>(word(at, end)));
    case StorageClass::PTIME64:
      // Same eight bytes as INT64 but read unsigned: with all bits set this gives
      // 18446744073709551615, where INT64 gives -1.
      return PyLong_FromUnsignedLongLong(word(at, end));
    case StorageClass::FP_NUMERIC64: {
      const std::uint64_t bits = word(at, end);
      double value;
      // Copies the bit pattern into the double; a numeric conversion would change the value, and a
      // pointer cast would break the aliasing rules.
      std::memcpy(&value, &bits, sizeof(value));
      return PyFloat_FromDouble(value);
    }
    case StorageClass::DATE:
    case StorageClass::DATETIME:
    case StorageClass::DATETIME_TZ:
    case StorageClass::TIME:
    case StorageClass::TIME_TZ:
    case StorageClass::DECIMAL:
      return unloadMember(fixture, sc, word(at, end));
    case StorageClass::BYTES:
    case StorageClass::EMBEDDED_BYTES: {
      const std::uint32_t length = packed::readU32(at, end);
      packed::requireWithin(at + 4, length, end);
      // The length takes 4 bytes, hence the offset: in a member with the class at byte 0, the
      // length is at bytes 1 to 4 and the data starts at byte 5. Zero length gives an empty bytes
      // object.
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(at + 4), length),
                     "Failed to convert embedded bytes");
    }
    case StorageClass::BOOLEAN:
      packed::requireWithin(at, 1, end);
      return PyBool_FromLong(std::to_integer<int>(*at) != 0);
    case StorageClass::PACKED_INT32:
      // Decoded as unsigned, so the result is never negative.
      return PyLong_FromUnsignedLong(packed::readVarint(at, end));
    case StorageClass::EMBEDDED_TUPLE:
      return view(fixture, root, at, end, g_makers.tuple, "tuple");
    case StorageClass::EMBEDDED_SET:
      return view(fixture, root, at, end, g_makers.set, "set");
    case StorageClass::EMBEDDED_DICT:
      return view(fixture, root, at, end, g_makers.dict, "dict");
    case StorageClass::EMBEDDED_OBJECT:
      return view(fixture, root, at, end, g_makers.object, "object");
    default:
      THROWF(InputException) << "Unsupported embedded immutable member storage class: " << getStorageClassName(sc);
  }
  __builtin_unreachable();
}

}  // namespace kvl::object_model
