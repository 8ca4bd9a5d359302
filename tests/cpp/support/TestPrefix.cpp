/*
 * Simulates a prefix on an anonymous memory file that is mapped several times: one read-only view
 * for reads and commit checks, and a current writable view for write locks. mapRange hands out
 * pointers into these views and notes the pages touched; locks that become dirty register
 * themselves in the shared core. commit compares the touched pages with their last committed copy
 * and reports changes no dirty lock covers. At commits and atomic boundaries a writable view still
 * in use is write-protected, so a late write through an old handle faults, and the signal handler
 * explains it.
 */
#include "support/TestPrefix.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "core/utils/Exception.hpp"

namespace kvl::test {

namespace {

// Address ranges whose write faults are ours to explain. The signal handler
// reads this table, so it is a fixed array of atomics.
enum RegionKind : int { kReadView = 1, kRetiredView = 2 };

// A slot with begin 0 is unused. The handler can meet a slot while another thread fills or clears
// it, which is why the order of the stores below matters.
struct FaultRegion {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<int> kind{0};
};

constexpr std::size_t kMaxRegions = 4096;
FaultRegion g_regions[kMaxRegions];
struct sigaction g_previous_action;
std::once_flag g_handler_installed;

// Runs inside the signal handler, so it calls nothing but write and keeps to the stack. The loop
// goes on after a partial write and gives up on an error.
void writeText(const char* text) {
  std::size_t length = 0;
  while (text[length]) ++length;
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Digits come out lowest first and are then reversed: 0x1a0 is collected as 0, a, 1. The buffer
// fits the prefix, 16 digits and the terminator, and the do loop prints 0 as 0x0.
void writeHex(std::uint64_t value) {
  char digits[19] = "0x";
  char reversed[16];
  int count = 0;
  do {
    reversed[count++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value);
  for (int i = 0; i < count; ++i) digits[2 + i] = reversed[count - 1 - i];
  digits[2 + count] = '\0';
  writeText(digits);
}

// Looks up the faulting address in the region table and prints a hint when it belongs to a test
// view; other faults pass without a message.
void onFault(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const FaultRegion& region : g_regions) {
    const std::uintptr_t begin = region.begin.load();
    if (begin == 0 || address < begin || address >= region.end.load()) continue;
    writeText(region.kind.load() == kReadView
                  ? "kvl test space: write through a read-only mapping at prefix address "
                  : "kvl test space: write through a writable mapping taken before the last commit or atomic "
                    "boundary at prefix address ");
    // Each view maps the whole space from offset 0, so the distance from its start is the prefix
    // address.
    writeHex(address - begin);
    writeText(region.kind.load() == kReadView ? " (fetch without modify?)\n" : " (handle not detached?)\n");
    break;
  }
  // The faulting access runs again on return and meets the previous handler
  // (or the default action), which reports it as usual.
  ::sigaction(SIGSEGV, &g_previous_action, nullptr);
}

void installFaultHandler() {
  // Installing twice would save onFault itself as the previous action, and a fault would then
  // return to it forever.
  std::call_once(g_handler_installed, [] {
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &g_previous_action);
  });
}

void registerRegion(const std::byte* begin, std::uint64_t size, RegionKind kind) {
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  for (FaultRegion& region : g_regions) {
    std::uintptr_t expected = 0;
    // The exchange claims a free slot even when several threads register at once.
    if (region.begin.compare_exchange_strong(expected, first)) {
      region.kind.store(kind);
      // The end is stored last: until then it is 0, no address lies below it, and the handler
      // skips the half-filled slot.
      region.end.store(first + size);
      return;
    }
  }
  // Table full: the fault still crashes, only without our explanation.
}

void unregisterRegion(const std::byte* begin) {
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  for (FaultRegion& region : g_regions) {
    if (region.begin.load() == first) {
      // The end is cleared before the slot is given up. In the other order a new owner could claim
      // the slot and then have its own end overwritten with 0.
      region.end.store(0);
      region.begin.store(0);
      return;
    }
  }
}

[[noreturn]] void throwSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::byte* mapView(int fd, std::uint64_t size, int protection) {
  // MAP_SHARED makes all views show the same bytes, so a write through the writable view is seen
  // at once through the read view. MAP_NORESERVE keeps a large capacity from reserving swap space
  // up front.
  void* base = ::mmap(nullptr, size, protection, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (base == MAP_FAILED) throwSystemError("TestPrefix: mmap");
  return static_cast<std::byte*>(base);
}

}  // namespace

// A writable view of the whole space. Retired views are write-protected and
// stay mapped while locks point into them.
struct TestView {
  TestView(int fd, std::uint64_t size) : m_base(mapView(fd, size, PROT_READ | PROT_WRITE)), m_size(size) {}
  TestView(const TestView&) = delete;
  TestView& operator=(const TestView&) = delete;
  ~TestView() {
    // A view enters the region table only when it is retired, so a view that is still writable has
    // nothing to remove.
    if (m_retired) unregisterRegion(m_base);
    ::munmap(m_base, m_size);
  }

