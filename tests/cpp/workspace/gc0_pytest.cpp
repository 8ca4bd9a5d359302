// The garbage collector over prefix files, with a stand-in persisted type: a
// record carrying a reference count and a value. Its engine object removes
// itself from the collector when it goes, as the object model's types do.
// Read/write opens take the lock file through Python.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/GC0.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl {
namespace {

using test::FileFixture;
using test::messageOf;

constexpr std::uint8_t kCountedClass = 14;
constexpr std::uint8_t kIndexedClass = 22;
constexpr std::uint8_t kListedClass = 23;
constexpr const char* kCatalogueKey = "GC0";

struct [[gnu::packed]] o_counted {
  std::uint32_t refs;
  std::uint32_t value;
};

struct Counters {
  int drops = 0;
  int invalidated = 0;
  int flushed = 0;
  int reverted = 0;
};
Counters g_counters;
// The owners handed a commit or a detach, in order.
std::vector<const void*> g_committed;
std::vector<const void*> g_detached;

// The stand-in engine object. The collector knows an instance by the key
// that commits name, its record's handle; an instance of a row with flush
// is its handle (the handle its first member), the others register the
// object itself as the owner their row's operations take, with the handle
// past a leading word: an operation handed the key instead of the owner
// meets no magic word there and stops the test.
class Counted {
public:
  // A new record (registered with the innermost atomic frame).
  Counted(Fixture& fixture, std::uint32_t refs, std::uint32_t value, bool indexed = false)
      : m_indexed(indexed), m_handle(fixture) {
    o_counted* record = m_handle.modify();
    record->refs = refs;
    record->value = value;
    registerWith(fixture, indexed, true);
  }
  // Opened from storage.
  Counted(Fixture& fixture, std::uint64_t address) : m_handle(fixture, address) {
    registerWith(fixture, false, false);
  }
  // Opened from storage, of the row that lists its instances by record
  // itself (the collector indexes none of them).
  struct ListedRow {};
  Counted(Fixture& fixture, std::uint64_t address, ListedRow) : m_listed(true), m_handle(fixture, address) {
    registerWith(fixture, false, false);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    unlist();
    if (m_gc0) m_gc0->remove(key(), false);
  }

  // What the collector knows the instance by.
  void* key() { return m_indexed ? static_cast<void*>(this) : static_cast<void*>(&m_handle); }

  std::uint64_t address() const { return m_handle.getAddress(); }
  std::uint32_t refs() const { return m_handle->refs; }
  std::uint32_t value() const { return m_handle->value; }
  void setRefs(std::uint32_t refs) { m_handle.modify()->refs = refs; }
  bool isInvalid() const { return m_invalid; }
  GC0* gc0() const { return m_gc0; }
  // The engine object goes without telling the collector (a killed process).
  void forget() { m_gc0 = nullptr; }

  static GC0_Ops ops(bool indexed);
  // The listed row's own table: (fixture, record address) -> keys.
  static std::multimap<std::pair<const Fixture*, std::uint64_t>, void*>& listing() {
    static std::multimap<std::pair<const Fixture*, std::uint64_t>, void*> table;
    return table;
  }

private:
  void registerWith(Fixture& fixture, bool indexed, bool addToFrame);
  void unlist() {
    if (m_listed_in == nullptr) return;
    auto range = listing().equal_range({m_listed_in, address()});
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == key()) {
        listing().erase(it);
        break;
      }
    }
    m_listed_in = nullptr;
  }
  // The owner an operation was handed.
  static Counted* of(void* p) {
    auto* counted = static_cast<Counted*>(p);
    if (counted->m_magic != kMagic) {
      ADD_FAILURE() << "a collector operation was handed something else than the instance's owner";
      std::abort();
    }
    return counted;
  }
  static const Counted* of(const void* p) { return of(const_cast<void*>(p)); }

  static constexpr std::uint64_t kMagic = 0xC0C0C0C0DEC0DE01;
  std::uint64_t m_magic = kMagic;
  bool m_indexed = false;
  bool m_listed = false;
  const Fixture* m_listed_in = nullptr;
  v_object<o_counted> m_handle;
  GC0* m_gc0 = nullptr;
  bool m_invalid = false;
};

