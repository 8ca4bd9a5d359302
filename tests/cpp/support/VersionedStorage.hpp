// VersionedStorage: an in-memory BaseStorage that keeps every version of every
// page, for the tests of the page cache and of the prefix.
//
//   - write stores whole pages at a state (a partial last page is laid over
//     the page's newest version at or below that state);
//   - writeDiffs applies the changed runs to the page's newest version at or
//     below the state and stores the result at the state, so a diff against
//     a wrong base shows as wrong content; refuseDiffs makes it decline;
//   - read gives each page's newest version at or below the state; a page
//     with none reads as zeros without `read` and fails with it
//     ("page not found");
//   - flush commits: true when anything was written since the last flush;
//     the committed state is then the highest state written.
// openReader() gives a read-only storage over the same pages that sees the
// commits of the writer at its refresh (each page version of a newly
// committed state is reported to the refresh's sink).
//
// Thread safety: a mutex around every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/storage/BaseStorage.hpp"

namespace kvl::test {

class VersionedStorage : public BaseStorage {
public:
  using Bytes = std::vector<std::byte>;

  explicit VersionedStorage(std::uint64_t page_size);
  // A read-only storage over the same pages, at the writer's committed state.
  std::shared_ptr<VersionedStorage> openReader() const;

  void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
            AccessFlags flags) override;
  void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) override;
  bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                  const std::vector<std::uint16_t>& diffs, std::uint32_t max_chain) override;
  std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state) override;
  bool tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) override;
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getMaxStateNum() const override;
  bool flush(ProcessTimer* parent = nullptr) override;
  void close() override {}
  bool beginRefresh() override;
  std::uint64_t completeRefresh(UpdatedPageSink sink) override;

  // The page as a reader at `state` sees it (zeros when never written).
  Bytes pageAt(std::uint64_t page_num, std::uint32_t state) const;
  // The bytes [address, address + size) at `state`.
  Bytes bytesAt(std::uint64_t address, std::uint64_t size, std::uint32_t state) const;
  // States at which the page has a version.
  std::vector<std::uint32_t> versionsOf(std::uint64_t page_num) const;

  std::size_t reads() const;
  std::size_t wholeWrites() const;
  std::size_t diffWrites() const;
  bool refuseDiffs = false;

private:
  struct Shared {
    std::mutex mutex;
    std::map<std::uint64_t, std::map<std::uint32_t, Bytes>> pages;
    std::uint32_t committed = 0;
    bool pending = false;
    std::size_t reads = 0;
    std::size_t whole_writes = 0;
    std::size_t diff_writes = 0;
  };

  VersionedStorage(std::uint64_t page_size, std::shared_ptr<Shared> shared, std::uint32_t loaded);
  // The newest version at or below the state; null when there is none.
  const Bytes* newest(std::uint64_t page_num, std::uint32_t state) const;

  std::uint64_t m_page_size;
  std::shared_ptr<Shared> m_shared;
  std::uint32_t m_loaded;  // a reader's state
};

}  // namespace kvl::test
