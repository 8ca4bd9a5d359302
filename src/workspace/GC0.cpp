#include "workspace/GC0.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_set>

#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/vtypeless.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {

std::uint32_t GC0_SharedState::addOps(std::uint8_t storageClass, const GC0_Ops& ops) {
  const auto index = static_cast<std::uint32_t>(m_ops.size());
  m_ops.push_back(ops);
  m_class_map[storageClass] = index;
  return index;
}

const std::shared_ptr<GC0_SharedState>& GC0::getSharedState() {
  static const std::shared_ptr<GC0_SharedState> state = std::make_shared<GC0_SharedState>();
  return state;
}

GC0::GC0(const swine_ptr<Fixture>& fixture)
    : m_fixture(fixture), m_fixture_key(fixture.get()), m_list(*fixture), m_shared(getSharedState()) {}

GC0::GC0(const swine_ptr<Fixture>& fixture, std::uint64_t address, bool readOnly)
    : m_fixture(fixture),
      m_fixture_key(fixture.get()),
      m_list(v_bvector<std::uint64_t>::strict, mptr(*fixture, address)),
      m_shared(getSharedState()),
      m_read_only(readOnly) {}

GC0::~GC0() = default;

swine_ptr<Fixture> GC0::getFixture() const {
  swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture) THROWF(InternalException) << "Object instance inaccessible";
  return fixture;
}

std::uint64_t GC0::recordAddressOf(void* instance, const GC0_Ops& ops) noexcept {
  if (!ops.getTypedAddress) return 0;
  try {
    // The unique address's upper bits are the record's address, which its
    // handle holds (vtypeless::getAddress).
    return ops.getTypedAddress(instance).first >> 14;
  } catch (...) {
    // A record that does not read: the instance is left out of the index
    // (its own handle still finds it).
    return 0;
  }
}

void GC0::indexLocked(void* instance, std::uint64_t address) {
  if (address == 0) return;
  // One probe: an instance is never null, so a null value is a new slot.
  void*& first = m_first_at[address];
  if (first == nullptr) {
    first = instance;
  } else {
    m_more_at.emplace(address, instance);
  }
}

void GC0::unindexLocked(void* instance, std::uint64_t address) {
  if (address == 0) return;
  const auto first = m_first_at.find(address);
  if (first != m_first_at.end() && first->second == instance) {
    // Mostly one instance per record: no other to hash the address for.
    const auto more = m_more_at.empty() ? m_more_at.end() : m_more_at.find(address);
    if (more == m_more_at.end()) {
      m_first_at.eraseAt(first);
    } else {
      first->second = more->second;
      m_more_at.erase(more);
    }
    return;
  }
  const auto range = m_more_at.equal_range(address);
  for (auto at = range.first; at != range.second; ++at) {
    if (at->second == instance) {
      m_more_at.erase(at);
      return;
    }
  }
}

void GC0::eraseLiveLocked(PageHashMap<LiveEntry>::iterator it) {
  // Address 0: not indexed (a row that lists its own, or one that cannot
  // tell), no call on the way out of every release.
  if (it->second.address != 0) unindexLocked(instanceOf(it->first), it->second.address);
  m_live.eraseAt(it);
}

void GC0::forEachOfRecordLocked(const vtypeless& handle, void (*GC0_Ops::*op)(void*)) {
  // The instance the handle belongs to, then every other live instance of
  // the same record (they map it through handles of their own).
  const auto own = m_live.find(keyOf(&handle));
  if (own != m_live.end() && opsAt(own->second.op).*op) (opsAt(own->second.op).*op)(own->second.owner);
  const std::uint64_t address = handle.getAddress();
  // The operations register and remove nothing here (see the top of the
  // header): the index and the rows' tables stay as they are while walked.
  struct Visit {
    GC0* self;
    const vtypeless* handle;
    void (*GC0_Ops::*op)(void*);
    static void run(void* instance, void* context) {
      const Visit& at = *static_cast<const Visit*>(context);
      if (instance == static_cast<const void*>(at.handle)) return;
      const auto it = at.self->m_live.find(keyOf(instance));
      if (it == at.self->m_live.end()) return;
      const GC0_Ops& ops = at.self->opsAt(it->second.op);
      if (ops.*at.op) (ops.*at.op)(it->second.owner);
    }
  };
  Visit visit{this, &handle, op};
  // A few rows: a look-up in each that lists its own instances.
  for (const GC0_Ops& row : m_shared->m_ops) {
    if (row.forEachOfRecord) row.forEachOfRecord(*m_fixture_key, address, &Visit::run, &visit);
  }
  const auto first = m_first_at.find(address);
  if (first == m_first_at.end()) return;
  Visit::run(first->second, &visit);
  const auto range = m_more_at.equal_range(address);
  for (auto at = range.first; at != range.second; ++at) Visit::run(at->second, &visit);
}

