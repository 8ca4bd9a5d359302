// TEMPORARY STUB: the storage interface as the page locks use it, until the
// file layer's own lands (same signatures).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/utils/FlagSet.hpp"

namespace kvl {

class ProcessTimer;

enum class StorageOptions : std::uint16_t { NO_LOAD = 0x1 };
using StorageFlags = FlagSet<StorageOptions>;

class BaseStorage {
public:
  BaseStorage(AccessType access, StorageFlags) : m_access(access) {}
  virtual ~BaseStorage() = default;
  virtual void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                    AccessFlags flags) = 0;
  virtual void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) = 0;
  virtual bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                          const std::vector<std::uint16_t>& diffs, std::uint32_t max_chain) = 0;
  virtual std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state) = 0;
  virtual bool tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) = 0;
  virtual std::uint64_t getPageSize() const = 0;
  virtual std::uint32_t getMaxStateNum() const = 0;
  virtual bool flush(ProcessTimer* parent = nullptr) = 0;
  virtual void close() = 0;
  AccessType getAccessType() const { return m_access; }

private:
  AccessType m_access;
};

class Storage0 : public BaseStorage {
public:
  explicit Storage0(std::uint64_t page_size) : BaseStorage(AccessType::READ_WRITE, StorageFlags()), m_page_size(page_size) {}
  void read(std::uint64_t, std::uint32_t, std::uint64_t size, void* buffer, AccessFlags) override {
    std::fill_n(static_cast<char*>(buffer), size, 0);
  }
  void write(std::uint64_t, std::uint32_t, std::uint64_t, const void*) override {}
  bool writeDiffs(std::uint64_t, std::uint32_t, std::uint64_t, const void*, const std::vector<std::uint16_t>&,
                  std::uint32_t) override {
    return false;
  }
  std::uint32_t findMutation(std::uint64_t, std::uint32_t state) override { return state; }
  bool tryFindMutation(std::uint64_t, std::uint32_t state, std::uint32_t& mutation) override {
    mutation = state;
    return true;
  }
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getMaxStateNum() const override { return 1; }
  bool flush(ProcessTimer*) override { return false; }
  void close() override {}

private:
  std::uint64_t m_page_size;
};

}  // namespace kvl