GC0_Ops Counted::ops(bool indexed) {
  GC0_Ops ops;
  ops.hasRefs = [](const void* p) { return of(p)->m_handle->refs > 0; };
  ops.invalidate = [](void* p) {
    auto* counted = of(p);
    counted->m_invalid = true;
    counted->unlist();
    counted->m_gc0 = nullptr;
    counted->m_handle.reset();
    ++g_counters.invalidated;
  };
  ops.drop = [](void* p) {
    auto* counted = of(p);
    counted->unlist();
    counted->m_handle.getMemspace().free(counted->m_handle.getAddress());
    counted->m_handle.reset();
    ++g_counters.drops;
  };
  ops.detach = [](void* p) {
    g_detached.push_back(p);
    of(p)->m_handle.detach();
  };
  ops.commit = [](void* p) {
    g_committed.push_back(p);
    of(p)->m_handle.detach();
  };
  ops.getTypedAddress = [](const void* p) {
    return std::pair<std::uint64_t, std::uint8_t>(of(p)->address() << 14, kCountedClass);
  };
  ops.dropByAddress = [](swine_ptr<Fixture>& fixture, std::uint64_t address) { Counted(*fixture, address); };
  if (indexed) {
    ops.flush = [](void*, bool revert) { ++(revert ? g_counters.reverted : g_counters.flushed); };
  }
  return ops;
}

struct Rows {
  std::uint32_t counted;
  std::uint32_t indexed;
  std::uint32_t listed;
};

// The object-model initializer's filling of the table, once per process.
const Rows& rows() {
  static const Rows filled = [] {
    GC0_SharedState& state = *GC0::getSharedState();
    Rows result{};
    result.counted = state.addOps(kCountedClass, Counted::ops(false));
    result.indexed = state.addOps(kIndexedClass, Counted::ops(true));
    GC0_Ops listed = Counted::ops(false);
    listed.forEachOfRecord = [](const Fixture& fixture, std::uint64_t address, void (*visit)(void*, void*),
                                void* context) {
      const auto range = Counted::listing().equal_range({&fixture, address});
      for (auto it = range.first; it != range.second; ++it) visit(it->second, context);
    };
    result.listed = state.addOps(kListedClass, listed);
    state.m_registered = true;
    return result;
  }();
  return filled;
}

void Counted::registerWith(Fixture& fixture, bool indexed, bool addToFrame) {
  m_gc0 = fixture.getGC0();
  m_indexed = indexed;
  if (indexed) {
    m_gc0->registerObject(this, rows().indexed, addToFrame);
  } else if (m_listed) {
    m_gc0->registerObject(key(), rows().listed, addToFrame, 0, this);
    m_listed_in = &fixture;
    listing().emplace(std::make_pair(m_listed_in, address()), key());
  } else {
    m_gc0->registerObject(key(), rows().counted, addToFrame, 0, this);
  }
}

// The collector as the object-model initializer makes it: new, or opened
// from the catalogue and collected when read/write.
GC0& initGC0(Fixture& fixture) {
  rows();
  ObjectCatalogueMap& catalogue = fixture.getObjectCatalogue();
  const auto node = catalogue.find(kCatalogueKey);
  if (node == catalogue.end()) {
    GC0& gc0 = fixture.createGC0();
    catalogue.insert(kCatalogueKey, gc0.getAddress());
    return gc0;
  }
  const bool read_only = fixture.getAccessType() != AccessType::READ_WRITE;
  GC0& gc0 = fixture.openGC0(catalogue.value(node), read_only);
  if (!read_only) gc0.collect();
  return gc0;
}

// One prefix file with its collector, reopened at will.
class Store {
public:
  explicit Store(std::string path) : m_path(std::move(path)) {
    FileFixture::create(m_path);
    open();
  }
  ~Store() { close(); }

