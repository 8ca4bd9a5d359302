// TEMPORARY STUB (not to be committed): the storage interface as the page
// locks use it, until the file layer lands its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/memory/AccessOptions.hpp"

namespace kvl {

class ProcessTimer;

class BaseStorage {
public:
  explicit BaseStorage(AccessType access) : m_access(access) {}
  virtual ~BaseStorage() = default;
  virtual void read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                    AccessFlags flags) const = 0;
  virtual void write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) = 0;
  virtual bool writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer,
                          const std::vector<std::uint16_t>& diffs, std::uint32_t max_chain) = 0;
  virtual std::uint64_t getPageSize() const = 0;
  AccessType getAccessType() const { return m_access; }

private:
  AccessType m_access;
};

class Storage0 : public BaseStorage {
public:
  explicit Storage0(std::uint64_t page_size) : BaseStorage(AccessType::READ_WRITE), m_page_size(page_size) {}
  void read(std::uint64_t, std::uint32_t, std::uint64_t size, void* buffer, AccessFlags) const override {
    std::fill_n(static_cast<char*>(buffer), size, 0);
  }
  void write(std::uint64_t, std::uint32_t, std::uint64_t, const void*) override {}
  bool writeDiffs(std::uint64_t, std::uint32_t, std::uint64_t, const void*, const std::vector<std::uint16_t>&,
                  std::uint32_t) override {
    return false;
  }
  std::uint64_t getPageSize() const override { return m_page_size; }

private:
  std::uint64_t m_page_size;
};

}  // namespace kvl
