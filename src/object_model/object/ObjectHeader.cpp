/*
 * Edits the persisted 12-byte object head in place. Reference counts are packed integers of
 * varying length, so they are changed through RefCounter, while the instance word stays at offset
 * 10 and is rewritten whole. A new head starts with init, which overwrites all 12 bytes.
 */
#include "object_model/object/ObjectHeader.hpp"

#include <cassert>
#include <cstring>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::object_model {

void o_object_header::incRef(bool isTag) {
  std::byte* counters = RefCounter::area(m_bytes);
  if (isTag) {
    const unsigned int count = RefCounter::getFirst(counters);
    // One more would wrap to 0 and make the object look unreferenced.
    if (count == 0xFFFFFFFFu) THROWF(InternalException) << "Too many tag references";
    RefCounter::setFirst(counters, count + 1);
  } else {
    const unsigned int count = RefCounter::getSecond(counters);
    if (count == 0xFFFFFFFFu) THROWF(InternalException) << "Too many object references";
    RefCounter::setSecond(counters, count + 1);
  }
}

void o_object_base::init(std::uint64_t refCounts) {
  using Packed = o_packed_int<std::uint32_t, 0>;
  // Both counters are measured against the area before anything is written.
  std::byte counters[6]{};
  // The first write advances this cursor, so the object count follows directly: refCounts
  // 0x0000000200000001 gives 01 02 00 00 00 00.
  std::byte* at = counters;
  Packed::write(at, static_cast<std::uint32_t>(refCounts), counters + 6);
  Packed::write(at, static_cast<std::uint32_t>(refCounts >> 32), counters + 6);
  std::memset(m_bytes, 0, 4);
  std::memcpy(m_bytes + 4, counters, 6);
  storeLE<std::uint16_t>(m_bytes + 10, 0);
}

void o_object_base::setInstanceId(std::uint16_t instanceId) noexcept {
  // Id bits above 13 are dropped: word 0x8005 with id 0x4007 becomes 0x8007.
  const std::uint16_t word = static_cast<std::uint16_t>((getInstanceWord() & ~kInstanceIdMask) |
                                                        (instanceId & kInstanceIdMask));
  storeLE(m_bytes + 10, word);
  assert(getInstanceId() == (instanceId & kInstanceIdMask));
}

void o_object_base::setImmutableImage(bool immutable) noexcept {
  const std::uint16_t word = getInstanceWord();
  storeLE(m_bytes + 10, static_cast<std::uint16_t>(immutable ? word | kImmutableBit : word & ~kImmutableBit));
}

}  // namespace kvl::object_model