  void open(AccessType access = AccessType::READ_WRITE) {
    m_file = std::make_unique<FileFixture>(m_path, access);
    m_gc0 = &initGC0(*fixture());
  }
  void close() {
    if (!m_file) return;
    fixture()->close(false);
    m_file.reset();
  }
  void reopen(AccessType access = AccessType::READ_WRITE) {
    close();
    open(access);
  }
  // The process dies: the file is taken as it is now (its last commit is
  // what a reopen sees), the open fixture is dropped.
  void kill() {
    const std::string image = m_path + ".killed";
    std::filesystem::copy_file(m_path, image, std::filesystem::copy_options::overwrite_existing);
    m_file.reset();
    std::filesystem::rename(image, m_path);
  }

  const swine_ptr<Fixture>& fixture() const { return m_file->fixture(); }
  GC0& gc0() const { return *m_gc0; }
  bool isLive(std::uint64_t address) const { return fixture()->isAllocated(address); }

private:
  std::string m_path;
  std::unique_ptr<FileFixture> m_file;
  GC0* m_gc0 = nullptr;
};

TEST(GC0, TypedAddressPacksTheStorageClassOverTheAddressAndLosesTheInstanceId) {
  struct Case {
    std::uint64_t unique;
    std::uint8_t storage_class;
    std::uint64_t packed;
    std::uint64_t address;
  };
  const Case cases[] = {
      {0x4000, 14, (std::uint64_t{14} << 50) | 1, 1},
      {0x4000 | 0x3FFF, 14, (std::uint64_t{14} << 50) | 1, 1},
      {((std::uint64_t{1} << 50) - 1) << 14, 255, (std::uint64_t{255} << 50) | ((std::uint64_t{1} << 50) - 1),
       (std::uint64_t{1} << 50) - 1},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::uint64_t packed = TypedAddress::pack(c.unique, c.storage_class);
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(TypedAddress::storageClassOf(packed), c.storage_class);
    EXPECT_EQ(TypedAddress::addressOf(packed), c.address);
  }
}

TEST(GC0, AnUnreferencedInstanceIsDroppedAtOnceOutsideACommitAndAtTheNextOpenWhenReleasedInOne) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  auto now = std::make_unique<Counted>(*store.fixture(), 0, 1);
  const std::uint64_t now_address = now->address();
  auto later = std::make_unique<Counted>(*store.fixture(), 1, 2);
  const std::uint64_t later_address = later->address();
  store.fixture()->commit();
  EXPECT_EQ(store.gc0().getPersisted(),
            std::vector<std::uint64_t>{TypedAddress::pack(now_address << 14, kCountedClass)});

  Counted* raw = now.get();
  EXPECT_TRUE(raw->gc0()->remove(raw->key(), false));
  raw->forget();
  now.reset();
  EXPECT_FALSE(store.isLive(now_address));

  // Released while the commit handlers run: recorded, not dropped.
  later->setRefs(0);
  store.fixture()->addCommitHandler([&](bool) { later.reset(); });
  const int drops = g_counters.drops;
  store.fixture()->commit();
  EXPECT_EQ(g_counters.drops, drops);
  EXPECT_TRUE(store.isLive(later_address));
  EXPECT_EQ(store.gc0().getPersisted(),
            std::vector<std::uint64_t>{TypedAddress::pack(later_address << 14, kCountedClass)});
  EXPECT_EQ(store.gc0().getLiveCount(), 0u);

  store.reopen();
  EXPECT_FALSE(store.isLive(later_address));
  EXPECT_TRUE(store.gc0().getPersisted().empty());
  // A commit with nothing to record leaves the list empty.
  store.fixture()->commit();
  EXPECT_TRUE(store.gc0().getPersisted().empty());
}

