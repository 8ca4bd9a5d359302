// Kept node mappings (sg_node_mappings.hpp) after a change of the page
// cache: a new version of one page lets go of the mappings within that page
// only, and every wider change of all of them. Two records on two pages are
// read through kept mappings, then each route changes one of them or the
// state they are read at; the next read of each must show the bytes as they
// are, and a record of a page the route left alone stays kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/collections/sgtree/sg_node_mappings.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/PageVersions.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/vspace/v_object.hpp"
#include "support/FilePrefix.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

struct o_cell {
  std::uint64_t value;
  std::uint64_t spare;
};
using Cell = v_object<o_cell>;

class KeptCells {
public:
  KeptCells() {
    test::FilePrefix::create(m_path);
    writer = std::make_unique<test::FilePrefix>(m_path, AccessType::READ_WRITE);
    Memspace& memspace = writer->memspace();
    const std::uint64_t page = memspace.getPageSize();
    // Records allocated until two lie on two pages, each within its page.
    std::vector<std::uint64_t> addresses;
    while (addresses.size() < 2) {
      made.emplace_back(memspace);
      const std::uint64_t address = made.back().getAddress();
      const bool inPage = address / page == (address + sizeof(o_cell) - 1) / page;
      if (inPage && (addresses.empty() || address / page != addresses[0] / page)) addresses.push_back(address);
    }
    for (const std::uint64_t address : addresses) cells.emplace_back(memspace, address);
    set(0, 1);
    set(1, 2);
    writer->commit();
    for (Cell& cell : made) cell.detach();
    for (Cell& cell : cells) cell.detach();
  }

  void set(int i, std::uint64_t value) {
    cells[i].modify()->value = value;
    values[i] = value;
  }
  // The record's value read through the kept mappings.
  std::uint64_t read(int i) {
    const std::byte* data = mappings.read(writer->memspace(), cells[i].getAddress(), sizeof(o_cell), AccessFlags());
    return reinterpret_cast<const o_cell*>(data)->value;
  }
  bool kept(int i) {
    Memspace& memspace = writer->memspace();
    return mappings.kept(memspace.getPrefixPtr().get(), cells[i].getAddress(), sizeof(o_cell)) != nullptr;
  }
  void readBoth(const std::string& what) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(values[i], read(i)) << what << ": record " << i;
  }

  test::TempDir dir;
  std::string m_path = dir.file("kept.kvl");
  std::unique_ptr<test::FilePrefix> writer;
  // Every record allocated, and the two read.
  std::vector<Cell> made;
  std::vector<Cell> cells;
  std::uint64_t values[2] = {};
  sg_node_mappings mappings;
};

struct Route {
  const char* name;
  std::function<void(KeptCells&)> run;
  // Whether record 0, whose page the route does not write, stays kept.
  bool otherKept;
};

const Route kRoutes[] = {
    // The first write of record 1's page in the new state: a new version of
    // that page alone.
    {"a write of the other page in a new state", [](KeptCells& k) { k.set(1, 3); }, true},
    {"a write of the other page, twice", [](KeptCells& k) {
       k.set(1, 4);
       k.readBoth("between the writes");
       k.set(1, 5);
     }, true},
    {"a commit after a write", [](KeptCells& k) {
       k.set(1, 6);
       k.writer->commit();
       for (Cell& cell : k.cells) cell.detach();
       k.readBoth("after the commit");
       k.set(1, 7);
     }, true},
    {"a cancelled atomic section", [](KeptCells& k) {
       Memspace& memspace = k.writer->memspace();
       memspace.beginAtomic();
       k.cells[1].modify()->value = 8;
       EXPECT_EQ(8u, k.read(1)) << "inside the section";
       memspace.cancelAtomic();
       for (Cell& cell : k.cells) cell.detach();
     }, false},
};

TEST(SgNodeMappings, ANewPageVersionLetsGoOfTheMappingsOfItsPageOnly) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    KeptCells k;
    k.readBoth("before");
    ASSERT_TRUE(k.kept(0));
    ASSERT_TRUE(k.kept(1));
    route.run(k);
    // Record 1 first: reading it follows the generation.
    EXPECT_EQ(k.values[1], k.read(1)) << "record 1 after the route";
    EXPECT_EQ(route.otherKept, k.kept(0)) << "record 0 kept";
    EXPECT_EQ(k.values[0], k.read(0)) << "record 0 after the route";
  }
}

// A reader that never sees a change keeps mapping nodes, more than the
// table has slots, each again after its slot went to another: the table that
// finds mappings by page never outgrows the slots it describes.
TEST(SgNodeMappings, TheGranuleTableStaysBoundedWhileNothingChanges) {
  test::TempDir dir;
  const std::string path = dir.file("many.kvl");
  test::FilePrefix::create(path);
  test::FilePrefix prefix(path, AccessType::READ_WRITE);
  Memspace& memspace = prefix.memspace();
  std::vector<std::uint64_t> addresses;
  const std::size_t records = 2 * sg_node_mappings::kMaxSlots + 1000;
  for (std::size_t i = 0; i < records; ++i) {
    Cell cell(memspace);
    cell.modify()->value = i;
    addresses.push_back(cell.getAddress());
  }
  prefix.commit();
  sg_node_mappings mappings;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::byte* data = mappings.read(memspace, addresses[i], sizeof(o_cell), AccessFlags());
      ASSERT_EQ(i, reinterpret_cast<const o_cell*>(data)->value);
      mappings.releaseLast();
    }
    EXPECT_LE(mappings.granuleEntries(), sg_node_mappings::kGranuleEntriesPerSlot * mappings.slotCount())
        << "round " << round;
  }
}

TEST(PageVersionsPageChanges, ListsThePageChangesSinceAGenerationOrRefuses) {
  PageVersions versions(12);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  const auto since = [&](std::uint64_t from) {
    seen.clear();
    return versions.pageChangesSince(from, versions.generation().load(),
                                     [&](std::uint64_t first, std::uint64_t end) { seen.emplace_back(first, end); });
  };
  const std::uint64_t start = versions.generation().load();
  EXPECT_TRUE(since(start));
  EXPECT_TRUE(seen.empty());
  // Another process's news of pages 3 and 4, then of page 9: page changes.
  versions.note(3, 5, 2, nullptr, false);
  versions.note(9, 10, 2, nullptr, false);
  ASSERT_TRUE(since(start));
  EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 5}, {9, 10}}), seen);
  // A version noted again changes nothing.
  const std::uint64_t after = versions.generation().load();
  versions.note(9, 10, 2, nullptr, false);
  EXPECT_EQ(after, versions.generation().load());
  // A wider change: none of it is told any more.
  versions.advance();
  EXPECT_FALSE(since(start));
  EXPECT_FALSE(since(after));
  // More page changes than are remembered.
  const std::uint64_t wide = versions.generation().load();
  for (std::uint32_t state = 3; state < 3 + 70; ++state) versions.note(1, 2, state, nullptr, false);
  EXPECT_FALSE(since(wide));
  EXPECT_TRUE(since(versions.generation().load() - 10));
  EXPECT_EQ(10u, seen.size());
}

}  // namespace
}  // namespace kvl