void GC0::registerObject(void* instance, std::uint32_t opIndex, bool addToFrame, std::uint64_t recordAddress,
                         void* owner) {
  assert(opIndex < m_shared->m_ops.size());
  if (owner == nullptr) owner = instance;
  // flushAllOf and cancelAtomic's revert name their instances by key.
  assert(!opsAt(opIndex).flush || owner == instance);
  assert(recordAddress == 0 || recordAddressOf(owner, opsAt(opIndex)) == 0 ||
         recordAddress == recordAddressOf(owner, opsAt(opIndex)));
  // A row that lists its instances by record itself is not indexed here.
  std::uint64_t address = 0;
  if (!opsAt(opIndex).forEachOfRecord) {
    address = recordAddress != 0 ? recordAddress : recordAddressOf(owner, opsAt(opIndex));
  }
  const std::lock_guard lock(m_mutex);
  // One probe: an instance registered again leaves the index under its old
  // entry first.
  const std::size_t before = m_live.size();
  LiveEntry& entry = m_live[keyOf(instance)];
  if (m_live.size() == before && entry.address != 0) unindexLocked(instance, entry.address);
  entry = LiveEntry{opIndex, address, owner};
  if (address != 0) indexLocked(instance, address);
  if (opsAt(opIndex).flush || !m_frames.empty()) [[unlikely]] {
    registerRareLocked(instance, opIndex, addToFrame);
  }
}

void GC0::registerRareLocked(void* instance, std::uint32_t opIndex, bool addToFrame) {
  if (opsAt(opIndex).flush) m_flush[instance] = opIndex;
  if (!m_frames.empty()) (addToFrame ? m_frames : m_opened_frames).back().insert(instance);
}

void GC0::leaveFramesLocked(void* instance) {
  // Every open section's frames, not only the innermost: an instance that
  // goes inside a nested section may stand in an enclosing one's frame, and
  // its address may be given to an instance made later, which that frame's
  // cancel must not take for it.
  if (m_frames.empty() && m_opened_frames.empty()) return;
  for (auto* frames : {&m_frames, &m_opened_frames}) {
    for (std::unordered_set<void*>& frame : *frames) frame.erase(instance);
  }
}

void GC0::deferLocked(const std::pair<std::uint64_t, std::uint8_t>& typed) {
  if (m_deferred_drops.emplace(typed.first, typed.second).second) {
    const std::uint64_t item = TypedAddress::pack(typed.first, typed.second);
    m_deferred_items.push_back(item);
    m_deferred_set.insert(item);
    m_changed_items.push_back(item);
  }
}

bool GC0::remove(void* instance, bool noDrop) {
  void (*drop)(void*) = nullptr;
  void* owner = nullptr;
  std::pair<std::uint64_t, std::uint8_t> typed{};
  {
    const std::lock_guard lock(m_mutex);
    const auto it = m_live.find(keyOf(instance));
    if (it == m_live.end()) return false;
    const GC0_Ops& ops = opsAt(it->second.op);
    owner = it->second.owner;
    if (ops.flush) [[unlikely]] m_flush.erase(instance);
    // Mostly nothing is recorded and no section is open: no call then
    // (every release of an object comes here).
    if (!m_recorded.empty()) [[unlikely]] eraseRecordedLocked(instance);
    if (!m_frames.empty() || !m_opened_frames.empty()) [[unlikely]] leaveFramesLocked(instance);
    if (!m_read_only && ops.hasRefs && ops.drop && !noDrop && !ops.hasRefs(owner)) [[unlikely]] {
      typed = ops.getTypedAddress(owner);
      if (m_deferred) {
        deferLocked(typed);
      } else {
        drop = ops.drop;
      }
    }
    eraseLiveLocked(it);
  }
  if (!drop) [[likely]] return false;
  return dropRemoved(drop, owner, typed);
}

