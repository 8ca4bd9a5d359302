// RecordingStorage: a BaseStorage for the page-lock tests that keeps the
// latest content of every page in memory and records each write.
//
//   - read copies the stored content (zeros for pages never written) and
//     counts the call; the state numbers are recorded, not kept apart;
//   - write stores whole bytes and records {kWhole, address, state, size};
//   - writeDiffs records {kDiff, ...} with the diff lengths and applies them
//     to the stored page (so content() shows what a reader of the storage
//     would get), unless refuseDiffs is set: it then records nothing and
//     returns false;
//   - failWrites makes write and writeDiffs throw IOException "write failed".
//
// Thread safety: none; the tests that use it from several threads write
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/storage/BaseStorage.hpp"

namespace kvl::test {

class RecordingStorage : public BaseStorage {
public:
  enum Kind { kWhole, kDiff };
  struct Op {
    Kind kind;
    std::uint64_t address;
    std::uint32_t state;
    std::uint64_t size;
    std::vector<std::uint16_t> diff;
  };

  explicit RecordingStorage(std::uint64_t page_size);

  void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
            AccessFlags flags) override;
  void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) override;
  bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                  const std::vector<std::uint16_t>& diffs, std::uint32_t max_chain) override;
  std::uint32_t findMutation(std::uint64_t, std::uint32_t state) override { return state; }
  bool tryFindMutation(std::uint64_t, std::uint32_t state, std::uint32_t& mutation) override {
    mutation = state;
    return true;
  }
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getMaxStateNum() const override { return 1; }
  bool flush(ProcessTimer*) override { return false; }
  void close() override {}

  std::vector<std::byte> content(std::uint64_t address, std::uint64_t size) const;
  void setContent(std::uint64_t address, const std::vector<std::byte>& bytes);

  std::vector<Op> ops;
  std::size_t reads = 0;
  bool refuseDiffs = false;
  bool failWrites = false;

private:
  std::uint64_t m_page_size;
  std::map<std::uint64_t, std::byte> m_bytes;  // sparse: absent bytes are zero
};

}  // namespace kvl::test
