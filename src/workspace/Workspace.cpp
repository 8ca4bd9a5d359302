/*
 * Opens prefixes as fixtures, keeps the open ones in a map by UUID, and carries commits,
 * refreshes, atomic and locked sections, and closing across them. A look-up by name goes through
 * the fixture catalog to a UUID and then to the map, and an open ends by filling both. The base
 * class supplies the storage side: the file, the page cache, and one dirty-byte count shared by
 * the prefixes it opens. The current fixture is tracked with a stack of names whose top belongs to
 * it. Closing must run in order: threads, views, fixtures, then the base.
 */
#include "workspace/Workspace.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <filesystem>
#include <string_view>

#include "bindings/python/PyToolkit.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/utils/PyGIL.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl {

namespace {

// Held at namespace level and atomic, so that the static isDataMaskingActive and
// isDataFilterActive can answer without a workspace. The update functions recompute them whenever
// a fixture opens or closes or a state is installed.
std::atomic<bool> g_data_masking_active{false};
std::atomic<bool> g_data_filter_active{false};

}  // namespace

// The page cache receives the address of m_dirty_bytes and two callbacks that capture this, so the
// object must stay at its address for as long as the cache lives. openMemspace gives the same
// counter to each prefix, which makes the count cover the workspace and not one file.
BaseWorkspace::BaseWorkspace(const std::string& root, std::optional<std::uint64_t> cacheSize,
                             std::optional<std::uint64_t> slabCacheCapacity, std::optional<std::uint64_t> flushSize,
                             std::optional<LockFlags> lockFlags)
    : m_prefix_catalog(root),
      m_lock_flags(lockFlags.value_or(LockFlags())),
      m_page_cache(cacheSize.value_or(kDefaultCacheSize), &m_dirty_bytes, flushSize,
                   [this](std::uint64_t bytes) { onFlushDirty(bytes); },
                   [this](bool flag) { return releaseCachedPages(flag); }),
      m_slab_cache(std::make_shared<SlabCache>(slabCacheCapacity.value_or(kDefaultSlabCacheCapacity))) {}

BaseWorkspace::~BaseWorkspace() = default;

// Nothing to release at this level, so the answer is success; Workspace has its own version that
// asks its fixtures.
bool BaseWorkspace::releaseCachedPages(bool) { return true; }

// Splits what is left to flush in proportion to a prefix's part of the dirty total. With 1000
// dirty in total and 400 to flush, a prefix holding 500 gets 500 / 1000 * 400 = 200. Once those
// 200 are consumed, 800 and 200 remain, and a prefix holding 400 gets 400 / 800 * 200 = 100.
std::uint64_t DirtyShares::share(std::uint64_t dirty) const {
  // Avoids dividing by zero when the tracked total has run out; the prefix is then asked for its
  // own dirty bytes, up to what remains.
  if (m_total == 0) return std::min(dirty, m_remaining);
  const double share = static_cast<double>(dirty) / static_cast<double>(m_total) * static_cast<double>(m_remaining);
  // A prefix may report more dirty bytes than the total says, and the arithmetic may round up.
  // Clamping here keeps the request within what remains before the cast back to an integer.
  if (!(share < static_cast<double>(m_remaining))) return m_remaining;
  return static_cast<std::uint64_t>(share);
}

// Books what a prefix really flushed, which may differ from its share, and tells whether to go on.
// Returns false once nothing remains.
bool DirtyShares::consumed(std::uint64_t flushed) {
  // More was flushed than was asked for in total, so the goal is met; subtracting would wrap the
  // unsigned remainder around.
  if (flushed > m_remaining) return false;
  m_total -= std::min(m_total, flushed);
  m_remaining -= flushed;
  return m_remaining > 0;
}

// Spreads a flush request of the page cache over the open prefixes by their dirty sizes. Returning
// true from the callback moves on to the next memspace, so closed and unmodified ones are passed
// over without ending the walk; consumed ends it once the request is met.
void BaseWorkspace::onFlushDirty(std::uint64_t bytes) {
  DirtyShares shares(m_dirty_bytes.load(), bytes);
  forEachMemspace([&](Memspace& memspace) {
    if (memspace.isClosed()) return true;
    Prefix& prefix = memspace.getPrefix();
    const std::uint64_t dirty = prefix.getDirtySize();
    if (dirty == 0) return true;
    return shares.consumed(prefix.flushDirty(shares.share(dirty)));
  });
}

void BaseWorkspace::forEachMemspace(const std::function<bool(Memspace&)>& callback) {
  for (auto& [name, memspace] : m_memspaces) {
    if (!callback(memspace)) return;
  }
}

