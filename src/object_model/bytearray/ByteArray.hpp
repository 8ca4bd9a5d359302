// ByteArray: the persistent mutable byte string. A block vector of single
// bytes (v_bvector<std::byte>) whose 34-byte header is the root record
// (o_bvector.hpp: the 12-byte object head, root block address, byte count,
// page size, flags), a unique allocation; StorageClass BYTES_ARRAY (25).
// It holds no references, so it moves to another prefix with its content.
//
// Reads that cover the whole array (copyTo, the counts) walk it a data block
// at a time, never a byte at a time. Counting a byte string searches windows
// of the array, each carrying over the bytes where a match may still begin:
// occurrences do not overlap (as Python counts them), the empty string
// occurs size + 1 times.
//
// insert(i, v) puts v before the byte at i and moves the tail up by one; i
// equal to size() appends. The move runs from the end down, a block at a
// time.
//
// Errors: positions out of range InputException "Index out of range: <n>";
// a value that is not an int the extractInt64 error "Expected an integer
// object, got <type>"; an int outside 0..255 InputException "byte must be
// in range(0, 256)" (ValueError in the Python type). Nothing changes on an
// error.
//
// Thread safety: none; the API lock (and the fixture lock for writes).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/collection/Collection.hpp"
#include "object_model/value/StorageClass.hpp"

namespace kvl::object_model {

class ByteArray {
public:
  static constexpr const char* kName = "ByteArray";
  static constexpr StorageClass kStorageClass = StorageClass::BYTES_ARRAY;
  using Vector = v_bvector<std::byte>;

  // New byte array holding a copy of the bytes.
  ByteArray(const swine_ptr<Fixture>& fixture, std::span<const std::byte> bytes, AccessFlags access = {});
  ByteArray(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;
  ~ByteArray();

  python::shared_py_object getItem(std::uint64_t index) const;
  void setItem(std::uint64_t index, PyObject* value);
  void append(PyObject* value);
  // Before the byte at index (index <= size()); the tail moves up by one.
  void insert(std::uint64_t index, PyObject* value);
  // Copies the bytes [from, from + length) into out (from + length <= size()).
  void copyTo(std::byte* out, std::uint64_t from, std::uint64_t length) const;
  // No range check: index below size().
  std::uint8_t at(std::uint64_t index) const { return std::to_integer<std::uint8_t>(m_vector.getItem(index)); }
  // Grows the array to index + 1 first when needed.
  void setAt(std::uint64_t index, std::uint8_t byte);
  std::uint64_t count(std::uint8_t byte) const;
  std::uint64_t count(std::span<const std::byte> pattern) const;
  std::uint64_t count(const ByteArray& pattern) const;
  // The same under the names the Python type uses.
  std::uint64_t countByte(std::uint8_t byte) const { return count(byte); }
  std::uint64_t countBytes(const std::byte* bytes, std::size_t length) const { return count({bytes, length}); }
  std::uint64_t countArray(const ByteArray& pattern) const { return count(pattern); }
  bool equals(const ByteArray& other) const;
  std::uint64_t size() const { return m_vector.size(); }
  void moveTo(const swine_ptr<Fixture>& target);

  swine_ptr<Fixture> getFixture() const { return m_link.getFixture(); }
  swine_ptr<Fixture> tryGetFixture() const noexcept { return m_link.tryGetFixture(); }
  std::uint64_t getAddress() const noexcept { return m_vector.getAddress(); }
  std::uint64_t getUniqueAddress() const;
  bool isNull() const noexcept { return m_vector.isNull(); }
  bool hasRefs() const;
  // The object-reference count of the root record's head.
  unsigned int getObjectRefs() const;
  void incRef();
  void decRef();
  void dropNow();
  // Drops the cached mappings (the atomic sections' detach entry).
  void detach() { m_vector.detach(); }

  static std::uint32_t getGC0OpIndex();

private:
  template <class T>
  friend struct VectorCollectionRow;

  // The checked byte of a Python value.
  static std::uint8_t byteOf(PyObject* value);
  // Appends the bytes, a block at a time.
  void appendBytes(std::span<const std::byte> bytes);
  // Calls run(bytes, length) over [from, to), one call per data block, in
  // order.
  template <class F>
  void forEachRun(std::uint64_t from, std::uint64_t to, F&& run) const;
  void registerWith(bool created);
  void destroy();

  // Must stay first: GC0 knows the array by its header handle.
  Vector m_vector;
  CollectionLink m_link;
};

}  // namespace kvl::object_model
