// Fixtures and catalogs over prefix files: the folder walk registers the
// committed prefixes it finds, and fixtures open files read/write, read-only
// and as views. Read/write opens take the lock file through Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/FixtureCatalog.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::FileFixture;
using test::messageOf;

// The parent directories are made first because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is in the file when the helper
// returns.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Opens the file by itself, read-only, and takes the UUID from it, so the tests can compare what a
// catalog says with what the file holds. The fixture is closed again on return.
std::uint64_t uuidOf(const std::string& path) {
  FileFixture file(path, AccessType::READ_ONLY);
  return file.fixture()->getUUID();
}

// Runs one walk and collects the names it offers. The callback answers true for each of them,
// unlike a walk that passes on the answer of tryRegister.
std::vector<std::string> reported(PrefixCatalog& catalog) {
  std::vector<std::string> names;
  catalog.forAll([&](const std::string& name) {
    names.push_back(name);
    return true;
  });
  return names;
}

TEST(FixtureCatalog, TheWalkRegistersTheCommittedPrefixesItFinds) {
  test::TempDir dir;
  FileFixture::create(dir.file("a.kvl"));
  fs::create_directories(dir.path() / "sub");
  FileFixture::create(dir.file("sub/b.kvl"));
  writeFile(dir.path() / "notes.txt", "not a prefix");
  writeFile(dir.path() / "a.kvl.lock", "");
  // This file has the extension of a prefix but 5000 bytes that are no prefix, so it can fail only
  // on its content, not on its name.
  writeFile(dir.path() / "junk.kvl", std::string(5000, 'j'));

  PrefixCatalog prefixes(dir.path().string());
  FixtureCatalog catalog(prefixes);
  std::vector<std::string> names;
  prefixes.forAll([&](const std::string& name) {
    names.push_back(name);
    return catalog.tryRegister(name);
  });
  // Sorting makes the comparison independent of the order in which the walk reports the files.
  std::sort(names.begin(), names.end());
  // Every file reports a name (the read/write opens of the creation left
  // their lock files); only the prefixes register.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.kvl.lock", "junk", "notes.txt", "sub/b", "sub/b.kvl.lock"}));

  const std::uint64_t a = uuidOf(dir.file("a.kvl"));
  const std::uint64_t b = uuidOf(dir.file("sub/b.kvl"));
  EXPECT_NE(a, b);
  EXPECT_EQ(catalog.getPrefixMap(), (std::unordered_map<std::string, std::uint64_t>{{"a", a}, {"sub/b", b}}));
  // A leading slash makes no difference: "/a" finds the entry registered as "a".
  EXPECT_EQ(catalog.findUUID(PrefixName("/a")), a);
  EXPECT_EQ(catalog.findName(b), "sub/b");
  // The sum can equal neither UUID while both are nonzero, even if it wraps around, so it serves
  // as a UUID that no file has.
  EXPECT_EQ(catalog.findName(a + b), std::nullopt);

  // Only the unreadable prefix file is looked at again.
  EXPECT_EQ(reported(prefixes), std::vector<std::string>{"junk"});
  // Another refresh must neither add the registered prefixes twice nor let the junk file in, so
  // the count stays at 2.
  catalog.refresh();
  EXPECT_EQ(catalog.getPrefixMap().size(), 2u);

  // A catalog built later registers what the walks have seen.
  FixtureCatalog later(prefixes);
  EXPECT_EQ(later.getPrefixMap(), catalog.getPrefixMap());

  EXPECT_EQ(catalog.getPrefixFileName(PrefixName("sub/b")), dir.file("sub/b.kvl"));
  EXPECT_EQ(messageOf<PrefixNotFoundException>([&] { catalog.getPrefixFileName(PrefixName("c")); }),
            "Prefix does not exist: c\n");
  // The second argument decides what a missing prefix means: with true, drop returns false, and
  // with false it throws. A successful drop removes the file and the entry in both directions, by
  // name and by UUID.
  EXPECT_TRUE(catalog.drop(PrefixName("a"), false));
  EXPECT_EQ(catalog.findUUID(PrefixName("a")), std::nullopt);
  EXPECT_EQ(catalog.findName(a), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.file("a.kvl")));
  EXPECT_FALSE(catalog.drop(PrefixName("a"), true));
  EXPECT_EQ(messageOf<PrefixNotFoundException>([&] { catalog.drop(PrefixName("a"), false); }),
            "Prefix does not exist: a\n");
}

