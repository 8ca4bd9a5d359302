/*
 * Serves read-only fixtures pinned to state numbers that are mostly chosen at construction. A
 * lookup by name or UUID first tries the fixtures this view has already opened, then asks the
 * workspace for the head fixture and opens a view fixture over it at the pinned state. The maps
 * from name to UUID and from UUID to state outlive a single fixture, so a prefix closed by name
 * can be opened again. Closing the whole view ends all lookups.
 */
#include "workspace/WorkspaceView.hpp"

#include "core/memory/cache/Prefix.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl {

namespace {

// The last committed state of a head fixture: a read/write prefix is
// writing the one after it.
std::uint64_t lastCommitted(const Fixture& fixture) {
  const std::uint32_t current = fixture.getPrefix().getStateNum(false);
  return fixture.getAccessType() == AccessType::READ_WRITE ? current - 1 : current;
}

// The state fixed for a head fixture that is not the default one.
std::uint64_t lastFinalized(const Fixture& fixture) { return fixture.getPrefix().getStateNum(true); }

}  // namespace

// The shared reference is null when no shared_ptr owns the workspace. Calls therefore go through
// the raw pointer, and such a workspace must outlive the view's use of it.
WorkspaceView::WorkspaceView(Workspace& workspace, std::optional<std::uint64_t> stateNum,
                             const StateNums& stateNums)
    : m_requested(stateNums),
      m_lang_cache(std::make_shared<LangCache>()),
      m_workspace_ref(workspace.weak_from_this().lock()),
      m_workspace(&workspace),
      m_default_uuid(workspace.getCurrentPrefixUUID()) {
  // A lone state number applies to the default prefix only. With stateNum 5 and a named state of 3
  // for another prefix b, the default is pinned at 5, b at 3 and the rest at their finalized
  // states.
  if (m_default_uuid) {
    const swine_ptr<Fixture> head = workspace.getFixture(*m_default_uuid, AccessType::READ_ONLY);
    const auto requested = m_requested.find(head->getPrefixName().get());
    std::uint64_t state = 0;
    if (stateNum) {
      state = *stateNum;
    } else if (requested != m_requested.end()) {
      state = requested->second;
    } else {
      state = lastCommitted(*head);
    }
    // Naming the default prefix as well is accepted when both numbers agree: 5 and 5 pass, 5 and 7
    // throw.
    if (requested != m_requested.end() && requested->second != state) {
      THROWF(InternalException) << "Conflicting state numbers requested for the default fixture: "
                                << head->getPrefixName();
    }
    m_state_nums[*m_default_uuid] = state;
  }
  workspace.forEachFixture([&](const Fixture& fixture) {
    // Recorded before the default prefix is skipped, so that prefixExists knows the default one
    // too.
    m_initial_uuids.insert(fixture.getUUID());
    if (m_default_uuid && fixture.getUUID() == *m_default_uuid) return true;
    const auto requested = m_requested.find(fixture.getPrefixName().get());
    m_state_nums[fixture.getUUID()] =
        requested != m_requested.end() ? requested->second : lastFinalized(fixture);
    return true;
  });
}

WorkspaceView::~WorkspaceView() = default;

// Prefixes without a pinned state are skipped, and those no longer open in the workspace are not
// visited, so neither makes the view stale.
bool WorkspaceView::isAtHead() const {
  if (m_closed) return false;
  bool at_head = true;
  m_workspace->forEachFixture([&](const Fixture& fixture) {
    const auto fixed = m_state_nums.find(fixture.getUUID());
    if (fixed == m_state_nums.end()) return true;
    const bool is_default = m_default_uuid && *m_default_uuid == fixture.getUUID();
    at_head = fixed->second == (is_default ? lastCommitted(fixture) : lastFinalized(fixture));
    // A mismatch has to end the walk here, because a later matching fixture would set at_head back
    // to true.
    return at_head;
  });
  return at_head;
}

void WorkspaceView::checkAccess(std::optional<AccessType> access) const {
  if (m_closed) THROWF(InternalException) << "WorkspaceView is closed";
  if (access && *access != AccessType::READ_ONLY) {
    THROWF(InternalException) << "WorkspaceView does not support read/write access";
  }
}

// A prefix opened after construction gets its state here: a requested one is stored under its UUID
// for later opens, while an empty result leaves the choice to Fixture::openView.
std::optional<std::uint64_t> WorkspaceView::getStateNum(const Fixture& head) {
  if (const auto found = m_state_nums.find(head.getUUID()); found != m_state_nums.end()) return found->second;
  const auto requested = m_requested.find(head.getPrefixName().get());
  if (requested == m_requested.end()) return std::nullopt;
  m_state_nums[head.getUUID()] = requested->second;
  return requested->second;
}

