// DRAM_Prefix: the in-memory Prefix "/sys/DRAM" of a DRAM space, in which the
// storage keeps its own indexes (sparse, diff and relative-page indexes).
//
// Its pages are DP_Locks of exactly one page over the null storage Storage0,
// created zero-filled the first time a page is touched and never dropped
// while the prefix is open; page n covers [n × page size, (n + 1) × page
// size). A mapping must lie inside one page ("DRAM_Prefix: invalid range
// requested (@<address>, size = <size>)", InternalException). Mapping an
// existing page with `write` marks it dirty; a changed page registers with
// the prefix's own dirty cache, from which the DRAM stream takes the changed
// pages at commit (forEachDirty). Nothing is ever written by the prefix
// itself: commit writes nothing and returns 0.
//
// getDirtySize and flushDirty are not supported (std::runtime_error), nor
// are atomic operations (the base class refuses them).
//
// Thread safety: none. Its users serialize every use: a writer changes DRAM
// pages under the storage lock, a reader's refresh rewrites them while the
// prefix holds its fixture exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/DirtyCache.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/storage/BaseStorage.hpp"

namespace kvl {

class DRAM_Prefix final : public Prefix {
public:
  explicit DRAM_Prefix(std::uint64_t page_size);
  ~DRAM_Prefix() override;

  MemLock mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) override;
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getStateNum(bool) const override { return 0; }
  std::uint32_t commit(ProcessTimer*) override { return 0; }
  // Cleans every page, then drops them all.
  void close(ProcessTimer* timer) override;
  std::int64_t getLastUpdated() const override { return 0; }
  AccessType getAccessType() const override { return AccessType::READ_WRITE; }
  BaseStorage* getStorage() const override { return &m_storage; }
  std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> stateNum) const override;
  std::uint64_t getDirtySize() const override;
  std::uint64_t flushDirty(std::uint64_t limit) override;

  // The bytes of a page, created when absent; marked dirty when asked.
  std::byte* getPage(std::uint64_t page_num, bool mark_dirty);
  // Hands every dirty page to the callback, cleaning it.
  void forEachDirty(const std::function<void(std::uint64_t page_num, std::byte* bytes)>& callback);
  bool isEmpty() const noexcept { return m_page_count == 0; }
  // Bytes of the pages held.
  std::uint64_t getSize() const noexcept { return m_page_count * m_page_size; }

private:
  struct Page {
    std::shared_ptr<DP_Lock> lock;
    std::byte* bytes = nullptr;
  };
  // The page's entry; `created` tells whether it was just made.
  Page& findOrCreate(std::uint64_t page_num, bool* created);

  std::uint64_t m_page_size;
  mutable Storage0 m_storage;
  DirtyCache m_dirty_cache;
  StorageContext m_context;
  // The pages held (a null lock: none), by page number: the allocator hands
  // out page numbers from 0 up, which index a table; a page beyond it (a
  // test's far address) goes to a map.
  static constexpr std::uint64_t kTablePages = std::uint64_t{1} << 22;
  std::vector<Page> m_table;
  std::unordered_map<std::uint64_t, Page> m_far;
  std::uint64_t m_page_count = 0;
};

}  // namespace kvl