bool GC0::dropRemoved(void (*drop)(void*), void* owner, const std::pair<std::uint64_t, std::uint8_t>& typed) {
  // Runs in destructors: nothing on the way to the drop may raise. A closed
  // or released fixture can take no drop any more.
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture || fixture->isClosed()) return false;
  std::optional<FixtureLock> fixture_lock;
  try {
    fixture_lock.emplace(fixture);
  } catch (const InputException&) {
    // A read-only section: the drop waits for the next read/write open, the
    // next commit writes it down.
    {
      const std::lock_guard lock(m_mutex);
      deferLocked(typed);
    }
    fixture->onUpdated();
    return false;
  }
  drop(owner);
  return true;
}

void GC0::handOver(void* from, void* to) {
  const std::lock_guard lock(m_mutex);
  const auto live = m_live.find(keyOf(to));
  if (live == m_live.end()) return;
  const GC0_Ops& ops = opsAt(live->second.op);
  if (ops.hasRefs) {
    const auto [unique, storage_class] = ops.getTypedAddress(live->second.owner);
    m_handed_over.push_back(TypedAddress::addressOf(TypedAddress::pack(unique, storage_class)));
  }
  const auto it = m_recorded.find(from);
  if (it != m_recorded.end()) recordLocked(to, it->second);
}

std::optional<std::uint32_t> GC0::unregister(void* instance) {
  const std::lock_guard lock(m_mutex);
  if (const auto it = m_live.find(keyOf(instance)); it != m_live.end()) eraseLiveLocked(it);
  eraseRecordedLocked(instance);
  leaveFramesLocked(instance);
  const auto it = m_flush.find(instance);
  if (it == m_flush.end()) return std::nullopt;
  const std::uint32_t index = it->second;
  m_flush.erase(it);
  return index;
}

std::uint64_t GC0::getLiveCount() const {
  const std::lock_guard lock(m_mutex);
  return m_live.size();
}

void GC0::flushAllOf(const std::vector<std::uint64_t>& pending, ProcessTimer* parent) {
  if (pending.empty()) return;
  ProcessTimerScope timer("GC0::flushAllOf", parent);
  std::vector<std::pair<void*, std::uint32_t>> found;
  {
    const std::lock_guard lock(m_mutex);
    for (const std::uint64_t item : pending) {
      void* instance = reinterpret_cast<void*>(static_cast<std::uintptr_t>(item));
      const auto it = m_flush.find(instance);
      if (it != m_flush.end()) found.emplace_back(instance, it->second);
    }
  }
  for (const auto& [instance, index] : found) opsAt(index).flush(instance, false);
}

void GC0::eraseRecordedLocked(void* instance) {
  // Mostly nothing is recorded: no hashing then (every release comes here).
  if (m_recorded.empty()) return;
  const auto it = m_recorded.find(instance);
  if (it == m_recorded.end()) return;
  const auto range = m_recorded_at.equal_range(TypedAddress::addressOf(it->second));
  for (auto at = range.first; at != range.second; ++at) {
    if (at->second == instance) {
      m_recorded_at.erase(at);
      break;
    }
  }
  m_changed_items.push_back(it->second);
  m_recorded.erase(it);
}

void GC0::recordLocked(void* instance, std::uint64_t item) {
  const auto found = m_recorded.find(instance);
  if (found != m_recorded.end()) {
    if (found->second == item) return;
    eraseRecordedLocked(instance);
  }
  m_recorded.emplace(instance, item);
  m_recorded_at.emplace(TypedAddress::addressOf(item), instance);
  m_changed_items.push_back(item);
}

bool GC0::isListedLocked(std::uint64_t item) const {
  if (m_deferred_set.count(item) != 0) return true;
  const auto range = m_recorded_at.equal_range(TypedAddress::addressOf(item));
  for (auto at = range.first; at != range.second; ++at) {
    if (m_recorded.at(at->second) == item) return true;
  }
  return false;
}

