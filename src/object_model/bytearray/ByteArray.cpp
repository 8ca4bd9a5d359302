#include "object_model/bytearray/ByteArray.hpp"

#include <cassert>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/collection/VectorCollectionRow.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::PyTypeManager;
using python::shared_py_object;

std::uint32_t ByteArray::getGC0OpIndex() { return VectorCollectionRow<ByteArray>::index(); }

ByteArray::ByteArray(const swine_ptr<Fixture>& fixture, std::span<const std::byte> bytes, AccessFlags access)
    : m_link(fixture, access) {
  std::uint16_t id = 0;
  m_vector = Vector(*fixture, Vector::unique, id, access);
  m_vector.setInstanceId(id);
  for (const std::byte byte : bytes) m_vector.push_back(byte);
  registerWith(true);
}

ByteArray::ByteArray(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : m_vector(Vector::strict, mptr(*fixture, address), access), m_link(fixture, access) {
  registerWith(false);
}

ByteArray::~ByteArray() { m_link.unregisterOnDestroy(this); }

void ByteArray::registerWith(bool created) {
  assert(static_cast<const void*>(this) == static_cast<const void*>(&m_vector));
  m_link.registerWith(this, getGC0OpIndex(), created);
}

std::uint64_t ByteArray::getUniqueAddress() const {
  return o_object_base::at(m_vector.getHeaderBytes()).getUniqueAddress(getAddress());
}

unsigned int ByteArray::getObjectRefs() const { return o_object_base::at(m_vector.getHeaderBytes()).header().getObjectRefs(); }

bool ByteArray::hasRefs() const {
  return !isNull() && o_object_base::at(m_vector.getHeaderBytes()).header().hasRefs();
}

void ByteArray::incRef() { o_object_base::at(m_vector.modifyHeaderBytes()).header().incRef(false); }

void ByteArray::decRef() { o_object_base::at(m_vector.modifyHeaderBytes()).header().decRef(false); }

std::uint8_t ByteArray::byteOf(PyObject* value) {
  const std::int64_t n = PyTypeManager::get().extractInt64(value);
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  else if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  THROWF(InputException) << "byte must be in range(0, 256)";
  __builtin_unreachable();
}

shared_py_object ByteArray::getItem(std::uint64_t index) const {
  if (index >= size()) THROWF(InputException) << "Index out of range: " << index;
  return shared_py_object(PyLong_FromLong(at(index)));
}

void ByteArray::setItem(std::uint64_t index, PyObject* value) {
  if (index >= size()) THROWF(InputException) << "Index out of range: " << index;
  setAt(index, byteOf(value));
}

void ByteArray::append(PyObject* value) { setAt(size(), byteOf(value)); }

void ByteArray::setAt(std::uint64_t index, std::uint8_t byte) {
  getFixture()->onUpdated();
  m_vector.setItem(index, std::byte{byte});
}

std::uint64_t ByteArray::count(std::uint8_t byte) const {
  std::uint64_t result = 0;
  for (auto it = m_vector.begin(), end = m_vector.end(); it != end; ++it) {
    result += std::to_integer<std::uint8_t>(*it) == byte ? 1 : 0;
  }
  return result;
}

std::uint64_t ByteArray::count(std::span<const std::byte> pattern) const {
  const std::size_t m = pattern.size();
  if (m == 0) return size() + 1;
  if (m == 1) return count(std::to_integer<std::uint8_t>(pattern[0]));
  // border[j]: the longest proper prefix of pattern[0, j) that is also its
  // suffix.
  std::vector<std::uint32_t> border(m + 1, 0);
  for (std::size_t j = 2; j <= m; ++j) {
    std::uint32_t b = border[j - 1];
    while (b > 0 && pattern[b] != pattern[j - 1]) b = border[b];
    border[j] = pattern[b] == pattern[j - 1] ? b + 1 : 0;
  }
  std::uint64_t result = 0;
  std::size_t matched = 0;
  for (auto it = m_vector.begin(), end = m_vector.end(); it != end;) {
    if (*it == pattern[matched]) {
      ++it;
      if (++matched == m) {
        ++result;
        matched = 0;
      }
    } else if (matched > 0) {
      matched = border[matched];
    } else {
      ++it;
    }
  }
  return result;
}

std::uint64_t ByteArray::count(const ByteArray& pattern) const {
  std::vector<std::byte> bytes(pattern.m_vector.begin(), pattern.m_vector.end());
  return count(std::span<const std::byte>(bytes));
}

bool ByteArray::equals(const ByteArray& other) const {
  const std::uint64_t total = size();
  if (total != other.size()) return false;
  auto a = m_vector.begin();
  auto b = other.m_vector.begin();
  for (std::uint64_t i = 0; i < total; ++i, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

void ByteArray::moveTo(const swine_ptr<Fixture>& target) {
  const swine_ptr<Fixture> source = getFixture();
  std::uint16_t id = 0;
  Vector fresh(*target, m_vector, id, m_link.getAccess());
  fresh.setInstanceId(id);
  const std::uint64_t oldAddress = getAddress();
  moveCollectionEntries(source, target, oldAddress, fresh.getAddress());
  m_link.moveRegistration(this, getGC0OpIndex(), source, target);
  m_vector.destroy();
  m_vector = std::move(fresh);
}

void ByteArray::destroy() {
  if (isNull()) return;
  m_vector.destroy();
  m_link.markDropped();
}

void ByteArray::dropNow() {
  if (isNull()) return;
  if (m_link.isRegistered()) {
    m_link.unregisterOnDestroy(this);
    m_vector = Vector();
  } else {
    destroy();
  }
  m_link.invalidate();
}

}  // namespace kvl::object_model
