// mptr: names an existing persisted object by its memspace and address; the
// opening constructors of record handles and containers take it.
#pragma once

#include <cstdint>

#include "core/memory/alloc/Memspace.hpp"

namespace kvl {

struct mptr {
  Memspace& m_memspace;
  std::uint64_t m_address;

  mptr(Memspace& memspace, std::uint64_t address) noexcept : m_memspace(memspace), m_address(address) {}

  std::uint64_t getPageSize() const noexcept { return m_memspace.getPageSize(); }
};

}  // namespace kvl
