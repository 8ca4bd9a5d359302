// Reads mapped again at the same state are served from the prefix's kept
// locks (a page lock of an older version for a read within its page, a
// boundary lock for a read of exactly its range). Each route by which the
// bytes of such a read may change is taken here between two reads of the
// same ranges, the first of which keeps them: the second must show what the
// route made of them, not what the kept locks held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "support/PrefixBytes.hpp"
#include "support/VersionedStorage.hpp"

namespace kvl {
namespace {

using test::Bytes;
using test::get;
using test::pattern;
using test::put;

constexpr std::uint64_t P = 4096;
constexpr std::uint64_t kPages = 6;
constexpr AccessFlags kRead = AccessOptions::read;
constexpr AccessFlags kReadWrite = AccessOptions::read | AccessOptions::write;

// The ranges read twice around each route: parts of page 1 and page 2, and
// ranges across the boundary between them (one inside the other, as a record
// and its member are).
struct Read {
  std::uint64_t address;
  std::uint64_t size;
};
const Read kReads[] = {
    {P + 100, 8}, {P + 3000, 40}, {2 * P + 10, 16}, {2 * P - 40, 88}, {2 * P - 8, 24}, {3 * P - 30, 60},
};

class KeptReads {
public:
  KeptReads() {
    writer = open(storage);
    model.assign(kPages * P, std::byte{0});
    {
      MemLock lock = writer->mapRange(0, kPages * P, AccessOptions::write);
      std::memset(lock.data(), 0, kPages * P);
      lock.setDirty();
    }
    write(0, pattern(kPages * P, 1));
    commit();
    // Opened anew, as a program reading what it stored: no range lock of
    // the first write is left over the pages, whose reads are then kept.
    writer->close(nullptr);
    writer = open(storage);
  }
  ~KeptReads() {
    follower.reset();
    writer->close(nullptr);
  }

  std::shared_ptr<PrefixImpl> open(std::shared_ptr<BaseStorage> over) {
    return std::make_shared<PrefixImpl>("kept", &meter, &recycler, std::move(over));
  }
  void write(std::uint64_t address, const Bytes& bytes) {
    put(*writer, address, bytes);
    std::memcpy(model.data() + address, bytes.data(), bytes.size());
  }
  void commit() {
    writer->commit(nullptr);
    committed = model;
  }
  // Every range read twice (the second time from what the first kept),
  // compared with `expected`.
  void readAll(Prefix& prefix, const Bytes& expected, const std::string& what) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const Read& r : kReads) {
        const Bytes want(expected.begin() + static_cast<long>(r.address),
                         expected.begin() + static_cast<long>(r.address + r.size));
        EXPECT_EQ(want, get(prefix, r.address, r.size)) << what << ": @" << r.address << " +" << r.size;
      }
    }
  }

  std::shared_ptr<test::VersionedStorage> storage = std::make_shared<test::VersionedStorage>(P);
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler{64 << 20, &meter};
  std::shared_ptr<PrefixImpl> writer;
  std::shared_ptr<PrefixImpl> follower;
  Bytes model;
  Bytes committed;
};

struct Route {
  const char* name;
  // Changes what the ranges hold, or which state they are read at; then
  // reads them as the route's reader sees them.
  std::function<void(KeptReads&)> run;
};