void GC0::commitAllOf(const std::vector<vtypeless*>& modified, ProcessTimer* parent) {
  ProcessTimerScope timer("GC0::commitAllOf", parent);
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> removed;
  {
    const std::lock_guard lock(m_mutex);
    // Only what changed since the last commit is looked at. A recorded
    // instance left unchanged is still unreferenced (a reference is counted
    // in the header of the referenced object, which lists its handle as
    // modified), unless another instance of the same stored object took
    // the reference (one live, or one gone since: handOver): those are
    // looked at again by address.
    std::vector<std::uint64_t> touched;
    for (vtypeless* handle : modified) {
      void* instance = static_cast<void*>(handle);
      const auto it = m_live.find(keyOf(instance));
      if (it == m_live.end()) continue;
      const GC0_Ops& ops = opsAt(it->second.op);
      void* owner = it->second.owner;
      if (ops.commit) ops.commit(owner);
      if (!ops.hasRefs) continue;
      const auto [unique, storage_class] = ops.getTypedAddress(owner);
      const std::uint64_t item = TypedAddress::pack(unique, storage_class);
      touched.push_back(TypedAddress::addressOf(item));
      if (ops.hasRefs(owner)) {
        eraseRecordedLocked(instance);
      } else {
        recordLocked(instance, item);
      }
    }
    // What earlier commits recorded stays recorded while its instance is
    // live and still unreferenced: a crash after this commit must find it.
    touched.insert(touched.end(), m_handed_over.begin(), m_handed_over.end());
    m_handed_over.clear();
    std::vector<void*> referenced;
    for (const std::uint64_t address : touched) {
      const auto range = m_recorded_at.equal_range(address);
      for (auto at = range.first; at != range.second; ++at) {
        const auto live = m_live.find(keyOf(at->second));
        if (live == m_live.end()) continue;
        const GC0_Ops& ops = opsAt(live->second.op);
        if (ops.hasRefs && ops.hasRefs(live->second.owner)) referenced.push_back(at->second);
      }
    }
    for (void* instance : referenced) eraseRecordedLocked(instance);
    // The list holds each recorded or deferred item once; only the items
    // whose standing changed since the last commit are looked at.
    for (const std::uint64_t item : m_changed_items) {
      const bool listed = m_list_positions.count(item) != 0;
      if (isListedLocked(item) == listed) continue;
      (listed ? removed : added).push_back(item);
    }
    m_changed_items.clear();
  }
  loadListPositions();
  for (const std::uint64_t item : removed) {
    const auto it = m_list_positions.find(item);
    if (it == m_list_positions.end()) continue;
    // The last item takes the place of the removed one.
    const std::uint64_t position = it->second;
    const std::uint64_t last = m_list.size() - 1;
    if (position != last) {
      const std::uint64_t moved = m_list[last];
      m_list.setItem(position, moved);
      m_list_positions[moved] = position;
    }
    m_list.pop_back(1);
    m_list_positions.erase(it);
  }
  for (const std::uint64_t item : added) {
    if (!m_list_positions.emplace(item, m_list.size()).second) continue;
    m_list.push_back(item);
  }
  m_list.commit();
}

void GC0::loadListPositions() {
  if (m_positions_loaded) return;
  m_list_positions.clear();
  std::uint64_t index = 0;
  for (auto it = m_list.begin(); it != m_list.end(); ++it, ++index) m_list_positions.emplace(*it, index);
  m_positions_loaded = true;
}

void GC0::beginAtomic(const std::vector<vtypeless*>& modified) {
  {
    const std::lock_guard lock(m_mutex);
    // What a commit does for the instances, over the same list: only an
    // instance written since the last commit holds a writable mapping of
    // the state below the section, which its writes inside the section
    // would change past the section's layer (no cancel could take them
    // back). The others hold read mappings, which show the state the
    // section begins from, and their owners map anew when the state,
    // section depth or mapping generation moved (the section moves all
    // three), as they do across a commit that did not name them.
    for (const vtypeless* handle : modified) forEachOfRecordLocked(*handle, &GC0_Ops::commit);
  }
  m_frames.emplace_back();
  m_opened_frames.emplace_back();
}

void GC0::endAtomic() {
  assert(!m_frames.empty());
  const std::lock_guard lock(m_mutex);
  for (auto* frames : {&m_frames, &m_opened_frames}) {
    std::unordered_set<void*> frame = std::move(frames->back());
    frames->pop_back();
    if (!frames->empty()) frames->back().insert(frame.begin(), frame.end());
  }
}

