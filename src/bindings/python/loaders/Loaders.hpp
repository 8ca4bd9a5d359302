// What the loaders of PyToolkit (PyToolkit.hpp, the Loaders section) take
// from the layer of immutable memo objects, installed by it (or by a test):
// opening an immutable image as a Python instance of a type, the embedded
// object views and members, and the unique address an immutable instance
// or view stands for. Until installed, the loaders refuse such objects with
// InternalException "Immutable objects cannot be loaded: none installed".
//
// Mutable memo objects reach the loaders through the memo-object services
// (object_model/object/Object.hpp), collections through their bindings
// (object_model/collection/CollectionKinds.hpp).
//
// Every hook is called with the GIL and the API lock held; results are new
// references (null only with an exception thrown instead).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {
class Class;
class ClassFactory;
}  // namespace kvl::object_model

namespace kvl::python {

struct ImmutableObjectLoaders {
  using Allocation = std::pair<std::uint64_t, std::uint64_t>;

  // A new instance of the type over the immutable image at the address.
  PyObject* (*open)(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                    const std::shared_ptr<object_model::Class>& cls, AccessFlags access) = nullptr;
  // PyToolkit::unloadEmbeddedObject and unloadEmbeddedInstance.
  PyObject* (*embeddedObject)(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                              object_model::ClassFactory& factory, PyTypeObject* defaultType,
                              std::uint16_t instanceId, AccessFlags access, PyObject* host,
                              std::optional<Allocation> hostAllocation) = nullptr;
  PyObject* (*embeddedInstance)(const swine_ptr<Fixture>& fixture, PyObject* root,
                                std::span<const std::byte> member) = nullptr;
  // The unique address an immutable instance or embedded view stands for
  // (0 when it stands for none any more).
  std::uint64_t (*uniqueAddressOf)(PyObject* object) = nullptr;
};

void setImmutableObjectLoaders(const ImmutableObjectLoaders& loaders) noexcept;
const ImmutableObjectLoaders& getImmutableObjectLoaders() noexcept;

}  // namespace kvl::python
