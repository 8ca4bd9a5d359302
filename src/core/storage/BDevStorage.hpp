// BDevStorage: the storage of one prefix file (BaseStorage over a CFile).
//
// The file (PrefixConfig.hpp) holds block-chained streams and data pages:
//   DRAM stream + DRAM change log  the storage's DRAM space, in which the
//                                  sparse and diff indexes live (SparsePair)
//   DP change log                  per state, the logical pages written and
//                                  where the data pages ended
//   meta stream                    checkpoints of the DP change log
//   ext DRAM stream + change log   with a page-I/O step of 2 blocks or more:
//                                  the ext space, REL_Index
//   data pages and diff pages      Diff_IO, in steps of consecutive blocks
// Every stream places a new block at or after a tail that the storage
// computes (all streams' ends and the page store's reserved step), so streams
// and data-page steps never overlap.
//
// Commit (`flush`), in this order: a meta checkpoint when due, the pending
// diff pages, the DP record of the state, the changed DRAM pages and their
// DRAM record, the DP change log's block, the ext space, fsync, the DRAM
// change log's block, fsync. The DRAM record reaching the disk after
// everything it refers to is the commit point: readers take a state as
// committed once its DRAM record is in the file, and a writer reopening
// after a crash loads the DRAM space of the last such state, discards what an
// unfinished commit left in the DRAM stream and cuts the DP change log back
// to that state, so the next commit takes up the same state number.
// Both syncs are needed: data and diff pages (and meta records) carry no
// checksum, so an open could not tell a page that the DRAM record names from
// the bytes that lay there before (zeros past the old end, or what a failed
// commit left); all of them reach the disk before the record is written (the
// first sync), and the record before the commit returns (the second). They
// are data syncs (fdatasync: the file's size and blocks, not its times).
// While the storage writes a commit out and waits for its syncs, the
// committing thread's SyncWaitHook may give up what it holds (SyncWait.hpp).
//
// A flush that fails leaves the storage unusable: writes and flushes are
// refused (IOException "BDevStorage: a commit failed; close and reopen the
// prefix") and `close` writes nothing more; reopening recovers the last
// committed state.
//
// A READ_ONLY storage follows a writer's commits with beginRefresh and
// completeRefresh, taking no lock: the order of the writer's writes and syncs
// and the checksums of the DRAM chunks keep it consistent.
//
// Anything read from the file that sizes a later read is checked against
// what the file can hold; a damaged file fails to open with IOException.
//
// Thread safety: the storage lock (reader-writer) is taken shared by `read`,
// `findMutation` and `tryFindMutation`, exclusively by `write`,
// `writeDiffs`, `flush`, `getStats` and `fetchDP_ChangeLogs`; index look-ups
// (which may sort index nodes in read/write mode) are serialised by a mutex
// of their own. beginRefresh, completeRefresh and close take no storage lock:
// the prefix calls them with its fixture held exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/BaseStorage.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DiffChains.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "core/storage/SparsePair.hpp"
#include "core/utils/InterProcessLock.hpp"

namespace kvl {

class CFile;
class DRAM_IOStream;
class Diff_IO;
class ExtSpace;
class InternalException;
class MetaIOStream;
class SparsePair;

class BDevStorage final : public BaseStorage {
public:
  // The steps of a commit, in order; a test hook may stop a commit after any
  // of them.
  enum class FlushStep {
    meta,          // meta checkpoint appended (when due) and written
    diff_pages,    // pending diff pages written
    dp_record,     // DP record of the state appended
    dram_pages,    // changed DRAM pages and the DRAM record appended
    dp_log,        // DP change log's block written
    ext_space,     // ext space written (files with the ext space only)
    first_sync,    // file synced
    commit_point,  // DRAM change log's block written
    second_sync,   // file synced again
  };
  using FlushHook = std::function<void(FlushStep)>;

  // The most bytes the storage appends to a prefix file's name for files of
  // its own (".new-XXXXXXXX-XXXXXXXX"; the lock file's ".lock" is shorter).
  static constexpr std::size_t kLongestNameSuffix = 22;

  // Creates a new prefix file: header, an empty DRAM space holding the
  // indexes (and the ext space when the page-I/O step is 2 blocks or more).
  // "File already exists: <path>" when the name exists (an empty file too).
  // The file is made under a temporary name "<path>.new-<pid>-<n>" (pid and
  // n in 8 hex digits each: kLongestNameSuffix bytes whatever the process, so
  // that the longest name a file may have is the same in every process),
  // synced and then linked to its name, the directory synced: once this
  // returns the file is durable, and a crash before leaves no file at
  // `path`. With `replace_placeholder`, `path` is an empty file the caller
  // created for itself, replaced by the new file.
  static void create(const std::string& path, std::optional<std::uint64_t> page_size,
                     std::uint32_t dram_page_size, std::optional<std::uint64_t> page_io_step_size = std::nullopt,
                     bool replace_placeholder = false);

  // Opens a prefix file; READ_WRITE takes the lock file "<path>.lock".
  BDevStorage(const std::string& path, AccessType access, const LockFlags& lock_flags = LockFlags(),
              std::optional<std::uint64_t> meta_step = std::nullopt, StorageFlags flags = StorageFlags());
  ~BDevStorage() override;

