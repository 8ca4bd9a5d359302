#include "core/memory/cache/PageBufferArena.hpp"

#include "core/utils/HugeRegion.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KVL_POISON(data, size) ASAN_POISON_MEMORY_REGION(data, size)
#define KVL_UNPOISON(data, size) ASAN_UNPOISON_MEMORY_REGION(data, size)
#else
#define KVL_POISON(data, size) ((void)(data), (void)(size))
#define KVL_UNPOISON(data, size) ((void)(data), (void)(size))
#endif

namespace kvl {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// A poisoned gap after every slot, as the heap leaves between its blocks.
constexpr std::size_t kRedZone = 64;
#else
constexpr std::size_t kRedZone = 0;
#endif

void lendToSystem(void* chunk, std::size_t length) {
  // A refusal (a kernel without MADV_FREE) leaves the chunk as it was.
  ::madvise(chunk, length, MADV_FREE);
}

std::size_t classIndex(std::size_t size) noexcept {
  std::size_t index = 0;
  for (std::size_t s = PageBufferArena::kMinPooled; s < size; s <<= 1) ++index;
  return index;
}

}  // namespace

bool PageBufferArena::ByAddress::operator()(const Chunk* a, const Chunk* b) const noexcept {
  return a->base < b->base;
}

PageBufferArena::PageBufferArena() : PageBufferArena(Options{}) {}

PageBufferArena::PageBufferArena(const Options& options) : m_options(options) {
  if (!m_options.map) m_options.map = HugeRegion::mapAligned;
  if (!m_options.advise) m_options.advise = HugeRegion::adviseHuge;
  if (!m_options.lend) m_options.lend = lendToSystem;
  assert((m_options.chunk_size & (m_options.chunk_size - 1)) == 0 && m_options.chunk_size >= 2 * kMaxPooled);
  std::size_t size = kMinPooled;
  for (SizeClass& size_class : m_classes) {
    size_class.size = size;
    size_class.stride = size + kRedZone;
    size_class.slots = m_options.chunk_size / size_class.stride;
    // Room for every spare, so that lending never allocates.
    size_class.lent.reserve(m_options.max_spares);
    size <<= 1;
  }
  assert(size == 2 * kMaxPooled);
}

PageBufferArena::~PageBufferArena() {
  releaseSpares();
  for (SizeClass& size_class : m_classes) {
    // Chunks go when their last buffer does: none may be left.
    assert(size_class.chunks == 0 && size_class.live == 0);
    (void)size_class;
  }
}

PageBufferArena& PageBufferArena::shared() {
  static PageBufferArena* const arena = new PageBufferArena();
  return *arena;
}

void PageBufferArena::releaseSpares() noexcept {
  for (SizeClass& size_class : m_classes) {
    // One at a time, each system call outside the mutex.
    for (;;) {
      Chunk* gone = nullptr;
      {
        std::lock_guard<std::mutex> guard(size_class.mutex);
        if (size_class.spare) {
          gone = size_class.spare;
          size_class.spare = nullptr;
        } else if (!size_class.lent.empty()) {
          gone = size_class.lent.back();
          size_class.lent.pop_back();
        } else {
          break;
        }
        --size_class.chunks;
        m_spares.fetch_sub(1, std::memory_order_relaxed);
      }
      unmapChunk(gone);
    }
  }
}

void PageBufferArena::lendSpares() noexcept {
  for (SizeClass& size_class : m_classes) {
    Chunk* spare = nullptr;
    {
      std::lock_guard<std::mutex> guard(size_class.mutex);
      spare = size_class.spare;
      size_class.spare = nullptr;
    }
    if (spare) lendChunk(spare);
  }
}

void PageBufferArena::lendChunk(Chunk* chunk) noexcept {
  // The system call outside the mutex: the chunk is in no list meanwhile,
  // so no buffer can be cut from it before it is lent (a write landing
  // before the advice would be lost with the page).
  m_options.lend(chunk->base, m_options.chunk_size);
  SizeClass& size_class = *chunk->owner;
  std::lock_guard<std::mutex> guard(size_class.mutex);
  size_class.lent.push_back(chunk);
}

std::size_t PageBufferArena::mappedChunks() const {
  std::size_t chunks = 0;
  for (const SizeClass& size_class : m_classes) {
    std::lock_guard<std::mutex> guard(size_class.mutex);
    chunks += size_class.chunks;
  }
  return chunks;
}

std::size_t PageBufferArena::liveBuffers() const {
  std::size_t live = 0;
  for (const SizeClass& size_class : m_classes) {
    std::lock_guard<std::mutex> guard(size_class.mutex);
    live += size_class.live;
  }
  return live;
}

