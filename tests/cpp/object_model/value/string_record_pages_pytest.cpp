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
    // `told` is cleared where an owner detaches; `untold` never is.
    om::StringRecordPages told;
    om::StringRecordPages untold;
    om::StringRecordPages anyFree(om::StringRecordPages::Frees::kAny);
    om::StringRecordPages view;
    // Bounded below its records' pages, as a prefix's table of its objects'
    // members is.
    constexpr std::size_t kViewBound = om::StringRecordPages::kFirstPages;
    om::StringRecordPages viewAnyFree(om::StringRecordPages::Frees::kAny, kViewBound);
    std::uint64_t served = 0;
    std::uint64_t servedWhole = 0;

    // Through the reader's text of string records, or its whole records.
    const auto check = [&](Memspace& space, const Model& expected, om::StringRecordPages& pages, bool whole) {
      for (int n = 0; n < 200 && !expected.empty(); ++n) {
        const auto at = std::next(expected.begin(), static_cast<std::ptrdiff_t>(rng() % expected.size()));
        const Stored& stored = at->second;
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
          }
        } else if (!stored.isBytes) {
          const std::optional<std::string_view> kept = pages.read(space, at->first);
          if (kept) {
            ++served;
            ASSERT_EQ(stored.content, *kept) << "record " << at->first;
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
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, StringRecordPagesModel,
                         ::testing::Values(PagesCase{64 << 10, 1}, PagesCase{64 << 10, 2}, PagesCase{4 << 20, 3},
                                           PagesCase{4 << 20, 4}));

}  // namespace
}  // namespace kvl