TEST(GC0, RemovalsThatDropNothing) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  struct Case {
    const char* what;
    std::uint32_t refs;
    bool no_drop;
  };
  for (const Case& c : {Case{"referenced", 1, false}, Case{"noDrop", 0, true}}) {
    SCOPED_TRACE(c.what);
    auto counted = std::make_unique<Counted>(*store.fixture(), c.refs, 7);
    EXPECT_FALSE(store.gc0().remove(counted->key(), c.no_drop));
    EXPECT_EQ(store.gc0().getLiveCount(), 0u);
    EXPECT_TRUE(store.isLive(counted->address()));
    // A second removal, and one of a pointer never registered.
    EXPECT_FALSE(store.gc0().remove(counted->key(), false));
    int unknown = 0;
    EXPECT_FALSE(store.gc0().remove(&unknown, false));
    EXPECT_TRUE(store.isLive(counted->address()));
    counted->forget();
  }
  // Read-only: nothing is ever dropped, nor recorded.
  std::uint64_t address = 0;
  {
    Counted counted(*store.fixture(), 1, 8);
    address = counted.address();
    counted.setRefs(0);
    EXPECT_FALSE(store.gc0().remove(counted.key(), true));
  }
  store.fixture()->commit();
  EXPECT_TRUE(store.gc0().getPersisted().empty());
  store.reopen(AccessType::READ_ONLY);
  EXPECT_TRUE(store.gc0().isReadOnly());
  {
    Counted opened(*store.fixture(), address);
    EXPECT_EQ(opened.refs(), 0u);
  }
  EXPECT_TRUE(store.isLive(address));
  EXPECT_EQ(store.gc0().getLiveCount(), 0u);
}

TEST(GC0, CollectRefusesWhileInstancesLive) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  Counted counted(*store.fixture(), 1, 1);
  EXPECT_EQ(messageOf<InternalException>([&] { store.gc0().collect(); }),
            "GC0::collect: cannot collect while there are still live instances\n");
  EXPECT_TRUE(store.isLive(counted.address()));
  EXPECT_EQ(messageOf<InternalException>([&] { store.fixture()->createGC0(); }),
            "Garbage collector already created\n");
}

// The collector's tables are shared by every thread that loads or releases
// objects of the prefix: registrations and removals made at once from
// several threads are all kept, none lost or doubled. A row with no
// operation keeps the instances out of every other table.
TEST(GC0, RegistrationsAndRemovalsFromSeveralThreadsAtOnceAreAllKept) {
  constexpr std::uint8_t kBareClass = 24;
  static const std::uint32_t bare = GC0::getSharedState()->addOps(kBareClass, GC0_Ops{});
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  GC0& gc0 = store.gc0();
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 20000;
  // Distinct keys: the instances' addresses are all the collector looks at.
  std::vector<std::vector<char>> instances(kThreads, std::vector<char>(kPerThread));
  const auto inParallel = [&](auto&& work) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { work(instances[t]); });
    for (std::thread& thread : threads) thread.join();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    inParallel([&](std::vector<char>& mine) {
      for (char& instance : mine) gc0.registerObject(&instance, bare, false);
    });
    EXPECT_EQ(gc0.getLiveCount(), kThreads * kPerThread);
    // Half go while the others come back registered again (the same keys).
    inParallel([&](std::vector<char>& mine) {
      for (std::size_t i = 0; i < mine.size(); ++i) {
        if (i % 2 == 0) {
          EXPECT_FALSE(gc0.remove(&mine[i], false));
        } else {
          gc0.registerObject(&mine[i], bare, false);
        }
      }
    });
    EXPECT_EQ(gc0.getLiveCount(), kThreads * kPerThread / 2);
    inParallel([&](std::vector<char>& mine) {
      for (char& instance : mine) gc0.remove(&instance, false);
    });
    EXPECT_EQ(gc0.getLiveCount(), 0u);
  }
}

