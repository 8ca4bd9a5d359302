// The typed items of lists and tuples as Python values: making an item's
// member from a value, loading it back, and comparing items with values or
// with each other by Python == (PyToolkit::compare, "Comparison failed" when
// it raises), items stored with the same bytes in one prefix being equal
// without a load.
//
// Requires the GIL and the API lock; writers the fixture lock.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace kvl {
class Fixture;
class Memspace;
}

namespace kvl::object_model {

// The member of a value stored as a collection item (plain table), the
// fixture marked updated.
o_typed_item makeItemMember(const swine_ptr<Fixture>& fixture, PyObject* value, AccessFlags access);
// Releases an item's member.
void releaseItemMember(const swine_ptr<Fixture>& fixture, const o_typed_item& item);
python::shared_py_object loadItem(const swine_ptr<Fixture>& fixture, const o_typed_item& item, AccessFlags access);

// A value loaded from a collection of another prefix, made fit to be stored
// in `fixture`: a persistent tuple of another prefix (which cannot be
// referenced from here) becomes a built-in tuple of the same items, tuples
// within it too; any other value is itself.
python::shared_py_object importItem(const swine_ptr<Fixture>& fixture, PyObject* value);

// Compares the items of one container with one value. An exact str value
// is compared with a stored str by its UTF-8 bytes, no str made.
class ItemMatcher {
public:
  ItemMatcher(const swine_ptr<Fixture>& fixture, PyObject* value, AccessFlags access);
  bool matches(const o_typed_item& item) const;

private:
  const swine_ptr<Fixture>& m_fixture;
  PyObject* m_value;
  AccessFlags m_access;
  // The value's own item when it is a scalar stored in its word.
  o_typed_item m_probe;
  bool m_has_probe = false;
  // The UTF-8 bytes of an exact str value (null otherwise), held by it.
  const char* m_utf8 = nullptr;
  Py_ssize_t m_utf8_size = 0;
};

// A str stored in its record (STRING_REF, in `memspace`) against a value:
// 1 or 0 when the value is an exact str, compared by its UTF-8 bytes; -1
// when this cannot tell (another member or value, a str that cannot be
// encoded). A damaged record raises as loading it would. With `pages`, the
// record is read through the pages it keeps (MemberRecords.hpp).
int compareStoredStr(Memspace& memspace, const o_typed_item& member, PyObject* value,
                     StringRecordPages* pages = nullptr);

// An int stored in its word (INT64) against a value: 1 or 0 when the value
// is an exact int, which equals that member exactly when its word does;
// -1 when this cannot tell (another member or value).
int compareStoredInt(const o_typed_item& member, PyObject* value) noexcept;

// The ring of spare objects SpareInt and SpareStr rewrite (see SpareInt).
// Requires the GIL for every call; the destructor lets the spares go only
// where it can (the GIL held), else leaves them to the interpreter's end.
class SpareRing {
public:
  explicit SpareRing(std::size_t slots) : m_spares(slots == 0 ? 1 : slots, nullptr) {}
  SpareRing(const SpareRing&) = delete;
  SpareRing& operator=(const SpareRing&) = delete;
  ~SpareRing();

protected:
  // The slot the next call takes; the ring moves on.
  PyObject*& takeSlot() noexcept {
    PyObject*& slot = m_spares[m_next];
    m_next = m_next + 1 == m_spares.size() ? 0 : m_next + 1;
    return slot;
  }
  // What that slot holds, the ring left where it is.
  PyObject* peekSlot() const noexcept { return m_spares[m_next]; }

private:
  std::vector<PyObject*> m_spares;
  std::size_t m_next = 0;
};

// Makes the ints a collection gives for its stored int words. Each call
// gives a new reference to an int of the word's value. Outside the small
// ints (which are shared, and given as they are) it rewrites an int it gave
// before when this object's reference is the only one left: the caller
// dropped it, so no one can see it change, and a lookup that gives a value
// read and dropped (d[k] + 1) allocates and frees no object. An int still
// held anywhere is never touched: a new one is made, kept in its place.
// A spare is made wide enough for any 64-bit word.
//
// The spares form a ring of `slots` ints, the calls taking them in turn: one
// slot serves a get whose value is dropped before the next; an iterator that
// reads a batch ahead keeps as many slots as a batch and one more, so that
// the ints of the batch before (dropped by a loop by then, but for the one
// its variable still holds) are rewritten. A caller that keeps every int
// costs one reference more and less per call.
// Requires the GIL for every call.
class SpareInt : private SpareRing {
public:
  explicit SpareInt(std::size_t slots = 1) : SpareRing(slots) {}