PageBufferArena::Chunk* PageBufferArena::mapChunk(SizeClass& size_class) {
  const std::size_t length = m_options.chunk_size;
  void* base = m_options.map(length);
  if (!base) return nullptr;
  assert(reinterpret_cast<std::uintptr_t>(base) % length == 0);
  if (!m_options.advise(base, length)) {
    // No huge pages to be had: chunks would only add a layer over the heap.
    ::munmap(base, length);
    m_disabled.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  auto chunk = std::make_unique<Chunk>();
  chunk->base = static_cast<std::byte*>(base);
  chunk->owner = &size_class;
  // Reserved whole, so that give never allocates.
  chunk->free.reserve(size_class.slots);
  KVL_POISON(base, length);
  size_class.open.insert(chunk.get());
  ++size_class.chunks;
  return chunk.release();
}

void PageBufferArena::unmapChunk(Chunk* chunk) noexcept {
  // The shadow of the range must be clean for whoever maps it next.
  KVL_UNPOISON(chunk->base, m_options.chunk_size);
  ::munmap(chunk->base, m_options.chunk_size);
  delete chunk;
}

std::byte* PageBufferArena::take(std::size_t size, Chunk*& chunk, bool& zero) {
  if (!isPooledSize(size) || m_disabled.load(std::memory_order_relaxed)) return nullptr;
  SizeClass& size_class = m_classes[classIndex(size)];
  assert(size_class.size == size);
  // Chunks too small for one slot (and its gap) leave the size to the heap.
  if (size_class.slots == 0) return nullptr;
  std::lock_guard<std::mutex> guard(size_class.mutex);
  if (size_class.open.empty()) {
    Chunk* spare = size_class.spare;
    size_class.spare = nullptr;
    if (!spare && !size_class.lent.empty()) {
      spare = size_class.lent.back();
      size_class.lent.pop_back();
    }
    if (spare) {
      m_spares.fetch_sub(1, std::memory_order_relaxed);
      size_class.open.insert(spare);
    } else if (!mapChunk(size_class)) {
      return nullptr;
    }
  }
  Chunk* c = *size_class.open.begin();
  std::uint32_t slot;
  if (!c->free.empty()) {
    slot = c->free.back();
    c->free.pop_back();
    zero = false;
  } else {
    assert(c->fresh < size_class.slots);
    slot = c->fresh++;
    zero = true;
  }
  ++c->live;
  ++size_class.live;
  if (c->free.empty() && c->fresh == size_class.slots) size_class.open.erase(c);
  std::byte* data = c->base + std::size_t{slot} * size_class.stride;
  KVL_UNPOISON(data, size);
  chunk = c;
  return data;
}

void PageBufferArena::give(Chunk* chunk, std::byte* data) noexcept {
  SizeClass& size_class = *chunk->owner;
  Chunk* gone = nullptr;
  Chunk* to_lend = nullptr;
  {
    std::lock_guard<std::mutex> guard(size_class.mutex);
    const std::size_t offset = static_cast<std::size_t>(data - chunk->base);
    assert(offset % size_class.stride == 0 && offset / size_class.stride < chunk->fresh);
    const bool was_full = chunk->free.empty() && chunk->fresh == size_class.slots;
    KVL_POISON(data, size_class.size);
    chunk->free.push_back(static_cast<std::uint32_t>(offset / size_class.stride));
    --chunk->live;
    --size_class.live;
    if (chunk->live == 0) {
      if (!was_full) size_class.open.erase(chunk);
      // A place among the spares of all sizes, if one is left.
      std::size_t spares = m_spares.load(std::memory_order_relaxed);
      bool kept = false;
      while (spares < m_options.max_spares && !kept) {
        kept = m_spares.compare_exchange_weak(spares, spares + 1, std::memory_order_relaxed);
      }
      if (!kept) {
        --size_class.chunks;
        gone = chunk;
      } else if (!size_class.spare) {
        size_class.spare = chunk;
      } else {
        to_lend = chunk;
      }
    } else if (was_full) {
      size_class.open.insert(chunk);
    }
  }
  // The system calls outside the mutex.
  if (gone) unmapChunk(gone);
  if (to_lend) lendChunk(to_lend);
}

PageBuffer::PageBuffer(std::size_t size, PageBufferArena& arena) { allocate(size, arena, true); }

PageBuffer::PageBuffer(std::size_t size, Unset, PageBufferArena& arena) { allocate(size, arena, false); }

PageBuffer::PageBuffer(const std::byte* source, std::size_t size, PageBufferArena& arena) {
  allocate(size, arena, false);
  if (size != 0) std::memcpy(m_data, source, size);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : m_data(other.m_data), m_size(other.m_size), m_chunk(other.m_chunk), m_arena(other.m_arena) {
  other.m_data = nullptr;
  other.m_size = 0;
  other.m_chunk = nullptr;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    m_data = other.m_data;
    m_size = other.m_size;
    m_chunk = other.m_chunk;
    m_arena = other.m_arena;
    other.m_data = nullptr;
    other.m_size = 0;
    other.m_chunk = nullptr;
  }
  return *this;
}

void PageBuffer::allocate(std::size_t size, PageBufferArena& arena, bool zero) {
  m_size = size;
  m_arena = &arena;
  if (size == 0) return;
  bool is_zero = false;
  m_data = arena.take(size, m_chunk, is_zero);
  if (!m_data) {
    m_chunk = nullptr;
    // operator new gives at least 16-byte alignment, as the vector did.
    m_data = new std::byte[size];
    is_zero = false;
  }
  if (zero && !is_zero) std::memset(m_data, 0, size);
}

void PageBuffer::release() noexcept {
  if (!m_data) return;
  if (m_chunk) {
    m_arena->give(m_chunk, m_data);
  } else {
    delete[] m_data;
  }
  m_data = nullptr;
  m_chunk = nullptr;
  m_size = 0;
}

}  // namespace kvl
