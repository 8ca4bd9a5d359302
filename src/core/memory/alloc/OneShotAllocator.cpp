/*
 * Hands out one preset address when the requested size matches exactly, with m_allocated as its
 * only changing state. Freeing clears that flag, so the address can be given again; the look-ups
 * recognise the range only while the flag is set.
 */
#include "core/memory/alloc/OneShotAllocator.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

std::optional<std::uint64_t> OneShotAllocator::tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                                        std::uint8_t) {
  if (size != m_size || m_allocated) return std::nullopt;
  m_allocated = true;
  return m_address;
}

void OneShotAllocator::free(std::uint64_t address) {
  if (address != m_address || !m_allocated) {
    THROWF(BadAddressException) << "OneShotAllocator invalid address: " << address;
  }
  m_allocated = false;
}

std::uint64_t OneShotAllocator::getAllocSize(std::uint64_t address) {
  if (address != m_address || !m_allocated) {
    THROWF(BadAddressException) << "OneShotAllocator invalid address: " << address;
  }
  return m_size;
}

bool OneShotAllocator::isAllocated(std::uint64_t address, std::uint64_t* size) {
  if (address != m_address || !m_allocated) return false;
  if (size) *size = m_size;
  return true;
}

Allocator::Allocation OneShotAllocator::findAllocation(std::uint64_t address) {
  // The lower bound is tested first so the unsigned subtraction cannot wrap. With address 100 and
  // size 46, 145 is accepted and 146 refused.
  if (!m_allocated || address < m_address || address - m_address >= m_size) {
    THROWF(BadAddressException) << "Invalid address: " << address;
  }
  return {m_address, m_size};
}

}  // namespace kvl
