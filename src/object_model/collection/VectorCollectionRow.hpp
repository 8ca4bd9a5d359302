// The collector (GC0) row of a collection whose whole content is one block
// vector (List, ByteArray). T keeps its root vector as m_vector (first, as
// Collection.hpp requires) and its CollectionLink as m_link, offers hasRefs,
// destroy, getUniqueAddress, kStorageClass and a (fixture, address)
// constructor that opens the collection, and befriends
// VectorCollectionRow<T>. Included only by T's own source file, so each row
// is instantiated once.
#pragma once

#include <cstdint>
#include <utility>

#include "object_model/value/StorageClass.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

template <class T>
struct VectorCollectionRow {
  // Registers the row on first use (once per process) and returns its index.
  static std::uint32_t index() {
    static const std::uint32_t row = [] {
      GC0_Ops ops;
      ops.hasRefs = [](const void* p) { return static_cast<const T*>(p)->hasRefs(); };
      ops.invalidate = [](void* p) {
        auto* collection = static_cast<T*>(p);
        collection->m_link.invalidate();
        collection->m_vector = typename T::Vector();
      };
      ops.drop = [](void* p) { static_cast<T*>(p)->destroy(); };
      ops.detach = [](void* p) { static_cast<T*>(p)->m_vector.detach(); };
      ops.commit = [](void* p) { static_cast<T*>(p)->m_vector.commit(); };
      ops.getTypedAddress = [](const void* p) {
        return std::pair<std::uint64_t, std::uint8_t>(static_cast<const T*>(p)->getUniqueAddress(),
                                                      toInt(T::kStorageClass));
      };
      ops.dropByAddress = [](swine_ptr<Fixture>& fixture, std::uint64_t address) { T(fixture, address); };
      return GC0::getSharedState()->addOps(toInt(T::kStorageClass), ops);
    }();
    return row;
  }
};

}  // namespace kvl::object_model
