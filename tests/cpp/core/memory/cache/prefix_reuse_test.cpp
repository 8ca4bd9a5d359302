// The page cache when an address is reused by a range of another extent or
// mapped in parts: each case once at page sizes 256 and 4096, every byte read
// compared with what was written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/utils/Exception.hpp"
#include "support/PrefixBytes.hpp"
#include "support/throws.hpp"
#include "support/VersionedStorage.hpp"

namespace kvl {
namespace {

using test::Bytes;
using test::get;
using test::pattern;
using test::put;

constexpr AccessFlags kRead = AccessOptions::read;

Bytes filled(std::uint64_t size, std::uint8_t value) { return Bytes(size, std::byte{value}); }

class PrefixReuse : public ::testing::TestWithParam<std::uint64_t> {
protected:
  std::uint64_t P = GetParam();

  std::shared_ptr<PrefixImpl> open() { return std::make_shared<PrefixImpl>("pfx", &meter, &recycler, storage); }
  std::shared_ptr<PrefixImpl> openReader() {
    return std::make_shared<PrefixImpl>("pfx", &meter, &recycler, storage->openReader());
  }
  // A typed record's creation: write-only, filled whole.
  void create(Prefix& prefix, std::uint64_t address, const Bytes& bytes) {
    MemLock lock = prefix.mapRange(address, bytes.size(), AccessOptions::write);
    std::memcpy(lock.data(), bytes.data(), bytes.size());
    lock.setDirty();
  }
  void dropCache(PrefixImpl& prefix) {
    recycler.clear();
    prefix.cleanup(true);
  }