  void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
            AccessFlags flags) override;
  void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) override;
  bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                  const std::vector<std::uint16_t>& diff_lengths, std::uint32_t max_chain) override;
  std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state) override;
  bool tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) override;
  // Finds the page's whole version and diffs once: the read of that page at
  // that state which follows takes them instead of looking them up again.
  bool tryFindMutationToRead(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) override;
  std::uint64_t getPageSize() const override;
  std::uint32_t getMaxStateNum() const override;
  bool flush(ProcessTimer* parent = nullptr) override;
  void close() override;
  void getStats(StatsSink sink) override;
  bool beginRefresh() override;
  std::uint64_t completeRefresh(UpdatedPageSink sink) override;
  std::uint64_t getLastModified() const override;
  void fetchDP_ChangeLogs(std::uint32_t begin_state, std::optional<std::uint32_t> end_state,
                          ChangeLogSink sink) override;
  BDevStorage& asFile() override { return *this; }

  // As `read`, counting the diffs applied.
  void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer, AccessFlags flags,
            std::uint32_t* diff_count);

  // Copies the committed state into `destination`, a new storage with the
  // ext space opened read/write (core/storage/copy_prefix.hpp).
  void copyTo(BDevStorage& destination);

  std::uint32_t getDRAMPageSize() const noexcept { return m_config.getDramPageSize(); }
  const PrefixConfig& getConfig() const noexcept { return m_config; }
  const std::string& getPath() const noexcept { return m_path; }

  // Tests only: called after each step of every commit.
  void setFlushHook(FlushHook hook) { m_flush_hook = std::move(hook); }

private:
  struct Version;

  static PrefixConfig readConfig(CFile& file, const std::string& path);
  // Writes the empty DRAM space(s) of a new file after its header, synced.
  static void build(const std::string& made, const PrefixConfig& config);
  void open(std::optional<std::uint64_t> meta_step);
  // Drops every stream and structure open() made.
  void resetStreams();
  // The stream tail: where any stream's next block may go.
  std::uint64_t streamTail() const;
  // The same without the page store's reserved step: where a step may begin.
  std::uint64_t blockTail() const;
  void positionPageStore();
  // Places the DP change log before its first record of a state beyond
  // `state`; false (the log at its end) when there is none.
  bool positionDPLogAt(std::uint32_t state);
  // Places the DP change log at the last checkpoint at or below `state`, or
  // at its start.
  void seekDPLogNear(std::uint32_t state);
  void checkWritable(const char* operation) const;
  // IOException "Damaged prefix file: <path>: <message>".
  [[noreturn]] void reportDamage(const InternalException& e) const;
  void afterStep(FlushStep step);
  bool flushLocked(ProcessTimer* timer);

  // Index look-ups: the base and diffs of a page at a state, made absolute.
  Version findVersion(std::uint64_t page_num, std::uint32_t state);
  Version lookUpVersion(std::uint64_t page_num, std::uint32_t state);
  // Drops the version tryFindMutationToRead kept; called by everything that
  // changes or reloads the indexes, under the index mutex.
  void forgetFoundVersion() noexcept;
  std::uint64_t toAbsolute(std::uint64_t storage_page);
  std::uint64_t addPage(std::uint64_t absolute, bool new_step);
  void readLocked(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer, AccessFlags flags,
                  std::uint32_t* diff_count);
  void closeStreams();
  // Reader: the pages of the DP records up to `max_state`, with their
  // states; IOException when the log cannot be read whole yet.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> readDPRecords(std::uint32_t max_state);

  std::string m_path;
  std::unique_ptr<CFile> m_file;
  PrefixConfig m_config;
  std::unique_ptr<DRAM_ChangeLogStream> m_dram_changelog;
  std::unique_ptr<DP_ChangeLogStream> m_dp_changelog;
  std::unique_ptr<MetaIOStream> m_meta;
  std::unique_ptr<DRAM_IOStream> m_dram_io;
  std::unique_ptr<SparsePair> m_sparse_pair;
  // The writer's pages' diff chains, for writeDiffs.
  DiffChains m_diff_chains;
  std::unique_ptr<DRAM_ChangeLogStream> m_ext_dram_changelog;
  std::unique_ptr<DRAM_IOStream> m_ext_dram_io;
  std::unique_ptr<ExtSpace> m_ext_space;
  std::unique_ptr<Diff_IO> m_page_io;
  bool m_refresh_pending = false;
  bool m_failed = false;
  bool m_closed = false;
  FlushHook m_flush_hook;
  mutable std::shared_mutex m_storage_lock;
  std::mutex m_index_mutex;
  // What tryFindMutationToRead found, for the next findVersion only (which
  // takes or drops it): the page's version at the state asked for, which is
  // its version at the state it was last written in as well. Valid while no
  // write, diff write, flush, refresh, open or close ran since. Guarded by
  // m_index_mutex. The storage is kept across look-ups; m_found_valid tells
  // whether it holds a version found.
  std::unique_ptr<Version> m_found_version;
  bool m_found_valid = false;
  std::uint64_t m_found_page = 0;
  std::uint32_t m_found_state = 0;
  std::uint32_t m_found_mutation = 0;
  // Where the last version look-up went down to in each index, for the next
  // (the pages of a prefix are read mostly in order). Dropped with the
  // found version, at the same steps. Guarded by m_index_mutex.
  PageVersionCursor::Hints m_lookup_hints;
};

}  // namespace kvl
