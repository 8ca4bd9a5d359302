// Test helper: a prefix file opened whole, as the workspace opens it (a
// BDevStorage, a PrefixImpl with its page cache under a cache recycler, a
// MetaAllocator, a Memspace binding them), holding the records of a
// RecordWorkload: record handles (v_object) write them, and a directory
// record, the prefix's first allocation, names each slot's address and size.
//
// Directory record: kDirectorySlots entries of {u64 address, u32 size, u32
// zero}; 6400 bytes, so that it spans a page boundary. An unused slot is all
// zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl {
class BDevStorage;
class CacheRecycler;
class Memspace;
class MetaAllocator;
class Prefix;
class PrefixImpl;
class SlabCache;
}  // namespace kvl

namespace kvl::test {

struct FilePrefixOptions {
  std::uint64_t page_size = 4096;
  std::uint32_t dram_page_size = 16128;
  std::optional<std::uint64_t> page_io_step_size;
  std::uint64_t slab_size = 1 << 20;
  // The recycler's budget: small, so that pages are evicted and dirty pages
  // written back between commits.
  std::uint64_t cache_bytes = 4 << 20;
  std::optional<std::uint64_t> meta_step;
  LockFlags lock_flags;
};

class FilePrefix {
public:
  static constexpr std::uint32_t kDirectorySlots = 400;

  // A new prefix file, formatted, with an empty directory, committed once.
  static void create(const std::string& path, const FilePrefixOptions& options = {});

  FilePrefix(const std::string& path, AccessType access, const FilePrefixOptions& options = {});
  // Closes without committing.
  ~FilePrefix();
  FilePrefix(const FilePrefix&) = delete;
  FilePrefix& operator=(const FilePrefix&) = delete;

  // Writes the operations through record handles (read/write only).
  void apply(const std::vector<RecordOp>& batch);
  // Commits; the state number committed (unchanged when nothing was written).
  std::uint32_t commit();
  void close();

  // The last committed state (a reader: the last state it loaded).
  std::uint32_t committedState() const;
  // Readers: applies the writer's new commits; true when there were any.
  bool refresh();

  // The directory and every record read at `state` through a snapshot view
  // compare with the model: "" when equal, else the first difference.
  std::string compareAt(std::uint32_t state, const RecordModel& model) const;
  // The same through the prefix itself, at its current state.
  std::string compare(const RecordModel& model) const;
  // As compare, every record of the model first looked up through the
  // prefix's allocator (opened afresh on the prefix, as a reader of the
  // workspace opens it) at the address the directory gives: it must be
  // allocated, with its size, and read the same through a memspace of that
  // allocator. Damage found on the way throws.
  std::string compareThroughAllocator(const RecordModel& model) const;

  // (address, size) of every used slot, read at the current state.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> records() const;

  Memspace& memspace() { return *m_memspace; }
  BDevStorage& storage() { return *m_storage; }
  std::uint64_t directoryAddress() const noexcept { return m_directory; }

private:
  static std::string compareThrough(Prefix& prefix, std::uint64_t directory, const RecordModel& model);

  std::shared_ptr<BDevStorage> m_storage;
  std::atomic<std::uint64_t> m_dirty_meter{0};
  std::unique_ptr<CacheRecycler> m_recycler;
  std::shared_ptr<PrefixImpl> m_prefix;
  std::shared_ptr<SlabCache> m_slab_cache;
  std::shared_ptr<MetaAllocator> m_allocator;
  std::unique_ptr<Memspace> m_memspace;
  std::uint64_t m_directory = 0;
  bool m_closed = false;
};

}  // namespace kvl::test