// Opens the file of a prefix, creating it first if it is missing and access is read/write, and
// stacks storage, prefix and allocator on it. Sizes not given fall back to the defaults, and lock
// flags to those of the workspace.
BaseWorkspace::OpenedPrefix BaseWorkspace::openMemspace(const PrefixName& name, bool& isNew, AccessType access,
                                                        std::optional<std::uint64_t> pageSize,
                                                        std::optional<std::uint64_t> slabSize,
                                                        std::optional<std::uint32_t> dramPageSize,
                                                        std::optional<LockFlags> lockFlags,
                                                        std::optional<std::uint64_t> metaStep,
                                                        std::optional<std::uint64_t> pageStep) {
  // Written through the reference as the steps go, so that the caller knows about a created file
  // even when a later step throws; openFixture relies on this to remove the file again.
  isNew = false;
  const std::string path = m_prefix_catalog.getFileName(name);
  if (!m_prefix_catalog.exists(name)) {
    // Only a read/write open may create a file. openFixture turns this exception into a null
    // result.
    if (access != AccessType::READ_WRITE) {
      THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
    }
    // A name with separators lives in a sub-folder of the root. A relative
    // root such as "." leaves a file of the root itself with no folder part.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    BDevStorage::create(path, pageSize.value_or(kDefaultPageSize), dramPageSize.value_or(kDefaultDramPageSize),
                        pageStep);
    // Only from here on is the file this open's to remove again.
    isNew = true;
  }
  auto storage = std::make_shared<BDevStorage>(path, access, lockFlags.value_or(m_lock_flags), metaStep);
  auto prefix = std::make_shared<PrefixImpl>(name.get(), &m_dirty_bytes, &m_page_cache, storage);
  // A fresh file has no allocator structures yet; they must be written before the MetaAllocator is
  // built over the prefix.
  if (isNew) {
    MetaAllocator::formatPrefix(prefix, pageSize.value_or(kDefaultPageSize), slabSize.value_or(kDefaultSlabSize));
  }
  auto meta = std::make_shared<MetaAllocator>(prefix, m_slab_cache, true);
  return {std::move(prefix), std::move(meta)};
}

bool BaseWorkspace::exists(const PrefixName& name) const { return m_prefix_catalog.exists(name); }

void BaseWorkspace::close(ProcessTimer* parent) {
  ProcessTimerScope timer("BaseWorkspace::close", parent);
  for (auto& [name, memspace] : m_memspaces) memspace.close(timer.get());
  m_memspaces.clear();
}

// Does nothing for a name that has no memspace here, so Workspace::close and drop can call it
// without checking first.
void BaseWorkspace::closeMemspace(const PrefixName& name) {
  auto found = m_memspaces.find(name.get());
  if (found == m_memspaces.end()) return;
  found->second.close();
  m_memspaces.erase(found);
}

// The threads are made last, because the factory is handed this workspace and may use its members.
// The auto-commit interval is set to the default first, and a configured value then replaces it.
Workspace::Workspace(const std::string& root, std::optional<std::uint64_t> cacheSize,
                     std::optional<std::uint64_t> slabCacheCapacity, std::optional<std::uint64_t> ringCapacity,
                     std::optional<std::uint64_t> flushSize, FixtureInitializer initializer,
                     std::shared_ptr<python::Config> config, std::optional<LockFlags> lockFlags,
                     const ThreadsFactory& makeThreads)
    : BaseWorkspace(root, cacheSize, slabCacheCapacity, flushSize, lockFlags),
      m_config(std::move(config)),
      m_fixture_catalog(m_prefix_catalog),
      m_initializer(std::move(initializer)),
      m_ring(static_cast<std::uint32_t>(ringCapacity.value_or(kDefaultRingCapacity))) {
  std::optional<unsigned long long> lang_cache_size;
  if (m_config) lang_cache_size = m_config->get<unsigned long long>("lang_cache_size");
  m_lang_cache = std::make_shared<LangCache>(lang_cache_size);
  if (makeThreads) {
    m_threads = makeThreads(*this);
    if (m_threads) {
      m_threads->setAutoCommitInterval(kDefaultAutoCommitInterval);
      if (m_config) {
        if (auto interval = m_config->get<unsigned long long>("autocommit_interval")) {
          m_threads->setAutoCommitInterval(*interval);
        }
      }
    }
  }
}