TEST(GC0, RemovalNeverRaisesInAReadOnlySectionOrAfterTheFixtureClosed) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  auto in_section = std::make_unique<Counted>(*store.fixture(), 0, 1);
  const std::uint64_t section_address = in_section->address();
  store.fixture()->commit();
  // Inside a read-only section the drop is recorded for the next open.
  FixtureLock::setReadOnlyCheck([] { return true; });
  Counted* raw = in_section.get();
  bool dropped = true;
  EXPECT_NO_THROW(dropped = store.gc0().remove(raw->key(), false));
  FixtureLock::setReadOnlyCheck(nullptr);
  EXPECT_FALSE(dropped);
  raw->forget();
  in_section.reset();
  EXPECT_TRUE(store.isLive(section_address));
  EXPECT_TRUE(store.fixture()->isModified());
  store.fixture()->commit();
  EXPECT_EQ(store.gc0().getPersisted(),
            std::vector<std::uint64_t>{TypedAddress::pack(section_address << 14, kCountedClass)});
  store.reopen();
  EXPECT_FALSE(store.isLive(section_address));

  // After the close the drop is skipped: the prefix takes no writes.
  auto after_close = std::make_unique<Counted>(*store.fixture(), 1, 2);
  const std::uint64_t closed_address = after_close->address();
  store.fixture()->commit();
  after_close->setRefs(0);
  store.fixture()->close(false);
  EXPECT_NO_THROW(after_close.reset());
  // The close's commit recorded it: the next open collects it.
  store.reopen();
  EXPECT_FALSE(store.isLive(closed_address));
}

TEST(GC0, RecordedInstancesAreCarriedAcrossCommitsAndCollectedAfterAKill) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  auto unreferenced = std::make_unique<Counted>(*store.fixture(), 0, 1);
  const std::uint64_t address = unreferenced->address();
  store.fixture()->commit();  // N: recorded
  auto other = std::make_unique<Counted>(*store.fixture(), 1, 2);
  store.fixture()->commit();  // N + 1: the first one untouched
  EXPECT_EQ(store.gc0().getPersisted(), std::vector<std::uint64_t>{TypedAddress::pack(address << 14, kCountedClass)});
  const std::uint64_t other_address = other->address();
  unreferenced->forget();
  other->forget();
  unreferenced.reset();
  other.reset();
  store.kill();
  store.open();
  EXPECT_FALSE(store.isLive(address));
  ASSERT_TRUE(store.isLive(other_address));
  EXPECT_EQ(Counted(*store.fixture(), other_address).refs(), 1u);
}

TEST(GC0, ACancelledSectionInvalidatesWhatItAndItsEndedNestedSectionsCreated) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  auto before = std::make_unique<Counted>(*store.fixture(), 1, 1);
  const std::uint64_t before_address = before->address();
  before.reset();
  auto index = std::make_unique<Counted>(*store.fixture(), 1, 2, true);
  store.fixture()->commit();
  Fixture& fixture = *store.fixture();
  const Counters counters = g_counters;

  fixture.prepareAtomic();
  fixture.beginAtomic(nullptr);
  auto outer = std::make_unique<Counted>(fixture, 0, 3);
  auto moved = std::make_unique<Counted>(fixture, 0, 3);
  auto opened = std::make_unique<Counted>(fixture, before_address);
  fixture.beginAtomic(nullptr);
  auto nested = std::make_unique<Counted>(fixture, 0, 4);
  fixture.endAtomicDetach();
  fixture.endAtomicMerge();
  EXPECT_EQ(store.gc0().unregister(moved->key()), std::nullopt);
  fixture.cancelAtomic();

  EXPECT_TRUE(outer->isInvalid());
  EXPECT_TRUE(nested->isInvalid());
  EXPECT_FALSE(moved->isInvalid());
  EXPECT_FALSE(opened->isInvalid());
  EXPECT_FALSE(index->isInvalid());
  EXPECT_EQ(g_counters.invalidated, counters.invalidated + 2);
  EXPECT_EQ(g_counters.reverted, counters.reverted + 1);
  EXPECT_EQ(store.gc0().getLiveCount(), 2u);
  EXPECT_EQ(opened->refs(), 1u);
  EXPECT_FALSE(store.gc0().remove(moved->key(), false));
}