  // Takes away write access while keeping the addresses valid, so old handles can still read and a
  // write through them faults.
  void retire() {
    if (::mprotect(m_base, m_size, PROT_READ) != 0) throwSystemError("TestPrefix: mprotect");
    m_retired = true;
    registerRegion(m_base, m_size, kRetiredView);
  }

  std::byte* const m_base;
  const std::uint64_t m_size;
  bool m_retired = false;
};

// State shared by the prefix and its locks. Each lock holds a reference, so the file and the read
// view last as long as any lock that points into them.
struct TestSpaceCore {
  explicit TestSpaceCore(const TestPrefixOptions& options) : m_options(options) {
    m_fd = ::memfd_create("kvl-test-space", MFD_CLOEXEC);
    if (m_fd < 0) throwSystemError("TestPrefix: memfd_create");
    // The file grows to the full capacity without storing data; bytes never written read as zero.
    if (::ftruncate(m_fd, static_cast<off_t>(options.capacity)) != 0) {
      ::close(m_fd);
      throwSystemError("TestPrefix: ftruncate");
    }
    m_read_view = mapView(m_fd, options.capacity, PROT_READ);
    registerRegion(m_read_view, options.capacity, kReadView);
    m_write_view = std::make_shared<TestView>(m_fd, options.capacity);
  }
  TestSpaceCore(const TestSpaceCore&) = delete;
  TestSpaceCore& operator=(const TestSpaceCore&) = delete;
  ~TestSpaceCore() {
    // Drops the core's own reference; the view is unmapped with the last reference to it.
    m_write_view.reset();
    unregisterRegion(m_read_view);
    ::munmap(m_read_view, m_options.capacity);
    ::close(m_fd);
  }

  std::uint64_t pageSize() const { return m_options.page_size; }

  // A new writable view when some lock still points into the current one.
  void rotateWriteView() {
    // The core holds one reference and each write lock another. A count of 1 means no lock points
    // into the view, so it can be used further. The caller holds m_mutex, under which mapRange
    // takes its references.
    if (m_write_view.use_count() == 1) return;
    m_write_view->retire();
    m_write_view = std::make_shared<TestView>(m_fd, m_options.capacity);
  }

  std::set<std::uint64_t> dirtyPages() const {
    std::set<std::uint64_t> pages;
    for (const auto& lock : m_dirty_locks) {
      // An empty lock covers no page, and size - 1 would wrap around below.
      if (lock->getSize() == 0) continue;
      // With 4096-byte pages, a lock of 10 bytes at 4090 ends at byte 4099 and so covers pages 0
      // and 1.
      const std::uint64_t last = (lock->getAddress() + lock->getSize() - 1) / pageSize();
      for (std::uint64_t page = lock->getAddress() / pageSize(); page <= last; ++page) pages.insert(page);
    }
    return pages;
  }

  std::vector<std::byte> pageBytes(std::uint64_t page) const {
    const std::byte* first = m_read_view + page * pageSize();
    return std::vector<std::byte>(first, first + pageSize());
  }

  // What cancelAtomic needs to undo a section: the bytes of each touched page as the section found
  // them, and the number of dirty locks at its start.
  struct Snapshot {
    std::map<std::uint64_t, std::vector<std::byte>> m_pages;
    std::size_t m_dirty_mark;
  };

