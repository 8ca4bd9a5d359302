// PrefixImpl and its views over the prefix file's storage.
#include <gtest/gtest.h>

#include "support/PrefixBytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using test::Bytes;
using test::get;
using test::pattern;
using test::put;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kDramPage = 16128;
constexpr AccessFlags kRead = AccessOptions::read;
constexpr AccessFlags kReadWrite = AccessOptions::read | AccessOptions::write;

void change(Prefix& prefix, std::uint64_t address, std::uint64_t size, std::uint64_t offset, std::uint64_t length,
            std::uint8_t value, Bytes& model) {
  MemLock lock = prefix.mapRange(address, size, kReadWrite);
  std::memset(lock.data() + offset, value, length);
  lock.setDirtyRange(lock.data() + offset, length);
  std::memset(model.data() + offset, value, length);
}

class PrefixOverFile : public ::testing::Test {
protected:
  void SetUp() override { BDevStorage::create(path, kPage, kDramPage); }
  std::shared_ptr<PrefixImpl> open(AccessType access) {
    return std::make_shared<PrefixImpl>("pfx", &meter, &recycler, std::make_shared<BDevStorage>(path, access));
  }

  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler{64 << 20, &meter};
};

TEST_F(PrefixOverFile, RecordsOfEveryShapeSurviveCommitsSectionsAndReopening) {
  // A record over three pages, changed in its middle page only; a range of
  // three pages starting inside a page with neighbours in its first and last
  // page; a range across one boundary.
  const std::uint64_t wide = 4 * kPage;
  const std::uint64_t span = 10 * kPage + 300;
  const std::uint64_t span_size = 2 * kPage + 1000;
  const std::uint64_t boundary = 20 * kPage - 10;
  Bytes wide_model = pattern(3 * kPage, 1);
  Bytes span_model = pattern(span_size, 2);
  Bytes boundary_model = pattern(30, 3);
  const Bytes head = pattern(300, 4);
  const Bytes tail = pattern(100, 5);
  {
    auto prefix = open(AccessType::READ_WRITE);
    EXPECT_EQ(1u, prefix->getStateNum(false));
    put(*prefix, wide, wide_model);
    put(*prefix, 10 * kPage, head);
    put(*prefix, span, span_model);
    put(*prefix, span + span_size, tail);
    put(*prefix, boundary, boundary_model);
    ASSERT_EQ(2u, prefix->commit(nullptr));

    change(*prefix, wide, 3 * kPage, kPage + 100, 20, 0xee, wide_model);
    change(*prefix, span, span_size, span_size - 5, 5, 0xdd, span_model);
    ASSERT_EQ(3u, prefix->commit(nullptr));

    // A section that is merged, then one that is cancelled.
    prefix->beginAtomic();
    change(*prefix, boundary, 30, 5, 20, 0xcc, boundary_model);
    change(*prefix, span, span_size, 0, 10, 0xcb, span_model);
    prefix->endAtomic();
    prefix->beginAtomic();
    Bytes dropped = wide_model;
    change(*prefix, wide, 3 * kPage, 0, 3 * kPage, 0x11, dropped);
    prefix->cancelAtomic();
    ASSERT_EQ(4u, prefix->commit(nullptr));

    // Uncached reads of every record, at the last state and at state 2.
    recycler.clear();
    prefix->cleanup(true);
    EXPECT_EQ(wide_model, get(*prefix, wide, 3 * kPage));
    EXPECT_EQ(span_model, get(*prefix, span, span_size));
    EXPECT_EQ(pattern(3 * kPage, 1), get(*prefix->getSnapshot(1), wide, 3 * kPage));
    prefix->close(nullptr);
  }
  recycler.clear();
  auto reopened = open(AccessType::READ_ONLY);
  EXPECT_EQ(3u, reopened->getStateNum(false));
  EXPECT_EQ(wide_model, get(*reopened, wide, 3 * kPage));
  EXPECT_EQ(span_model, get(*reopened, span, span_size));
  EXPECT_EQ(head, get(*reopened, 10 * kPage, head.size()));
  EXPECT_EQ(tail, get(*reopened, span + span_size, tail.size()));
  EXPECT_EQ(boundary_model, get(*reopened, boundary, 30));
}

TEST_F(PrefixOverFile, AReaderFollowsTheWriter) {
  auto writer = open(AccessType::READ_WRITE);
  Bytes wide_model = pattern(3 * kPage, 1);
  put(*writer, 0, pattern(kPage, 9));
  put(*writer, 4 * kPage, wide_model);
  writer->commit(nullptr);
  auto reader = open(AccessType::READ_ONLY);
  EXPECT_EQ(wide_model, get(*reader, 4 * kPage, 3 * kPage));
  MemLock held = reader->mapRange(4 * kPage, 3 * kPage, kRead);

  change(*writer, 4 * kPage, 3 * kPage, kPage + 7, 3, 0x99, wide_model);
  writer->commit(nullptr);
  EXPECT_TRUE(reader->beginRefresh());
  EXPECT_NE(0u, reader->completeRefresh());
  EXPECT_EQ(2u, reader->getStateNum(false));
  EXPECT_EQ(wide_model, get(*reader, 4 * kPage, 3 * kPage));
  EXPECT_EQ(pattern(kPage, 9), get(*reader, 0, kPage));
  auto view = reader->getSnapshot(1);
  EXPECT_EQ(pattern(3 * kPage, 1), get(*view, 4 * kPage, 3 * kPage));
}

