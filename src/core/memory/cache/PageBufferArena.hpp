// PageBufferArena: where the page locks keep their bytes. A look-up in a
// large set, dict or list lands on a page read long ago, at a random place
// among thousands of 4 KiB buffers; as separate heap blocks each such page
// sat behind its own translation-buffer entry, and nearly every look-up paid
// a page-table walk before its memory wait. The arena maps chunks of 2 MiB,
// aligned to 2 MiB and advised for huge pages, and cuts each into buffers of
// one size, so the pages of a cache sit behind a few translation entries.
//
// Contract (PageBuffer is the owning handle):
//   - a buffer of `size` bytes, zero-filled or a copy of given bytes, aligned
//     to at least 16 bytes (as the heap's buffers were), owned by one
//     PageBuffer and given back when that goes; nobody else writes it;
//   - sizes that are powers of two from kMinPooled to kMaxPooled come from
//     chunks of their own size class; any other size, or any size when no
//     chunk can be mapped or advised, comes from the heap (a buffer knows
//     where it came from);
//   - a chunk whose buffers are all free is unmapped, except one per size
//     class, kept as the spare that the next chunk needed is taken from. So
//     a shrinking cache gives its memory back at once but for one chunk per
//     size, and a prefix or workspace opened and closed again and again does
//     not map, fault in (the kernel clears 2 MiB at the first touch of a
//     huge page, compacting memory first when it must) and unmap a chunk
//     each time (that made opening, committing and closing a small
//     workspace about 40 % dearer in CPU). When the workspace's page cache
//     closes it lends the spares to the system (lendSpares: MADV_FREE, taken
//     back only under memory pressure); when it is cleared on request it
//     unmaps them (releaseSpares);
//   - a new buffer comes from the lowest-addressed chunk with room, its most
//     recently freed slot first, else its first slot never handed out (still
//     zero from the mapping, so not cleared again): buffers crowd into the
//     low chunks and the high ones drain and go;
//   - a refused madvise (a kernel without huge pages for anonymous memory)
//     unmaps that chunk and turns the arena off for good; a refused mmap
//     falls back to the heap for that buffer only.
// Under AddressSanitizer each slot is followed by a poisoned gap and a free
// slot is poisoned whole, so overflows and uses after free show as they did
// on the heap.
//
// Thread safety: one mutex per size class guards its chunks; buffers of
// different sizes never wait for each other. Clearing and copying the bytes
// happen outside the mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace kvl {

class PageBufferArena {
public:
  static constexpr std::size_t kChunkSize = std::size_t{2} << 20;
  static constexpr std::size_t kMinPooled = 512;
  static constexpr std::size_t kMaxPooled = 64 * 1024;

  // Maps `length` bytes aligned to `length`; null when it cannot. Tests
  // replace it to see the fallbacks.
  using MapChunk = void* (*)(std::size_t length);
  // Advises a mapped chunk; false when refused.
  using AdviseChunk = bool (*)(void* chunk, std::size_t length);

  struct Options {
    // A power of two, a multiple of the system page, at least twice
    // kMaxPooled.
    std::size_t chunk_size = kChunkSize;
    MapChunk map = nullptr;        // null: mmap
    AdviseChunk advise = nullptr;  // null: madvise(MADV_HUGEPAGE)
  };

  PageBufferArena();
  explicit PageBufferArena(const Options& options);
  PageBufferArena(const PageBufferArena&) = delete;
  PageBufferArena& operator=(const PageBufferArena&) = delete;
  // Every buffer must have been given back.
  ~PageBufferArena();

  // The arena of the page caches: one per process, never destroyed (page
  // locks may outlive static destructors at interpreter exit).
  static PageBufferArena& shared();
  static bool isPooledSize(std::size_t size) noexcept {
    return size >= kMinPooled && size <= kMaxPooled && (size & (size - 1)) == 0;
  }

  // Unmaps the spare chunks (see above).
  void releaseSpares() noexcept;
  // Lets the system take the spare chunks' memory when it needs it; they
  // stay mapped.
  void lendSpares() noexcept;
  // Chunks mapped now (spares included), and buffers handed out of them
  // (heap ones not counted).
  std::size_t mappedChunks() const;
  std::size_t liveBuffers() const;
  // False once an advise was refused: everything comes from the heap.
  bool enabled() const noexcept { return !m_disabled; }

private:
  friend class PageBuffer;
  struct Chunk;
  struct ByAddress {
    bool operator()(const Chunk* a, const Chunk* b) const noexcept;
  };
  struct SizeClass {
    mutable std::mutex mutex;
    std::size_t size = 0;
    std::size_t stride = 0;
    std::size_t slots = 0;  // per chunk
    // Chunks in use with a free slot, lowest address first.
    std::set<Chunk*, ByAddress> open;
    // An empty chunk kept mapped (see above); in no set.
    Chunk* spare = nullptr;
    std::size_t chunks = 0;
    std::size_t live = 0;
  };
  struct Chunk {
    std::byte* base = nullptr;
    SizeClass* owner = nullptr;
    // Slots below `fresh` have been handed out at least once.
    std::uint32_t fresh = 0;
    std::uint32_t live = 0;
    // Freed slots, the last freed on top.
    std::vector<std::uint32_t> free;
  };
  static constexpr std::size_t kClasses = 8;  // 512 B .. 64 KiB

  // A slot of `size` bytes, its chunk into `chunk` and whether it is zero
  // already; null when no chunk could be had (the caller takes the heap).
  std::byte* take(std::size_t size, Chunk*& chunk, bool& zero);
  void give(Chunk* chunk, std::byte* data) noexcept;
  Chunk* mapChunk(SizeClass& size_class);
  void unmapChunk(Chunk* chunk) noexcept;

  Options m_options;
  std::array<SizeClass, kClasses> m_classes;
  std::atomic<bool> m_disabled{false};
};

// The owning handle of one page buffer; movable, not copyable.
class PageBuffer {
public:
  PageBuffer() noexcept = default;
  // `size` zero bytes.
  explicit PageBuffer(std::size_t size, PageBufferArena& arena = PageBufferArena::shared());
  // `size` bytes as the slot holds them: for a caller that writes every one
  // before anything reads them (a page read whole from storage).
  struct Unset {};
  PageBuffer(std::size_t size, Unset, PageBufferArena& arena = PageBufferArena::shared());
  // A copy of `size` bytes from `source`.
  PageBuffer(const std::byte* source, std::size_t size, PageBufferArena& arena = PageBufferArena::shared());
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  std::byte* data() const noexcept { return m_data; }
  std::size_t size() const noexcept { return m_size; }
  // True when the bytes lie in one of the arena's chunks.
  bool pooled() const noexcept { return m_chunk != nullptr; }

private:
  void allocate(std::size_t size, PageBufferArena& arena, bool zero);
  void release() noexcept;

  std::byte* m_data = nullptr;
  std::size_t m_size = 0;
  PageBufferArena::Chunk* m_chunk = nullptr;
  PageBufferArena* m_arena = nullptr;
};

}  // namespace kvl
