#include "core/utils/HugeRegion.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kvl {

namespace {

// The regions given back by Reused owners: (address, length).
struct Kept {
  // Reserved whole, so that a destructor never allocates.
  Kept() { regions.reserve(HugeRegion::kMaxKept); }
  std::mutex mutex;
  std::vector<std::pair<std::byte*, std::size_t>> regions;
};

// Never destroyed: regions may go after static destructors have run.
Kept& kept() {
  static Kept* const instance = new Kept();
  return *instance;
}

}  // namespace

HugeRegion::HugeRegion(std::size_t length) : m_length(length) {
  assert(length != 0 && (length & (length - 1)) == 0);
  void* region = mapAligned(length);
  if (region == nullptr) throw std::bad_alloc();
  // Advice the kernel does not take leaves ordinary pages: nothing to undo.
  adviseHuge(region, length);
  m_data = static_cast<std::byte*>(region);
}

HugeRegion::HugeRegion(std::size_t length, Reused) : m_length(length), m_reused(true) {
  assert(length != 0 && (length & (length - 1)) == 0);
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.mutex);
    for (auto it = k.regions.rbegin(); it != k.regions.rend(); ++it) {
      if (it->second == length) {
        m_data = it->first;
        k.regions.erase(std::next(it).base());
        return;
      }
    }
  }
  void* region = mapAligned(length);
  if (region == nullptr) throw std::bad_alloc();
  adviseHuge(region, length);
  m_data = static_cast<std::byte*>(region);
}

HugeRegion::~HugeRegion() {
  if (m_reused) {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (k.regions.size() < kMaxKept) {
      // Lent before it is listed: nobody may write it once the advice is
      // given, or the write could go with the page. A refusal (a kernel
      // without MADV_FREE) leaves the region as it is.
      ::madvise(m_data, m_length, MADV_FREE);
      k.regions.emplace_back(m_data, m_length);
      return;
    }
  }
  ::munmap(m_data, m_length);
}

std::size_t HugeRegion::keptRegions() noexcept {
  Kept& k = kept();
  std::lock_guard<std::mutex> guard(k.mutex);
  return k.regions.size();
}

void HugeRegion::releaseKept() noexcept {
  std::vector<std::pair<std::byte*, std::size_t>> gone;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.mutex);
    gone.swap(k.regions);
  }
  for (const auto& [data, length] : gone) ::munmap(data, length);
}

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