  const TestPrefixOptions m_options;
  int m_fd = -1;
  std::byte* m_read_view = nullptr;
  mutable std::mutex m_mutex;
  std::shared_ptr<TestView> m_write_view;
  std::vector<std::shared_ptr<TestLock>> m_dirty_locks;
  // Pages mapped at least once, for reading or writing. Commit and the snapshots look at these
  // alone, not at the whole capacity.
  std::set<std::uint64_t> m_touched;
  // Page contents as of the last commit that recorded them; a page without an entry counts as all
  // zeros.
  std::map<std::uint64_t, std::vector<std::byte>> m_committed;
  std::vector<Snapshot> m_snapshots;
  std::uint32_t m_state = 1;
};

// --- TestLock --------------------------------------------------------------

namespace {
// Where both are needed, this mutex is taken after the core's m_mutex, as when commit cleans its
// locks; taking them the other way round could deadlock.
std::mutex g_range_mutex;  // guards the modified ranges of every TestLock
}

TestLock::TestLock(std::shared_ptr<TestSpaceCore> core, std::shared_ptr<TestView> view, std::uint64_t address,
                   std::uint64_t size, AccessFlags access, std::byte* buffer)
    : ResourceLock(address, size, access, buffer), m_core(std::move(core)), m_view(std::move(view)) {}

TestLock::~TestLock() = default;

// The bytes already sit in the shared memory, so there is nothing to write out and only the dirty
// marks are reset. The lock stays in the core's list until the next commit, close or cancel.
bool TestLock::flush(std::uint8_t) {
  clean();
  return true;
}

bool TestLock::flushAll() { return flush(2); }

std::vector<TestLock::Range> TestLock::getModifiedRanges() const {
  std::lock_guard guard(g_range_mutex);
  return m_ranges;
}

bool TestLock::isOverflow() const {
  std::lock_guard guard(g_range_mutex);
  return m_overflow;
}

void TestLock::clean() {
  {
    std::lock_guard guard(g_range_mutex);
    m_ranges.clear();
    m_overflow = false;
  }
  // Clears this one bit and leaves the other flags as they are.
  m_flags.fetch_and(static_cast<std::uint16_t>(~DIRTY));
}

// The list holds a shared pointer, so a dirty lock lives on until commit even if its user lets go
// of it. The lock must already be owned by a shared pointer, and the caller must not hold m_mutex.
void TestLock::registerDirty() {
  std::lock_guard guard(m_core->m_mutex);
  m_core->m_dirty_locks.push_back(std::static_pointer_cast<TestLock>(shared_from_this()));
}

// Keeps the ranges sorted and apart from each other, which lets one pass find all neighbours.
// Adding 4 to 10 to the ranges 0 to 4 and 10 to 12 grows the new range to 0 to 10 and then to 0 to
// 12.
void TestLock::addModifiedRange(std::uint16_t begin, std::uint16_t end) {
  std::lock_guard guard(g_range_mutex);
  if (m_overflow) return;
  // Insert and merge with overlapping or touching neighbours.
  Range merged{begin, end};
  std::vector<Range> result;
  for (const Range& range : m_ranges) {
    if (range.second < merged.first || merged.second < range.first) {
      result.push_back(range);
    } else {
      merged = {std::min(range.first, merged.first), std::max(range.second, merged.second)};
    }
  }
  result.push_back(merged);
  std::sort(result.begin(), result.end());
  m_ranges = std::move(result);
}

// Gives up tracking single ranges: later calls to addModifiedRange do nothing until clean resets
// the flag.
void TestLock::setModifiedOverflow() {
  std::lock_guard guard(g_range_mutex);
  m_ranges.clear();
  m_overflow = true;
}

// --- TestPrefix ------------------------------------------------------------

TestPrefix::TestPrefix(TestPrefixOptions options) : Prefix(options.name) {
  installFaultHandler();
  m_core = std::make_shared<TestSpaceCore>(options);
}

// A dirty lock holds the core and the core holds its dirty locks: the
// prefix breaks that cycle when it goes (locks still held elsewhere keep the
// core until they go).
TestPrefix::~TestPrefix() {
  // Declared outside the block so that the locks are released after the mutex, not while it is
  // held.
  std::vector<std::shared_ptr<TestLock>> dirty;
  {
    std::lock_guard guard(m_core->m_mutex);
    dirty.swap(m_core->m_dirty_locks);
  }
}

// Checks the request, records the pages it touches and returns a pointer into the matching view.
// The hook runs first, with no mutex held, and so sees refused requests too; the map counter
// counts accepted ones alone.
MemLock TestPrefix::mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) {
  if (m_map_hook) m_map_hook(address, size, options);
  if (m_closed) THROWF(InternalException) << "TestPrefix: mapRange on a closed prefix";
  const std::uint64_t capacity = m_core->m_options.capacity;
  // Written as a subtraction because address + size could overflow and slip past the limit.
  if (address > capacity || size > capacity - address) {
    THROWF(BadAddressException) << "TestPrefix: range outside the space: " << address << " + " << size;
  }
  if (m_record_bounds && size > 0) {
    // An address that no record holds gives no bounds and is let through. For a record of 20 bytes
    // at 4096, mapping 8 bytes at 4112 ends at 4120, past 4116, and throws.
    if (const auto record = m_record_bounds(address)) {
      const auto [begin, length] = *record;
      if (address + size > begin + length) {
        THROWF(InternalException) << "TestPrefix: mapping of " << size << " bytes at " << address
                                  << " runs past the end of the record at " << begin << " (" << length << " bytes)";
      }
    }
  }
  const bool write = options[AccessOptions::write];
  if (write && m_core->m_options.access_type == AccessType::READ_ONLY) {
    THROWF(InternalException) << "TestPrefix: write mapping of a read-only prefix";
  }
  ++m_map_count;

  std::shared_ptr<TestView> view;
  std::byte* buffer;
  {
    std::lock_guard guard(m_core->m_mutex);
    if (size > 0) {
      const std::uint64_t last = (address + size - 1) / m_core->pageSize();
      for (std::uint64_t page = address / m_core->pageSize(); page <= last; ++page) {
        // This happens before the pointer is handed out, so the bytes saved for open sections are
        // those from before any write through this mapping.
        if (!m_core->m_touched.insert(page).second) continue;
        // First mapping of the page: open atomic sections learn its content.
        for (auto& snapshot : m_core->m_snapshots) snapshot.m_pages.emplace(page, m_core->pageBytes(page));
      }
    }
    if (write) {
      // The lock shares ownership of the view, which is how rotateWriteView learns that the view
      // is still in use. Read locks carry no view, as the read view lives as long as the core.
      view = m_core->m_write_view;
      buffer = view->m_base + address;
    } else {
      buffer = m_core->m_read_view + address;
    }
  }
  return MemLock(buffer, std::make_shared<TestLock>(m_core, std::move(view), address, size, options, buffer));
}

std::uint64_t TestPrefix::getPageSize() const { return m_core->pageSize(); }

std::uint32_t TestPrefix::getStateNum(bool) const {
  std::lock_guard guard(m_core->m_mutex);
  return m_core->m_state;
}

// Records the changed pages that a dirty lock covers and collects the others as lost. Cleaning the
// locks and rotating the view happen in either case, and the throw for lost pages comes at the
// very end, outside the mutex.
std::uint32_t TestPrefix::commit(ProcessTimer*) {
  ++m_commit_count;
  // Called before the mutex is taken, so the hook can use the prefix itself.
  if (m_commit_hook) m_commit_hook();
  std::vector<std::uint64_t> lost;
  std::uint32_t state;
  {
    std::lock_guard guard(m_core->m_mutex);
    const std::set<std::uint64_t> dirty = m_core->dirtyPages();
    const std::vector<std::byte> zeros(m_core->pageSize());
    for (std::uint64_t page : m_core->m_touched) {
      const std::byte* now = m_core->m_read_view + page * m_core->pageSize();
      auto it = m_core->m_committed.find(page);
      const std::byte* before = it == m_core->m_committed.end() ? zeros.data() : it->second.data();
      if (std::memcmp(now, before, m_core->pageSize()) == 0) continue;
      // The committed copy is left as it was, so the next commit reports the page again unless a
      // dirty lock covers it by then or its bytes are back to the old ones.
      if (!dirty.count(page)) {
        lost.push_back(page);
        continue;
      }
      m_core->m_committed[page] = m_core->pageBytes(page);
    }
    // One dirty lock is enough to raise the state number, even when its bytes did not change.
    if (!m_core->m_dirty_locks.empty()) ++m_core->m_state;
    for (auto& lock : m_core->m_dirty_locks) lock->clean();
    m_core->m_dirty_locks.clear();
    // Handles taken before this commit must be fetched anew for writing; a write through an old
    // one faults from here on.
    m_core->rotateWriteView();
    state = m_core->m_state;
  }
  if (!lost.empty()) {
    THROWF(InternalException) << "TestPrefix: page " << lost.front() << " changed but was never marked dirty ("
                              << lost.size() << " page(s))";
  }
  return state;
}

// Drops the dirty locks without recording their pages, so uncommitted changes never reach
// readCommitted. Later mapRange calls throw.
void TestPrefix::close(ProcessTimer*) {
  m_closed = true;
  std::lock_guard guard(m_core->m_mutex);
  for (auto& lock : m_core->m_dirty_locks) lock->clean();
  m_core->m_dirty_locks.clear();
}

std::int64_t TestPrefix::getLastUpdated() const { return 0; }

AccessType TestPrefix::getAccessType() const { return m_core->m_options.access_type; }

BaseStorage* TestPrefix::getStorage() const { return nullptr; }

std::shared_ptr<Prefix> TestPrefix::getSnapshot(std::optional<std::uint32_t>) const {
  THROWF(InternalException) << "TestPrefix: snapshots are not supported";
  return nullptr;
}

// Adds up whole lock sizes, so bytes covered by two dirty locks count twice, unlike in
// getDirtyPages, where each page appears once.
std::uint64_t TestPrefix::getDirtySize() const {
  std::lock_guard guard(m_core->m_mutex);
  std::uint64_t total = 0;
  for (const auto& lock : m_core->m_dirty_locks) total += lock->getSize();
  return total;
}

// Sections nest as a stack of snapshots, each with its own copy of all pages touched so far.
// Rotating the view makes handles from before the section read-only, so that writes inside it need
// a new mapping.
void TestPrefix::beginAtomic() {
  std::lock_guard guard(m_core->m_mutex);
  TestSpaceCore::Snapshot snapshot{{}, m_core->m_dirty_locks.size()};
  for (std::uint64_t page : m_core->m_touched) snapshot.m_pages.emplace(page, m_core->pageBytes(page));
  m_core->m_snapshots.push_back(std::move(snapshot));
  m_core->rotateWriteView();
}

void TestPrefix::endAtomic() {
  std::lock_guard guard(m_core->m_mutex);
  if (m_core->m_snapshots.empty()) THROWF(InternalException) << "TestPrefix: no atomic section is open";
  // Nothing is restored and the changes stay. An enclosing section can still undo them, because
  // its own snapshot also holds the pages first mapped inside this one.
  m_core->m_snapshots.pop_back();
}

void TestPrefix::cancelAtomic() {
  std::lock_guard guard(m_core->m_mutex);
  if (m_core->m_snapshots.empty()) THROWF(InternalException) << "TestPrefix: no atomic section is open";
  TestSpaceCore::Snapshot snapshot = std::move(m_core->m_snapshots.back());
  m_core->m_snapshots.pop_back();
  for (const auto& [page, bytes] : snapshot.m_pages) {
    const auto offset = static_cast<off_t>(page * m_core->pageSize());
    // Writing to the file changes what every view shows, retired ones included, without needing a
    // writable mapping.
    if (::pwrite(m_core->m_fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
      throwSystemError("TestPrefix: pwrite");
    }
  }
  // Locks registered since the section began lose their dirty marks; with a mark of 3 and five
  // locks, those at index 3 and 4 are cleaned and the list shrinks to three.
  for (std::size_t i = snapshot.m_dirty_mark; i < m_core->m_dirty_locks.size(); ++i) m_core->m_dirty_locks[i]->clean();
  // A commit or close inside the section may have emptied the list; the minimum keeps resize from
  // filling it up with null pointers.
  m_core->m_dirty_locks.resize(std::min(snapshot.m_dirty_mark, m_core->m_dirty_locks.size()));
  m_core->rotateWriteView();
}

std::uint64_t TestPrefix::flushDirty(std::uint64_t) { return 0; }

std::vector<std::uint64_t> TestPrefix::getDirtyPages() const {
  std::lock_guard guard(m_core->m_mutex);
  const std::set<std::uint64_t> pages = m_core->dirtyPages();
  return std::vector<std::uint64_t>(pages.begin(), pages.end());
}

// Shows writes at once, committed or not. The range is not checked, so the caller must keep it
// within the capacity.
std::vector<std::byte> TestPrefix::readCurrent(std::uint64_t address, std::uint64_t size) const {
  const std::byte* first = m_core->m_read_view + address;
  return std::vector<std::byte>(first, first + size);
}

std::vector<std::byte> TestPrefix::readCommitted(std::uint64_t address, std::uint64_t size) const {
  std::lock_guard guard(m_core->m_mutex);
  std::vector<std::byte> result(size);
  const std::uint64_t page_size = m_core->pageSize();
  // Goes byte by byte so that the range may cross pages: with 4096-byte pages, address 4100 is
  // offset 4 of page 1. Bytes of pages never committed stay zero.
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint64_t at = address + i;
    auto it = m_core->m_committed.find(at / page_size);
    if (it != m_core->m_committed.end()) result[i] = it->second[at % page_size];
  }
  return result;
}

}  // namespace kvl::test
