// TagDef: the payload of a tag made from a memo type. resolveClassTag gives
// the prefix UUID and the class record address of the type's class: the
// key under which the type tags of the class's instances are kept in the
// tag index (TagIndex.hpp), so that a tag query by class and the
// instances' type tags agree.
//
// Thread safety: none; callers hold the API lock and the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

namespace kvl::object_model {

class ClassFactory;

struct TagDef {
  std::uint64_t m_prefix_uuid = 0;
  // The class record address, 0 until resolved.
  std::uint64_t m_address = 0;
  PyTypeObject* m_type = nullptr;

  // (prefix UUID, class record address); the class is created under a
  // FixtureLock when missing, so a read-only prefix refuses with "Cannot
  // modify read-only prefix: <name>".
  std::pair<std::uint64_t, std::uint64_t> resolveClassTag(ClassFactory& factory);
  std::uint64_t getAddress(ClassFactory& factory) { return m_address ? m_address : resolveClassTag(factory).second; }
};

}  // namespace kvl::object_model