Workspace::~Workspace() {
  // The threads go first: a tick may still reach the fixtures.
  m_threads.reset();
  // Views still held elsewhere refer to this workspace: they end closed.
  for (const auto& weak : m_views) {
    // A view whose last owner is gone no longer locks and needs no closing.
    if (const auto view = weak.lock()) {
      try {
        view->close(!isPythonAlive(), nullptr);
      } catch (...) {
        // An exception leaving a destructor would end the process, so it is reported here and the
        // remaining views still get closed.
        reportInFlightException();
      }
    }
  }
}

// Opens a prefix and makes it the current one. The name is pushed only when the current fixture
// changes, so opening the current prefix again does not grow the stack, and its top stays the name
// of the current fixture. Opening a, b, then b again leaves the stack at a, b.
swine_ptr<Fixture> Workspace::getFixtureEx(const PrefixName& name, AccessType access, std::optional<bool> autoCommit,
                                           std::optional<std::uint64_t> slabSize, std::optional<LockFlags> lockFlags,
                                           std::optional<std::uint64_t> metaStep,
                                           std::optional<std::uint64_t> pageStep) {
  auto fixture =
      openFixture(name, access, std::nullopt, slabSize, std::nullopt, autoCommit, lockFlags, metaStep, pageStep);
  if (!fixture) THROWF(InputException) << "Prefix: " << name << " not found";
  if (!m_current || *m_current != *fixture) {
    m_current = fixture;
    m_name_stack.push_back(name.get());
  }
  return fixture;
}

namespace {

// Structures of the file that do not hold together (a slab, a tree node or an
// address that is not where the file says) are the open's failure, as the
// storage's own refusals are: IOException with the engine's own text, so that
// callers report them as the file's, whatever layer found them. Reads of an
// existing file done by the open (the root records, the class records the
// initializers bind, the allocator's facts read on the way) refuse damage
// with InputException too ("No record of N bytes at address A", "Class not
// found: A", "Damaged class record at A: ..."): those are the file's as well.
[[noreturn]] void failedOpen(const AbstractException& e) {
  // The view drops one trailing newline without copying; it points into the exception, which the
  // calling handler keeps alive.
  std::string_view message = e.getMessage();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  THROWF(IOException) << message;
  __builtin_unreachable();
}

}  // namespace

// The path behind the look-ups that may open a prefix. It returns the open fixture if there is
// one, null if no access is given or the prefix does not exist, and otherwise a fixture that is
// initialized, in the map and the catalog, and known to the threads. Any failure on the way runs
// abandon before it is reported.
swine_ptr<Fixture> Workspace::openFixture(const PrefixName& name, std::optional<AccessType> access,
                                          std::optional<std::uint64_t> pageSize,
                                          std::optional<std::uint64_t> slabSize,
                                          std::optional<std::uint32_t> dramPageSize, std::optional<bool> autoCommit,
                                          std::optional<LockFlags> lockFlags, std::optional<std::uint64_t> metaStep,
                                          std::optional<std::uint64_t> pageStep) {
  // An open prefix is returned as it is; the remaining arguments matter only to a real open.
  if (auto open = tryFindFixture(name)) return open;
  if (!autoCommit && m_config) autoCommit = m_config->get<bool>("autocommit");
  // No access means a look-up only: nothing is opened or created.
  if (!access) return nullptr;

  bool is_new = false;
  // Set once the storage is open: from there on, an existing file is read.
  bool reading = false;
  swine_ptr<Fixture> fixture;
  std::optional<std::uint64_t> inserted;
  // Undoes what this open did before it failed: the map entry, the fixture
  // (its storage with it) and, for a prefix this open created, the file.
  const auto abandon = [&] {
    // The references go before the file does: the map entry and the local pointer are released
    // first, and only then is a newly created file dropped.
    if (inserted) m_fixtures.erase(*inserted);
    fixture.reset();
    if (is_new) {
      try {
        m_fixture_catalog.drop(name, true);
      } catch (const std::exception&) {
        // The open's own failure is the one to report.
      }
    }
  };
  try {
    {
      auto opened = openMemspace(name, is_new, *access, pageSize, slabSize, dramPageSize, lockFlags, metaStep,
                                 pageStep);
      // Decides how an InputException is reported below: for an existing file it becomes an
      // IOException about the file, while for a prefix created here it goes to the caller
      // unchanged.
      reading = !is_new;
      // A new prefix gets its fixture structures through a temporary memspace, which is gone again
      // before the Fixture is built on the same prefix and allocator.
      if (is_new) {
        Memspace memspace(opened.prefix, opened.meta.get());
        Fixture::formatFixture(memspace, *opened.meta);
      }
      fixture = make_swine<Fixture>(*this, m_ring, opened.prefix, opened.meta, static_cast<int>(m_next_locked_id));
    }
    // States may be installed for a prefix that is not open yet. initDataMasking and
    // initDataFilter apply them to open fixtures only, so a later open has to pick them up here,
    // ahead of the initializer.
    fixture->initMaskingState(getDataMaskingState(name));
    fixture->initFilterState(getDataFilterState(name));
    if (m_initializer) m_initializer(fixture, is_new, *access == AccessType::READ_ONLY, false);
    // Committed before the fixture joins any atomic section, so the initial contents of a new
    // prefix are not part of one.
    if (is_new) fixture->commit();
    // Joins the atomic sections already running, outermost first, in the order beginAtomic would
    // have entered them. Without this, the endAtomicMerge or cancelAtomic that later runs over the
    // read/write fixtures would meet one that never began the section.
    if (*access == AccessType::READ_WRITE) {
      for (AtomicContext* context : m_atomic) fixture->beginAtomic(context);
    }
    const std::uint64_t uuid = fixture->getUUID();
    m_fixtures.emplace(uuid, fixture);
    // From here on abandon has a map entry to take out as well.
    inserted = uuid;
    // The flags are computed from m_fixtures, so the fixture must be in the map first.
    updateDataMaskingFlag();
    updateDataFilterFlag();
    m_fixture_catalog.add(name, *fixture);
    registerWithThreads(fixture, autoCommit);
    // Runs last, when the fixture can already be found by name and by UUID.
    if (m_on_open) m_on_open(m_fixtures.at(uuid), is_new);
    return fixture;
  } catch (const PrefixNotFoundException&) {
    abandon();
    return nullptr;
  } catch (const InternalException& e) {
    abandon();
    failedOpen(e);
  } catch (const BadAddressException& e) {
    abandon();
    failedOpen(e);
  } catch (const IndexException& e) {
    abandon();
    failedOpen(e);
  } catch (const InputException& e) {
    // Refused before any stored byte was read (the arguments, the lock, a
    // prefix this open creates): the error stays the caller's own.
    abandon();
    if (!reading) throw;
    failedOpen(e);
  } catch (...) {
    abandon();
    throw;
  }
}

