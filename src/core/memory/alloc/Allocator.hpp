// core/memory/alloc: what hands out and frees the addresses of a prefix - the
// Allocator interface and its implementations (meta, slab, bitset, slot,
// algo, one-shot), the slab manager with its cache, and Memspace, a prefix
// with its allocator (mptr names a record in one). It may include
// core/memory/address, core/memory/cache, core/storage, core/utils, and the
// core collections and vspace records its slabs are kept in.

// Allocator: hands out, sizes, looks up and frees the addresses of a prefix.
// Implementations belong to the storage engine (meta, slab, bitset, slot,
// algo, one-shot and DRAM allocators).
//
// Contract:
//   - tryAlloc / tryAllocUnique return no value when space is exhausted (they
//     throw only for misuse); alloc / allocUnique turn that into
//     InternalException "Allocator: out of memory";
//   - a unique address is the address shifted left by 14 bits or-ed with a
//     14-bit instance id;
//   - realm 0 is the default realm, memo-object records live in realm 1. An
//     implementation that checks realms reports an address of another realm
//     as BadAddressException "Invalid address accessed"; the realm-taking
//     forms default to the plain ones, ignoring the realm;
//   - isAllocated writes the allocation's size when it returns true;
//   - findAllocation of an address inside no allocation throws
//     BadAddressException;
//   - commit and detach may be called at any time between operations, close
//     once at the end.
// Allocators are owned through shared pointers that know their concrete type:
// the destructor is protected and not virtual. Implementations take their own
// locks.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/memory/address/UniqueAddress.hpp"

namespace kvl {

class Allocator {
public:
  // (first address, size) of an allocation.
  using Allocation = std::pair<std::uint64_t, std::uint64_t>;
  // (first address, end address when bounded) of a slot.
  using Range = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

  virtual std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                std::uint8_t realm, std::uint8_t locality) = 0;
  virtual std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                      std::uint8_t realm, std::uint8_t locality);
  virtual void free(std::uint64_t address) = 0;
  virtual std::uint64_t getAllocSize(std::uint64_t address, std::uint8_t realm);
  virtual std::uint64_t getAllocSize(std::uint64_t address) = 0;
  virtual bool isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size);
  virtual bool isAllocated(std::uint64_t address, std::uint64_t* size) = 0;
  virtual Allocation findAllocation(std::uint64_t address, std::uint8_t realm);
  virtual Allocation findAllocation(std::uint64_t address) = 0;
  virtual void commit() = 0;
  // Drops cached mappings.
  virtual void detach() = 0;
  virtual void flush() = 0;
  virtual bool inRange(std::uint64_t address) = 0;
  // Slot 0 spans the whole space by default; other slots are refused with
  // InternalException "Invalid / unsupported slot number".
  virtual Range getRange(std::uint32_t slot);
  virtual void close() = 0;

  std::uint64_t alloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                      std::uint8_t locality);
  UniqueAddress allocUnique(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                            std::uint8_t locality);

protected:
  Allocator() = default;
  Allocator(const Allocator&) = default;
  Allocator& operator=(const Allocator&) = default;
  ~Allocator() = default;
};

}  // namespace kvl
