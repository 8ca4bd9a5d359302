// kvl_ptr<T>: the address of a T stored inside another record (8 bytes,
// little-endian like every address field; 0 means "not set"). Calling it
// with a memspace opens a T there (a handle or a container constructed from
// an mptr); create makes a new T and stores its address.
#pragma once

#include <cstdint>
#include <utility>

#include "core/memory/alloc/mptr.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

template <typename T>
class kvl_ptr {
public:
  constexpr kvl_ptr() noexcept = default;
  constexpr explicit kvl_ptr(std::uint64_t address) noexcept : m_address(address) {}

  constexpr std::uint64_t getAddress() const noexcept { return m_address; }
  constexpr void setAddress(std::uint64_t address) noexcept { m_address = address; }
  constexpr explicit operator bool() const noexcept { return m_address != 0; }

  // Throws InternalException "Use of the uninitialized v_object" when no
  // address is set.
  template <typename... Args>
  T operator()(Memspace& memspace, Args&&... args) const {
    if (m_address == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
    return T(mptr(memspace, m_address), std::forward<Args>(args)...);
  }

  // Throws InternalException "recreating of the v_object is not supported"
  // when an address is already set; nothing is created then.
  template <typename... Args>
  T create(Memspace& memspace, Args&&... args) {
    if (m_address != 0) THROWF(InternalException) << "recreating of the v_object is not supported";
    T result(memspace, std::forward<Args>(args)...);
    m_address = result.getAddress();
    return result;
  }

private:
  std::uint64_t m_address = 0;
};

}  // namespace kvl