// Read-only fixtures are registered for refreshing, read/write ones for auto-commit. An unset
// autoCommit counts as true; a read/write fixture opened with false is registered for neither.
void Workspace::registerWithThreads(const swine_ptr<Fixture>& fixture, std::optional<bool> autoCommit) {
  if (!m_threads) return;
  if (fixture->getAccessType() != AccessType::READ_WRITE) {
    m_threads->addRefreshFixture(fixture);
  } else if (autoCommit.value_or(true)) {
    m_threads->addAutoCommitFixture(fixture);
  }
}

std::optional<std::uint64_t> Workspace::getCurrentPrefixUUID() const {
  if (!m_current) return std::nullopt;
  return m_current->getUUID();
}

std::optional<std::uint64_t> Workspace::findPrefixUUID(const PrefixName& name) const {
  return m_fixture_catalog.findUUID(name);
}

void Workspace::forEachFixture(const std::function<bool(const Fixture&)>& callback) const {
  for (const auto& [uuid, fixture] : m_fixtures) {
    if (!callback(*fixture)) return;
  }
}

void Workspace::forEachMemspace(const std::function<bool(Memspace&)>& callback) {
  for (auto& [uuid, fixture] : m_fixtures) {
    if (!callback(*fixture)) return;
  }
}

bool Workspace::prefixExists(const PrefixName& name) const { return tryFindFixture(name) || exists(name); }

// UUID 0 stands for the current fixture, and getCurrentFixture throws if there is none. Any other
// UUID is looked up among the open fixtures and, if access is given, through the catalog, which
// may open the prefix.
swine_ptr<Fixture> Workspace::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access) {
  swine_ptr<Fixture> fixture;
  if (uuid == 0) {
    fixture = getCurrentFixture();
  } else if (auto found = m_fixtures.find(uuid); found != m_fixtures.end()) {
    fixture = found->second;
  } else {
    if (!access) return nullptr;
    // The catalog is refreshed before the search, so that the UUID is looked up in its latest
    // contents.
    m_fixture_catalog.refresh();
    const auto name = m_fixture_catalog.findName(uuid);
    if (!name) return nullptr;
    fixture = openFixture(PrefixName(*name), access);
    // The catalog knew the UUID, but the open found no such prefix; this is raised as an error,
    // unlike an unknown UUID, which gives null.
    if (!fixture) THROWF(InputException) << "Prefix: " << *name << " not found";
  }
  // Applies to fixtures that were already open too: one opened read-only is not upgraded, the
  // request is refused. With no access given the comparison is false and the check passes.
  if (access == AccessType::READ_WRITE && fixture->getAccessType() != AccessType::READ_WRITE) {
    THROWF(AccessTypeException) << "Unable to update the read-only prefix: " << fixture->getPrefixName();
  }
  return fixture;
}

