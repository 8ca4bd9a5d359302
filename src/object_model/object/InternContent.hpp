// Intern content: the 64-bit content key of an immutable instance's content
// and the comparison of two contents, as an intern class's content index
// (class/ContentIndex.hpp) uses them.
//
// A content comes as the initializer of an instance not yet written, or as
// a stored field map (of a host or of an embedded child); values inside are
// fixed values (storage class, word), stored items, staged Python values and
// plain Python values. Equal contents give the same key and compare 0
// whatever their shape.
//
// Canonical stream (token, payload; u32 / u64 little-endian):
//   1 object    1, u32 class ref, 2, u64 field count F, u64 sum of the F
//               field hashes, each over 2, u32 field key, value stream
//   3 tuple     3, u64 count, the items in order (lists too)
//   4 set       4, u64 count, u64 sum of the member hashes
//   5 dict      5, u64 count, u64 sum of the pair hashes over 6, key, value
//   7 None; 8 bool (one byte 1/0); 9 integer (u64 of the signed value);
//   10 float (u64 bits); 11 string (u64 length, UTF-8); 12 bytes (u64
//   length, bytes); 13 other word (storage class byte, u64 word)
// Hash: FNV-1a from 0x14650fb0739d0383 (prime 0x100000001b3). A field,
// member or pair hash starts from a fresh state and a fresh StreamBudget;
// sums are modulo 2^64, so the key ignores field order, the pos_vt /
// index_vt split and set and dict order. A packed slot s of key k has field
// key 0x80000000 | ((k & 0x1FFFFFF) << 6) | s.
//
// StreamBudget: at most 1,048,576 bytes per stream (charged as written; an
// object reference charges 1024). The comparator charges each side per
// field, member and pair the same way. Nesting deeper than 1000 levels (a
// reference cycle through sub-hashes, which restart their budgets) fails
// like an exhausted budget: InputException "Intern content stream size
// threshold exceeded; possible reference cycle".
//
// Comparison: -1, 0 or 1; 0 exactly when the canonical streams are equal
// value for value (True and 1, 1.0 and 1, 0.0 and -0.0, str and bytes
// differ; a list and a tuple of equal items are equal). compare(a, b) ==
// -compare(b, a): tokens, class refs, counts, lengths and words order as
// their little-endian bytes; bytes as unsigned bytes; tuples by their first
// unequal item; unequal sets, dicts and objects (fields) by their stream
// hashes (a 64-bit collision between unequal contents gives -1 both ways).
// Members, keys and fields are matched through their hashes, then
// compared, so a comparison never depends on Python's equality.
//
// References: an OBJECT_REF / EMBEDDED_OBJECT_REF fixed value, or a
// materialized immutable instance, is followed to its stored field map in
// the memspace (openStoredFieldMap); a null memspace refuses ("Fixture is
// required for intern object references").
//
// Errors: the texts of the header above and of the readers (a damaged field
// map fails, never reads past its limit). Every call holds the GIL.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "core/memory/address/UniqueAddress.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object/ObjectRecord.hpp"

namespace kvl {
class Memspace;
}

namespace kvl::object_model {

class ImmutableObjectInitializer;

class StreamBudget {
public:
  static constexpr std::uint64_t kLimit = 1048576;
  void add(std::uint64_t bytes);
  std::uint64_t used() const noexcept { return m_count; }

private:
  std::uint64_t m_count = 0;
};

// The field map of a stored immutable object, mapped: its host's record is
// held for as long as this lives.
struct StoredFieldMap {
  const std::byte* fieldMap = nullptr;
  const std::byte* limit = nullptr;
  v_object<o_object_record, 0, 1> host;
};
// The field map of the object at a unique address: a host record (the
// address starts an immutable record of that instance id; 0 takes any) or a
// child it lists. Else InputException "intern object reference does not
// resolve to an immutable object".
StoredFieldMap openStoredFieldMap(Memspace& memspace, UniqueAddress object);

std::uint64_t getInternContentKey(Memspace* memspace, ImmutableObjectInitializer& initializer);
std::uint64_t getInternContentKey(Memspace* memspace, const std::byte* fieldMap, const std::byte* limit);
// The key of a Python value alone (its value stream).
std::uint64_t getInternValueKey(Memspace* memspace, PyObject* value);

int compareInternContent(Memspace* memspace, ImmutableObjectInitializer& initializer, const std::byte* fieldMap,
                         const std::byte* limit);
int compareInternContent(Memspace* memspace, const std::byte* leftMap, const std::byte* leftLimit,
                         const std::byte* rightMap, const std::byte* rightLimit);
int compareInternContent(Memspace* memspace, ImmutableObjectInitializer& left, ImmutableObjectInitializer& right);

// How a materialized immutable memo instance found in a value gives its
// unique address (0: none); installed by the immutable objects.
void setInternUniqueAddressOf(std::uint64_t (*uniqueAddressOf)(PyObject*)) noexcept;

}  // namespace kvl::object_model
