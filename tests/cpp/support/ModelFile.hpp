// Test helper: a prefix file with its object model (class factory, tag
// index, collector) and a language cache, opened read/write as the
// workspace opens one, which a test can commit and reopen, and the bytes
// its allocator holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/memory/alloc/SlabAllocator.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "support/TempDir.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::test {

class ModelPrefixFile {
public:
  ModelPrefixFile() : m_path(m_dir.file("model.kvl")) {
    FileFixture::create(m_path);
    open(true);
  }

  const swine_ptr<Fixture>& fixture() const { return m_file->fixture(); }
  object_model::ClassFactory& factory() const { return object_model::getClassFactory(*fixture()); }
  const std::string& path() const noexcept { return m_path; }

  void commit() {
    fixture()->onUpdated();
    fixture()->commit();
  }
  // Commits, closes and opens the file again.
  void reopen() {
    commit();
    m_file.reset();
    open(false);
  }
  // Bytes of the prefix's slabs in use.
  std::uint64_t bytesInUse() const {
    std::uint64_t total = 0;
    fixture()->forEachSlab([&](const SlabAllocator& slab, std::uint32_t) {
      total += slab.getSlabSize() - slab.getRemainingCapacity();
    });
    return total;
  }

private:
  void open(bool isNew) {
    m_file = std::make_unique<FileFixture>(m_path, AccessType::READ_WRITE, "pfx", m_lang_cache);
    swine_ptr<Fixture> f = m_file->fixture();
    object_model::initializeFixture(f, isNew, false, false);
    if (isNew) commit();
  }

  TempDir m_dir;
  std::string m_path;
  std::shared_ptr<LangCache> m_lang_cache = std::make_shared<LangCache>();
  std::unique_ptr<FileFixture> m_file;
};

}  // namespace kvl::test
