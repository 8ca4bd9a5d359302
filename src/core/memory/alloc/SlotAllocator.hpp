// SlotAllocator: the allocator of a fixture. Allocations are routed by their
// slot argument: slot 0 to the general allocator (the prefix's meta
// allocator), any other slot to the allocator registered for it (a reserved
// slab is registered as slot 2). The routed call gets slot 0 and the other
// arguments unchanged.
//
// Everything that starts from an address (free, sizes, look-ups, inRange)
// goes to the general allocator whatever slot the address came from: the
// general allocator finds the slab by address. commit and detach reach the
// general allocator first, then every registered one; flush and close do
// nothing.
//
// Errors (InternalException): setSlot(0, ...) "slot 0 is reserved for the
// general allocator"; getSlot, tryAlloc and tryAllocUnique with a slot that
// is 0 (getSlot only), beyond the table or empty: "slot <n> not found".
//
// Thread safety: none; the fixture's locks serialise all calls.
#pragma once

#include <memory>
#include <vector>

#include "core/memory/alloc/Allocator.hpp"

namespace kvl {

class SlotAllocator final : public Allocator {
public:
  explicit SlotAllocator(std::shared_ptr<Allocator> general);
  ~SlotAllocator();

  void setSlot(std::uint32_t slot, std::shared_ptr<Allocator> allocator);
  Allocator& getSlot(std::uint32_t slot) const;
  Allocator& getGeneral() const noexcept { return *m_general_ptr; }

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned,
                                              std::uint8_t realm, std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  std::uint64_t getAllocSize(std::uint64_t address, std::uint8_t realm) override;
  std::uint64_t getAllocSize(std::uint64_t address) override;
  bool isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size) override;
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override;
  Allocation findAllocation(std::uint64_t address, std::uint8_t realm) override;
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override;
  void detach() override;
  void flush() override;
  bool inRange(std::uint64_t address) override;
  Range getRange(std::uint32_t slot) override;
  void close() override;

private:
  Allocator& route(std::uint32_t slot) const;

  std::shared_ptr<Allocator> m_general;
  Allocator* m_general_ptr;
  std::vector<std::shared_ptr<Allocator>> m_slots;
};

}  // namespace kvl
