// The items of the slab manager's two SGB trees (one pair per allocation
// realm): the slab definitions, found by slab id, and the capacity items,
// through which a slab with room is found.
//
// File formats (little-endian, 12 bytes each, no padding; the trees store the
// items unaligned and copy them in and out with memcpy):
//   SlabDef       u32 slab id, u32 remaining capacity, u32 lost capacity
//   CapacityItem  u32 remaining capacity, u32 lost capacity, u32 slab id
//
// SlabDef orders and matches by slab id alone, so the owner may rewrite the
// two capacity fields of a stored item in place. CapacityItem orders by
// remaining capacity descending (the node minimum has the most room), then
// slab id ascending; the lost capacity takes no part. All comparisons are
// unsigned. Thread safety: plain values.
#pragma once

#include <cstdint>

namespace kvl {

struct SlabDef {
  std::uint32_t m_slab_id = 0;
  std::uint32_t m_remaining_capacity = 0;
  std::uint32_t m_lost_capacity = 0;

  SlabDef() = default;
  SlabDef(std::uint32_t slab_id, std::uint32_t remaining_capacity, std::uint32_t lost_capacity)
      : m_slab_id(slab_id), m_remaining_capacity(remaining_capacity), m_lost_capacity(lost_capacity) {}

  // A bare key is a slab id.
  struct CompT {
    bool operator()(const SlabDef& a, const SlabDef& b) const { return a.m_slab_id < b.m_slab_id; }
    bool operator()(const SlabDef& a, std::uint32_t slab_id) const { return a.m_slab_id < slab_id; }
    bool operator()(std::uint32_t slab_id, const SlabDef& b) const { return slab_id < b.m_slab_id; }
  };
  struct EqualT {
    bool operator()(const SlabDef& a, const SlabDef& b) const { return a.m_slab_id == b.m_slab_id; }
    bool operator()(const SlabDef& a, std::uint32_t slab_id) const { return a.m_slab_id == slab_id; }
  };
};

struct CapacityItem {
  std::uint32_t m_remaining_capacity = 0;
  std::uint32_t m_lost_capacity = 0;
  std::uint32_t m_slab_id = 0;

  CapacityItem() = default;
  CapacityItem(std::uint32_t remaining_capacity, std::uint32_t lost_capacity, std::uint32_t slab_id)
      : m_remaining_capacity(remaining_capacity), m_lost_capacity(lost_capacity), m_slab_id(slab_id) {}

  struct CompT {
    bool operator()(const CapacityItem& a, const CapacityItem& b) const {
      return a.m_remaining_capacity > b.m_remaining_capacity ||
             (a.m_remaining_capacity == b.m_remaining_capacity && a.m_slab_id < b.m_slab_id);
    }
  };
  struct EqualT {
    bool operator()(const CapacityItem& a, const CapacityItem& b) const {
      return a.m_remaining_capacity == b.m_remaining_capacity && a.m_slab_id == b.m_slab_id;
    }
  };
};

static_assert(sizeof(SlabDef) == 12);
static_assert(sizeof(CapacityItem) == 12);

}  // namespace kvl