  // A new reference to an int of `value`; null with a Python error set.
  PyObject* make(std::int64_t value);
};

// Makes the strs a collection walk gives for its stored ASCII texts, as
// SpareInt makes ints: a str it gave before whose only reference left is
// this object's, of the same length, not interned, is rewritten with the
// new text (its hash forgotten) instead of freed by the loop and made anew.
// Texts that are not ASCII, or of fewer than two characters (the
// interpreter's shared objects), are decoded as decodeStoredText does.
// The same ring of `slots`; same requirements.
class SpareStr : private SpareRing {
public:
  explicit SpareStr(std::size_t slots = 1) : SpareRing(slots) {}

  // A new reference to a str of the UTF-8 `data`; null with a Python error
  // set (no memory, or bytes that are not UTF-8). Inline for a walk's
  // usual step: an ASCII text of 8 to 16 bytes (checked and copied as two
  // words that overlap) written into the spare its slot holds.
  PyObject* make(const char* data, std::size_t size) {
#ifndef Py_GIL_DISABLED
    if (size >= 8 && size <= 16) {
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, data, 8);
      std::memcpy(&tail, data + size - 8, 8);
      PyObject* spare = peekSlot();
      if (!((head | tail) & kHighBits) && reclaim(spare, size)) {
        takeSlot();
        char* text = textOf(spare);
        std::memcpy(text, &head, 8);
        std::memcpy(text + size - 8, &tail, 8);
        return Py_NewRef(spare);
      }
    }
#endif
    return makeFresh(data, size);
  }

private:
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Readies the spare for a new text of `size` characters when it can take
  // one: only this object holds it, so no one sees it change (not a key of
  // any dict, not interned: the interned table's references are not
  // counted), and it has that length. Its cached hash, the only state to
  // reset, is then forgotten; false, nothing changed, otherwise. Spares
  // are made here, exact compact ASCII strs.
  static bool reclaim(PyObject* spare, std::size_t size) noexcept {
    if (!spare || Py_REFCNT(spare) != 1 || static_cast<std::size_t>(PyUnicode_GET_LENGTH(spare)) != size ||
        PyUnicode_CHECK_INTERNED(spare)) {
      return false;
    }
    assert(PyUnicode_CheckExact(spare) && PyUnicode_IS_COMPACT_ASCII(spare));
    reinterpret_cast<PyASCIIObject*>(spare)->hash = -1;
    return true;
  }
  // The characters of a compact ASCII str, which follow its header.
  static char* textOf(PyObject* text) noexcept {
    char* at = reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
    assert(at == static_cast<void*>(PyUnicode_1BYTE_DATA(text)));
    return at;
  }
  // make's other cases: other lengths, texts that are not ASCII, and a new
  // spare when the slot's cannot be rewritten.
  PyObject* makeFresh(const char* data, std::size_t size);
};

// A new reference to the item's value, as loadItem gives it, an int made
// by `ints` (see above).
PyObject* loadItemWith(const swine_ptr<Fixture>& fixture, const o_typed_item& item, AccessFlags access,
                       SpareInt& ints);

// Item a of fixture fa equals item b of fixture fb.
bool itemsEqual(const swine_ptr<Fixture>& fa, const o_typed_item& a, const swine_ptr<Fixture>& fb,
                const o_typed_item& b, AccessFlags access);

}  // namespace kvl::object_model
