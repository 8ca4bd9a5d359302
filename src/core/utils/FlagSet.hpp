// FlagSet<E>: a set of bit flags of the enumeration E, held in E's underlying
// integer. A single flag converts to a set; sets combine with |, & and
// without(). The raw value is reached only through value() and fromValue(),
// so an integer never turns into a set by accident.
//
// A plain value type: no synchronization.
#pragma once

#include <initializer_list>
#include <type_traits>

namespace kvl {

template <typename E>
class FlagSet {
public:
  static_assert(std::is_enum_v<E>, "FlagSet holds the flags of an enumeration");
  using value_type = std::underlying_type_t<E>;

  constexpr FlagSet() noexcept = default;
  constexpr FlagSet(E flag) noexcept : m_value(static_cast<value_type>(flag)) {}
  constexpr FlagSet(std::initializer_list<E> flags) noexcept {
    for (E flag : flags) m_value |= static_cast<value_type>(flag);
  }

  static constexpr FlagSet fromValue(value_type value) noexcept {
    FlagSet result;
    result.m_value = value;
    return result;
  }
  constexpr value_type value() const noexcept { return m_value; }

  // True when every bit of the flag is set.
  constexpr bool operator[](E flag) const noexcept {
    return (m_value & static_cast<value_type>(flag)) == static_cast<value_type>(flag);
  }
  constexpr bool any() const noexcept { return m_value != 0; }

  constexpr FlagSet& set(E flag, bool on = true) noexcept {
    if (on) {
      m_value |= static_cast<value_type>(flag);
    } else {
      m_value &= static_cast<value_type>(~static_cast<value_type>(flag));
    }
    return *this;
  }
  constexpr FlagSet without(FlagSet other) const noexcept {
    return fromValue(static_cast<value_type>(m_value & ~other.m_value));
  }

  constexpr FlagSet operator|(FlagSet other) const noexcept {
    return fromValue(static_cast<value_type>(m_value | other.m_value));
  }
  constexpr FlagSet operator&(FlagSet other) const noexcept {
    return fromValue(static_cast<value_type>(m_value & other.m_value));
  }
  constexpr FlagSet& operator|=(FlagSet other) noexcept {
    m_value = static_cast<value_type>(m_value | other.m_value);
    return *this;
  }
  constexpr bool operator==(const FlagSet&) const noexcept = default;

private:
  value_type m_value = 0;
};

}  // namespace kvl