  std::shared_ptr<test::VersionedStorage> storage = std::make_shared<test::VersionedStorage>(GetParam());
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler{64 << 20, &meter};
};

TEST_P(PrefixReuse, AWideVersionCoveringAPageFromAnotherFirstPageIsNotReused) {
  auto prefix = open();
  auto reader = openReader();
  put(*prefix, 0, filled(8 * P, 0));
  prefix->commit(nullptr);
  // Pages 2-3 mapped for reading; the recycler keeps the lock.
  EXPECT_EQ(filled(2 * P, 0), get(*prefix, 2 * P, 2 * P));
  reader->refresh();
  EXPECT_EQ(filled(2 * P, 0), get(*reader, 2 * P, 2 * P));
  put(*prefix, 3 * P, filled(2 * P, 0xbb));
  prefix->commit(nullptr);
  reader->refresh();
  EXPECT_EQ(filled(P, 0xbb), get(*reader, 3 * P, P));
  Bytes two_three = filled(2 * P, 0);
  std::memset(two_three.data() + P, 0xbb, P);
  EXPECT_EQ(two_three, get(*reader, 2 * P, 2 * P));
  // Pages 2-3 written with zeros, without reading them first.
  create(*prefix, 2 * P, filled(2 * P, 0));
  prefix->commit(nullptr);
  reader->refresh();
  EXPECT_EQ(filled(2 * P, 0), get(*reader, 2 * P, 2 * P));
  prefix->close(nullptr);
  dropCache(*prefix);
  auto reopened = open();
  EXPECT_EQ(filled(P, 0), get(*reopened, 3 * P, P));
  EXPECT_EQ(filled(P, 0xbb), get(*reopened, 4 * P, P));
}

TEST_P(PrefixReuse, ALargerRecordAtAnEvictedAddressIsBuiltWithItsOwnExtent) {
  auto prefix = open();
  put(*prefix, 0, filled(4 * P, 1));
  put(*prefix, 4 * P, pattern(2 * P, 2));
  prefix->commit(nullptr);
  EXPECT_EQ(pattern(2 * P, 2), get(*prefix, 4 * P, 2 * P));
  dropCache(*prefix);
  // Three pages where two were (page 6 never written), then one page and a
  // part where three were.
  create(*prefix, 4 * P, pattern(3 * P, 3));
  prefix->commit(nullptr);
  dropCache(*prefix);
  EXPECT_EQ(pattern(3 * P, 3), get(*prefix, 4 * P, 3 * P));
  create(*prefix, 4 * P, pattern(P + P / 2, 4));
  prefix->commit(nullptr);
  Bytes expected = pattern(3 * P, 3);
  const Bytes head = pattern(P + P / 2, 4);
  std::memcpy(expected.data(), head.data(), head.size());
  EXPECT_EQ(expected, get(*prefix, 4 * P, 3 * P));
  dropCache(*prefix);
  EXPECT_EQ(expected, get(*prefix, 4 * P, 3 * P));
}

TEST_P(PrefixReuse, APartOfARangeMappedWholeShowsItsUnwrittenBytes) {
  auto prefix = open();
  put(*prefix, 0, filled(4 * P, 0));
  prefix->commit(nullptr);
  // Two and a half pages, then twelve bytes of its third page.
  const Bytes record = pattern(2 * P + P / 2, 5);
  put(*prefix, 0, record);
  EXPECT_EQ(Bytes(record.begin() + static_cast<long>(2 * P), record.begin() + static_cast<long>(2 * P + 12)),
            get(*prefix, 2 * P, 12));
  // Inside an atomic section, a range across a boundary, then its first
  // bytes, also after the section.
  prefix->beginAtomic();
  const Bytes across = pattern(16, 6);
  put(*prefix, P - 6, across);
  EXPECT_EQ(Bytes(across.begin(), across.begin() + 4), get(*prefix, P - 6, 4));
  prefix->endAtomic();
  EXPECT_EQ(Bytes(across.begin(), across.begin() + 4), get(*prefix, P - 6, 4));
  prefix->commit(nullptr);
  dropCache(*prefix);
  Bytes expected = record;
  std::memcpy(expected.data() + P - 6, across.data(), across.size());
  EXPECT_EQ(expected, get(*prefix, 0, expected.size()));
}

TEST_P(PrefixReuse, ViewsOfOlderStatesReadAReusedAddressWithTheirExtent) {
  auto prefix = open();
  put(*prefix, 0, filled(6 * P, 0));
  put(*prefix, 2 * P, pattern(2 * P, 7));
  const std::uint32_t first = prefix->commit(nullptr) - 1;
  // Reused by a three-page record, moved in place from the older version.
  put(*prefix, 2 * P, pattern(3 * P, 8));
  const std::uint32_t second = prefix->commit(nullptr) - 1;
  put(*prefix, 2 * P, pattern(P + 10, 9));
  prefix->commit(nullptr);
  auto older = prefix->getSnapshot(first);
  auto newer = prefix->getSnapshot(second);
  const Bytes three = pattern(3 * P, 8);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(pattern(2 * P, 7), get(*older, 2 * P, 2 * P));
    EXPECT_EQ(pattern(3 * P, 8), get(*newer, 2 * P, 3 * P));
    EXPECT_EQ(Bytes(three.begin(), three.begin() + static_cast<long>(2 * P)), get(*newer, 2 * P, 2 * P));
    dropCache(*prefix);
  }
}

// Bytes of `base` with `bytes` laid over them at `offset`.
Bytes over(Bytes base, std::uint64_t offset, const Bytes& bytes) {
  std::memcpy(base.data() + offset, bytes.data(), bytes.size());
  return base;
}

TEST_P(PrefixReuse, APageWrittenAfterARangeOverItInNestedSectionsKeepsItsBytes) {
  auto prefix = open();
  put(*prefix, 0, filled(4 * P, 0));
  prefix->commit(nullptr);
  prefix->beginAtomic();
  prefix->beginAtomic();
  // From inside page 1 to page 3; the inner section ends and the outer one
  // keeps the range's version alive.
  const Bytes range = pattern(2 * P, 1);
  put(*prefix, P + P / 2, range);
  prefix->endAtomic();
  // Then a part of page 1 that overlaps the range's start.
  const Bytes part = pattern(P / 2, 2);
  put(*prefix, P + P / 4, part);
  const Bytes expected = over(over(filled(4 * P, 0), P + P / 2, range), P + P / 4, part);
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
  prefix->endAtomic();
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
  prefix->commit(nullptr);
  dropCache(*prefix);
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
}

TEST_P(PrefixReuse, ARangeReadInASectionDoesNotHideWhatTheSectionWroteLater) {
  auto prefix = open();
  put(*prefix, 0, filled(4 * P, 0));
  prefix->commit(nullptr);
  prefix->beginAtomic();
  prefix->beginAtomic();
  // A range across a boundary read, then a page inside it written.
  EXPECT_EQ(filled(2 * P, 0), get(*prefix, P / 2, 2 * P));
  const Bytes part = pattern(8, 3);
  put(*prefix, P + 10, part);
  prefix->endAtomic();
  EXPECT_EQ(part, get(*prefix, P + 10, 8));
  prefix->endAtomic();
  EXPECT_EQ(part, get(*prefix, P + 10, 8));
  EXPECT_EQ(over(filled(2 * P, 0), P / 2 + 10, part), get(*prefix, P / 2, 2 * P));
}

// The state being written is written back early (the recycler of a small
// cache does so) and written again: a read of it from storage, of a page or
// of a range across a page boundary, is no version to keep. The model test
// found this as one stale byte after nested sections were cancelled; this is
// what remained of its sequence.
TEST_P(PrefixReuse, AReadOfTheStateBeingWrittenIsNotFoundAfterLaterWritesToIt) {
  auto prefix = open();
  put(*prefix, 0, filled(4 * P, 0));
  prefix->commit(nullptr);
  // Pages 1 and 2 written, written back early and let go by the recycler:
  // their entries of the open state expire.
  put(*prefix, P, filled(P, 1));
  put(*prefix, 2 * P, filled(P, 1));
  prefix->flushDirty(std::uint64_t{1} << 40);
  recycler.clear();
  // Page 1 and a range across the boundary read again (from storage, at the
  // open state) and held.
  MemLock page = prefix->mapRange(P, P, kRead);
  MemLock across = prefix->mapRange(P + P / 2, P, kRead);
  EXPECT_EQ(filled(P, 1), Bytes(page.data(), page.data() + P));
  EXPECT_EQ(filled(P, 1), Bytes(across.data(), across.data() + P));
  // Both pages written through a range lock, written back early, let go.
  put(*prefix, P, filled(2 * P, 2));
  prefix->flushDirty(std::uint64_t{1} << 40);
  recycler.clear();
  const Bytes expected = over(filled(4 * P, 0), P, filled(2 * P, 2));
  EXPECT_EQ(filled(P, 2), get(*prefix, P, P));
  EXPECT_EQ(filled(P, 2), get(*prefix, P + P / 2, P));
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
  prefix->commit(nullptr);
  page = MemLock();
  across = MemLock();
  dropCache(*prefix);
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
}

// A range across page boundaries takes a staging copy of its parts when it
// is built: the holders of those pages agree first. Here, inside a section,
// page 1 is held by a wide lock (the rest of a range from inside page 0) and
// by a page lock under a later range written over it; a read ending with the
// first range rests on the wide lock. What remained of a sequence the model
// test found (4096-byte pages, tiny cache, nested sections).
TEST_P(PrefixReuse, ARangeBuiltOverPartsShowsWhatTheirOtherHoldersHold) {
  auto prefix = open();
  put(*prefix, 0, filled(4 * P, 0));
  prefix->commit(nullptr);
  prefix->beginAtomic();
  const std::uint64_t end = 2 * P + P / 2;
  put(*prefix, P - 8, filled(end - (P - 8), 1));
  put(*prefix, P - 16, filled(32, 2));
  const Bytes expected = over(over(filled(4 * P, 0), P - 8, filled(end - (P - 8), 1)), P - 16, filled(32, 2));
  EXPECT_EQ(Bytes(expected.begin() + static_cast<long>(P - 24), expected.begin() + static_cast<long>(end)),
            get(*prefix, P - 24, end - (P - 24)));
  prefix->endAtomic();
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
  prefix->commit(nullptr);
  dropCache(*prefix);
  EXPECT_EQ(expected, get(*prefix, 0, 4 * P));
}

// Two writable mappings of overlapping ranges, neither containing the
// other: bytes written through one of them only are kept; a byte written
// through both is reported, not lost silently.
TEST_P(PrefixReuse, OverlappingWritableMappingsKeepTheirOwnWritesAndReportCommonOnes) {
  auto prefix = open();
  put(*prefix, 0, filled(2 * P, 0));
  prefix->commit(nullptr);
  const std::uint64_t at = P - 16;
  MemLock range = prefix->mapRange(at, 32, AccessOptions::read | AccessOptions::write);
  MemLock page = prefix->mapRange(at - 8, 16, AccessOptions::read | AccessOptions::write);
  range.data()[4] = std::byte{1};
  range.setDirtyRange(range.data() + 4, 1);
  page.data()[0] = std::byte{2};
  page.data()[10] = std::byte{3};
  page.setDirty();
  // Each mapping made now shows both writes.
  Bytes expected = filled(2 * P, 0);
  expected[at + 4] = std::byte{1};
  expected[at - 8] = std::byte{2};
  expected[at + 2] = std::byte{3};
  EXPECT_EQ(expected, get(*prefix, 0, 2 * P));
  // The same byte through both.
  range.data()[6] = std::byte{4};
  range.setDirtyRange(range.data() + 6, 1);
  page.data()[14] = std::byte{5};
  page.setDirty();
  // The byte is named.
  const std::string message = test::messageOf<InputException>([&] { prefix->commit(nullptr); });
  EXPECT_NE(std::string::npos, message.find("at address " + std::to_string(at + 6) + ":")) << message;
  range = MemLock();
  page = MemLock();
  prefix->commit(nullptr);
  dropCache(*prefix);
  expected[at + 6] = std::byte{4};
  EXPECT_EQ(expected, get(*prefix, 0, 2 * P));
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PrefixReuse, ::testing::Values(256, 4096));

}  // namespace
}  // namespace kvl
