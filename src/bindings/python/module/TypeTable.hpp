// The static types that the module registers in `kovrel.types`
// (TypeTable.cpp).
#pragma once

#include <Python.h>

#include <cstddef>

namespace kvl::python {

inline constexpr std::size_t kTypeCount = 38;

// The type object at a position of the registration order (below
// kTypeCount); its tp_name is its attribute name in `kovrel.types`.
PyTypeObject* typeObject(std::size_t index) noexcept;

}  // namespace kvl::python
