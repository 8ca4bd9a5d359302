// ContentIndex (ContentIndex.hpp).
#include "object_model/class/ContentIndex.hpp"

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::object_model {

// The key map's order: by content key.
struct ContentEntryLess {
  // Compares keys alone, so two entries with equal keys count as the same item whatever their
  // m_ref and m_kind hold. That keeps a key unique in the map and lets a lookup work without
  // knowing the set.
  bool operator()(const o_content_entry& a, const o_content_entry& b) const noexcept { return a.m_key < b.m_key; }
};

namespace {

using KeyMapIndex = v_bindex<o_content_entry, Address, ContentEntryLess>;
using ObjectSet = MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>;
using Word = bindex::reference_word<Address>;

// Shared by all ContentIndex instances. Entries written under one key hook are found later only if
// the hook in place then yields the same key.
std::function<std::uint64_t(std::uint64_t)> g_keyHook;
std::function<void(const ContentIndex::Op&)> g_applyHook;

// A search argument for the key map. Its m_ref and m_kind stay 0, which is harmless because
// ContentEntryLess ignores them; it must not be inserted, since openSet refuses kind 0.
o_content_entry probe(std::uint64_t key) {
  o_content_entry entry;
  entry.m_key = key;
  return entry;
}

// The set an entry names (its kind checked: a stored kind is 1 to 6).
ObjectSet openSet(Memspace& memspace, const o_content_entry& entry) {
  if (entry.m_kind < 1 || entry.m_kind > 6) {
    THROWF(InternalException) << "Damaged content index: entry of kind " << int{entry.m_kind};
  }
  // The word can't be interpreted without the kind, so both must come from the same entry. The
  // size limit is the one applyAdd uses when it creates a set.
  return ObjectSet(memspace, Word::fromAddress(entry.m_ref), static_cast<bindex::type>(entry.m_kind),
                   ContentIndex::kMaxSetSize);
}

}  // namespace

}  // namespace kvl::object_model

namespace kvl {
template class v_sorted_vector<object_model::o_content_entry, Address, object_model::ContentEntryLess>;
template class v_bindex<object_model::o_content_entry, Address, object_model::ContentEntryLess>;
template class v_bindex_const_iterator<object_model::o_content_entry, Address, object_model::ContentEntryLess>;
template class v_bindex_joinable_const_iterator<object_model::o_content_entry, Address,
                                                object_model::ContentEntryLess>;
}  // namespace kvl

