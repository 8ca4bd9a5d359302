// Test helper for the object model's *_pytest programs: a fixture on a new
// prefix file in a temporary directory (opened read/write the way the
// workspace opens one), which a test can commit and reopen, and the bytes
// its allocator holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/memory/alloc/SlabAllocator.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::test {

class PrefixFileFixture {
public:
  PrefixFileFixture() : m_path(m_dir.file("test.kvl")) {
    FileFixture::create(m_path);
    open();
  }

  const swine_ptr<Fixture>& fixture() const { return m_file->fixture(); }
  Fixture& operator*() const { return *fixture(); }
  Fixture* operator->() const { return fixture().get(); }
  StandInSnapshot& snapshot() { return m_file->snapshot(); }
  const std::string& path() const { return m_path; }

  // Marks the fixture modified (as the writers' fixture locks do) and
  // commits; frees made since take effect (the allocator defers them to the
  // commit).
  void commit() {
    fixture()->onUpdated();
    fixture()->commit();
  }

  // Commits, closes and opens the file again: what was committed is all a
  // new fixture sees.
  void reopen() {
    commit();
    m_file.reset();
    open();
  }

  // Bytes of the prefix's slabs in use (their size less what they can still
  // hand out): flat while allocations are freed as fast as they are made.
  std::uint64_t bytesInUse() const {
    std::uint64_t total = 0;
    fixture()->forEachSlab([&](const SlabAllocator& slab, std::uint32_t) {
      total += slab.getSlabSize() - slab.getRemainingCapacity();
    });
    return total;
  }

private:
  void open() { m_file = std::make_unique<FileFixture>(m_path, AccessType::READ_WRITE); }

  TempDir m_dir;
  std::string m_path;
  std::unique_ptr<FileFixture> m_file;
};

}  // namespace kvl::test
