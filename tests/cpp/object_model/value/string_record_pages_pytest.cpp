// Str keys, and the str and bytes members of memo objects, are read through
// kept mappings of their records' pages (StringRecordPages,
// MemberRecords.hpp). Random string and bytes records of one prefix file,
// against a model of their contents: records of many lengths
// (empty, one packed-length byte, two, and longer than a page, so some cross
// a page boundary), freed and their addresses reused by records of other
// lengths and by side records, commits, atomic sections merged or cancelled
// as a fixture runs them, and a reader process's view refreshed after the
// writer's commits, under a page cache of a few pages and one of a few MiB.
// One reader of the kept pages is cleared where an owner detaches, another
// is never told of anything, a third (the one records of many owners are
// read through, which follows every free) is never told either and reads
// both kinds whole: each must give the model's content or decline, never
// stale bytes; the checked read must agree.
// Rounds: KVL_TEST_ROUNDS, else a bounded default.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "support/KeptMappingsFile.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl {
namespace {

namespace om = kvl::object_model;
struct Stored {
  bool isBytes = false;
  std::string content;
  bool operator==(const Stored&) const = default;
};
using Model = std::map<std::uint64_t, Stored>;

// A new str or bytes record of the text, noted in the model; its address.
std::uint64_t storeRecord(Memspace& memspace, Model& model, bool isBytes, const std::string& text) {
  const std::uint64_t address =
      isBytes ? om::createBytesRecord(memspace, {reinterpret_cast<const std::byte*>(text.data()), text.size()},
                                      AccessFlags{})
              : om::createStringRecord(memspace, text, AccessFlags{});
  model[address] = Stored{isBytes, text};
  return address;
}

// The record at `address` read through a table of each kind (when it serves
// the record; a record it declines also copied out of its two pages when it
// runs into the next one, counted in `copied`) and the checked way, each
// against the model's bytes.
// The content of a record copied out whole (copyAcross), checked as a
// mapped read checks it.
std::string copiedContent(const std::vector<std::byte>& buffer, bool isBytes) {
  if (isBytes) {
    const auto bytes = om::bytesRecordContent(buffer.data(), buffer.size());
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return std::string(om::stringRecordContent(buffer.data(), buffer.size()));
}

void expectReadsBack(Memspace& memspace, om::StringRecordPages& owner, om::StringRecordPages& anyFree,
                     const Model& model, std::uint64_t address, std::uint64_t* copied = nullptr,
                     std::uint64_t* readAcross = nullptr) {
  const std::uint64_t pageSize = memspace.getPageSize();
  const Stored& stored = model.at(address);
  std::span<const std::byte> content;
  if (anyFree.readRecord(memspace, address, stored.isBytes, content)) {
    ASSERT_EQ(stored.content, std::string(reinterpret_cast<const char*>(content.data()), content.size()))
        << "record " << address << " at page offset " << address % pageSize;
  } else {
    const std::uint64_t size = memspace.getAllocator().getAllocSize(address);
    std::vector<std::byte> buffer(size);
    if (anyFree.copyAcross(memspace, address, size, buffer.data())) {
      ASSERT_GT(address % pageSize + size, pageSize) << "record " << address;
      if (copied) ++*copied;
      ASSERT_EQ(stored.content, copiedContent(buffer, stored.isBytes))
          << "record " << address << " copied across, at page offset " << address % pageSize;
    }
  }
  if (!stored.isBytes) {
    if (const auto text = owner.read(memspace, address)) {
      ASSERT_EQ(stored.content, *text) << "record " << address << " at page offset " << address % pageSize;
      const std::uint64_t size = memspace.getAllocator().getAllocSize(address);
      if (readAcross && address % pageSize + size > pageSize) ++*readAcross;
    }
  }
  MemLock lock;
  if (stored.isBytes) {
    const auto bytes = om::readBytesRecord(memspace, address, lock);
    ASSERT_EQ(stored.content, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else {
    ASSERT_EQ(stored.content, om::readStringRecord(memspace, address, lock));
  }
}

std::string randomText(std::mt19937_64& rng) {
  std::size_t length = 0;
  switch (rng() % 8) {
    case 0: length = 0; break;
    case 1: length = 120 + rng() % 20; break;  // around the packed length's second byte
    case 2: length = 3000 + rng() % 6000; break;  // a page or more
    default: length = 1 + rng() % 40; break;
  }
  std::string text(length, ' ');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  return text;
}

struct PagesCase {
  std::uint64_t cache_bytes;
  unsigned seed;
};

void PrintTo(const PagesCase& c, std::ostream* out) { *out << c.cache_bytes << " cache bytes, seed " << c.seed; }

class StringRecordPagesModel : public ::testing::TestWithParam<PagesCase> {};

TEST_P(StringRecordPagesModel, ReadsMatchTheModelAcrossFreesCommitsSectionsAndRefreshes) {
  const PagesCase& c = GetParam();
  const unsigned rounds = test::roundCount(1);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(c.seed * 104729 + round);
    test::KeptMappingsFile file(c.cache_bytes, "strings.kvl");
    Memspace& memspace = file.memspace();
    Model model;
    Model committed;
    std::optional<Model> section;
    // `told` is cleared where an owner detaches; `untold` never is. Their
    // direct slots: a stretch of four pages (most pages found in their
    // sets, widening refused), none, and the usual bound.
    om::StringRecordPages told(om::StringRecordPages::Frees::kOwnerForgets, om::StringRecordPages::kMaxPages, 4);
    om::StringRecordPages untold(om::StringRecordPages::Frees::kOwnerForgets, om::StringRecordPages::kMaxPages, 0);
    om::StringRecordPages anyFree(om::StringRecordPages::Frees::kAny);
    om::StringRecordPages view;
    // Bounded below its records' pages, as a prefix's table of its objects'
    // members is.
    constexpr std::size_t kViewBound = om::StringRecordPages::kFirstPages;
    om::StringRecordPages viewAnyFree(om::StringRecordPages::Frees::kAny, kViewBound);
    std::uint64_t served = 0;
    std::uint64_t servedWhole = 0;
    std::uint64_t copiedAcross = 0;
    std::uint64_t servedAcross = 0;

    // Through the reader's text of string records, or its whole records.
    const auto check = [&](Memspace& space, const Model& expected, om::StringRecordPages& pages, bool whole) {
      for (int n = 0; n < 200 && !expected.empty(); ++n) {
        const auto at = std::next(expected.begin(), static_cast<std::ptrdiff_t>(rng() % expected.size()));
        const Stored& stored = at->second;
        // A hint only: it must read nothing out of bounds (the sanitizers'
        // build) and change nothing.
        pages.prefetch(space, &at->first, 1);
        if (whole) {
          std::span<const std::byte> content;
          const auto record = pages.readRecord(space, at->first, stored.isBytes, content);
          if (record) {
            ++servedWhole;
            ASSERT_EQ(stored.content, std::string(reinterpret_cast<const char*>(content.data()), content.size()))
                << "record " << at->first;
            // The length prefix, then the content, to the record's end.
            const std::size_t prefix = stored.isBytes ? 4 : (stored.content.size() < 128 ? 1 : 2);
            ASSERT_EQ(record->data() + prefix, content.data());
            ASSERT_EQ(prefix + stored.content.size(), record->size());
          } else {
            // Declined: one running into the next page may be copied out.
            const std::uint64_t size = space.getAllocator().getAllocSize(at->first);
            std::vector<std::byte> buffer(size);
            if (pages.copyAcross(space, at->first, size, buffer.data())) {
              ++copiedAcross;
              ASSERT_EQ(stored.content, copiedContent(buffer, stored.isBytes))
                  << "record " << at->first << " copied across";
            }
          }
        } else if (!stored.isBytes) {
          const std::optional<std::string_view> kept = pages.read(space, at->first);
          if (kept) {
            ++served;
            ASSERT_EQ(stored.content, *kept) << "record " << at->first;
            // Read across a page end, at a size noted at an earlier read
            // when the address was not freed since (else asked anew).
            const std::uint64_t pageSize = space.getPageSize();
            if (at->first % pageSize + space.getAllocator().getAllocSize(at->first) > pageSize) ++servedAcross;
          }
        }
        MemLock lock;
        if (stored.isBytes) {
          const std::span<const std::byte> bytes = om::readBytesRecord(space, at->first, lock);
          ASSERT_EQ(stored.content, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
              << "record " << at->first;
        } else {
          ASSERT_EQ(stored.content, om::readStringRecord(space, at->first, lock)) << "record " << at->first;
        }
        ASSERT_TRUE(pages.directSlotsMatch()) << "after record " << at->first;
      }
    };
    const auto checkWriter = [&] {
      ASSERT_NO_FATAL_FAILURE(check(memspace, model, told, false));
      ASSERT_NO_FATAL_FAILURE(check(memspace, model, untold, false));
      ASSERT_NO_FATAL_FAILURE(check(memspace, model, anyFree, true));
    };
    const auto detach = [&] { told.clear(); };
    const std::vector<std::uint64_t> sizes{1, 2, 17, 41, 130, 4096};
    file.commit();
    test::FileReader& reader = file.reader();

    for (int step = 0; step < 500; ++step) {
      SCOPED_TRACE(step);
      const unsigned op = rng() % 1000;
      if (op < 300) {
        // Inside a section only where it ends (reads of records written
        // before it open are checked after it is merged or cancelled).
        if (section) continue;
        ASSERT_NO_FATAL_FAILURE(checkWriter());
      } else if (op < 500) {
        for (int n = static_cast<int>(rng() % 30) + 1; n > 0; --n) {
          const std::string text = randomText(rng);
          if (rng() % 3 == 0) {
            const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
            model[om::createBytesRecord(memspace, bytes, AccessFlags{})] = Stored{true, text};
          } else {
            model[om::createStringRecord(memspace, text, AccessFlags{})] = Stored{false, text};
          }
        }
      } else if (op < 650) {
        // Freed, so that the addresses come back with other texts.
        for (int n = static_cast<int>(rng() % 30) + 1; n > 0 && !model.empty(); --n) {
          const auto at = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
          om::freeMemberRecord(memspace, at->first);
          model.erase(at);
        }
        file.churn(rng, sizes);
      } else if (op < 750) {
        if (section) continue;
        file.commit();
        committed = model;
        detach();
      } else if (op < 850) {
        if (!section) {
          section = model;
          file.beginSection(detach);
        } else if (rng() % 2 == 0) {
          file.mergeSection(detach);
          section.reset();
          ASSERT_NO_FATAL_FAILURE(checkWriter());
        } else {
          file.cancelSection(detach);
          model = std::move(*section);
          section.reset();
          ASSERT_NO_FATAL_FAILURE(checkWriter());
        }
      } else {
        if (reader.refresh()) view.clear();
        ASSERT_NO_FATAL_FAILURE(check(reader.memspace(), committed, view, false));
        ASSERT_NO_FATAL_FAILURE(check(reader.memspace(), committed, viewAnyFree, true));
        ASSERT_LE(viewAnyFree.keptPages(), kViewBound);
      }
    }
    if (section) {
      file.cancelSection(detach);
      model = std::move(*section);
    }
    ASSERT_NO_FATAL_FAILURE(checkWriter());
    // The kept pages served reads (else this tested only the checked read).
    EXPECT_GT(served, 0u);
    EXPECT_GT(servedWhole, 0u);
    // Under a cache of a few pages the generations move too often for a
    // record's two pages to stay kept together.
    if (c.cache_bytes >= (4u << 20)) {
      EXPECT_GT(copiedAcross, 0u);
      EXPECT_GT(servedAcross, 0u);
    }
  }
}

// The randomized version: records of a few sizes per file (so that stripes
// of one size grow long and those of other sizes lie after them), some
// freed, all read (their pages kept), then new records written with no
// free, commit or refresh before they are read, half of the time inside a
// section that is then merged or cancelled. Every new record is read
// through both tables before anything else maps its page, then everything
// is; each must give the written bytes or decline. The counts show that
// records were written across the end of a page a reader had kept while the
// next page held records already (no new page version then moves a
// generation), inside and outside sections.
TEST(StringRecordPagesWrites, RecordsWrittenOnKeptPagesMatchTheModel) {
  std::uint64_t across[2] = {0, 0};  // outside, inside a section
  const unsigned rounds = test::roundCount(1);
  for (unsigned seed = 0; seed < 10 * rounds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 7919 + 17);
    test::KeptMappingsFile file(seed % 2 ? (4u << 20) : (64u << 10), "written.kvl");
    Memspace& memspace = file.memspace();
    const std::uint64_t pageSize = memspace.getPageSize();
    om::StringRecordPages owner;
    om::StringRecordPages anyFree(om::StringRecordPages::Frees::kAny);
    const auto detach = [&] {
      owner.clear();
      anyFree.clear();
    };
    Model model;
    // Lengths with one and two length bytes, around half a page and a page.
    const auto randomLength = [&]() -> std::size_t {
      switch (rng() % 6) {
        case 0: return rng() % 4;
        case 1: return 125 + rng() % 6;
        case 2: return pageSize - 8 + rng() % 16;
        case 3: return pageSize / 2 + rng() % 64;
        default: return 1 + rng() % 60;
      }
    };
    std::vector<std::size_t> lengths;
    for (int n = 0; n < 3; ++n) lengths.push_back(randomLength());
    const auto create = [&](int fill) {
      std::string text(rng() % 8 ? lengths[rng() % lengths.size()] : randomLength(), ' ');
      for (char& c : text) c = static_cast<char>('a' + (fill + rng() % 3) % 26);
      const bool isBytes = rng() % 3 == 0;
      return storeRecord(memspace, model, isBytes, text);
    };
    const auto extent = [&](std::uint64_t address) {
      const Stored& stored = model.at(address);
      return (stored.isBytes ? 4 : stored.content.size() < 128 ? 1 : 2) + stored.content.size();
    };
    // The pages written since the last commit, and since the open section
    // began: a page written first in a state or a section gets a new version,
    // which moves the generations.
    std::set<std::uint64_t> statePages;
    std::set<std::uint64_t> sectionPages;
    bool inSection = false;
    const auto noteWritten = [&](std::uint64_t address) {
      for (std::uint64_t page = address / pageSize; page <= (address + extent(address) - 1) / pageSize; ++page) {
        (inSection ? sectionPages : statePages).insert(page);
      }
    };
    const auto readBack = [&](std::uint64_t address) { expectReadsBack(memspace, owner, anyFree, model, address); };
    file.commit();
    for (int step = 0; step < 30; ++step) {
      SCOPED_TRACE(step);
      for (int n = static_cast<int>(rng() % 40) + 10; n > 0; --n) noteWritten(create(step));
      for (int n = static_cast<int>(rng() % 10); n > 0 && !model.empty(); --n) {
        const auto at = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
        om::freeMemberRecord(memspace, at->first);
        model.erase(at);
      }
      inSection = rng() % 2 == 0;
      std::optional<Model> before;
      if (inSection) {
        before = model;
        sectionPages.clear();
        file.beginSection([] {});
        // Records on pages the section then holds versions of, so that
        // later ones meet pages written in the section already.
        for (int n = static_cast<int>(rng() % 20); n > 0; --n) noteWritten(create(step + 13));
      }
      std::set<std::uint64_t> readPages;
      for (const auto& [address, stored] : model) {
        ASSERT_NO_FATAL_FAILURE(readBack(address));
        readPages.insert(address / pageSize);
      }
      for (int n = static_cast<int>(rng() % 30) + 5; n > 0; --n) {
        const std::uint64_t address = create(step + 7);
        const std::uint64_t page = address / pageSize;
        const std::set<std::uint64_t>& written = inSection ? sectionPages : statePages;
        if (address % pageSize + extent(address) > pageSize && readPages.count(page) && written.count(page) &&
            written.count(page + 1)) {
          ++across[inSection];
        }
        noteWritten(address);
        readPages.insert(page);
        ASSERT_NO_FATAL_FAILURE(readBack(address));
      }
      for (const auto& [address, stored] : model) ASSERT_NO_FATAL_FAILURE(readBack(address));
      if (inSection) {
        inSection = false;
        if (rng() % 2 == 0) {
          file.mergeSection(detach);
          statePages.insert(sectionPages.begin(), sectionPages.end());
        } else {
          file.cancelSection(detach);
          model = std::move(*before);
        }
        for (const auto& [address, stored] : model) ASSERT_NO_FATAL_FAILURE(readBack(address));
      }
      if (rng() % 4 == 0) {
        file.commit();
        statePages.clear();
      }
    }
  }
  EXPECT_GT(across[0], 0u);
  EXPECT_GT(across[1], 0u);
}

// A record of one size whose unit of a stripe lies across a page boundary,
// written after the page it starts on was kept and after the next page was
// written in the same state, so that no new page version moves a
// generation: inside an atomic section the section holds the record's
// boundary lock, whose staging copy keeps the record's bytes from the page
// locks until the section ends. A side record of another size, placed first,
// moves the stripe over the page's end by a different amount each time, so
// that records start at every offset near it; the records alternate
// between str and bytes of one allocation size (str lengths of one and of
// two length bytes). Each new record and every earlier one is read back
// through both tables and the checked read after each write.
struct AcrossCase {
  bool section;
  std::uint64_t size;  // allocation size of the records
};

void PrintTo(const AcrossCase& c, std::ostream* out) {
  *out << (c.section ? "in a section, " : "outside sections, ") << c.size << "-byte records";
}

class StringRecordPagesAcross : public ::testing::TestWithParam<AcrossCase> {};

TEST_P(StringRecordPagesAcross, RecordsWrittenAcrossAKeptPageReadExactly) {
  const AcrossCase& c = GetParam();
  std::uint64_t hard = 0;
  std::uint64_t copied = 0;
  std::uint64_t readAcross = 0;
  for (int pad = 0; pad < 48; ++pad) {
    SCOPED_TRACE(testing::Message() << "pad " << pad);
    test::KeptMappingsFile file(4u << 20, "across.kvl");
    Memspace& memspace = file.memspace();
    const std::uint64_t pageSize = memspace.getPageSize();
    file.commit();
    om::StringRecordPages owner;
    om::StringRecordPages anyFree(om::StringRecordPages::Frees::kAny);
    const auto detach = [&] {
      owner.clear();
      anyFree.clear();
    };
    if (c.section) file.beginSection(detach);
    Model model;
    const auto create = [&](std::uint64_t size, bool isBytes, char fill) {
      const std::size_t length = isBytes ? size - 4 : size - (size - 1 < 128 ? 1 : 2);
      const std::string text(length, fill);
      return storeRecord(memspace, model, isBytes, text);
    };
    const auto readBack = [&](std::uint64_t address) {
      expectReadsBack(memspace, owner, anyFree, model, address, &copied, &readAcross);
    };
    if (pad) create(8 + pad * 97 % 3000, false, 'p');
    // The stripes of this size up to the third (24 units), then records of
    // another size: their stripe comes after it, on the next page.
    for (int n = 0; n < 10; ++n) create(c.size, n % 2 == 1, 'x');
    for (int n = 0; n < 30; ++n) create(c.size == 40 ? 100 : 40, false, 'y');
    for (const auto& [address, stored] : model) ASSERT_NO_FATAL_FAILURE(readBack(address));
    // Pages records were read from, and pages records lie on.
    std::set<std::uint64_t> readPages;
    std::set<std::uint64_t> heldPages;
    for (const auto& [address, stored] : model) {
      readPages.insert(address / pageSize);
      heldPages.insert((address + c.size - 1) / pageSize);
    }
    for (int n = 0; n < 40; ++n) {
      const std::uint64_t address = create(c.size, n % 2 == 1, static_cast<char>('A' + n % 26));
      // Across the end of a page a reader kept, into a page that held
      // records already (else the new page version moves a generation).
      const std::uint64_t page = address / pageSize;
      if ((address + c.size - 1) / pageSize == page + 1 && readPages.count(page) && heldPages.count(page + 1)) {
        ++hard;
      }
      readPages.insert(page);
      heldPages.insert((address + c.size - 1) / pageSize);
      // The new record first: a checked read of a record on its page would
      // have the page's holders agree, and the page show its bytes.
      ASSERT_NO_FATAL_FAILURE(readBack(address));
      for (const auto& [at, stored] : model) ASSERT_NO_FATAL_FAILURE(readBack(at));
    }
    if (c.section) file.mergeSection(detach);
    for (const auto& [address, stored] : model) ASSERT_NO_FATAL_FAILURE(readBack(address));
  }
  // The case the test is for was met, and records across a page end were
  // copied out of the two pages, by copyAcross and by a str key's read.
  EXPECT_GT(hard, 0u);
  EXPECT_GT(copied, 0u);
  EXPECT_GT(readAcross, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StringRecordPagesAcross,
                         ::testing::Values(AcrossCase{false, 100}, AcrossCase{true, 100}, AcrossCase{true, 40},
                                           AcrossCase{true, 131}, AcrossCase{false, 131}));

INSTANTIATE_TEST_SUITE_P(Caches, StringRecordPagesModel,
                         ::testing::Values(PagesCase{64 << 10, 1}, PagesCase{64 << 10, 2}, PagesCase{4 << 20, 3},
                                           PagesCase{4 << 20, 4}));

}  // namespace
}  // namespace kvl