namespace kvl::object_model {

struct ContentIndex::KeyMap {
  KeyMapIndex index;
};

void ContentIndex::setKeyHookForTest(std::function<std::uint64_t(std::uint64_t)> hook) { g_keyHook = std::move(hook); }
void ContentIndex::setApplyHookForTest(std::function<void(const Op&)> hook) { g_applyHook = std::move(hook); }

std::uint64_t ContentIndex::create(Memspace& memspace) {
  v_object<o_content_index> root(memspace);
  KeyMapIndex map(memspace);
  // The constructor refuses a root whose key map address is 0, so the map has to be created and
  // linked before the root's address is handed out.
  root.modify()->m_keyMap = map.getAddress();
  return root.getAddress();
}

ContentIndex::ContentIndex(Memspace& memspace, std::uint64_t address)
    : m_memspace(memspace), m_root(memspace, address), m_map(std::make_unique<KeyMap>()) {
  const std::uint64_t mapAddress = m_root->m_keyMap;
  if (m_root->m_version != 0 || mapAddress == 0) {
    THROWF(InternalException) << "Damaged content index at " << address;
  }
  m_map->index = KeyMapIndex(mptr(memspace, mapAddress));
}

ContentIndex::~ContentIndex() = default;

std::uint64_t ContentIndex::hookedKey(std::uint64_t key) { return g_keyHook ? g_keyHook(key) : key; }

void ContentIndex::addPairs(std::int64_t delta) {
  o_content_index* root = m_root.modify();
  // Unsigned arithmetic wraps, so a delta of -1 becomes 2^64 - 1 and still subtracts one: 5 +
  // (2^64 - 1) gives 4.
  root->m_pairs = root->m_pairs + static_cast<std::uint64_t>(delta);
}

void ContentIndex::flush() {
  // Applied one by one; a failure leaves the failing operation and those
  // after it queued (ahead of anything queued meanwhile).
  std::size_t done = 0;
  try {
    for (; done < m_queue.size(); ++done) {
      const Op& op = m_queue[done];
      if (g_applyHook) g_applyHook(op);
      if (op.add) {
        applyAdd(op.key, op.object);
      } else {
        applyRemove(op.key, op.object);
      }
    }
  } catch (...) {
    // Here done counts the operations fully applied. If the third of five throws, done is 2, the
    // first two are dropped and the third is now at the front. Keeping the applied ones would
    // replay them on the next flush.
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  m_queue.clear();
}

void ContentIndex::applyAdd(std::uint64_t key, UniqueAddress object) {
  KeyMapIndex& map = m_map->index;
  auto it = map.find(probe(key));
  if (it.isEnd()) {
    // The set is filled before the entry is built, because the entry stores the word and kind the
    // set has once it holds the object.
    ObjectSet set(m_memspace, kMaxSetSize);
    set.createNew(object);
    o_content_entry entry;
    entry.m_key = key;
    entry.m_ref = Word::address(set.getAddress());
    entry.m_kind = static_cast<std::uint8_t>(set.getIndexType());
    map.insert(entry);
    addPairs(1);
    return;
  }
  const o_content_entry entry = *it;
  ObjectSet set = openSet(m_memspace, entry);
  // Leaves before addPairs, so a repeated add doesn't inflate the count.
  if (set.contains(object)) return;
  set.morphToAndInsert(object);
  o_content_entry changed = entry;
  // An insert can change the set's form. Going from one object to two replaces the inline object
  // with a record, so both word and kind must be read again after the insert.
  changed.m_ref = Word::address(set.getAddress());
  changed.m_kind = static_cast<std::uint8_t>(set.getIndexType());
  // The key map is written only when the set's word or kind moved; growth inside the set's
  // existing storage leaves the entry valid. The key is unchanged, so the entry keeps its place in
  // the order.
  if (changed.m_ref != entry.m_ref || changed.m_kind != entry.m_kind) it.modifyItem(changed);
  addPairs(1);
}

void ContentIndex::applyRemove(std::uint64_t key, UniqueAddress object) {
  KeyMapIndex& map = m_map->index;
  auto it = map.find(probe(key));
  if (it.isEnd()) return;
  const o_content_entry entry = *it;
  ObjectSet set = openSet(m_memspace, entry);
  if (!set.contains(object)) return;
  // The last object takes the entry with it, so the map holds no entry for an empty set. The set
  // was opened from a copy of the entry and can still be destroyed after the erase.
  if (set.size() == 1) {
    map.erase(it);
    set.destroy();
  } else {
    set.morphToAndErase(object);
    o_content_entry changed = entry;
    changed.m_ref = Word::address(set.getAddress());
    changed.m_kind = static_cast<std::uint8_t>(set.getIndexType());
    if (changed.m_ref != entry.m_ref || changed.m_kind != entry.m_kind) it.modifyItem(changed);
  }
  addPairs(-1);
}

std::optional<o_content_entry> ContentIndex::entryOf(std::uint64_t key) {
  // Queued changes are applied first, so contains and find, which both go through here, see adds
  // and removes made just before.
  flush();
  auto it = m_map->index.find(probe(key));
  if (it.isEnd()) return std::nullopt;
  return *it;
}

bool ContentIndex::contains(std::uint64_t key, UniqueAddress object) {
  const auto entry = entryOf(key);
  return entry && openSet(m_memspace, *entry).contains(object);
}

std::optional<UniqueAddress> ContentIndex::find(std::uint64_t key, const std::function<bool(UniqueAddress)>& equal) {
  const auto entry = entryOf(key);
  if (!entry) return std::nullopt;
  ObjectSet set = openSet(m_memspace, *entry);
  // The candidates are copied out first: a comparison may load objects.
  std::vector<UniqueAddress> candidates(set.size());
  // Trims the buffer to the number of objects actually copied.
  candidates.resize(set.copyTo(candidates.data()));
  for (const UniqueAddress candidate : candidates) {
    if (equal(candidate)) return candidate;
  }
  return std::nullopt;
}

std::uint64_t ContentIndex::size() {
  flush();
  return m_root->m_pairs;
}

void ContentIndex::commit() {
  // If this throws, detach isn't reached and the unapplied operations stay queued.
  flush();
  detach();
}

void ContentIndex::detach() {
  // Only the mappings go; queued operations survive and need a flush or rollback of their own.
  m_map->index.detach();
  m_root.detach();
}

}  // namespace kvl::object_model
