// TagAddress: the 64-bit key of a short tag, as the tag index stores it.
//
// A value is in short form when bit 63 is clear, bit 62 set and bits 50 to
// 61 clear ((v & 0xfffc000000000000) == 0x4000000000000000); it then stands
// for the 50-bit address in its low bits. Equality, order (unsigned) and
// hashing use the normalized value (the carried address in short form, the
// whole word otherwise), so a short-form key and the bare address it carries
// are one key. The stored word is kept as given.
#pragma once

#include <compare>
#include <cstdint>

namespace kvl {

class TagAddress {
public:
  static constexpr std::uint64_t kShortFormMask = 0xfffc000000000000ULL;
  static constexpr std::uint64_t kShortFormMarker = 0x4000000000000000ULL;
  static constexpr std::uint64_t kShortFormValueMask = (std::uint64_t{1} << 50) - 1;

  constexpr TagAddress() noexcept = default;
  constexpr explicit TagAddress(std::uint64_t value) noexcept : m_value(value) {}

  static constexpr bool isShortForm(std::uint64_t value) noexcept {
    return (value & kShortFormMask) == kShortFormMarker;
  }
  static constexpr std::uint64_t normalize(std::uint64_t value) noexcept {
    return isShortForm(value) ? (value & kShortFormValueMask) : value;
  }

  constexpr std::uint64_t getValue() const noexcept { return m_value; }
  constexpr bool isShortForm() const noexcept { return isShortForm(m_value); }
  constexpr std::uint64_t getNormalized() const noexcept { return normalize(m_value); }

  friend constexpr bool operator==(const TagAddress& a, const TagAddress& b) noexcept {
    return a.getNormalized() == b.getNormalized();
  }
  friend constexpr std::weak_ordering operator<=>(const TagAddress& a, const TagAddress& b) noexcept {
    return a.getNormalized() <=> b.getNormalized();
  }

private:
  std::uint64_t m_value = 0;
};

static_assert(sizeof(TagAddress) == 8);

}  // namespace kvl
