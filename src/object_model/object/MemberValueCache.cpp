// MemberValueCache (MemberValueCache.hpp).
#include "object_model/object/MemberValueCache.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "bindings/python/ApiLock.hpp"

namespace kvl::object_model {

MemberValueCache::MemberValueCache() : m_fillAt(python::apiEpoch() + 1) {}

void MemberValueCache::replace(Entry& entry, PyObject* value, bool borrowed) noexcept {
  PyObject* old = entry.borrowed() ? nullptr : entry.value();
  entry.valueBits = Entry::bitsOf(borrowed ? value : Py_NewRef(value), borrowed);
  Py_XDECREF(old);
}

PyObject* MemberValueCache::findEqual(PyObject* name) const noexcept {
  // An exact str's hash cannot fail and is kept in the object once known;
  // equal names have equal kinds, lengths and code units.
  if (!PyUnicode_CheckExact(name)) return nullptr;
  const Py_hash_t hash = PyObject_Hash(name);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  const int kind = PyUnicode_KIND(name);
  for (const Entry& entry : m_entries) {
    if (entry.hash != hash || PyUnicode_GET_LENGTH(entry.name) != length || PyUnicode_KIND(entry.name) != kind) {
      continue;
    }
    if (std::memcmp(PyUnicode_DATA(entry.name), PyUnicode_DATA(name), static_cast<std::size_t>(length) * kind) == 0) {
      return serve(entry);
    }
  }
  return nullptr;
}

bool MemberValueCache::keep(PyObject* name, PyObject* value, std::uint64_t epoch, bool borrowed) {
  assert(PyUnicode_CheckExact(name) && value != nullptr);
  if (m_epoch != epoch) {
    clear();
    m_epoch = epoch;
  }
  Entry* same = nullptr;
  for (Entry& entry : m_entries) {
    if (entry.name == name) {
      same = &entry;
      break;
    }
  }
  if (same) {
    replace(*same, value, borrowed);
    return true;
  }
  // The same name by value under another str object: the newer one is kept,
  // so that neither is served a value the other replaced.
  const Py_hash_t hash = PyObject_Hash(name);
  if (hash == -1) {
    PyErr_Clear();
    return false;
  }
  for (Entry& entry : m_entries) {
    if (entry.hash != hash) continue;
    const int compared = PyUnicode_Compare(entry.name, name);
    if (compared == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (compared != 0) continue;
    replace(entry, value, borrowed);
    Py_SETREF(entry.name, Py_NewRef(name));
    return true;
  }
  if (m_entries.size() >= kEntries) return false;
  m_entries.push_back(Entry::make(name, value, hash, borrowed));
  return true;
}

void MemberValueCache::Entries::reserveSlow(std::size_t count) {
  if (m_block && m_block->capacity >= count) return;
  // At least one entry: a block once made stays (clear keeps the room).
  if (count == 0) count = 1;
  Header* block = nullptr;
  if (!m_block && s_spare != nullptr && s_spare->capacity >= count) {
    block = std::exchange(s_spare, nullptr);
  } else {
    block = static_cast<Header*>(::operator new(sizeof(Header) + count * sizeof(Entry)));
    block->capacity = static_cast<std::uint32_t>(count);
  }
  block->size = 0;
  if (m_block) {
    std::memcpy(reinterpret_cast<Entry*>(block + 1), items(), m_block->size * sizeof(Entry));
    block->size = m_block->size;
    release(m_block);
  }
  m_block = block;
}

void MemberValueCache::Entries::release(Header* block) noexcept {
  if (s_spare != nullptr && s_spare->capacity >= block->capacity) {
    ::operator delete(block);
    return;
  }
  ::operator delete(std::exchange(s_spare, block));
}

void MemberValueCache::Entries::grow() {
  const std::size_t held = size();
  reserve(held < 4 ? 4 : std::max(held + 1, std::min(2 * held, kEntries)));
}

void MemberValueCache::clear() noexcept {
  if (!m_entries) return;
  // Names are exact str and values the unloaders' own immutable types: no
  // release runs Python code that could reach this cache. The room is kept
  // for the next fill.
  for (Entry& entry : m_entries) {
    Py_DECREF(entry.name);
    if (!entry.borrowed()) Py_DECREF(entry.value());
  }
  m_entries.clear();
}

}  // namespace kvl::object_model