// The frames follow the instances, not their memory: one that leaves the
// collector inside a section leaves its frame, so an instance made later at
// the same place is not cancelled for it; one opened in a nested section
// that a cancel keeps passes to the enclosing section, whose cancel frees
// the record it stands for when that section made it.
TEST(GC0, FramesFollowInstancesAcrossSections) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  const std::uint64_t before = Counted(*store.fixture(), 1, 1).address();
  store.fixture()->commit();
  Fixture& fixture = *store.fixture();

  fixture.prepareAtomic();
  fixture.beginAtomic(nullptr);
  alignas(Counted) std::byte place[sizeof(Counted)];
  auto* gone = new (place) Counted(fixture, 1, 2);  // referenced: not dropped
  gone->~Counted();
  auto* reopened = new (place) Counted(fixture, before);
  const std::uint64_t made = Counted(fixture, 1, 3).address();
  fixture.beginAtomic(nullptr);
  auto opened = std::make_unique<Counted>(fixture, made);
  fixture.cancelAtomic();
  EXPECT_FALSE(opened->isInvalid());
  fixture.cancelAtomic();

  EXPECT_FALSE(reopened->isInvalid());
  EXPECT_EQ(reopened->value(), 1u);
  EXPECT_TRUE(opened->isInvalid());
  EXPECT_FALSE(store.isLive(made));
  reopened->~Counted();
}

TEST(GC0, FlushAllOfFlushesOnlyPendingIndexedInstances) {
  test::TempDir dir;
  Store store(dir.file("a.kvl"));
  Counted index(*store.fixture(), 1, 1, true);
  Counted plain(*store.fixture(), 1, 2);
  const int flushed = g_counters.flushed;
  store.gc0().flushAllOf({});
  EXPECT_EQ(g_counters.flushed, flushed);
  store.gc0().flushAllOf({reinterpret_cast<std::uintptr_t>(&plain), reinterpret_cast<std::uintptr_t>(&index)});
  EXPECT_EQ(g_counters.flushed, flushed + 1);
  // The fixture's commit flushes its pending list.
  store.fixture()->addToFlushList(reinterpret_cast<std::uintptr_t>(&index));
  store.fixture()->commit();
  EXPECT_EQ(g_counters.flushed, flushed + 2);
  EXPECT_EQ(store.gc0().unregister(&index), rows().indexed);
  EXPECT_EQ(store.gc0().unregister(plain.key()), std::nullopt);
  EXPECT_FALSE(store.gc0().remove(&index, false));
}

TEST(GC0, ADamagedListIsRefusedNamingThePrefixBeforeAnythingIsDropped) {
  test::TempDir dir;
  const std::string path = dir.file("a.kvl");
  std::uint64_t keep = 0;
  {
    Store store(path);
    auto unreferenced = std::make_unique<Counted>(*store.fixture(), 0, 1);
    keep = unreferenced->address();
    store.fixture()->commit();
    unreferenced->forget();
    unreferenced.reset();
    store.kill();
  }
  struct Case {
    const char* what;
    std::uint64_t item;
    const char* fault;
  };
  const Case cases[] = {
      {"no row", (std::uint64_t{99} << 50) | keep, "no collector operations for its storage class"},
      {"not live", (std::uint64_t{kCountedClass} << 50) | (keep + 1), "its address is no live allocation"},
      {"high bits", (std::uint64_t{1} << 63) | keep, "no collector operations for its storage class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir.file(std::string("copy-") + c.what + ".kvl");
    std::filesystem::copy_file(path, copy);
    {
      FileFixture file(copy, AccessType::READ_WRITE);
      ObjectCatalogueMap& catalogue = file.fixture()->getObjectCatalogue();
      v_bvector<std::uint64_t> list(mptr(*file.fixture(), catalogue.value(catalogue.find(kCatalogueKey))));
      list.push_back(c.item);
      file.fixture()->commit();
      file.fixture()->close(false);
    }
    FileFixture file(copy, AccessType::READ_WRITE);
    const std::string message = messageOf<IOException>([&] { initGC0(*file.fixture()); });
    EXPECT_NE(message.find("Damaged collector list of prefix pfx: entry 1"), std::string::npos) << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_TRUE(file.fixture()->isAllocated(keep));
  }
}

// Two instances of one record, found for a section's steps through the
// collector's index or through their row's own listing: the begin commits
// both when one was written before it, the end and the cancel detach both
// when one was written inside; the other records' instances are left alone.
TEST(GC0, SectionStepsReachEveryInstanceOfAWrittenRecord) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed by the row" : "indexed by the collector");
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(cancel ? "cancelled" : "ended");
      test::TempDir dir;
      Store store(dir.file("a.kvl"));
      Fixture& fixture = *store.fixture();
      std::uint64_t address = 0;
      std::uint64_t otherAddress = 0;
      {
        Counted made(fixture, 1, 5);
        Counted other(fixture, 1, 6);
        address = made.address();
        otherAddress = other.address();
        fixture.commit();
      }
      const auto open = [&](std::uint64_t at) {
        return listed ? std::make_unique<Counted>(fixture, at, Counted::ListedRow{})
                      : std::make_unique<Counted>(fixture, at);
      };
      auto first = open(address);
      auto second = open(address);
      auto bystander = open(otherAddress);
      const std::set<const void*> both = {first.get(), second.get()};
      first->setRefs(2);
      g_committed.clear();
      fixture.prepareAtomic();
      fixture.beginAtomic(nullptr);
      EXPECT_EQ(std::set<const void*>(g_committed.begin(), g_committed.end()), both);
      EXPECT_EQ(g_committed.size(), 2u);
      second->setRefs(3);
      g_detached.clear();
      if (cancel) {
        fixture.cancelAtomic();
      } else {
        fixture.endAtomicDetach();
        fixture.endAtomicMerge();
      }
      EXPECT_EQ(std::set<const void*>(g_detached.begin(), g_detached.end()), both);
      EXPECT_EQ(first->refs(), cancel ? 2u : 3u);
      EXPECT_EQ(second->refs(), cancel ? 2u : 3u);
      EXPECT_EQ(bystander->refs(), 1u);
      EXPECT_EQ(store.gc0().getLiveCount(), 3u);
      second.reset();
      first.reset();
      bystander.reset();
      EXPECT_EQ(store.gc0().getLiveCount(), 0u);
      EXPECT_TRUE(Counted::listing().empty());
    }
  }
}

