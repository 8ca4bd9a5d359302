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
//   - a chunk whose buffers are all free is kept as a spare, up to
//     Options::max_spares over all sizes, and unmapped beyond it; the next
//     chunk a size needs is a spare of its own size before any new mapping.
//     The first spare of a size stays as it is (a cache that fills and
//     drains one chunk again and again pays no system call); every other
//     spare is lent to the system at once (MADV_FREE: the kernel takes its
//     memory back only when it runs short, and a lent chunk it did not take
//     is written again without a fault). When the workspace's page cache
//     closes it lends the first spares as well (lendSpares), so a workspace
//     opened, read and closed again in the same process finds the chunks of
//     its pages mapped, not faulted in anew (the kernel clears 2 MiB at the
//     first touch of a huge page, compacting memory first when it must:
//     that was some 3 % of a warm read of 10^5 objects, and about 40 % of
//     the CPU of opening, committing and closing a small workspace); when it
//     is cleared on request it unmaps them all (releaseSpares). The bound,
//     64 chunks (128 MiB), holds several times over the pages of a warm read
//     of 10^5 small objects (some 17 chunks), while a process that once read
//     a large workspace keeps no more than that of lent memory, which still
//     counts in its resident size until the kernel takes it;
//   - a new buffer comes from the lowest-addressed chunk with room, its most
//     recently freed slot first, else its first slot never handed out (zero
//     from the mapping, lent or not, so not cleared again): buffers crowd
//     into the low chunks and the high ones drain and go. A slot handed out
//     before may read back its old bytes or zeros, in any mix by system
//     page, once its chunk has been lent: it is cleared when zeros are
//     asked for, and an Unset buffer's owner writes it whole before reading;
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
  // Lends an empty chunk to the system: afterwards each of its system pages
  // reads back as it was or as zeros. Tests replace it to take pages at once.
  using LendChunk = void (*)(void* chunk, std::size_t length);

  // Empty chunks kept over all sizes (see above).
  static constexpr std::size_t kMaxSpares = 64;

  struct Options {
    // A power of two, a multiple of the system page, at least twice
    // kMaxPooled.
    std::size_t chunk_size = kChunkSize;
    MapChunk map = nullptr;        // null: mmap
    AdviseChunk advise = nullptr;  // null: madvise(MADV_HUGEPAGE)
    LendChunk lend = nullptr;      // null: madvise(MADV_FREE)
    std::size_t max_spares = kMaxSpares;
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
  // Lends the spare chunks not lent yet; they stay mapped.
  void lendSpares() noexcept;
  // Chunks mapped now (spares included), the spares among them, and buffers
  // handed out of them (heap ones not counted).
  std::size_t mappedChunks() const;
  std::size_t spareChunks() const noexcept { return m_spares.load(std::memory_order_relaxed); }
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
    // Empty chunks kept mapped (see above), in no set: the first spare,
    // not lent, and the lent ones, the last emptied on top.
    Chunk* spare = nullptr;
    std::vector<Chunk*> lent;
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
  // Lends an empty chunk that is in no list (so that nobody writes it
  // meanwhile), then files it with the lent spares of its size.
  void lendChunk(Chunk* chunk) noexcept;

  Options m_options;
  std::array<SizeClass, kClasses> m_classes;
  std::atomic<bool> m_disabled{false};
  // Spares over all sizes, at most m_options.max_spares.
  std::atomic<std::size_t> m_spares{0};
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