void GC0::cancelAtomic(const std::unordered_set<std::uint64_t>& allocated) {
  assert(!m_frames.empty());
  std::vector<std::pair<void*, std::uint32_t>> to_revert;
  {
    const std::lock_guard lock(m_mutex);
    const std::unordered_set<void*> frame = std::move(m_frames.back());
    const std::unordered_set<void*> opened = std::move(m_opened_frames.back());
    m_frames.pop_back();
    m_opened_frames.pop_back();
    const auto forget = [&](void* instance) {
      const auto it = m_live.find(keyOf(instance));
      if (it == m_live.end()) return;
      const GC0_Ops& ops = opsAt(it->second.op);
      if (ops.invalidate) ops.invalidate(it->second.owner);
      m_flush.erase(instance);
      eraseRecordedLocked(instance);
      eraseLiveLocked(it);
    };
    for (void* instance : frame) forget(instance);
    for (void* instance : opened) {
      const auto it = m_live.find(keyOf(instance));
      if (it == m_live.end()) continue;
      const GC0_Ops& ops = opsAt(it->second.op);
      bool madeHere = false;
      if (ops.getTypedAddress && !allocated.empty()) {
        const auto [unique, storageClass] = ops.getTypedAddress(it->second.owner);
        madeHere = allocated.count(TypedAddress::addressOf(TypedAddress::pack(unique, storageClass))) != 0;
      }
      if (madeHere) {
        forget(instance);
      } else if (!m_opened_frames.empty()) {
        // Its record was there before this section, but perhaps made in an
        // enclosing one still open: that one's cancel must find it.
        m_opened_frames.back().insert(instance);
      }
    }
    to_revert.assign(m_flush.begin(), m_flush.end());
  }
  for (const auto& [instance, index] : to_revert) opsAt(index).flush(instance, true);
}

void GC0::detachAll() {
  const std::lock_guard lock(m_mutex);
  for (const auto& [key, live] : m_live) {
    if (opsAt(live.op).detach) opsAt(live.op).detach(live.owner);
  }
}

void GC0::detachAt(const std::vector<vtypeless*>& handles) {
  const std::lock_guard lock(m_mutex);
  for (const vtypeless* handle : handles) forEachOfRecordLocked(*handle, &GC0_Ops::detach);
}

void GC0::detach() { m_list.detach(); }

std::vector<std::uint64_t> GC0::getPersisted() const { return {m_list.begin(), m_list.end()}; }

void GC0::checkPersisted(Fixture& fixture) const {
  std::uint64_t index = 0;
  for (auto it = m_list.begin(); it != m_list.end(); ++it, ++index) {
    const std::uint64_t item = *it;
    const std::uint8_t storage_class = TypedAddress::storageClassOf(item);
    const std::uint64_t address = TypedAddress::addressOf(item);
    const char* fault = nullptr;
    if ((item >> (TypedAddress::kClassShift + 8)) != 0 || m_shared->m_class_map.count(storage_class) == 0) {
      fault = "no collector operations for its storage class";
    } else {
      bool live = false;
      try {
        // In whichever realm the slab serves: memo objects live in realm 1,
        // the other instances in realm 0.
        live = fixture.getAllocator().isAllocated(address, nullptr);
      } catch (const BadAddressException&) {
        live = false;
      }
      if (!live) fault = "its address is no live allocation";
    }
    if (fault) {
      THROWF(IOException) << "Damaged collector list of prefix " << fixture.getPrefixName() << ": entry " << index
                          << " (storage class " << int{storage_class} << ", address " << address << ") " << fault;
    }
  }
}

void GC0::collect() {
  if (getLiveCount() != 0) {
    THROWF(InternalException) << "GC0::collect: cannot collect while there are still live instances";
  }
  swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture) THROWF(InternalException) << "GC0::collect: cannot collect without a valid fixture";
  checkPersisted(*fixture);
  const auto& class_map = m_shared->m_class_map;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> deferred(m_deferred_drops.begin(), m_deferred_drops.end());
  m_deferred_drops.clear();
  m_deferred_items.clear();
  m_deferred_set.clear();
  for (const auto& [unique, storage_class] : deferred) {
    const auto it = class_map.find(storage_class);
    if (it != class_map.end() && opsAt(it->second).dropByAddress) {
      opsAt(it->second).dropByAddress(fixture, unique >> 14);
    }
  }
  std::vector<std::uint64_t> items = getPersisted();
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  for (const std::uint64_t item : items) {
    const auto& ops = opsAt(class_map.at(TypedAddress::storageClassOf(item)));
    if (ops.dropByAddress) ops.dropByAddress(fixture, TypedAddress::addressOf(item));
  }
  if (!m_list.empty()) m_list.pop_back(m_list.size());
  m_list_positions.clear();
  m_positions_loaded = true;
}

}  // namespace kvl
