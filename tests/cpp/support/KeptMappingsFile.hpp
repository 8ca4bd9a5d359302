// KeptMappingsFile: the prefix file of the randomized tests of structures
// that keep mappings or facts from one read to the next: a writer (its
// memspace and allocator) with a page cache of the size a case gives, a
// reader process's view of the same file opened on request, atomic sections
// run in the order a fixture runs them, and records of random sizes
// allocated and freed beside the structure under test, so that freed
// addresses come back as records of other sizes. A cancelled section brings
// the side records back as they were when it opened.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "support/FilePrefix.hpp"
#include "support/FileReader.hpp"
#include "support/TempDir.hpp"

namespace kvl::test {

class KeptMappingsFile {
public:
  explicit KeptMappingsFile(std::uint64_t cacheBytes, const std::string& name = "kept.kvl")
      : m_path(m_dir.file(name)) {
    m_options.cache_bytes = cacheBytes;
    FilePrefix::create(m_path, m_options);
    m_writer.emplace(m_path, AccessType::READ_WRITE, m_options);
  }

  Memspace& memspace() { return m_writer->memspace(); }
  MetaAllocator& allocator() { return dynamic_cast<MetaAllocator&>(memspace().getAllocator()); }
  FilePrefix& writer() { return *m_writer; }
  std::uint32_t commit() { return m_writer->commit(); }

  // The reader process's view, opened at the first call (after a commit of
  // what it is to read).
  FileReader& reader() {
    if (!m_reader) m_reader.emplace(m_path, m_options.cache_bytes);
    return *m_reader;
  }

  bool inSection() const noexcept { return m_section.has_value(); }
  // Opens a section; `tell` runs where a fixture tells its owners (they
  // commit() their kept state), between the allocator's and the memspace's
  // begin.
  void beginSection(const std::function<void()>& tell) {
    m_section = m_scratch;
    allocator().beginAtomic();
    tell();
    memspace().beginAtomic();
  }
  // Ends it by merging or cancelling; `detach` runs first (the owners let
  // their kept state go).
  void mergeSection(const std::function<void()>& detach) {
    detach();
    memspace().detach();
    allocator().endAtomic();
    memspace().endAtomic();
    m_section.reset();
  }
  void cancelSection(const std::function<void()>& detach) {
    detach();
    memspace().cancelAtomic();
    allocator().cancelAtomic();
    m_scratch = std::move(*m_section);
    m_section.reset();
  }

  // Up to 23 side records allocated or freed: half of the allocations of one
  // of `sizes` (the sizes of the structure's own records), the others of 8
  // to 4007 bytes.
  void churn(std::mt19937_64& rng, std::span<const std::uint64_t> sizes) {
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
      if (!m_scratch.empty() && (m_scratch.size() >= 64 || rng() % 2 == 0)) {
        const std::size_t at = rng() % m_scratch.size();
        memspace().free(m_scratch[at]);
        m_scratch[at] = m_scratch.back();
        m_scratch.pop_back();
      } else {
        const std::uint64_t size = !sizes.empty() && rng() % 2 == 0 ? sizes[rng() % sizes.size()] : 8 + rng() % 4000;
        m_scratch.push_back(memspace().alloc(size));
      }
    }
  }

private:
  TempDir m_dir;
  std::string m_path;
  FilePrefixOptions m_options;
  std::optional<FilePrefix> m_writer;
  std::optional<FileReader> m_reader;
  std::vector<std::uint64_t> m_scratch;
  // The side records when the open section began.
  std::optional<std::vector<std::uint64_t>> m_section;
};

}  // namespace kvl::test
