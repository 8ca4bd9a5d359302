// The 12-byte head of every referenceable persisted root (mutable and
// immutable memo objects, persistent collections) and the reference header
// inside it. Class records reuse the reference header at the same offset to
// count their instances.
//
// o_object_base, 12 bytes, little-endian, unaligned:
//   0   u16  layout version of the enclosing record, written 0
//   2   8    o_object_header: u16 reserved (0), then the 6-byte counter area
//            (o_ref_counter<unsigned int, 6>, core/serialization): the
//            tag-reference count, then the object-reference count, each a
//            packed integer; bytes after the second counter are never read
//   10  u16  instance word: bits 0-13 instance id, bit 14 reserved (0), bit
//            15 set in an immutable object image
//
// Counts: tag references, one per tag on the object (its type tags among
// them); object references, one per persisted member or item that points
// at the root (and one held by the class for its singleton).
//
// Invariants (asserted where written): setting the instance id keeps bits
// 14 and 15; raising a count never leaves the 6-byte area (the first counter
// moves the second one, and refuses with "ref_counter overflow" when the two
// no longer fit; the second is rewritten in place and refuses with
// "packed_int overflow"); a refused change writes nothing.
//
// The operations work on mapped bytes that the caller has made writable
// (for changes) and serialises (the fixture lock); they keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/serialization/ref_counter.hpp"
#include "core/storage/ByteOrder.hpp"

namespace kvl::object_model {

class o_object_header {
public:
  using RefCounter = o_ref_counter<unsigned int, 6>;
  static constexpr std::size_t kSize = 8;

  o_object_header() = delete;

  // The header whose bytes start at `at`.
  static o_object_header& at(std::byte* at) noexcept { return *reinterpret_cast<o_object_header*>(at); }
  static const o_object_header& at(const std::byte* at) noexcept {
    return *reinterpret_cast<const o_object_header*>(at);
  }

  unsigned int getTagRefs() const { return RefCounter::getFirst(RefCounter::area(m_bytes)); }
  unsigned int getObjectRefs() const { return RefCounter::getSecond(RefCounter::area(m_bytes)); }

  // Raises one count by 1. At 0xFFFFFFFF: InternalException "Too many tag
  // references" / "Too many object references".
  void incRef(bool isTag);
  // Lowers one count by 1; true when both are 0 afterwards.
  bool decRef(bool isTag) { return kvl::o_object_header::decRef(m_bytes, isTag); }
  // Either count non-zero.
  bool hasRefs() const { return kvl::o_object_header::hasRefs(m_bytes); }
  bool hasTagRefs() const { return getTagRefs() != 0; }
  // The test of memo objects: tags beyond the object's own type tags, or
  // any object reference.
  // Asked at every release of a memo object. Counts below 128, nearly all,
  // take one byte each (bit 7 clear) and are read here in place; longer
  // ones, or damaged bytes, go the measured way, which refuses the latter.
  bool isReferenced(unsigned int typeTagCount) const {
    const std::byte* counters = RefCounter::area(m_bytes);
    const auto tags = std::to_integer<std::uint8_t>(counters[0]);
    const auto objects = std::to_integer<std::uint8_t>(counters[1]);
    if (((tags | objects) & 0x80) == 0) [[likely]] return tags > typeTagCount || objects != 0;
    std::size_t tagLength = 0;
    return RefCounter::getFirst(counters, tagLength) > typeTagCount ||
           RefCounter::getSecondAfter(counters, tagLength) != 0;
  }

private:
  std::byte m_bytes[kSize];
};
static_assert(sizeof(o_object_header) == o_object_header::kSize && alignof(o_object_header) == 1);

class o_object_base {
public:
  static constexpr std::size_t kSize = 12;
  static constexpr std::uint16_t kInstanceIdMask = 0x3FFF;
  static constexpr std::uint16_t kImmutableBit = 0x8000;

  o_object_base() = delete;

  static o_object_base& at(std::byte* at) noexcept { return *reinterpret_cast<o_object_base*>(at); }
  static const o_object_base& at(const std::byte* at) noexcept {
    return *reinterpret_cast<const o_object_base*>(at);
  }

  // Writes the 12 bytes: version 0, reserved 0, the tag count (low 32 bits
  // of refCounts) then the object count (high 32 bits), instance word 0.
  // Counts that do not fit the area: InternalException "packed_int
  // overflow".
  void init(std::uint64_t refCounts);
  // The same with both counts 0 (bytes 4 and 5 are 00 00).
  void initZero() { init(0); }

  std::uint16_t getVersion() const noexcept { return loadLE<std::uint16_t>(m_bytes); }
  o_object_header& header() noexcept { return o_object_header::at(m_bytes + 2); }
  const o_object_header& header() const noexcept { return o_object_header::at(m_bytes + 2); }

  std::uint16_t getInstanceWord() const noexcept { return loadLE<std::uint16_t>(m_bytes + 10); }
  std::uint16_t getInstanceId() const noexcept { return getInstanceWord() & kInstanceIdMask; }
  bool isImmutableImage() const noexcept { return (getInstanceWord() & kImmutableBit) != 0; }
  // (word AND 0xC000) OR the id's low 14 bits.
  void setInstanceId(std::uint16_t instanceId) noexcept;
  void setImmutableImage(bool immutable) noexcept;

  // (address << 14) | instance id.
  std::uint64_t getUniqueAddress(std::uint64_t address) const noexcept {
    return address << 14 | getInstanceId();
  }

private:
  std::byte m_bytes[kSize];
};
static_assert(sizeof(o_object_base) == o_object_base::kSize && alignof(o_object_base) == 1);

}  // namespace kvl::object_model