const Route kRoutes[] = {
    {"a write within a page",
     [](KeptReads& k) {
       k.write(P + 100, pattern(8, 2));
       k.write(2 * P + 20, pattern(4, 3));
       k.readAll(*k.writer, k.model, "after the write");
     }},
    {"a write across the boundary",
     [](KeptReads& k) {
       k.write(2 * P - 20, pattern(40, 4));
       k.readAll(*k.writer, k.model, "after the write");
     }},
    {"a write of several pages",
     [](KeptReads& k) {
       k.write(P, pattern(2 * P, 5));
       k.readAll(*k.writer, k.model, "after the write");
     }},
    {"a page written again through its kept writable lock",
     [](KeptReads& k) {
       // The page gets the writer's own version first; writes after that
       // are served from the kept writable lock, which notes no version.
       k.write(2 * P + 10, pattern(4, 6));
       k.readAll(*k.writer, k.model, "after the first write");
       k.write(2 * P + 12, pattern(4, 7));
       k.write(P + 104, pattern(2, 8));
       k.readAll(*k.writer, k.model, "after the second write");
     }},
    {"a range mapped writable over the page, written through while held",
     [](KeptReads& k) {
       MemLock range = k.writer->mapRange(P + 2048, P, kReadWrite);
       const Bytes bytes = pattern(P, 9);
       // Reads outside the range first: the page they keep must not serve a
       // read inside it.
       EXPECT_EQ(Bytes(k.model.begin() + P + 100, k.model.begin() + P + 108), get(*k.writer, P + 100, 8));
       std::memcpy(range.data(), bytes.data(), P);
       range.setDirty();
       std::memcpy(k.model.data() + P + 2048, bytes.data(), P);
       k.readAll(*k.writer, k.model, "with the range held");
     }},
    {"a commit",
     [](KeptReads& k) {
       k.write(P + 3010, pattern(10, 10));
       k.commit();
       k.readAll(*k.writer, k.model, "after the commit");
       k.write(2 * P - 30, pattern(50, 11));
       k.readAll(*k.writer, k.model, "after a write at the new state");
     }},
    {"a follower refreshing while the writer commits",
     [](KeptReads& k) {
       // A state past the pages' last change: the follower's reads of them
       // are kept.
       k.write(5 * P + 8, pattern(8, 23));
       k.commit();
       k.follower = k.open(k.storage->openReader());
       k.readAll(*k.follower, k.committed, "follower before");
       k.write(P + 96, pattern(16, 12));
       k.write(2 * P - 36, pattern(70, 13));
       k.readAll(*k.follower, k.committed, "follower while the writer writes");
       const Bytes before = k.committed;
       k.commit();
       k.readAll(*k.follower, before, "follower before its refresh");
       k.follower->refresh();
       k.readAll(*k.follower, k.committed, "follower after its refresh");
       k.readAll(*k.writer, k.model, "writer");
     }},
    {"a cancelled section",
     [](KeptReads& k) {
       const Bytes before = k.model;
       k.writer->beginAtomic();
       k.write(P + 100, pattern(8, 14));
       k.write(2 * P - 10, pattern(30, 15));
       k.readAll(*k.writer, k.model, "in the section");
       k.writer->cancelAtomic();
       k.model = before;
       k.readAll(*k.writer, k.model, "after the cancel");
     }},
    {"an ended section",
     [](KeptReads& k) {
       k.writer->beginAtomic();
       k.write(P + 100, pattern(8, 16));
       k.write(2 * P - 10, pattern(30, 17));
       k.writer->endAtomic();
       k.readAll(*k.writer, k.model, "after the section");
     }},
    {"a snapshot of an older state",
     [](KeptReads& k) {
       const Bytes older = k.committed;
       const std::uint32_t older_state = k.writer->getStateNum(true);
       k.write(P + 100, pattern(8, 18));
       k.write(2 * P - 40, pattern(88, 19));
       k.commit();
       k.readAll(*k.writer, k.model, "writer after the commit");
       auto view = k.writer->getSnapshot(older_state);
       k.readAll(*view, older, "snapshot");
       k.readAll(*k.writer, k.model, "writer after the snapshot read");
     }},
    {"close and reopen",
     [](KeptReads& k) {
       k.write(P + 100, pattern(8, 20));
       k.write(2 * P - 40, pattern(88, 21));
       k.commit();
       k.writer->close(nullptr);
       k.writer = k.open(k.storage);
       k.readAll(*k.writer, k.model, "after reopening");
     }},
    {"the cache dropped",
     [](KeptReads& k) {
       k.recycler.clear();
       k.writer->cleanup(true);
       k.write(2 * P - 8, pattern(24, 22));
       k.readAll(*k.writer, k.model, "after the drop");
     }},
};

TEST(PrefixKeptReads, EveryRouteThatChangesAKeptReadShowsInTheNextRead) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    KeptReads k;
    k.readAll(*k.writer, k.model, "before");
    route.run(k);
  }
}

}  // namespace
}  // namespace kvl
