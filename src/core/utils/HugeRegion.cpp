#include "core/utils/HugeRegion.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <new>

namespace kvl {

HugeRegion::HugeRegion(std::size_t length) : m_length(length) {
  assert(length != 0 && (length & (length - 1)) == 0);
  void* region = mapAligned(length);
  if (region == nullptr) throw std::bad_alloc();
  // Advice the kernel does not take leaves ordinary pages: nothing to undo.
  adviseHuge(region, length);
  m_data = static_cast<std::byte*>(region);
}

HugeRegion::~HugeRegion() { ::munmap(m_data, m_length); }

void* HugeRegion::mapAligned(std::size_t length) noexcept {
  void* raw = ::mmap(nullptr, 2 * length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + length - 1) & ~(std::uintptr_t{length} - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const std::uintptr_t tail = begin + 2 * length - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  return reinterpret_cast<void*>(aligned);
}

bool HugeRegion::adviseHuge(void* address, std::size_t length) noexcept {
  return ::madvise(address, length, MADV_HUGEPAGE) == 0;
}

}  // namespace kvl