swine_ptr<Fixture> Workspace::tryGetFixture(const PrefixName& name, std::optional<AccessType> access) {
  return openFixture(name, access);
}

swine_ptr<Fixture> Workspace::getCurrentFixture() {
  if (!m_current) THROWF(InternalException) << "kovrel: no default prefix exists";
  return m_current;
}

// The catalog can know prefixes that are not open, so the map has the last word: a UUID without a
// map entry gives null.
swine_ptr<Fixture> Workspace::tryFindFixture(const PrefixName& name) const {
  const auto uuid = m_fixture_catalog.findUUID(name);
  if (!uuid) return nullptr;
  auto found = m_fixtures.find(*uuid);
  return found == m_fixtures.end() ? nullptr : found->second;
}

template <typename F>
void Workspace::forEachReadWrite(F&& action) {
  for (auto& [uuid, fixture] : m_fixtures) {
    if (fixture->getAccessType() == AccessType::READ_WRITE) action(*fixture);
  }
}

// Only an open prefix can be committed: findFixture throws for others, and a read-only one is
// refused. onCommitted is told the outcome even when nothing was written.
bool Workspace::commit(const PrefixName& name) {
  auto fixture = findFixture(name);
  if (fixture->getAccessType() != AccessType::READ_WRITE) {
    THROWF(InputException) << "Prefix: " << name << " is not opened as read/write";
  }
  const bool written = fixture->commit();
  onCommitted(written);
  return written;
}

bool Workspace::commitAll() {
  bool any = false;
  // The commit stands on the left of ||, so it runs for each fixture; the other way round, the
  // first one that wrote something would keep the rest from committing.
  forEachReadWrite([&](Fixture& fixture) { any = fixture.commit() || any; });
  onCommitted(any);
  return any;
}

// Takes in newer states for fixtures not opened read/write, and returns whether at least one
// moved. The lazy form leaves it to the fixture to decide whether a refresh is needed.
bool Workspace::refresh(bool lazy) {
  bool any = false;
  for (auto& [uuid, fixture] : m_fixtures) {
    if (fixture->getAccessType() == AccessType::READ_WRITE) continue;
    if (!(lazy ? fixture->refreshIfNeeded() : fixture->refresh())) continue;
    any = true;
    // A waiter for the state just taken in hears of it now, not only at the
    // refresh thread's next tick.
    StateReachedCallbacks reached = fixture->collectReachedCallbacks();
    notifyAll(reached);
  }
  return any;
}

void Workspace::stopThreads() {
  if (!m_threads) return;
  // Moved out of the member first, so m_threads is already null if stopAndJoin throws, and a
  // second call returns at once.
  const std::unique_ptr<WorkspaceThreads> threads = std::move(m_threads);
  threads->stopAndJoin(true);
}

// Closes everything in dependency order. The threads stop first, since they may still commit or
// refresh fixtures; views close before the fixtures they look at; the base follows once the
// fixtures are gone. A failure of the threads is held back so that the rest still closes, and is
// rethrown at the end.
void Workspace::close(bool interpreterGone, ProcessTimer* parent) {
  ProcessTimerScope timer("Workspace::close", parent);
  std::exception_ptr threadFailure;
  try {
    stopThreads();
  } catch (...) {
    threadFailure = std::current_exception();
  }
  m_ring.clear();
  for (const auto& weak : m_views) {
    if (const auto view = weak.lock()) view->close(interpreterGone, timer.get());
  }
  m_views.clear();
  m_frozen_head.reset();
  while (!m_fixtures.empty()) {
    auto first = m_fixtures.begin();
    // Each fixture leaves the map only after its close returned, so if one throws, it and those
    // after it are still in the map.
    first->second->close(interpreterGone, timer.get());
    m_fixtures.erase(first);
  }
  // The map is empty now, so both flags become false.
  updateDataMaskingFlag();
  updateDataFilterFlag();
  if (interpreterGone) m_lang_cache->releaseAll();
  m_current = nullptr;
  m_name_stack.clear();
  BaseWorkspace::close(timer.get());
  if (threadFailure) std::rethrow_exception(threadFailure);
}