TEST(FixtureCatalog, APrefixSeenBeforeItsFirstCommitIsFoundOnceCommitted) {
  test::TempDir dir;
  const std::string path = dir.file("late.kvl");
  BDevStorage::create(path, test::kFixturePage, 16128, std::nullopt);  // state 0
  PrefixCatalog prefixes(dir.path().string());
  FixtureCatalog catalog(prefixes);
  // This walk meets the file while it has no committed state. The name must stay open for later
  // walks, or the refresh after the commit would not find it.
  catalog.refresh();
  EXPECT_EQ(catalog.findUUID(PrefixName("late")), std::nullopt);

  {
    auto storage = std::make_shared<BDevStorage>(path, AccessType::READ_WRITE);
    // The counter is declared before the prefix that is given its address, so it is destroyed
    // after that prefix.
    std::atomic<std::uint64_t> dirty{0};
    auto prefix = std::make_shared<PrefixImpl>("late", &dirty, nullptr, storage);
    test::formatNewPrefix(prefix);
    // The prefix is closed and its storage let go at the end of this block, before the next
    // refresh reads the file.
    prefix->close(nullptr);
  }
  catalog.refresh();
  ASSERT_TRUE(catalog.findUUID(PrefixName("late")).has_value());
  EXPECT_EQ(*catalog.findUUID(PrefixName("late")), uuidOf(path));
  EXPECT_EQ(catalog.findName(uuidOf(path)), "late");
}

TEST(FileFixture, TheUUIDSurvivesReopeningAndReadOnlyFixturesRefuseMutations) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  FileFixture::create(path);
  std::uint64_t uuid = 0;
  // Kept outside the block so that the key handed out by the first fixture can be looked up
  // through the second one.
  pools::RC_LimitedStringPool::PtrT key = 0;
  {
    FileFixture file(path, AccessType::READ_WRITE);
    const auto& fixture = file.fixture();
    uuid = fixture->getUUID();
    EXPECT_EQ(fixture->getAccessType(), AccessType::READ_WRITE);
    {
      // The lock covers the change only and is released before the commit. The modification mark
      // outlives it, as the check after this block shows.
      FixtureLock lock(fixture);
      key = fixture->getStringPool().add("text");
    }
    EXPECT_TRUE(fixture->isModified());
    fixture->commit();
  }
  FileFixture reader(path, AccessType::READ_ONLY);
  const auto& fixture = reader.fixture();
  EXPECT_EQ(fixture->getUUID(), uuid);
  EXPECT_EQ(fixture->getAccessType(), AccessType::READ_ONLY);
  EXPECT_EQ(fixture->getStringPool().fetch(key), "text");
  EXPECT_EQ(messageOf<InputException>([&] { FixtureLock lock(fixture); }), "Cannot modify read-only prefix: pfx\n");
  EXPECT_FALSE(fixture->isModified());
  // An exclusive try succeeds only if the refused FixtureLock left no shared hold behind.
  EXPECT_TRUE(fixture->getFixtureLock().try_lock());
  fixture->getFixtureLock().unlock();
}

TEST(FileFixture, AViewFixtureReadsTheCommittedStateWithTheViewsStates) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  FileFixture::create(path);
  FileFixture head(path, AccessType::READ_WRITE);
  const auto& fixture = head.fixture();
  const auto key = fixture->getStringPool().add("committed");
  fixture->commit();
  fixture->getStringPool().detach();
  // This string is added after the commit and never committed, so the head finds it and the view
  // must not.
  fixture->getStringPool().add("pending");

  test::StandInSnapshot view;
  view.m_mutable = false;
  // Only the masking state is set on the view. The fixture must take it over as it is, and report
  // no filter state.
  view.m_masking = test::opaqueState<DataMaskingState>();
  auto at_view = Fixture::openView(*fixture, view, std::nullopt);
  EXPECT_EQ(at_view->getUUID(), fixture->getUUID());
  EXPECT_EQ(at_view->getAccessType(), AccessType::READ_ONLY);
  // The cast compares the addresses as Snapshot pointers, since a base part need not start at the
  // address of the derived object.
  EXPECT_EQ(&at_view->getSnapshot(), static_cast<Snapshot*>(&view));
  EXPECT_EQ(at_view->getDataMaskingState(), view.m_masking);
  EXPECT_EQ(at_view->getDataFilterState(), nullptr);
  EXPECT_EQ(at_view->getStringPool().fetch(key), "committed");
  // A find that returns 0 means the string is not in the pool; the head's check below expects a
  // nonzero key for the same text.
  EXPECT_EQ(at_view->getStringPool().find("pending"), 0u);
  EXPECT_EQ(fixture->getStringPool().find("pending") != 0, true);
  EXPECT_EQ(messageOf<InputException>([&] { FixtureLock lock(at_view); }), "Cannot modify read-only prefix: pfx\n");
}

}  // namespace
}  // namespace kvl