// Under a cache that writes nothing back, a record written at the state below
// a section (or in an outer section) exists in the cache only. A write in the
// section to one of its pages, beside it or inside it through another lock,
// leaves its cached lock a version of the record no longer; a read in the
// section then builds the record anew: from storage where it has the pages,
// from the cached locks where it lacks them.
TEST_F(PrefixOverFile, ARecordOnlyCachedIsReadInASectionThatChangedOneOfItsPages) {
  struct Case {
    const char* name;
    std::uint64_t address;
    std::uint64_t size;
    std::int64_t other;  // the section's write, from the record's address
    std::uint64_t other_size;
    bool committed_before;  // an older version of the record is in storage
    bool nested;            // the record is written in an outer section
  };
  const Case cases[] = {
      {"beside, in its partial last page", 13 * kPage, kPage + 582, kPage + 700, 48, false, false},
      {"beside, record in an outer section", 13 * kPage, kPage + 582, kPage + 700, 48, false, true},
      {"inside, over a middle page", 20 * kPage, 3 * kPage, kPage + 10, 100, false, false},
      {"inside, an older version in storage", 20 * kPage, 3 * kPage, 2 * kPage - 8, 16, true, false},
      {"beside, record starting inside a page", 30 * kPage + 100, 2 * kPage, 2 * kPage + 200, 30, false, false},
  };
  for (const Case& c : cases) {
    for (const bool merged : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (merged ? ", merged" : ", cancelled"));
      const std::string file = dir.file(std::string("s") + std::to_string(&c - cases) + (merged ? "m" : "c"));
      BDevStorage::create(file, kPage, kDramPage);
      auto openFile = [&](AccessType access) {
        return std::make_shared<PrefixImpl>("pfx", &meter, &recycler, std::make_shared<BDevStorage>(file, access));
      };
      auto prefix = openFile(AccessType::READ_WRITE);
      put(*prefix, 0, pattern(kPage, 9));
      if (c.committed_before) put(*prefix, c.address, pattern(c.size, 7));
      prefix->commit(nullptr);
      // The record and the section's write, over the same span of bytes.
      const std::uint64_t begin = std::min(c.address, c.address + c.other);
      const std::uint64_t end = std::max(c.address + c.size, c.address + c.other + c.other_size);
      auto bytesOf = [&](const Bytes& all, std::uint64_t address, std::uint64_t size) {
        return Bytes(all.begin() + (address - begin), all.begin() + (address - begin + size));
      };
      auto write = [&](Bytes& all, std::uint64_t address, const Bytes& bytes) {
        put(*prefix, address, bytes);
        std::copy(bytes.begin(), bytes.end(), all.begin() + (address - begin));
      };
      Bytes model(end - begin);
      if (c.committed_before) {
        const Bytes older = pattern(c.size, 7);
        std::copy(older.begin(), older.end(), model.begin() + (c.address - begin));
      }
      if (c.nested) prefix->beginAtomic();
      write(model, c.address, pattern(c.size, 1));
      EXPECT_EQ(bytesOf(model, c.address, c.size), get(*prefix, c.address, c.size));
      const Bytes before = model;
      prefix->beginAtomic();
      write(model, c.address + c.other, pattern(c.other_size, 2));
      // The record whole, a part of its first page, a range across its
      // first page boundary, the section's write.
      const std::uint64_t across = ((c.address >> 12) + 1) * kPage - 5;
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(bytesOf(model, c.address, c.size), get(*prefix, c.address, c.size));
        EXPECT_EQ(bytesOf(model, c.address, 8), get(*prefix, c.address, 8));
        EXPECT_EQ(bytesOf(model, across, 10), get(*prefix, across, 10));
        EXPECT_EQ(bytesOf(model, c.address + c.other, c.other_size),
                  get(*prefix, c.address + c.other, c.other_size));
      }
      if (merged) {
        prefix->endAtomic();
      } else {
        prefix->cancelAtomic();
        model = before;
      }
      if (c.nested) prefix->endAtomic();
      EXPECT_EQ(bytesOf(model, c.address, c.size), get(*prefix, c.address, c.size));
      EXPECT_EQ(bytesOf(model, across, 10), get(*prefix, across, 10));
      prefix->commit(nullptr);
      prefix->close(nullptr);
      prefix.reset();
      recycler.clear();
      auto reopened = openFile(AccessType::READ_ONLY);
      EXPECT_EQ(model, get(*reopened, begin, end - begin));
    }
  }
}

}  // namespace
}  // namespace kvl
