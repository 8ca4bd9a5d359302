// BaseStorage: the page store under one prefix, as the prefix, its page
// cache and the prefix copy see it.
//
// Pages of the prefix's address space are read and written whole at a state
// number (states count from 1; 0 is no state): a read returns every page as
// the newest version written at or before the state. A page can also be
// stored as diffs against its last whole version. `flush` makes the current
// state durable; a read-only storage follows another process's commits with
// beginRefresh / completeRefresh.
//
// Implementations: BDevStorage (the prefix file) and Storage0, the null
// storage of the in-memory DRAM prefix: no file, every page reads as zeros,
// writes vanish.
//
// Thread safety: the interface holds no lock; each implementation guards its
// own state. The page cache may call `read` from several threads at once,
// and `write` / `writeDiffs` during a commit. The access type and flags are
// fixed at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/storage/ChangeLog.hpp"
#include "core/utils/FlagSet.hpp"

namespace kvl {

class BDevStorage;
class ProcessTimer;

// Options of a storage open.
enum class StorageOptions : std::uint16_t {
  // Load neither the DRAM space nor the meta stream's position (read-only
  // opens of the prefix copy's source only).
  NO_LOAD = 0x1,
};
using StorageFlags = FlagSet<StorageOptions>;

class BaseStorage {
public:
  using StatsSink = std::function<void(const std::string& name, std::uint64_t value)>;
  using UpdatedPageSink = std::function<void(std::uint64_t page_num, std::uint32_t state_num)>;
  using ChangeLogSink = std::function<void(const o_change_log<o_dp_changelog_header>&)>;

  BaseStorage(AccessType access, StorageFlags flags) noexcept : m_access(access), m_flags(flags) {}
  virtual ~BaseStorage();
  BaseStorage(const BaseStorage&) = delete;
  BaseStorage& operator=(const BaseStorage&) = delete;

  // Fills `buffer` with `size` bytes (whole pages) from `address` as they were
  // at `state`. A page never written reads as zeros when `flags` lacks
  // `read` (the caller creates it) or has `create` too (the page cache holds
  // the page's bytes, not written back yet, and lays them over), and is an
  // error otherwise.
  virtual void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                    AccessFlags flags) = 0;
  // Stores whole pages at `state`.
  virtual void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) = 0;
  // Tries to store the changes of one page at `state` as diffs (`diff_lengths`
  // as computed by the page lock), with at most `max_chain` diffs after the
  // page's last whole version. False when nothing was stored: the caller then
  // writes the whole page. Empty lengths (no change) store nothing.
  virtual bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                          const std::vector<std::uint16_t>& diff_lengths, std::uint32_t max_chain) = 0;
  // The newest state at or before `state` in which the page was written;
  // findMutation fails when there is none, tryFindMutation returns false.
  virtual std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state) = 0;
  virtual bool tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) = 0;
  // The same, for a caller that reads the page at `state` next: a storage
  // may keep what the look-up found for that read.
  virtual bool tryFindMutationToRead(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) {
    return tryFindMutation(page_num, state, mutation);
  }
  virtual std::uint64_t getPageSize() const = 0;
  virtual std::uint32_t getMaxStateNum() const = 0;
  virtual AccessType getAccessType() const { return m_access; }
  // Makes the current state durable; true when anything was written.
  virtual bool flush(ProcessTimer* parent = nullptr) = 0;
  virtual void close() = 0;
  // Calls the sink once per statistic; the base reports nothing.
  virtual void getStats(StatsSink sink);
  // Read-only storages: whether another process committed since the last
  // refresh, and applying it (the sink hears of every page changed; the
  // result is nonzero, the file's last-write time, when anything was
  // applied). The base has nothing to refresh.
  virtual bool beginRefresh();
  virtual std::uint64_t completeRefresh(UpdatedPageSink sink);
  // Last-write time of the backing file in nanoseconds; 0 without a file.
  virtual std::uint64_t getLastModified() const;
  // Called around the prefix's writing of its dirty pages; no storage of
  // this system does anything in them.
  virtual void beginCommit();
  virtual void endCommit();
  // Calls the sink with each data-page change-log record of a state in
  // [begin, end). The base has no change logs ("Operation not supported:
  // fetchChangeLog").
  virtual void fetchDP_ChangeLogs(std::uint32_t begin_state, std::optional<std::uint32_t> end_state,
                                  ChangeLogSink sink);
  // The file-backed storage itself ("Storage is not file-based" otherwise).
  virtual BDevStorage& asFile();

  // completeRefresh (with no sink) when beginRefresh says there is news,
  // else 0. The given sink is not called.
  std::uint64_t refresh(UpdatedPageSink sink = {});

  StorageFlags getFlags() const noexcept { return m_flags; }

private:
  AccessType m_access;
  StorageFlags m_flags;
};

class Storage0 : public BaseStorage {
public:
  explicit Storage0(std::uint64_t page_size) noexcept
      : BaseStorage(AccessType::READ_WRITE, StorageFlags()), m_page_size(page_size) {}

  void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
            AccessFlags flags) override;
  void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) override;
  bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                  const std::vector<std::uint16_t>& diff_lengths, std::uint32_t max_chain) override;
  std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state) override;
  bool tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) override;
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getMaxStateNum() const override { return 1; }
  bool flush(ProcessTimer* parent = nullptr) override;
  void close() override;

private:
  std::uint64_t m_page_size;
};

}  // namespace kvl
