/*
 * Stores a mutable byte string in a block vector and exposes it to Python values. Reads walk the
 * vector one data block at a time through forEachRun, except single-byte access and equals. Writes
 * put the last byte first, so that the vector has its final shape before the bulk of the bytes is
 * copied or moved. The link holds the fixture and the collector registration: constructors
 * register as their last step, while the destructor and dropNow unregister. Values from Python are
 * converted before the array is touched, so a rejected value changes nothing.
 */
#include "object_model/bytearray/ByteArray.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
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
  // The unique allocation reports its instance id through `id`, and the id is then handed to the
  // vector. Registration waits until the content is in place, because a constructor that raises
  // runs no destructor to undo it.
  m_vector = Vector(*fixture, Vector::unique, id, access);
  m_vector.setInstanceId(id);
  appendBytes(bytes);
  registerWith(true);
}

ByteArray::ByteArray(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : m_vector(Vector::strict, mptr(*fixture, address), access), m_link(fixture, access) {
  registerWith(false);
}

ByteArray::~ByteArray() { m_link.unregisterOnDestroy(this); }

void ByteArray::registerWith(bool created) {
  // The collector receives `this` as the handle pointer, which is right only while the vector lies
  // at offset 0 of the object.
  assert(static_cast<const void*>(this) == static_cast<const void*>(&m_vector));
  m_link.registerWith(this, getGC0OpIndex(), created);
}

std::uint64_t ByteArray::getUniqueAddress() const {
  // The head inside the record does not know where the record lies, so the handle supplies the
  // address.
  return o_object_base::at(m_vector.getHeaderBytes()).getUniqueAddress(getAddress());
}

unsigned int ByteArray::getObjectRefs() const { return o_object_base::at(m_vector.getHeaderBytes()).header().getObjectRefs(); }

bool ByteArray::hasRefs() const {
  // The null test comes first because a null handle has no header bytes to read.
  return !isNull() && o_object_base::at(m_vector.getHeaderBytes()).header().hasRefs();
}

void ByteArray::incRef() { o_object_base::at(m_vector.modifyHeaderBytes()).header().incRef(false); }

void ByteArray::decRef() { o_object_base::at(m_vector.modifyHeaderBytes()).header().decRef(false); }

std::uint8_t ByteArray::byteOf(PyObject* value) {
  const std::int64_t n = PyTypeManager::get().extractInt64(value);
  // A result of -1 may be the int -1 or a conversion that left a Python error pending. The pending
  // error is cleared so that it does not survive beside the exception below. Thus -1, 256 and an
  // int that fails to convert with an error set all end in the same message, while 0 and 255 pass.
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

void ByteArray::insert(std::uint64_t index, PyObject* value) {
  const std::uint64_t total = size();
  if (index > total) THROWF(InputException) << "Index out of range: " << index;
  const std::uint8_t byte = byteOf(value);
  // The append case also covers the empty array, so total is at least 1 below and total - 1 cannot
  // wrap.
  if (index == total) {
    setAt(total, byte);
    return;
  }
  getFixture()->onUpdated();
  // The last byte first: the array takes its final size (and block shape)
  // before anything moves.
  m_vector.push_back(m_vector.getItem(total - 1));
  // Bytes [index, high) still move up by one, from the end down: the byte
  // at high - 1 goes to high on its own (high may open the next block), the
  // rest of its block's run by one move within the block.
  const std::uint32_t k = m_vector.getSizeClass();
  // Run length is 1 << shift, read after the push_back because growth may change the size class. A
  // data shift of 12 with size class 2 gives 10, runs of 1024 bytes; a class at or above the data
  // shift gives 0, runs of one byte.
  const std::uint32_t shift = m_vector.getDataShift() - std::min(k, m_vector.getDataShift());
  std::uint64_t high = total - 1;
  while (high > index) {
    const std::uint64_t first = std::max(((high - 1) >> shift) << shift, index);
    // This copy must precede the memmove, which overwrites position high - 1. With runs of 4,
    // inserting v at 1 in "abcde": the push_back gives "abcdee", this line "abcdde", the memmove
    // of 2 bytes "abbcde", and the final store "avbcde".
    m_vector.setItem(high, m_vector.getItem(high - 1));
    if (high - 1 > first) {
      std::byte* run = m_vector.modifyItemData(first);
      std::memmove(run + 1, run, static_cast<std::size_t>(high - 1 - first));
    }
    high = first;
  }
  m_vector.setItem(index, std::byte{byte});
}

void ByteArray::appendBytes(std::span<const std::byte> bytes) {
  // An empty span has no last byte, and total - 1 would wrap on an empty array.
  if (bytes.empty()) return;
  const std::uint64_t from = size();
  const std::uint64_t total = from + bytes.size();
  // The last byte first: the array takes its final size (and block shape),
  // then the rest is copied a block at a time.
  m_vector.setItem(total - 1, bytes.back());
  const std::uint32_t k = m_vector.getSizeClass();
  const std::uint32_t shift = m_vector.getDataShift() - std::min(k, m_vector.getDataShift());
  for (std::uint64_t at = from; at < total - 1;) {
    // Each copy ends at a run boundary or before the last byte, already stored. Appending 6 bytes
    // at 3 with runs of 4 stores position 8 first, then copies position 3, then 4 to 7.
    const std::uint64_t end = std::min(((at >> shift) + 1) << shift, total - 1);
    std::memcpy(m_vector.modifyItemData(at), bytes.data() + (at - from), static_cast<std::size_t>(end - at));
    at = end;
  }
}

template <class F>
void ByteArray::forEachRun(std::uint64_t from, std::uint64_t to, F&& run) const {
  while (from < to) {
    const Vector::const_iterator at(m_vector, from);
    // getLast is an exclusive end, cut to `to` for the final block. The callbacks in this file use
    // the bytes before they return and keep no pointer.
    const std::uint64_t end = std::min(at.getLast(), to);
    run(at.data(), static_cast<std::size_t>(end - from));
    from = end;
  }
}

void ByteArray::copyTo(std::byte* out, std::uint64_t from, std::uint64_t length) const {
  assert(from + length <= size());
  forEachRun(from, from + length, [&](const std::byte* bytes, std::size_t n) {
    std::memcpy(out, bytes, n);
    out += n;
  });
}

void ByteArray::setAt(std::uint64_t index, std::uint8_t byte) {
  // The fixture is told of the update before the vector is written.
  getFixture()->onUpdated();
  m_vector.setItem(index, std::byte{byte});
}

std::uint64_t ByteArray::count(std::uint8_t byte) const {
  std::uint64_t result = 0;
  forEachRun(0, size(), [&](const std::byte* bytes, std::size_t n) {
    result += static_cast<std::uint64_t>(std::count(bytes, bytes + n, std::byte{byte}));
  });
  return result;
}

std::uint64_t ByteArray::count(std::span<const std::byte> pattern) const {
  const std::size_t m = pattern.size();
  if (m == 0) return size() + 1;
  if (m == 1) return count(std::to_integer<std::uint8_t>(pattern[0]));
  // The window holds bytes of the array from some position on; a match may
  // begin at `start` or later (the end of the last match). What is kept for
  // the next window: the last m - 1 bytes, none before `start`.
  constexpr std::size_t kWindow = 256 * 1024;
  std::vector<std::byte> window;
  window.reserve(kWindow + m);
  std::size_t start = 0;
  std::uint64_t result = 0;
  const auto scan = [&](bool last) {
    const std::byte* data = window.data();
    const std::size_t n = window.size();
    // The sum is compared, not n - start, so that the memmem length stays non-negative. Pattern
    // "aa" in "aaaa" hits at 0 and 2, start becoming 2 and then 4: two matches.
    while (start + m <= n) {
      const void* hit = memmem(data + start, n - start, pattern.data(), m);
      if (!hit) break;
      ++result;
      start = static_cast<std::size_t>(static_cast<const std::byte*>(hit) - data) + m;
    }
    if (last) return;
    // With 10 bytes, m = 3 and the last match ending at 4, bytes 8 and 9 are kept; if it ended at
    // 9, only byte 9 is. Keeping more would let a match reuse counted bytes.
    const std::size_t keep = std::max(start, n >= m - 1 ? n - (m - 1) : 0);
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(keep));
    start = 0;
  };
  forEachRun(0, size(), [&](const std::byte* bytes, std::size_t n) {
    window.insert(window.end(), bytes, bytes + n);
    if (window.size() >= kWindow + m) scan(false);
  });
  // Searches what is left after the last full window; for an array shorter than a window this is
  // the only scan.
  scan(true);
  return result;
}

std::uint64_t ByteArray::count(const ByteArray& pattern) const {
  // The pattern is copied out first, so counting an array in itself works too.
  std::vector<std::byte> bytes(pattern.size());
  pattern.copyTo(bytes.data(), 0, bytes.size());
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
  // The source is held before the link is moved. The copy is made first: if it raises, this object
  // still names its old record. The old address is read before destroy, since the entries are
  // moved from it to the new one.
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
    // Unregistering comes before the handle is emptied, while it still names the record. This
    // branch does not call destroy; an unregistered array frees its record directly.
    m_link.unregisterOnDestroy(this);
    m_vector = Vector();
  } else {
    destroy();
  }
  m_link.invalidate();
}

}  // namespace kvl::object_model
