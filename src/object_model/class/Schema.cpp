/*
 * Keeps, for each field of a class, which value types its instances hold and how often. Record
 * gathers count changes in memory; flush sorts them by field, applies them to the stored items and
 * reorders the types whose counts have overtaken others. The primary type's count is never stored:
 * it is the class total minus the secondary count and the sum of the further types, so a changed
 * total can reorder items that no delta touched. Commit, getPrimaryType and getAllTypes flush
 * first, while tryGetItem and forEachItem show the stored state without pending changes.
 */
#include "object_model/class/Schema.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/utils/Exception.hpp"

template class kvl::VLimitedMatrix<kvl::object_model::o_schema, kvl::object_model::kSchemaRows>;

namespace kvl::object_model {

namespace {

constexpr SchemaTypeId kUndefined = toInt(StorageClass::UNDEFINED);
constexpr SchemaTypeId kDeleted = toInt(StorageClass::DELETED);
constexpr SchemaTypeId kNone = toInt(StorageClass::NONE);
// Slots of a new further-types vector.
constexpr std::uint32_t kFurtherCapacity = 4;

// Puts the type above bit 47 of the cell key, so one integer names a field and type pair. The cell
// key must fit in the low 48 bits, because flushBuilder splits the two apart again there.
std::uint64_t typedKey(std::uint64_t key, SchemaTypeId type) noexcept {
  return key | (std::uint64_t{type} << 48);
}

}  // namespace

Schema::Schema(Memspace& memspace, TotalFunc total) : m_memspace(&memspace), m_matrix(memspace) {
  setTotalFunc(std::move(total));
}

Schema::Schema(mptr ptr, TotalFunc total) : m_memspace(&ptr.m_memspace), m_matrix(ptr) {
  setTotalFunc(std::move(total));
}

void Schema::setTotalFunc(TotalFunc total) {
  // An empty function is replaced by one that throws InputException, so total() can always call
  // m_total, and a missing count shows up only when it is needed.
  if (!total) {
    total = []() -> std::uint32_t {
      THROWF(InputException) << "Total count function is not set!";
      __builtin_unreachable();
    };
  }
  m_total = std::move(total);
}

std::uint64_t Schema::keyOf(std::uint32_t memberIndex) {
  // Index 65 becomes column 1, cell 0. Index 0 would wrap to cell 63, so it is refused by name,
  // along with cells beyond the matrix's row limit.
  const std::uint32_t cell = (memberIndex - 1) & 63;
  if (memberIndex == 0 || cell >= kRows) {
    THROWF(InternalException) << "Invalid schema member index: " << memberIndex;
  }
  return Matrix::makeKey((memberIndex - 1) >> 6, cell);
}

std::uint32_t Schema::memberIndexOf(std::uint64_t key) noexcept {
  // Reverses keyOf: column 1, cell 0 gives ((1 << 6) | 0) + 1 = 65.
  return ((Matrix::columnOf(key) << 6) | Matrix::rowOf(key)) + 1;
}

std::uint32_t Schema::total() const { return m_total(); }

bool Schema::isWritable() const { return m_memspace->getAccessType() == AccessType::READ_WRITE; }

bool Schema::hasPendingDeltas() const noexcept {
  // The counters track non-zero deltas, so changes that cancelled out do not count as pending even
  // though their table entries remain.
  return m_builder && (m_builder->m_non_zero_cells != 0 || m_builder->m_non_zero_deltas != 0);
}

template <typename V>
V& Schema::KeyTable<V>::findOrAdd(std::uint64_t key, const V& value, bool& added) {
  // At most half full.
  if (2 * (m_used + 1) > m_entries.size()) grow();
  // Linear probing. The slot count is 16 doubled some number of times, so the mask acts as a
  // modulo, and the half-full limit guarantees a free slot where the search ends. Growing moves
  // entries, so a returned reference holds only until the next call on the same table.
  for (std::size_t i = slotOf(key);; i = (i + 1) & (m_entries.size() - 1)) {
    Entry& entry = m_entries[i];
    if (!entry.used) {
      entry = Entry{key, value, true};
      ++m_used;
      added = true;
      return entry.value;
    }
    if (entry.key == key) {
      added = false;
      return entry.value;
    }
  }
}

template <typename V>
void Schema::KeyTable<V>::grow() {
  // The first insertion makes 16 slots, and the ninth entry doubles them to 32.
  const std::size_t slots = std::max<std::size_t>(16, 2 * m_entries.size());
  std::vector<Entry> old = std::exchange(m_entries, std::vector<Entry>(slots));
  for (const Entry& entry : old) {
    if (!entry.used) continue;
    // Keys in the old table are distinct, so each entry only needs the first free slot, with no
    // comparison.
    std::size_t i = slotOf(entry.key);
    while (m_entries[i].used) i = (i + 1) & (m_entries.size() - 1);
    m_entries[i] = entry;
  }
}

template <typename V>
void Schema::KeyTable<V>::clear() noexcept {
  if (m_used == 0) return;
  // A table grown by one large batch does not cost its size at every
  // flush after it.
  if (m_entries.size() > 64 && 8 * m_used < m_entries.size()) {
    m_entries = std::vector<Entry>();
  } else {
    for (Entry& entry : m_entries) entry.used = false;
  }
  m_used = 0;
}

// Both tables are instantiated here, where their members are defined: the
// header's inline Builder::clear calls clear() from other files, which find
// it only when this file emits it (an optimizer that inlines every call here
// would otherwise leave the symbol undefined).
template class Schema::KeyTable<Schema::KeyKinds>;
template class Schema::KeyTable<std::int32_t>;

void Schema::record(std::uint32_t memberIndex, SchemaTypeId type, std::int32_t delta) {
  if (type == kUndefined || type == kDeleted) return;
  const std::uint64_t key = keyOf(memberIndex);
  if (!m_builder) m_builder = std::make_unique<Builder>();
  Builder& builder = *m_builder;
  // The first change to a field since the last flush takes a snapshot of its stored primary and
  // secondary types; later ones use the snapshot and need no storage read.
  KeyKinds* at = builder.m_keys.find(key);
  if (!at) {
    // Read before the entry is made: a failed read leaves none.
    KeyKinds stored;
    if (const std::optional<o_schema> item = m_matrix.tryGet(key)) {
      stored.m_primary = item->primaryType();
      stored.m_secondary = item->hasSecondary() ? item->secondaryType() : 0;
    }
    bool added = false;
    at = &builder.m_keys.findOrAdd(key, stored, added);
  }
  KeyKinds& kinds = *at;
  // The primary type's count follows from the total, so its changes need no record.
  if (type == kinds.m_primary) return;
  if (type == kinds.m_secondary) {
    // The secondary type's delta sits next to the snapshot, which saves a second table lookup for
    // a common type.
    std::int32_t& cell = kinds.m_secondary_delta;
    const bool wasZero = cell == 0;
    cell += delta;
    // The counter goes up when a cell leaves zero and down when it returns. A delta of 0 on a zero
    // cell does both and changes nothing.
    if (wasZero) ++builder.m_non_zero_cells;
    if (cell == 0) --builder.m_non_zero_cells;
    return;
  }
  const std::uint64_t typed = typedKey(key, type);
  bool added = false;
  // The deltas are in a different table from the snapshots, so growing this one does not move the
  // kinds referenced above.
  std::int32_t& cell = builder.m_deltas.findOrAdd(typed, 0, added);
  const bool wasZero = cell == 0;
  cell += delta;
  if (wasZero) ++builder.m_non_zero_deltas;
  if (cell == 0) --builder.m_non_zero_deltas;
}

void Schema::flush() {
  if (hasPendingDeltas()) {
    const std::uint32_t now = total();
    const bool changed = now != m_last_total;
    // Remembered so that a later flush without deltas can tell whether the total has moved since.
    m_last_total = now;
    flushBuilder(now);
    // Items the deltas did not touch see the new total as well.
    if (changed) recount(now);
  } else if (isWritable()) {
    const std::uint32_t now = total();
    if (now != m_last_total) {
      recount(now);
      m_last_total = now;
    }
  }
  // Also needed when nothing was pending: entries that cancelled to zero still hold type
  // snapshots, and recount may just have changed which type is primary or secondary.
  if (m_builder) m_builder->clear();
}

void Schema::flushBuilder(std::uint32_t total) {
  Builder& builder = *m_builder;
  std::vector<Delta> deltas;
  deltas.reserve(builder.m_non_zero_cells + builder.m_non_zero_deltas);
  builder.m_keys.forEach([&](std::uint64_t key, const KeyKinds& kinds) {
    // The snapshot tells which type this delta belongs to; it was secondary when the field was
    // first recorded.
    if (kinds.m_secondary_delta != 0) deltas.push_back({key, kinds.m_secondary_delta, kinds.m_secondary});
  });
  builder.m_deltas.forEach([&](std::uint64_t typed, std::int32_t delta) {
    if (delta != 0) {
      deltas.push_back({typed & ((std::uint64_t{1} << 48) - 1), delta, static_cast<SchemaTypeId>(typed >> 48)});
    }
  });
  // By (column, cell), then the largest delta first (ties by type, so that a
  // flush does not depend on the hash maps' order).
  std::sort(deltas.begin(), deltas.end(), [](const Delta& a, const Delta& b) {
    // The delta is widened to 64 bits before negation, because the lowest 32-bit value has no
    // positive counterpart.
    return std::make_tuple(Matrix::columnOf(a.m_key), Matrix::rowOf(a.m_key), -std::int64_t{a.m_delta}, a.m_type) <
           std::make_tuple(Matrix::columnOf(b.m_key), Matrix::rowOf(b.m_key), -std::int64_t{b.m_delta}, b.m_type);
  });
  for (std::size_t begin = 0; begin < deltas.size();) {
    // Sorting put a field's deltas side by side, so each run is applied to its item in one read
    // and one write.
    std::size_t end = begin + 1;
    while (end < deltas.size() && deltas[end].m_key == deltas[begin].m_key) ++end;
    const std::uint64_t key = deltas[begin].m_key;
    if (std::optional<o_schema> item = m_matrix.tryGet(key)) {
      updateItem(*item, deltas.data() + begin, deltas.data() + end, total);
      m_matrix.set(key, *item);
    } else {
      createItem(key, deltas.data() + begin, deltas.data() + end);
    }
    begin = end;
  }
  if (m_builder) m_builder->clear();
}

void Schema::createItem(std::uint64_t key, const Delta* begin, const Delta* end) {
  o_schema item;
  // Deltas arrive largest first, so position decides the role. Counts 7, 3, 2, 1 make the first
  // type primary with no stored count, the second secondary with 3, and the last two further types
  // with sum 3.
  item.setPrimaryType(begin->m_type);
  if (++begin != end) {
    item.setSecondary(begin->m_type, static_cast<std::uint32_t>(begin->m_delta));
    ++begin;
  }
  if (begin != end) {
    std::vector<o_type_item> further;
    std::uint32_t sum = 0;
    for (; begin != end; ++begin) {
      further.emplace_back(begin->m_type, static_cast<std::uint32_t>(begin->m_delta));
      sum += static_cast<std::uint32_t>(begin->m_delta);
    }
    // Append takes the entries as one block of bytes, so they are put in item order beforehand;
    // addFurther later searches this list.
    std::sort(further.begin(), further.end());
    TypeItemVector vector(*m_memspace, std::max<std::uint32_t>(kFurtherCapacity, further.size()));
    vector.append(reinterpret_cast<const std::byte*>(further.data()), static_cast<std::uint32_t>(further.size()));
    item.setFurtherAddress(vector.getAddress());
    item.setFurtherSum(sum);
  }
  m_matrix.set(key, item);
}

void Schema::updateItem(o_schema& item, const Delta* begin, const Delta* end, std::uint32_t total) {
  // With the secondary place free, the first delta, which is the largest, takes it, and the rest
  // go on to the loop.
  if (!item.hasSecondary()) {
    item.setSecondary(begin->m_type, static_cast<std::uint32_t>(begin->m_delta));
    ++begin;
  }
  for (; begin != end; ++begin) {
    if (item.hasSecondary() && begin->m_type == item.secondaryType()) {
      const std::int64_t count = std::int64_t{item.secondaryCount()} + begin->m_delta;
      // A type that no instance holds any more gives up its place, and normalize can then move one
      // up from the further list.
      if (count <= 0) {
        item.clearSecondary();
      } else {
        item.setSecondary(item.secondaryType(), static_cast<std::uint32_t>(count));
      }
    } else {
      addFurther(item, begin->m_type, begin->m_delta);
    }
  }
  // The loop only adjusts counts; the order between primary, secondary and further is restored
  // once, after all deltas are in.
  normalize(item, total);
}

// Moves kinds between primary, secondary and further until the counts are
// ordered (see the top of the header).
void Schema::normalize(o_schema& item, std::uint32_t total) {
  const auto secondaryCount = [&]() -> std::int64_t { return item.hasSecondary() ? item.secondaryCount() : 0; };
  const auto primaryCount = [&]() -> std::int64_t {
    return std::int64_t{total} - secondaryCount() - std::int64_t{item.furtherSum()};
  };
  if (item.hasSecondary()) {
    // With total 10, secondary 6 and no further types, the primary has 4 and the two swap: the
    // stored secondary count becomes 4, which leaves 6 for the new primary. If nothing is left for
    // the old primary, it is dropped instead of being stored with a count of 0.
    const std::int64_t primary = primaryCount();
    if (primary < secondaryCount()) {
      const SchemaTypeId old = item.primaryType();
      item.setPrimaryType(item.secondaryType());
      if (primary > 0) {
        item.setSecondary(old, static_cast<std::uint32_t>(primary));
      } else {
        item.clearSecondary();
      }
    }
  }
  // If the secondary is at least as large as all further types together, no single one can exceed
  // it, so the list need not be read.
  if (item.furtherAddress() == 0 || secondaryCount() >= std::int64_t{item.furtherSum()}) return;
  std::optional<o_type_item> largest = largestFurther(item);
  if (largest && primaryCount() < largest->count()) {
    // Read before the list changes, because removing the largest entry lowers the further sum and
    // would raise this derived count. For total 10, secondary 2 and further 5 and 1, the primary
    // has 2. The 5 leaves the list, the old secondary joins it, and the old primary becomes
    // secondary with 2, which leaves 10 - 2 - 3 = 5 for the new primary.
    const std::int64_t primary = primaryCount();
    addFurther(item, largest->type(), -std::int64_t{largest->count()});
    if (primary > 0) {
      if (item.hasSecondary()) addFurther(item, item.secondaryType(), item.secondaryCount());
      item.setSecondary(item.primaryType(), static_cast<std::uint32_t>(primary));
    }
    item.setPrimaryType(largest->type());
    // The list has changed, so its largest entry is looked up again before it is compared with the
    // secondary.
    largest = largestFurther(item);
  }
  if (largest && secondaryCount() < largest->count()) {
    addFurther(item, largest->type(), -std::int64_t{largest->count()});
    // The old secondary must be filed before setSecondary overwrites its type and count.
    if (item.hasSecondary()) addFurther(item, item.secondaryType(), item.secondaryCount());
    item.setSecondary(largest->type(), largest->count());
  }
}

void Schema::addFurther(o_schema& item, SchemaTypeId type, std::int64_t delta) {
  // Returning early avoids allocating a list for no change.
  if (delta == 0) return;
  TypeItemVector vector;
  if (item.furtherAddress() == 0) {
    vector = TypeItemVector(*m_memspace, kFurtherCapacity);
    item.setFurtherAddress(vector.getAddress());
  } else {
    vector = TypeItemVector(mptr(*m_memspace, item.furtherAddress()));
  }
  // The probe has count 0 because entries are found by type; the stored count is read afterwards.
  const o_type_item probe(type, 0);
  std::int64_t count = delta;
  if (const std::optional<std::uint32_t> at = vector.find(probe)) {
    count += vector.at(*at).count();
    // A kind no instance holds any more leaves the list.
    if (count <= 0) {
      vector.eraseAt(*at);
    } else {
      vector.setItem(*at, o_type_item(type, static_cast<std::uint32_t>(count)));
    }
  } else if (count > 0) {
    // A true result means the list's address has to be stored again, or the item would go on
    // pointing at the old place.
    if (vector.insert(o_type_item(type, static_cast<std::uint32_t>(count)))) {
      item.setFurtherAddress(vector.getAddress());
    }
  }
  // The sum moves by the same delta as the entry, because the primary count is derived from it.
  item.setFurtherSum(static_cast<std::uint32_t>(std::int64_t{item.furtherSum()} + delta));
}

std::optional<o_type_item> Schema::largestFurther(const o_schema& item) const {
  std::optional<o_type_item> largest;
  for (const o_type_item& entry : furtherOf(item)) {
    // The strict comparison lets the earlier entry win a tie.
    if (!largest || entry.count() > largest->count()) largest = entry;
  }
  return largest;
}

std::vector<o_type_item> Schema::furtherOf(const o_schema& item) const {
  std::vector<o_type_item> entries;
  if (item.furtherAddress() == 0) return entries;
  const TypeItemVector vector(mptr(*m_memspace, item.furtherAddress()));
  // Checked before its size is used to reserve and loop.
  vector.validate("schema further types");
  entries.reserve(vector.size());
  for (std::uint32_t i = 0; i < vector.size(); ++i) entries.push_back(vector.at(i));
  return entries;
}

void Schema::recount(std::uint32_t total) {
  // Every item is looked at (a class of 10^5 fields recounts at the first
  // flush after an open): read a block at a time.
  std::vector<std::uint64_t> keys;
  m_matrix.forEachSlot([&](std::uint64_t key, const o_schema& item) {
    if (!item.hasSecondary() || item.secondaryType() == item.primaryType()) return true;
    const std::int64_t primary =
        std::int64_t{total} - std::int64_t{item.secondaryCount()} - std::int64_t{item.furtherSum()};
    // If the total falls from 10 to 8 with secondary 4 and further sum 1, the primary drops from 5
    // to 3 and the item is queued. Testing against the secondary is enough, since the total does
    // not affect how the other stored counts compare.
    if (primary < std::int64_t{item.secondaryCount()}) keys.push_back(key);
    return true;
  });
  // The rewriting waits until the scan has finished, so the matrix is not changed while it is
  // being walked.
  for (const std::uint64_t key : keys) {
    o_schema item = m_matrix.get(key);
    normalize(item, total);
    m_matrix.set(key, item);
  }
}

SchemaTypeId Schema::getPrimaryType(std::uint32_t memberIndex) {
  flush();
  const o_schema item = m_matrix.get(keyOf(memberIndex));
  const SchemaTypeId primary = item.primaryType();
  // A field that is mostly unset or None reports the type that its other instances hold.
  if ((primary == 0 || primary == kNone) && item.hasSecondary()) return item.secondaryType();
  return primary;
}

std::vector<SchemaTypeId> Schema::getAllTypes(std::uint32_t memberIndex) {
  flush();
  const o_schema item = m_matrix.get(keyOf(memberIndex));
  std::vector<SchemaTypeId> types;
  // Type 0 is left out, but NONE stays in the list, unlike in getPrimaryType.
  if (item.primaryType() != 0) types.push_back(item.primaryType());
  if (item.hasSecondary()) types.push_back(item.secondaryType());
  std::vector<o_type_item> further = furtherOf(item);
  // The list is stored in item order, so it is sorted by count for the caller; the stable sort
  // keeps that order among equal counts.
  std::stable_sort(further.begin(), further.end(),
                   [](const o_type_item& a, const o_type_item& b) { return a.count() > b.count(); });
  for (const o_type_item& entry : further) types.push_back(entry.type());
  return types;
}

void Schema::commit() {
  // The flush must come first, or the pending deltas would miss this commit.
  flush();
  m_matrix.commit();
}

Schema::Item Schema::itemOf(const o_schema& item) const {
  Item result;
  // The result has no primary count; a caller derives it from the total, the secondary count and
  // the further sum.
  result.m_primary = item.primaryType();
  result.m_secondary = item.secondaryType();
  result.m_secondary_count = item.secondaryCount();
  result.m_further_sum = item.furtherSum();
  result.m_further = furtherOf(item);
  return result;
}

std::optional<Schema::Item> Schema::tryGetItem(std::uint32_t memberIndex) const {
  const std::optional<o_schema> item = m_matrix.tryGet(keyOf(memberIndex));
  if (!item) return std::nullopt;
  return itemOf(*item);
}

void Schema::forEachItem(const std::function<void(std::uint32_t, const Item&)>& visit) const {
  for (auto it = m_matrix.begin(); !(it == m_matrix.end()); ++it) visit(memberIndexOf(it.key()), itemOf(it.item()));
}

}  // namespace kvl::object_model
