// HugeRegion: anonymous memory mapped at an address aligned to its length and
// advised for transparent huge pages, for buffers of a few MiB that are
// filled a page at a time soon after they are made (the page cache's chunks,
// the diff pages a storage keeps).
//
// Why: each fresh 4 KiB page of memory costs a fault on its first touch, and
// on a virtual machine a fault costs about as much as reading the page from
// the file cache: 2 MiB touched page by page is 512 faults, one huge page is
// one. Where the kernel gives no huge page (turned off, or no memory it can
// compact), the region is ordinary memory, faulted page by page.
//
// A region made Reused may be one an earlier owner gave back: regions made
// so are kept when they go, lent to the system (MADV_FREE: the kernel takes
// their memory only when it runs short), at most kMaxKept of them, and the
// next one of the same length takes a kept one instead of a fresh mapping.
// A storage closed and opened again in the same process so finds its
// buffers mapped, not faulted in and cleared anew. The bound holds the diff
// pages kept by the storages of a few workspaces open at once; its memory
// counts in the process's resident size until the kernel takes it.
// releaseKept unmaps them.
//
// Thread safety: a region is owned by one object; the statics are safe from
// any thread.
// Requires: the length is a power of two and a multiple of the system page
// size.
#pragma once

#include <cstddef>

namespace kvl {

class HugeRegion {
public:
  // The region, zero-filled as fresh anonymous memory is. Throws
  // std::bad_alloc when the mapping is refused.
  explicit HugeRegion(std::size_t length);
  // The region with bytes unspecified: each system page reads as zeros or
  // as an earlier owner left it, until written.
  struct Reused {};
  HugeRegion(std::size_t length, Reused);
  ~HugeRegion();
  HugeRegion(const HugeRegion&) = delete;
  HugeRegion& operator=(const HugeRegion&) = delete;

  std::byte* data() const noexcept { return m_data; }
  std::size_t size() const noexcept { return m_length; }

  // `length` bytes aligned to `length`: a mapping of twice the length,
  // trimmed at both ends; null when refused. munmap gives it back.
  static void* mapAligned(std::size_t length) noexcept;
  // Asks for huge pages over the range; whether the kernel took the advice.
  static bool adviseHuge(void* address, std::size_t length) noexcept;

  static constexpr std::size_t kMaxKept = 8;
  // Regions given back and kept (see above), and unmapping them.
  static std::size_t keptRegions() noexcept;
  static void releaseKept() noexcept;

private:
  std::byte* m_data;
  std::size_t m_length;
  bool m_reused = false;
};

}  // namespace kvl