// Closes one prefix and returns false if no fixture of that name is open. Before closing, it notes
// the state number for the locked sections concerned, because endLocked walks open fixtures and
// would otherwise miss this one.
bool Workspace::close(const PrefixName& name) {
  closeMemspace(name);
  const auto uuid = m_fixture_catalog.findUUID(name);
  if (!uuid) return false;
  auto found = m_fixtures.find(*uuid);
  if (found == m_fixtures.end()) return false;
  // A copy, not a reference: the fixture is still needed after its map entry is erased.
  const swine_ptr<Fixture> fixture = found->second;

  // Read while the fixture is still open; this is the number endLocked reports for it.
  const std::uint32_t state_num = fixture->getStateNum();
  std::unordered_set<std::uint32_t> recorded;
  fixture->updateLockedSections([&](std::uint32_t id) {
    // The set keeps an id that is reported more than once from adding a second entry for this
    // prefix.
    if (recorded.insert(id).second) m_closed_in_locked[id].emplace_back(name.get(), state_num);
  });
  fixture->close(false, nullptr);
  if (m_threads) m_threads->removeFixture(fixture);
  m_fixtures.erase(*uuid);
  updateDataMaskingFlag();
  updateDataFilterFlag();
  // Only closing the current fixture touches the stack. Names of other closed prefixes stay in it
  // until fallBackCurrent meets them.
  if (m_current && m_current.get() == fixture.get()) {
    m_current = nullptr;
    assert(!m_name_stack.empty());
    m_name_stack.pop_back();
    fallBackCurrent();
  }
  return true;
}

// Makes the most recently used prefix that is still open the current one. With a, b, c on the
// stack, b closed earlier and c just closed and popped, b is not found and is popped, then a
// becomes current and stays on top. If no name is open, the stack ends empty and there is no
// current fixture.
void Workspace::fallBackCurrent() {
  while (!m_name_stack.empty() && !m_current) {
    if (auto open = tryFindFixture(PrefixName(m_name_stack.back()))) {
      m_current = open;
    } else {
      m_name_stack.pop_back();
    }
  }
}

bool Workspace::drop(const PrefixName& name, bool ifExists) {
  closeMemspace(name);
  // An open prefix is closed first: its fixture would otherwise go on
  // committing into a file that is no longer there.
  close(name);
  return m_fixture_catalog.drop(name, ifExists);
}

void Workspace::clearCache() {
  m_page_cache.clear();
  m_lang_cache->clear(true, false);
}

void Workspace::setCacheSize(std::uint64_t bytes) { m_page_cache.setCapacity(bytes); }

void Workspace::prepareAtomic() {
  forEachReadWrite([](Fixture& fixture) { fixture.prepareAtomic(); });
}

// The context is recorded after the fixtures have begun. If one of them throws midway, m_atomic
// does not hold the context yet, which is why abortAtomic checks the fixtures and the list
// separately.
void Workspace::beginAtomic(AtomicContext* context) {
  forEachReadWrite([&](Fixture& fixture) { fixture.beginAtomic(context); });
  m_atomic.push_back(context);
}

// Leaves the context on m_atomic; endAtomicMerge or cancelAtomic takes it off.
void Workspace::endAtomicDetach() {
  forEachReadWrite([](Fixture& fixture) { fixture.endAtomicDetach(); });
}

void Workspace::endAtomicMerge() {
  assert(!m_atomic.empty());
  forEachReadWrite([](Fixture& fixture) { fixture.endAtomicMerge(); });
  m_atomic.pop_back();
}

void Workspace::cancelAtomic() {
  assert(!m_atomic.empty());
  forEachReadWrite([](Fixture& fixture) { fixture.cancelAtomic(); });
  m_atomic.pop_back();
}

