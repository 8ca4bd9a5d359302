// TagAddress: the 64-bit key of a short tag, as the tag index stores it.
// Only the stored word is defined here; the tag order (short-form values
// compare by the address they carry) belongs with the tag index, so the type
// deliberately has no comparison yet: a raw-word order would be wrong.
#pragma once

#include <cstdint>

namespace kvl {

class TagAddress {
public:
  constexpr TagAddress() noexcept = default;
  constexpr explicit TagAddress(std::uint64_t value) noexcept : m_value(value) {}

  constexpr std::uint64_t getValue() const noexcept { return m_value; }

private:
  std::uint64_t m_value = 0;
};

static_assert(sizeof(TagAddress) == 8);

}  // namespace kvl