swine_ptr<Fixture> WorkspaceView::openViewFixture(const swine_ptr<Fixture>& head) {
  const std::optional<std::uint64_t> state = getStateNum(*head);
  std::optional<std::uint32_t> state32;
  if (state) state32 = static_cast<std::uint32_t>(*state);
  swine_ptr<Fixture> fixture = Fixture::openView(*head, *this, state32);
  if (const auto initializer = m_workspace->getFixtureInitializer()) initializer(fixture, false, true, true);
  // Recorded only after the initializer returns, so one that throws leaves no half-prepared
  // fixture to be handed out later.
  m_fixtures[head->getUUID()] = fixture;
  m_uuids[head->getPrefixName().get()] = head->getUUID();
  return fixture;
}

swine_ptr<Fixture> WorkspaceView::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access) {
  checkAccess(access);
  // UUID 0 stands for the default prefix and is replaced before the lookup, as the maps hold real
  // UUIDs.
  if (uuid == 0) {
    if (!m_default_uuid) THROWF(InternalException) << "No default fixture";
    uuid = *m_default_uuid;
  }
  if (const auto found = m_fixtures.find(uuid); found != m_fixtures.end()) return found->second;
  const swine_ptr<Fixture> head = m_workspace->tryGetFixture(uuid, AccessType::READ_ONLY);
  if (!head) return nullptr;
  return openViewFixture(head);
}

swine_ptr<Fixture> WorkspaceView::tryGetFixture(const PrefixName& name, std::optional<AccessType> access) {
  checkAccess(access);
  if (const auto found = m_uuids.find(name.get()); found != m_uuids.end()) return getFixture(found->second);
  const swine_ptr<Fixture> head = m_workspace->tryGetFixture(name, AccessType::READ_ONLY);
  if (!head) return nullptr;
  // The name given may differ from the one the head fixture reports, under which m_uuids is
  // filled. Checking by UUID avoids a second view fixture for the same prefix.
  if (const auto found = m_fixtures.find(head->getUUID()); found != m_fixtures.end()) return found->second;
  return openViewFixture(head);
}

// The default stays the prefix that was current at construction, even if the workspace has since
// moved to another.
swine_ptr<Fixture> WorkspaceView::getCurrentFixture() {
  if (!m_default_uuid) THROWF(InternalException) << "No default fixture";
  return getFixture(*m_default_uuid);
}

swine_ptr<Fixture> WorkspaceView::tryFindFixture(const PrefixName& name) const {
  checkAccess(std::nullopt);
  const auto uuid = m_workspace->getFixtureCatalog().findUUID(name);
  if (!uuid) return nullptr;
  if (const auto found = m_fixtures.find(*uuid); found != m_fixtures.end()) return found->second;
  // Opening fills the view's maps, hence the cast in a const method.
  return const_cast<WorkspaceView*>(this)->getFixture(*uuid);
}

bool WorkspaceView::prefixExists(const PrefixName& name) const {
  if (m_closed) return false;
  std::uint64_t uuid = 0;
  if (const auto found = m_uuids.find(name.get()); found != m_uuids.end()) {
    uuid = found->second;
  } else {
    const swine_ptr<Fixture> head = m_workspace->tryGetFixture(name, AccessType::READ_ONLY);
    if (!head) return false;
    uuid = head->getUUID();
  }
  return m_initial_uuids.count(uuid) != 0;
}

void WorkspaceView::close(bool interpreterGone, ProcessTimer* parent) {
  if (m_closed) return;
  ProcessTimerScope timer("WorkspaceView::close", parent);
  // Each fixture is erased only after its close returns. If one throws, the view is not yet marked
  // closed, and another call resumes with that fixture.
  while (!m_fixtures.empty()) {
    const auto first = m_fixtures.begin();
    first->second->close(interpreterGone, timer.get());
    m_fixtures.erase(first);
  }
  if (interpreterGone) m_lang_cache->releaseAll();
  m_lang_cache.reset();
  m_closed = true;
}

// Drops only the fixture and keeps its name, UUID and any pinned state. Gives false when this view
// has not opened the name or has already closed it.
bool WorkspaceView::close(const PrefixName& name) {
  if (m_closed) return false;
  const auto uuid = m_uuids.find(name.get());
  if (uuid == m_uuids.end()) return false;
  const auto found = m_fixtures.find(uuid->second);
  if (found == m_fixtures.end()) return false;
  found->second->close(false, nullptr);
  m_fixtures.erase(found);
  return true;
}

std::shared_ptr<DataMaskingState> WorkspaceView::getDataMaskingState(const PrefixName& name) const {
  // The flag is tested before the pointer is used, since a closed view may outlast a workspace it
  // does not share ownership of.
  return m_closed ? nullptr : m_workspace->getDataMaskingState(name);
}

std::shared_ptr<DataFilterState> WorkspaceView::getDataFilterState(const PrefixName& name) const {
  return m_closed ? nullptr : m_workspace->getDataFilterState(name);
}

Snapshot& WorkspaceView::getHead() { return *m_workspace; }

}  // namespace kvl