// Cleans up a section that may have begun on some fixtures only, together with sections nested in
// it. The first error is kept and rethrown at the end, so that one failing fixture does not keep
// the others from being rolled back.
void Workspace::abortAtomic(AtomicContext* context) {
  std::exception_ptr first;
  forEachReadWrite([&](Fixture& fixture) {
    const auto& joined = fixture.getAtomicContexts();
    // This fixture never entered the section; cancelling here would end an unrelated outer one.
    if (std::find(joined.begin(), joined.end(), context) == joined.end()) return;
    // Sections end innermost first: one begun inside this one and left
    // behind by the same failure goes first.
    while (!fixture.getAtomicContexts().empty()) {
      AtomicContext* innermost = fixture.getAtomicContext();
      try {
        fixture.cancelAtomic();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
      if (innermost == context) break;
    }
  });
  auto found = std::find(m_atomic.begin(), m_atomic.end(), context);
  // Also drops whatever was begun after the context: aborting B in A, B, C leaves A. The context
  // can be absent if beginAtomic failed before recording it.
  if (found != m_atomic.end()) m_atomic.erase(found, m_atomic.end());
  if (first) std::rethrow_exception(first);
}

// Hands out an id and marks the open read/write fixtures with it. Each id must be given back
// through endLocked, which frees it for reuse.
std::uint32_t Workspace::beginLocked() {
  const std::uint32_t id = m_next_locked_id++;
  m_active_locked_ids.insert(id);
  forEachReadWrite([&](Fixture& fixture) { fixture.setLockedSection(id); });
  return id;
}

// Calls back once for each prefix modified in the section, with its name and state number: first
// the fixtures still open, then those closed meanwhile, as recorded by close.
void Workspace::endLocked(std::uint32_t id, const LockedCallback& callback) {
  std::unordered_set<std::string> reported;
  forEachReadWrite([&](Fixture& fixture) {
    if (!fixture.isLockedSectionModified(id)) return;
    const std::string name = fixture.getPrefixName().get();
    if (reported.insert(name).second) callback(name, fixture.getStateNum());
  });
  if (auto log = m_closed_in_locked.find(id); log != m_closed_in_locked.end()) {
    for (const auto& [name, state_num] : log->second) {
      // A prefix that was closed, reopened and modified again was already reported with the state
      // of its open fixture, so its older entry is skipped.
      if (reported.insert(name).second) callback(name, state_num);
    }
    m_closed_in_locked.erase(log);
  }
  // Ids are reclaimed from the top only. With 3 and 4 active and 5 next, ending 3 changes nothing
  // because 4 is still in use; ending 4 then lowers the next id past both, down to just above the
  // highest id still active, or to 0 if none is.
  m_active_locked_ids.erase(id);
  while (m_next_locked_id > 0 && !m_active_locked_ids.count(m_next_locked_id - 1)) --m_next_locked_id;
}

namespace {

// Installs a masking or filter state for one prefix (name given) or the
// workspace; `what` names the kind in the messages.
template <typename State>
void installState(const char* what, std::shared_ptr<State>& workspaceState,
                  std::unordered_map<std::string, std::shared_ptr<State>>& perPrefix, const PrefixName* name,
                  const std::shared_ptr<State>& state,
                  const std::function<void(const std::shared_ptr<State>&)>& apply) {
  // A state is configured either for the whole workspace or per prefix, never both; each branch
  // refuses when the other kind is in place.
  if (name) {
    if (workspaceState) THROWF(InputException) << what << " is already configured for the workspace";
    // emplace leaves an existing entry alone, so installing the same state again is accepted and
    // applied again, while a different one is refused.
    const auto [entry, inserted] = perPrefix.emplace(name->get(), state);
    if (!inserted && entry->second != state) {
      THROWF(InputException) << what << " is already configured for prefix: " << *name;
    }
    apply(entry->second);
    return;
  }
  if (!perPrefix.empty()) THROWF(InputException) << what << " is already configured per prefix";
  if (workspaceState && workspaceState != state) {
    THROWF(InputException) << what << " is already configured for the workspace";
  }
  workspaceState = state;
  apply(state);
}

}  // namespace

// The state is stored even if the prefix is not open; openFixture then applies it when the prefix
// is opened. The flag is recomputed afterwards because it follows the states of the open fixtures.
void Workspace::initDataMasking(const PrefixName& name, std::shared_ptr<DataMaskingState> state) {
  installState<DataMaskingState>("Data masking", m_masking_state, m_masking_states, &name, state,
                                 [&](const std::shared_ptr<DataMaskingState>& installed) {
                                   if (auto fixture = tryFindFixture(name)) fixture->initMaskingState(installed);
                                 });
  updateDataMaskingFlag();
}

void Workspace::initDataMasking(std::shared_ptr<DataMaskingState> state) {
  installState<DataMaskingState>("Data masking", m_masking_state, m_masking_states, nullptr, state,
                                 [&](const std::shared_ptr<DataMaskingState>& installed) {
                                   for (auto& [uuid, fixture] : m_fixtures) fixture->initMaskingState(installed);
                                 });
  updateDataMaskingFlag();
}

void Workspace::initDataFilter(const PrefixName& name, std::shared_ptr<DataFilterState> state) {
  installState<DataFilterState>("Data filter", m_filter_state, m_filter_states, &name, state,
                                [&](const std::shared_ptr<DataFilterState>& installed) {
                                  if (auto fixture = tryFindFixture(name)) fixture->initFilterState(installed);
                                });
  updateDataFilterFlag();
}

void Workspace::initDataFilter(std::shared_ptr<DataFilterState> state) {
  installState<DataFilterState>("Data filter", m_filter_state, m_filter_states, nullptr, state,
                                [&](const std::shared_ptr<DataFilterState>& installed) {
                                  for (auto& [uuid, fixture] : m_fixtures) fixture->initFilterState(installed);
                                });
  updateDataFilterFlag();
}

// Without any state number the shared head view is enough; otherwise a new view is made for each
// call and tracked, so that closing the workspace closes it too.
std::shared_ptr<WorkspaceView> Workspace::getSnapshot(std::optional<std::uint64_t> stateNum,
                                                      const std::unordered_map<std::string, std::uint64_t>& stateNums) {
  if (!stateNum && stateNums.empty()) return getOrCreateHeadView();
  auto view = std::make_shared<WorkspaceView>(*this, stateNum, stateNums);
  addView(view);
  return view;
}

// Reuses the last head view while someone still holds it and the head has not moved on.
// m_frozen_head is a weak reference, so the workspace does not keep the view alive.
std::shared_ptr<WorkspaceView> Workspace::getOrCreateHeadView() {
  if (auto frozen = m_frozen_head.lock(); frozen && frozen->isAtHead()) return frozen;
  auto view = std::make_shared<WorkspaceView>(*this, std::nullopt, WorkspaceView::StateNums{});
  m_frozen_head = view;
  addView(view);
  return view;
}

// Unlike getOrCreateHeadView, this never makes a view: it throws if the last one is gone or no
// longer at the head.
std::shared_ptr<WorkspaceView> Workspace::getFrozenWorkspaceHeadView() {
  auto frozen = m_frozen_head.lock();
  if (!frozen || !frozen->isAtHead()) THROWF(InputException) << "Frozen head snapshot not available";
  return frozen;
}

void Workspace::addView(const std::shared_ptr<WorkspaceView>& view) {
  // Expired entries are swept on each addition, so the list does not grow with views that are long
  // gone.
  m_views.erase(std::remove_if(m_views.begin(), m_views.end(), [](const auto& weak) { return weak.expired(); }),
                m_views.end());
  m_views.push_back(view);
}

bool Workspace::releaseCachedPages(bool flag) {
  // Lets one release run at a time: a call arriving during another, from a second thread or from
  // within the release itself, gets false at once.
  if (m_release_busy.exchange(true)) return false;
  struct ClearBusy {
    std::atomic<bool>& busy;
    // Clears the mark on each way out, including an early return or an exception; a mark left set
    // would refuse later releases.
    ~ClearBusy() { busy.store(false); }
  } clear_busy{m_release_busy};
  for (auto& [uuid, fixture] : m_fixtures) {
    if (!fixture->releaseCachedPages(flag)) return false;
  }
  if (!flag) m_lang_cache->clear(true, false);
  return true;
}

void Workspace::updateDataMaskingFlag() {
  bool active = false;
  for (const auto& [uuid, fixture] : m_fixtures) {
    // The assignment inside the condition is intended: the loop stops at the first fixture with a
    // state, and active holds that answer for the store below.
    if ((active = fixture->getDataMaskingState() != nullptr)) break;
  }
  g_data_masking_active.store(active);
}

void Workspace::updateDataFilterFlag() {
  bool active = false;
  for (const auto& [uuid, fixture] : m_fixtures) {
    if ((active = fixture->getDataFilterState() != nullptr)) break;
  }
  g_data_filter_active.store(active);
}

bool Workspace::isDataMaskingActive() noexcept { return g_data_masking_active.load(); }

bool Workspace::isDataFilterActive() noexcept { return g_data_filter_active.load(); }

std::shared_ptr<DataMaskingState> Workspace::getDataMaskingState(const PrefixName& name) const {
  // A null name asks for the workspace's own state, which may be null. If there is one it applies
  // to every prefix, and installState makes sure no per-prefix states exist beside it.
  if (name.isNull() || m_masking_state) return m_masking_state;
  auto found = m_masking_states.find(name.get());
  return found == m_masking_states.end() ? nullptr : found->second;
}

std::shared_ptr<DataFilterState> Workspace::getDataFilterState(const PrefixName& name) const {
  if (name.isNull() || m_filter_state) return m_filter_state;
  auto found = m_filter_states.find(name.get());
  return found == m_filter_states.end() ? nullptr : found->second;
}

}  // namespace kvl
