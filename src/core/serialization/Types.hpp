// Type names and serialization type ids.
//
// getTypeName<T>: the run-time type name of T (demangled), without a
// leading "class " or "struct "; computed once per type and kept for the
// whole process. Names key the registry and appear in messages only.
//
// serial::typeId<T>: the process-wide registry of 64-bit type ids, keyed by
// type name. Only ids, never names, reach serialized bytes. Fixed entries,
// loaded on the first call:
//   1 int8   2 int16   3 int32   4 int64   5 uint8   6 uint16   7 uint32
//   8 uint64   9 Address   10 UniqueAddress   11 float   12 double
//   13 std::string   14 TagAddress
// Index types get composite ids, registered by their users before they
// serialize or compare them; the low bits name the index kind:
//   morphing b-index of K -> V   (id(K) << 32) | (id(V) << 16) | 1
//   b-index of K -> V            (id(K) << 32) | (id(V) << 16) | 2
//   in-memory index of K         (id(K) << 16) + 3
//
// Thread safety: every call may run on any thread (the registry is locked).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kvl {

namespace detail {
// name without one leading "class " or "struct ".
std::string stripTypeKeyword(std::string_view name);
std::string typeNameOf(const std::type_info& type);
}  // namespace detail

template <typename T>
const std::string& getTypeName() {
  // Never destroyed: messages built during process teardown may use it.
  static const std::string& name = *new std::string(detail::typeNameOf(typeid(T)));
  return name;
}

namespace serial {

namespace detail {
std::uint64_t typeId(const std::string& typeName, std::uint64_t id);
std::uint64_t morphingUniqueIndexTypeId();
}  // namespace detail

// id 0: the id registered for T; InternalException "Type ID not found for "
// and the type name when there is none.
// id non-zero: registers id for T and returns it; registering the same id
// again is allowed, a different one throws InternalException
// "Different type ID already set for " and the type name. A failing call
// changes nothing.
template <typename T>
std::uint64_t typeId(std::uint64_t id = 0) {
  return detail::typeId(getTypeName<T>(), id);
}

// Registers and returns the composite id of the morphing b-index over
// UniqueAddress keys with Address values, (10 << 32) | (9 << 16) | 1.
// MorphingIndexT is that index type (it belongs to the index code).
template <typename MorphingIndexT>
std::uint64_t initIndexTypeId() {
  return typeId<MorphingIndexT>(detail::morphingUniqueIndexTypeId());
}

}  // namespace serial
}  // namespace kvl
