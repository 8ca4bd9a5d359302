/*
 * Translates between relative and absolute page numbers through a tree that stores only the start
 * of each run. A page that continues a run changes at most the cached maximum, so those cached
 * values reach the tree header only through flush. Readers go the other way and reload them with
 * refresh. ExtSpace owns the memory space and the index, and finds the index again through the
 * head address in its root record.
 */
#include "core/storage/REL_Index.hpp"

#include <cstring>

#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr std::size_t kRootSizeAt = 0;
constexpr std::size_t kRootHeadAt = 4;

[[noreturn]] void lookupFailed(std::uint64_t page) {
  THROWF(InternalException) << "REL_Index: page lookup failed on: " << page;
  __builtin_unreachable();
}

}  // namespace

REL_Index::REL_Index(create_t, Memspace& memspace)
    : m_tree(REL_IndexTree::create(memspace, static_cast<std::uint16_t>(memspace.getPageSize()))) {
  readHeader();
}

REL_Index::REL_Index(Memspace& memspace, std::uint64_t head_address, AccessType access)
    : m_tree(REL_IndexTree::open(memspace, head_address, access)) {
  readHeader();
}

// A new tree's header is zero, so the maximum starts at 0 and the first run gets relative page 1.
void REL_Index::readHeader() {
  const auto header = m_tree.getTreeHeader();
  m_absolute_base = header.absoluteBase();
  m_relative_base = header.relativeBase();
  m_max_relative = header.maxRelative();
}

// Makes the new run the base for later pages. The maximum is left to the callers, and runs must
// arrive in increasing order of both numbers.
void REL_Index::startRun(std::uint64_t relative, std::uint64_t absolute) {
  m_tree.insert(REL_Item{relative, absolute, 0});
  m_relative_base = relative;
  m_absolute_base = absolute;
}

// On an empty index, absolute page 4 with the flag starts run (1, 4) and returns 1; page 5 then
// gives 5 - 4 + 1 = 2. A new step at page 10 starts run (3, 10) and returns 3.
std::uint64_t REL_Index::addPage(std::uint64_t absolute, bool new_step) {
  // The comparison with the base keeps a repeated call for the same step start from inserting its
  // run twice.
  if (new_step && absolute != m_absolute_base) startRun(m_max_relative + 1, absolute);
  const std::uint64_t relative = absolute - m_absolute_base + m_relative_base;
  if (relative > m_max_relative) m_max_relative = relative;
  return relative;
}

// Expects a count of at least 1, because the maximum is taken from the last page of the range.
void REL_Index::addRange(std::uint64_t absolute, std::uint64_t relative, std::uint64_t count) {
  m_max_relative = relative + count - 1;
  // Equal distances from both bases mean the range continues the run: from run (1, 4), absolute 10
  // with relative 7 is 6 away in both. The empty test matters because zero bases would match
  // whenever the two numbers are equal, leaving no run to look up.
  if (!m_tree.empty() && absolute - m_absolute_base == relative - m_relative_base) return;
  startRun(relative, absolute);
}

// In run (3, 10), relative page 5 gives 5 + 10 - 3 = 12. There is no check against the highest
// assigned number.
std::uint64_t REL_Index::getAbsolute(std::uint64_t relative) {
  const auto run = m_tree.lower_equal_bound(relative);
  if (!run) lookupFailed(relative);
  return relative + run->m_abs_page_num - run->m_rel_page_num;
}

// The inverse: absolute 12 gives 12 + 3 - 10 = 5. The page must have been added before, since only
// one below the first run is refused.
std::uint64_t REL_Index::getRelative(std::uint64_t absolute) {
  const auto run = m_tree.lower_equal_bound_by<REL_AbsolutePage>(absolute);
  if (!run) lookupFailed(absolute);
  return absolute + run->m_rel_page_num - run->m_abs_page_num;
}

void REL_Index::flush() {
  auto header = m_tree.getTreeHeader();
  // Comparing first avoids a header write when nothing has changed.
  if (header.absoluteBase() != m_absolute_base || header.relativeBase() != m_relative_base ||
      header.maxRelative() != m_max_relative) {
    header.setAbsoluteBase(m_absolute_base);
    header.setRelativeBase(m_relative_base);
    header.setMaxRelative(m_max_relative);
    m_tree.setTreeHeader(header);
  }
  m_tree.detach();
}

void REL_Index::refresh() {
  // Detached first so that the header is read from the reloaded pages and not from a cached view.
  m_tree.detach();
  readHeader();
}

// --- ExtSpace -------------------------------------------------------------------

ExtSpace::ExtSpace(const DRAM_Pair& pair, AccessType access) : m_pair(pair), m_access(access) {
  DRAMSpace::create(m_memspace, pair);
}

std::unique_ptr<ExtSpace> ExtSpace::create(const DRAM_Pair& pair) {
  std::unique_ptr<ExtSpace> space(new ExtSpace(pair, AccessType::READ_WRITE));
  const std::uint64_t page_size = space->m_memspace.getPageSize();
  // The root must be allocated before the index, because openIndex expects it at the allocator's
  // first address.
  const std::uint64_t root = space->m_memspace.alloc(page_size);
  space->m_index = std::make_unique<REL_Index>(REL_Index::kCreate, space->m_memspace);
  std::byte* bytes = pair.prefix->getPage(root / page_size, true);
  std::memset(bytes, 0, page_size);
  storeLE<std::uint32_t>(bytes + kRootSizeAt, static_cast<std::uint32_t>(page_size));
  storeLE<std::uint64_t>(bytes + kRootHeadAt, space->m_index->getAddress());
  return space;
}

std::unique_ptr<ExtSpace> ExtSpace::open(const DRAM_Pair& pair, AccessType access) {
  std::unique_ptr<ExtSpace> space(new ExtSpace(pair, access));
  space->openIndex();
  return space;
}

// Leaves the index unset when the space is empty or the head address is still 0, so a later
// refresh can try again.
void ExtSpace::openIndex() {
  auto& prefix = *m_pair.prefix;
  if (prefix.isEmpty()) return;
  const std::uint64_t page_size = m_memspace.getPageSize();
  const std::uint64_t root = m_pair.allocator->getFirstAddress();
  const std::byte* bytes = prefix.getPage(root / page_size, false);
  const std::uint64_t head = loadLE<std::uint64_t>(bytes + kRootHeadAt);
  if (head == 0) return;
  m_index = std::make_unique<REL_Index>(m_memspace, head, m_access);
}

REL_Index& ExtSpace::getIndex() {
  if (!m_index) THROWF(InternalException) << "REL_Index: ext space not loaded";
  return *m_index;
}

void ExtSpace::flush() {
  if (!m_index) return;
  m_index->flush();
  // The DRAM space has no commit of its own: this empties its list of
  // handles made writable, which would otherwise only grow.
  m_memspace.commit();
}

void ExtSpace::refresh() {
  if (m_index) {
    // An index that is already open only rereads its state. The validity test below guards
    // openIndex, which dereferences the prefix at once.
    m_index->refresh();
  } else if (m_pair.isValid()) {
    openIndex();
  }
}

}  // namespace kvl