// Random create / reference / release / commit / cancelled-section / reopen
// and kill sequences against a model of the records. The model: what the
// process sees now, and what the last commit holds. After every reopen (a
// clean close or a kill after a commit) exactly the records that the last
// commit held unreferenced are gone, and every referenced one reads as
// committed; the list is empty again.
TEST(GC0, ModelOfCreateReferenceReleaseCommitCancelAndReopen) {
  struct Rec {
    std::uint32_t refs;
    std::uint32_t value;
    bool operator==(const Rec&) const = default;
  };
  using Records = std::map<std::uint64_t, Rec>;
  test::TempDir dir;
  Store store(dir.file("model.kvl"));
  std::mt19937_64 rng(0x6c0ffee);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Records current;
  Records committed;
  std::vector<std::unique_ptr<Counted>> live;
  std::vector<std::unique_ptr<Counted>> release_in_commit;
  std::uint32_t next_value = 1;

  const auto installCommitHandler = [&] {
    store.fixture()->addCommitHandler([&](bool) { release_in_commit.clear(); });
  };
  installCommitHandler();
  const auto create = [&] {
    const auto refs = static_cast<std::uint32_t>(pick(3));
    live.push_back(std::make_unique<Counted>(*store.fixture(), refs, next_value));
    current[live.back()->address()] = Rec{refs, next_value++};
  };
  const auto setRefs = [&] {
    if (live.empty()) return;
    Counted& counted = *live[pick(live.size())];
    const auto refs = static_cast<std::uint32_t>(pick(3));
    counted.setRefs(refs);
    current[counted.address()].refs = refs;
  };
  // Another instance of the same record is live (its drop would free the
  // record under the other).
  const auto isShared = [&](std::size_t at) {
    std::size_t same = 0;
    for (const auto& counted : live) same += counted->address() == live[at]->address() ? 1 : 0;
    return same > 1;
  };
  const auto releaseAt = [&](std::size_t at) {
    const std::uint64_t address = live[at]->address();
    if (isShared(at)) {
      // Not the last instance of its record: it goes without a drop.
      Counted& counted = *live[at];
      counted.gc0()->remove(counted.key(), true);
      counted.forget();
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    if (current.at(address).refs == 0) current.erase(address);
  };
  const auto release = [&] {
    if (live.empty()) return;
    const std::size_t at = pick(live.size());
    // An unreferenced record stays recorded by the instance that saw it
    // unreferenced: that one stays while another is live.
    if (isShared(at) && current.at(live[at]->address()).refs == 0) return;
    releaseAt(at);
  };
  const auto openStored = [&] {
    // Now and then a second instance of a live one: a reference taken
    // through it must end the other's standing as unreferenced.
    const bool second = pick(2) == 0;
    std::vector<std::uint64_t> stored;
    for (const auto& [address, rec] : current) {
      bool is_live = false;
      for (const auto& counted : live) is_live = is_live || counted->address() == address;
      if (is_live == second) stored.push_back(address);
    }
    if (stored.empty()) return;
    live.push_back(std::make_unique<Counted>(*store.fixture(), stored[pick(stored.size())]));
    ASSERT_EQ(live.back()->refs(), current.at(live.back()->address()).refs);
  };
  const auto commitOnly = [&] {
    store.fixture()->commit();
    committed = current;
  };
  const auto commit = [&] {
    if (!live.empty() && pick(3) == 0) {
      // Released while the commit handlers run: the next open drops it.
      const std::size_t at = pick(live.size());
      if (isShared(at)) return commitOnly();
      release_in_commit.push_back(std::move(live[at]));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    store.fixture()->commit();
    committed = current;
  };
  const auto cancelledSection = [&] {
    Fixture& fixture = *store.fixture();
    const Records before = current;
    const std::size_t live_before = live.size();
    fixture.prepareAtomic();
    fixture.beginAtomic(nullptr);
    for (std::size_t i = pick(4); i > 0; --i) create();
    for (std::size_t i = pick(4); i > 0; --i) setRefs();
    if (pick(2) == 0) {
      fixture.beginAtomic(nullptr);
      create();
      setRefs();
      fixture.endAtomicDetach();
      fixture.endAtomicMerge();
    }
    fixture.cancelAtomic();
    for (std::size_t i = live_before; i < live.size(); ++i) ASSERT_TRUE(live[i]->isInvalid());
    live.resize(live_before);
    current = before;
    for (const auto& counted : live) ASSERT_EQ(counted->refs(), current.at(counted->address()).refs);
  };
  const auto verifyReopened = [&] {
    Records expected;
    for (const auto& [address, rec] : committed) {
      if (rec.refs > 0) expected[address] = rec;
    }
    for (const auto& [address, rec] : committed) {
      if (rec.refs == 0) {
        ASSERT_FALSE(store.isLive(address)) << address;
        continue;
      }
      ASSERT_TRUE(store.isLive(address)) << address;
      Counted counted(*store.fixture(), address);
      ASSERT_EQ(counted.refs(), rec.refs) << address;
      ASSERT_EQ(counted.value(), rec.value) << address;
    }
    ASSERT_TRUE(store.gc0().getPersisted().empty());
    ASSERT_EQ(store.gc0().getLiveCount(), 0u);
    current = committed = expected;
    installCommitHandler();
  };
  const auto reopen = [&](bool kill) {
    if (kill) {
      for (auto& counted : live) counted->forget();
      live.clear();
      store.kill();
      store.open();
    } else {
      while (!live.empty()) releaseAt(live.size() - 1);
      store.close();
      committed = current;
      store.open();
    }
    verifyReopened();
  };

  const unsigned rounds = test::roundCount(6);
  for (unsigned round = 0; round < rounds; ++round) {
    for (int step = 0; step < 60; ++step) {
      const std::size_t op = pick(20);
      if (op < 6) {
        create();
      } else if (op < 10) {
        setRefs();
      } else if (op < 13) {
        release();
      } else if (op < 15) {
        openStored();
      } else if (op < 18) {
        commit();
      } else {
        cancelledSection();
      }
      if (HasFatalFailure()) return;
    }
    reopen(pick(2) == 0);
    if (HasFatalFailure()) return;
  }
  release_in_commit.clear();
  live.clear();
}

}  // namespace
}  // namespace kvl
