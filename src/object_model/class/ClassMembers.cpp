#include "object_model/class/ClassMembers.hpp"

#include <sys/mman.h>

#include <atomic>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/HugeRegion.hpp"

template class kvl::VLimitedMatrix<kvl::object_model::o_field, kvl::object_model::kFieldRows>;

namespace kvl::object_model {

namespace {

std::uint32_t rowOfIndex(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) >> 6; }

// The name table is built once the pool searches of one view (past the
// first few) number a slot count's share: a search after an open maps its
// nodes' pages anew (some 75k instructions for a class of 10^4 names),
// while the name index and table together cost some 450 per slot. With
// one search per 384 slots, the searches made before the table cost under
// half what it does, and a program reading a few names builds none.
constexpr std::uint64_t kSlotsPerSearch = 384;

}  // namespace

// --- NameSlots ------------------------------------------------------------------

namespace {

// The keys in the matrix's order (column, then row).
void sortByPlace(std::vector<std::uint64_t>& keys) {
  std::sort(keys.begin(), keys.end(), [](std::uint64_t a, std::uint64_t b) {
    return std::pair(ClassMembers::FieldMatrix::columnOf(a), ClassMembers::FieldMatrix::rowOf(a)) <
           std::pair(ClassMembers::FieldMatrix::columnOf(b), ClassMembers::FieldMatrix::rowOf(b));
  });
}

// A stable sort by pool key: passes of 11 bits, low digits first, a
// digit that every key shares skipped. Pool keys are block addresses of
// one space, so their high bits mostly agree, and buckets of 2^11 entries
// stay in the cache where 2^16 ones cost more to clear and add up than a
// class's 10^4 names cost to place.
void radixSort(std::vector<ClassMembers::NameSlots::Pair>& pairs) {
  if (pairs.size() < 2) return;
  constexpr unsigned kDigitBits = 11;
  constexpr std::uint32_t kBuckets = 1u << kDigitBits;
  std::uint32_t differing = 0;
  for (const auto& pair : pairs) differing |= pair.first ^ pairs.front().first;
  std::vector<ClassMembers::NameSlots::Pair> other;
  std::vector<std::uint32_t> starts(kBuckets + 1);
  for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
    if (((differing >> shift) & (kBuckets - 1)) == 0) continue;
    if (other.empty()) other.resize(pairs.size());
    std::fill(starts.begin(), starts.end(), 0);
    for (const auto& pair : pairs) ++starts[((pair.first >> shift) & (kBuckets - 1)) + 1];
    for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (const auto& pair : pairs) other[starts[(pair.first >> shift) & (kBuckets - 1)]++] = pair;
    pairs.swap(other);
  }
}

// The pairs sorted by pool key, a key's pairs kept in the order given when
// that is the matrix's (a scan's). Names are mostly added in order, and a
// field given a full value takes its packed cell before its own row, so
// the pairs of cell 0 (full rows and packed rows' first cells) ascend by
// pool key in the matrix's order, and so do those of the other cells
// (packed rows' later ones): the two runs are split apart and merged, each
// pair moved twice, where a radix sort moves each pair once per digit and
// clears and sums its buckets for each. Pairs that ascend otherwise (keys
// of freed records taken again, names added out of order) are radix
// sorted.
void sortByName(std::vector<ClassMembers::NameSlots::Pair>& pairs) {
  using Pair = ClassMembers::NameSlots::Pair;
  using Matrix = ClassMembers::FieldMatrix;
  // The runs are copied out, each checked to ascend as it goes; the pairs
  // stay as given for the radix sort when one does not.
  std::vector<Pair> zeros;
  std::vector<Pair> cells;
  zeros.reserve(pairs.size());
  cells.reserve(pairs.size() / 2);
  std::uint32_t lastZero = 0;
  std::uint32_t lastCell = 0;
  bool ascending = true;
  for (const Pair& pair : pairs) {
    if (Matrix::rowOf(pair.second) == 0) {
      ascending &= pair.first >= lastZero;
      lastZero = pair.first;
      zeros.push_back(pair);
    } else {
      ascending &= pair.first >= lastCell;
      lastCell = pair.first;
      cells.push_back(pair);
    }
  }
  if (!ascending) {
    radixSort(pairs);
    return;
  }
  // Equal keys (a field's two slots): the pair met first in the matrix's
  // order goes first; a cell-0 pair precedes another cell of its column.
  const Pair* z = zeros.data();
  const Pair* const zEnd = z + zeros.size();
  const Pair* c = cells.data();
  const Pair* const cEnd = c + cells.size();
  Pair* out = pairs.data();
  while (z != zEnd && c != cEnd) {
    const bool zeroFirst =
        z->first < c->first || (z->first == c->first && Matrix::columnOf(z->second) <= Matrix::columnOf(c->second));
    *out++ = zeroFirst ? *z++ : *c++;
  }
  out = std::copy(z, zEnd, out);
  std::copy(c, cEnd, out);
}

}  // namespace

void ClassMembers::NameSlots::clear() noexcept {
  m_base.clear();
  m_base.shrink_to_fit();
  m_erased.clear();
  m_entries.clear();
  m_entries.shrink_to_fit();
  m_shift = 64;
  m_used = 0;
  m_more.clear();
}

void ClassMembers::NameSlots::build(std::vector<Pair> pairs) {
  clear();
  sortByName(pairs);
  m_base = std::move(pairs);
}

void ClassMembers::NameSlots::rehash(std::size_t capacity) {
  std::vector<Entry> old = std::exchange(m_entries, std::vector<Entry>(capacity));
  m_shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const Entry& entry : old) {
    if (entry.m_count == 0) continue;
    std::size_t i = homeOf(entry.m_name_key);
    while (m_entries[i].m_count != 0) i = (i + 1) & (capacity - 1);
    m_entries[i] = entry;
  }
}

const ClassMembers::NameSlots::Entry* ClassMembers::NameSlots::findEntry(std::uint32_t nameKey) const noexcept {
  if (m_used == 0) return nullptr;
  for (std::size_t i = homeOf(nameKey);; i = (i + 1) & (m_entries.size() - 1)) {
    const Entry& entry = m_entries[i];
    if (entry.m_count == 0) return nullptr;
    if (entry.m_name_key == nameKey) return &entry;
  }
}

void ClassMembers::NameSlots::add(std::uint32_t nameKey, std::uint64_t key) {
  if (2 * (m_used + 1) > m_entries.size()) rehash(std::max<std::size_t>(16, 2 * m_entries.size()));
  std::size_t i = homeOf(nameKey);
  while (m_entries[i].m_count != 0 && m_entries[i].m_name_key != nameKey) i = (i + 1) & (m_entries.size() - 1);
  Entry& entry = m_entries[i];
  if (entry.m_count == 0) {
    entry.m_name_key = nameKey;
    ++m_used;
  }
  if (entry.m_count < 2) {
    entry.m_keys[entry.m_count] = key;
  } else {
    m_more[nameKey].push_back(key);
  }
  ++entry.m_count;
}

// Linear probing without tombstones: the entries after the erased one move
// back into the gap unless their home lies between the gap and them.
void ClassMembers::NameSlots::erase(std::uint32_t nameKey) {
  const auto [first, last] = baseRange(nameKey);
  if (first != last) m_erased.insert(nameKey);
  const Entry* found = findEntry(nameKey);
  if (!found) return;
  if (found->m_count > 2) m_more.erase(nameKey);
  const std::size_t mask = m_entries.size() - 1;
  std::size_t gap = static_cast<std::size_t>(found - m_entries.data());
  for (std::size_t j = (gap + 1) & mask; m_entries[j].m_count != 0; j = (j + 1) & mask) {
    const std::size_t home = homeOf(m_entries[j].m_name_key);
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    m_entries[gap] = m_entries[j];
    gap = j;
  }
  m_entries[gap] = Entry();
  --m_used;
}

std::pair<const ClassMembers::NameSlots::Pair*, const ClassMembers::NameSlots::Pair*>
ClassMembers::NameSlots::baseRange(std::uint32_t nameKey) const {
  if (m_base.empty() || m_erased.count(nameKey)) return {nullptr, nullptr};
  const auto [first, last] = std::equal_range(m_base.begin(), m_base.end(), Pair{nameKey, 0},
                                              [](const Pair& a, const Pair& b) { return a.first < b.first; });
  return {m_base.data() + (first - m_base.begin()), m_base.data() + (last - m_base.begin())};
}

void ClassMembers::NameSlots::addedKeys(std::uint32_t nameKey, std::vector<std::uint64_t>& keys) const {
  const Entry* entry = findEntry(nameKey);
  if (!entry) return;
  keys.insert(keys.end(), entry->m_keys, entry->m_keys + std::min<std::uint32_t>(entry->m_count, 2));
  if (entry->m_count > 2) {
    const auto& more = m_more.at(nameKey);
    keys.insert(keys.end(), more.begin(), more.end());
  }
}

std::vector<std::uint64_t> ClassMembers::NameSlots::find(std::uint32_t nameKey) const {
  std::vector<std::uint64_t> keys;
  const auto [first, last] = baseRange(nameKey);
  for (const Pair* pair = first; pair != last; ++pair) keys.push_back(pair->second);
  addedKeys(nameKey, keys);
  sortByPlace(keys);
  return keys;
}

void ClassMembers::NameSlots::forEach(
    const std::function<void(std::uint32_t, const std::vector<std::uint64_t>&)>& visit) const {
  for (std::size_t i = 0; i < m_base.size();) {
    const std::uint32_t nameKey = m_base[i].first;
    std::size_t j = i;
    while (j < m_base.size() && m_base[j].first == nameKey) ++j;
    if (!m_erased.count(nameKey)) visit(nameKey, find(nameKey));
    i = j;
  }
  for (const Entry& entry : m_entries) {
    if (entry.m_count == 0) continue;
    const auto [first, last] = baseRange(entry.m_name_key);
    if (first == last) visit(entry.m_name_key, find(entry.m_name_key));
  }
}

// --- NameTable ------------------------------------------------------------------

void ClassMembers::ZeroedSlots::Free::operator()(std::uint32_t* data) const noexcept {
  if (m_length != 0) {
    ::munmap(data, m_length);
  } else {
    std::free(data);
  }
}

void ClassMembers::ZeroedSlots::assignZeroed(std::size_t n) {
  clear();
  if (n == 0) return;
  // n is a power of two (the table's capacity), so a large array is a whole
  // number of huge pages, aligned as one, or half of one.
  const std::size_t bytes = n * sizeof(std::uint32_t);
  if (bytes >= kHugeBytes / 2 && (bytes & (bytes - 1)) == 0) {
    const std::size_t length = std::max(bytes, kHugeBytes);
    if (void* region = HugeRegion::mapAligned(length)) {
      // Advice the kernel does not take leaves ordinary pages, zero as well.
      HugeRegion::adviseHuge(region, length);
      m_data = std::unique_ptr<std::uint32_t[], Free>(static_cast<std::uint32_t*>(region), Free{length});
      m_size = n;
      return;
    }
  }
  auto* data = static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)));
  if (!data) throw std::bad_alloc();
  m_data = std::unique_ptr<std::uint32_t[], Free>(data, Free{});
  m_size = n;
}

void ClassMembers::NameTable::clear() noexcept {
  m_entries.clear();
  m_entries.shrink_to_fit();
  m_slots.clear();
  m_names.clear();
  m_names.shrink_to_fit();
  m_keys.clear();
  m_keys.shrink_to_fit();
  m_unplaced.clear();
  m_unplaced.shrink_to_fit();
}

void ClassMembers::NameTable::reserve(std::size_t names, std::size_t most) {
  m_entries.reserve(std::max(names, most));
  if (2 * names > m_slots.size()) rehash(std::bit_ceil(std::max<std::size_t>(16, 2 * names)));
}

void ClassMembers::NameTable::rehash(std::size_t capacity, std::size_t placed) {
  if (capacity > kMaxSlots) [[unlikely]] THROWF(InternalException) << "Too many field names in one class";
  m_slots.assignZeroed(capacity);
  const std::size_t mask = capacity - 1;
  for (std::size_t e = 0; e < std::min(placed, m_entries.size()); ++e) {
    if (m_entries[e].m_gone) continue;
    // Hashed again: growth is rare once the table is built at its size.
    const std::uint64_t hash = hashOf(nameOf(m_entries[e]));
    std::size_t i = hash & mask;
    while (m_slots[i] != 0) i = (i + 1) & mask;
    m_slots[i] = slotOf(hash, mask, e);
  }
}

// One probe run finds the name's entry or the empty slot a new one takes;
// the table grows first, so that the slot found is the one filled.
std::pair<std::size_t, ClassMembers::NameTable::Entry*> ClassMembers::NameTable::place(std::string_view name,
                                                                                      std::uint64_t hash) {
  if (2 * (m_entries.size() + 1) > m_slots.size()) [[unlikely]] {
    rehash(std::max<std::size_t>(16, 2 * m_slots.size()));
  }
  return probe(name, hash);
}

ClassMembers::NameTable::Entry& ClassMembers::NameTable::append(std::string_view name, std::uint64_t hash,
                                                                std::size_t slot) {
  assert(m_unplaced.empty());
  Entry& entry = newEntry(name);
  m_slots[slot] = slotOf(hash, m_slots.size() - 1, m_entries.size() - 1);
  return entry;
}

ClassMembers::NameTable::Entry& ClassMembers::NameTable::newEntry(std::string_view name) {
  if (m_names.size() + name.size() > UINT32_MAX || m_entries.size() >= UINT32_MAX - 1) [[unlikely]] {
    THROWF(InternalException) << "Too many field names in one class";
  }
  // A long name's bytes go first: a failed append leaves no entry behind.
  const auto offset = static_cast<std::uint32_t>(m_names.size());
  if (name.size() > kInlineName) [[unlikely]] m_names.append(name);
  Entry& entry = m_entries.emplace_back();
  const std::size_t n = name.size();
  entry.m_length = static_cast<std::uint32_t>(n);
  // Stored as hashOf reads: two overlapping words, or single bytes.
  if (n > kInlineName) [[unlikely]] {
    std::memcpy(entry.m_text, &offset, sizeof(offset));
  } else {
    storeShort(entry, name);
  }
  return entry;
}

ClassMembers::NameTable::Entry& ClassMembers::NameTable::addUnplaced(std::string_view name, std::uint32_t nameKey) {
  assert(m_keys.size() == m_entries.size());
  const std::uint64_t hash = hashOf(name);
  const std::size_t n = name.size();
  if (n <= kInlineName && m_entries.size() < m_entries.capacity() && m_keys.size() < m_keys.capacity() &&
      m_unplaced.size() < m_unplaced.capacity() && m_entries.size() < UINT32_MAX - 1) [[likely]] {
    // A short name with room for it (a build sized for its names): add's
    // own work, without the general path's calls.
    Entry& entry = m_entries.emplace_back();
    entry.m_length = static_cast<std::uint32_t>(n);
    storeShort(entry, name);
    m_keys.push_back(nameKey);
    m_unplaced.push_back(hash);
    return entry;
  }
  // Room first, so that a refusal leaves the three vectors alike.
  if (m_entries.size() == m_entries.capacity()) m_entries.reserve(std::max<std::size_t>(16, 2 * m_entries.size()));
  if (m_keys.capacity() < m_entries.capacity()) m_keys.reserve(m_entries.capacity());
  if (m_unplaced.capacity() < m_entries.capacity()) m_unplaced.reserve(m_entries.capacity());
  Entry& entry = newEntry(name);
  m_keys.push_back(nameKey);
  m_unplaced.push_back(hash);
  return entry;
}

bool ClassMembers::NameTable::placeUnplaced() {
  const std::size_t count = m_unplaced.size();
  if (count == 0) return true;
  const std::size_t first = m_entries.size() - count;
  if (2 * m_entries.size() > m_slots.size()) {
    rehash(std::bit_ceil(std::max<std::size_t>(16, 2 * m_entries.size())), first);
  }
  // A counting sort by home slot, in buckets of a page of slots, each name
  // as its home and its slot's word (8 bytes: the sorted copy of 10^5 names
  // is fresh memory at every build): the placing then reads the sorted
  // names in order and writes one page of slots after another, each while
  // it is cached. An entry is read only when a slot met holds the tag of
  // the name placed (a rare chance, or the same name twice).
  constexpr unsigned kBucketShift = 10;
  const std::size_t mask = m_slots.size() - 1;
  const auto low = static_cast<std::uint32_t>(mask);
  std::vector<std::uint32_t> starts((mask >> kBucketShift) + 2, 0);
  for (const std::uint64_t hash : m_unplaced) ++starts[((hash & mask) >> kBucketShift) + 1];
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::unique_ptr<std::uint64_t[]> sorted(new std::uint64_t[count]);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t hash = m_unplaced[i];
    sorted[starts[(hash & mask) >> kBucketShift]++] = ((hash & mask) << 32) | slotOf(hash, mask, first + i);
  }
  m_unplaced.clear();
  bool whole = true;
  for (std::size_t i = 0; i < count; ++i) {
    const auto word = static_cast<std::uint32_t>(sorted[i]);
    const std::uint32_t tag = word & ~low;
    std::size_t slot = sorted[i] >> 32;
    for (; m_slots[slot] != 0; slot = (slot + 1) & mask) {
      if ((m_slots[slot] & ~low) != tag) [[likely]] continue;
      // the caller drops the table
      if (holds(m_entries[(m_slots[slot] & low) - 1], nameOf(m_entries[(word & low) - 1]))) whole = false;
    }
    m_slots[slot] = word;
  }
  return whole;
}

ClassMembers::NameTable::Entry& ClassMembers::NameTable::at(std::string_view name) {
  const std::uint64_t hash = hashOf(name);
  const auto [slot, found] = place(name, hash);
  return found ? *found : append(name, hash, slot);
}

// at's work in one body: a build adds every name of the class, and the
// calls between place and append, each saving and restoring its registers,
// would cost about as much as the probe.
std::pair<ClassMembers::NameTable::Entry*, bool> ClassMembers::NameTable::add(std::string_view name,
                                                                                std::uint32_t nameKey) {
  assert(m_keys.size() == m_entries.size());
  const std::size_t n = name.size();
  if (2 * (m_entries.size() + 1) > m_slots.size() || n > kInlineName || m_entries.size() == m_entries.capacity() ||
      m_entries.size() >= UINT32_MAX - 1) [[unlikely]] {
    // Growth, a long name or a full vector (each rare in a build sized for
    // its names): the general path.
    const std::uint64_t hash = hashOf(name);
    const auto [slot, found] = place(name, hash);
    if (found) return {found, false};
    m_keys.reserve(m_entries.capacity() + 1);
    Entry& entry = append(name, hash, slot);
    m_keys.push_back(nameKey);
    return {&entry, true};
  }
  const std::uint64_t hash = hashOf(name);
  const auto [slot, found] = probe(name, hash);
  if (found) return {found, false};
  if (m_keys.capacity() < m_entries.capacity()) m_keys.reserve(m_entries.capacity());
  Entry& entry = m_entries.emplace_back();
  entry.m_length = static_cast<std::uint32_t>(n);
  storeShort(entry, name);
  m_slots[slot] = slotOf(hash, m_slots.size() - 1, m_entries.size() - 1);
  m_keys.push_back(nameKey);
  return {&entry, true};
}

// The entry stays where it is, never matched again (renames are rare: the
// table is rebuilt after the next sync).
void ClassMembers::NameTable::erase(std::string_view name) noexcept {
  if (const Entry* found = find(name)) const_cast<Entry&>(*found).m_gone = true;
}

// --- FieldMap -------------------------------------------------------------------

std::size_t ClassMembers::FieldMap::probe(std::string_view name, std::uint32_t tag) const noexcept {
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = m_slots[i];
    if (slot == 0) return i;
    if (static_cast<std::uint32_t>(slot >> 32) != tag) continue;
    const std::string& held = m_entries[(slot & 0xFFFFFFFFu) - 1].first;
    if (held.size() == name.size() && NameTable::sameBytes(held.data(), name.data(), name.size())) return i;
  }
}

std::size_t ClassMembers::FieldMap::slotOfEntry(std::size_t entry) const noexcept {
  const std::size_t mask = m_slots.size() - 1;
  const std::uint64_t wanted = slotOf(tagOf(m_entries[entry].first), entry);
  std::size_t i = static_cast<std::uint32_t>(wanted >> 32) & mask;
  while (m_slots[i] != wanted) {
    assert(m_slots[i] != 0);
    i = (i + 1) & mask;
  }
  return i;
}

void ClassMembers::FieldMap::rehash(std::size_t capacity) {
  m_slots.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t e = 0; e < m_entries.size(); ++e) {
    const std::uint32_t tag = tagOf(m_entries[e].first);
    std::size_t i = tag & mask;
    while (m_slots[i] != 0) i = (i + 1) & mask;
    m_slots[i] = slotOf(tag, e);
  }
}

ClassMembers::FieldInfo* ClassMembers::FieldMap::find(std::string_view name) noexcept {
  if (m_slots.empty()) return nullptr;
  const std::uint64_t slot = m_slots[probe(name, tagOf(name))];
  return slot == 0 ? nullptr : &m_entries[(slot & 0xFFFFFFFFu) - 1].second;
}

ClassMembers::FieldInfo& ClassMembers::FieldMap::at(std::string_view name) {
  FieldInfo* info = find(name);
  if (!info) THROWF(InternalException) << "Field " << name << " is not in the members map";
  return *info;
}

std::pair<ClassMembers::FieldInfo*, bool> ClassMembers::FieldMap::tryEmplace(std::string_view name) {
  if (m_entries.size() >= UINT32_MAX - 1) THROWF(InternalException) << "Too many field names in one class";
  if (2 * (m_entries.size() + 1) > m_slots.size()) rehash(std::max<std::size_t>(16, 2 * m_slots.size()));
  const std::uint32_t tag = tagOf(name);
  const std::size_t at = probe(name, tag);
  if (m_slots[at] != 0) return {&m_entries[(m_slots[at] & 0xFFFFFFFFu) - 1].second, false};
  m_entries.emplace_back(std::string(name), FieldInfo{});
  m_slots[at] = slotOf(tag, m_entries.size() - 1);
  return {&m_entries.back().second, true};
}

void ClassMembers::FieldMap::erase(std::string_view name) noexcept {
  if (m_slots.empty()) return;
  const std::size_t mask = m_slots.size() - 1;
  std::size_t hole = probe(name, tagOf(name));
  if (m_slots[hole] == 0) return;
  const std::size_t entry = (m_slots[hole] & 0xFFFFFFFFu) - 1;
  const std::size_t last = m_entries.size() - 1;
  if (entry != last) {
    // The last entry fills the gap; its slot names its new place.
    std::uint64_t& moved = m_slots[slotOfEntry(last)];
    moved = slotOf(static_cast<std::uint32_t>(moved >> 32), entry);
    m_entries[entry] = std::move(m_entries[last]);
  }
  m_entries.pop_back();
  // Backward shift: a later slot of the run moves into the hole when the
  // hole lies between its home and it, so every probe still reaches it.
  for (std::size_t j = (hole + 1) & mask; m_slots[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = static_cast<std::uint32_t>(m_slots[j] >> 32) & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      m_slots[hole] = m_slots[j];
      hole = j;
    }
  }
  m_slots[hole] = 0;
}

void ClassMembers::FieldMap::clear() noexcept {
  m_entries = {};
  m_slots = {};
}

// --- ClassMembers -------------------------------------------------------------------

ClassMembers::ClassMembers(Memspace& memspace, pools::RC_LimitedStringPool& pool)
    : m_memspace(&memspace), m_pool(&pool), m_matrix(memspace), m_row_fidelities(memspace) {}

ClassMembers::ClassMembers(Memspace& memspace, pools::RC_LimitedStringPool& pool, std::uint64_t fieldsAddress,
                           std::uint64_t rowFidelitiesAddress)
    : m_memspace(&memspace),
      m_pool(&pool),
      m_matrix(mptr(memspace, fieldsAddress)),
      m_row_fidelities(RowFidelities::strict, mptr(memspace, rowFidelitiesAddress)),
      m_seen(m_matrix.size()),
      m_all_loaded(m_seen == 0) {}

void ClassMembers::loadRowFidelities() {
  const std::uint64_t size = m_row_fidelities.size();
  if (size == m_row_pairs.size()) return;
  // The table only grows while this process holds its view (detach starts
  // over), so only the pairs past those read are new.
  if (size < m_row_pairs.size()) {
    m_row_pairs.clear();
    m_row_fidelity.clear();
    m_far_row_fidelity.clear();
    m_open_pairs.clear();
  }
  // Read on one cursor, a block at a time: a class of 10^5 fields has
  // thousands of packed rows, read on its first name looked up.
  m_row_pairs.reserve(size);
  auto it = m_row_fidelities.begin() + static_cast<std::int64_t>(m_row_pairs.size());
  for (std::uint64_t i = m_row_pairs.size(); i < size; ++i, ++it) {
    const auto pair = *it;
    if (!m_row_pairs.empty() && pair.second < m_row_pairs.back().second) m_row_searches = kRowSearches;
    m_open_pairs.push_back(static_cast<std::uint32_t>(i));
    m_row_pairs.push_back(pair);
    noteRowFidelity(pair.second, pair.first);
  }
}

// Pairs are appended as rows are opened, and a new row is numbered by the
// matrix's column count, so the table is ascending by row (a row opened
// again after a failed add repeats it next to its first pair): the lower
// bound of the row is its first pair. A table read out of order (damage)
// is never searched again (loadRowFidelities).
std::uint32_t ClassMembers::searchRowFidelity(std::uint32_t row) const {
  std::uint64_t low = 0;
  std::uint64_t high = m_row_fidelities.size();
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (m_row_fidelities.getItem(middle).second < row) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == m_row_fidelities.size()) return 0;
  const auto pair = m_row_fidelities.getItem(low);
  return pair.second == row ? pair.first : 0;
}

// The first pair of a row decides.
void ClassMembers::noteRowFidelity(std::uint32_t row, std::uint8_t fidelity) {
  if (row >= kDenseFidelityRows) {
    m_far_row_fidelity.emplace(row, fidelity);
    return;
  }
  if (row >= m_row_fidelity.size()) m_row_fidelity.resize(std::size_t{row} + 1, 0);
  if (m_row_fidelity[row] == 0) m_row_fidelity[row] = static_cast<std::uint16_t>(0x100u | fidelity);
}

std::uint32_t ClassMembers::getRowFidelity(std::uint32_t row) {
  if (m_row_searches < kRowSearches && m_row_pairs.size() != m_row_fidelities.size()) {
    // The table is unread (a fresh open): the first few rows asked for are
    // searched for rather than reading thousands of pairs to answer one.
    ++m_row_searches;
    return searchRowFidelity(row);
  }
  loadRowFidelities();
  if (row < m_row_fidelity.size()) return m_row_fidelity[row] & 0xFFu;
  if (row < kDenseFidelityRows || m_far_row_fidelity.empty()) return 0;
  const auto it = m_far_row_fidelity.find(row);
  return it == m_far_row_fidelity.end() ? 0 : it->second;
}

// The last pair of the fidelity whose row has a free cell, its lowest free
// cell. Cells are never freed, so the lowest cell not yet known taken is
// remembered per row (a full row past kMaxPackedCell), and the pairs whose
// rows are known full leave the open list for good: an add looks at a cell
// or two of the newest open row rather than at every row of the table. The
// memory goes with detach, after which the matrix may hold fewer cells (a
// rollback) or more (another process's fields).
std::uint64_t ClassMembers::chooseSlot(std::uint32_t fidelity) {
  const std::uint64_t rowCount = m_matrix.columnCount();
  if (rowCount > 0xFFFFFFFFu) THROWF(InternalException) << "Too many rows in the fields matrix: " << rowCount;
  const auto newRow = static_cast<std::uint32_t>(rowCount);
  if (fidelity == 0) return FieldMatrix::makeKey(newRow, 0);
  loadRowFidelities();
  for (std::size_t at = m_open_pairs.size(); at-- > 0;) {
    assert(m_open_pairs[at] < m_row_pairs.size());
    const auto [pairFidelity, row] = m_row_pairs[m_open_pairs[at]];
    if (pairFidelity != fidelity || row >= rowCount) continue;
    std::uint8_t& next = nextCell(row);
    if (next == 0) {
      if (!m_matrix.tryGet(FieldMatrix::makeKey(row, 0))) return FieldMatrix::makeKey(row, 0);
      next = 1;
    }
    if (next == 1 && m_matrix.findRun(row) == m_matrix.runCount()) return FieldMatrix::makeKey(row, 1);
    for (; next <= kMaxPackedCell; ++next) {
      if (!m_matrix.tryGet(FieldMatrix::makeKey(row, next))) return FieldMatrix::makeKey(row, next);
    }
    // Full: mostly the newest open pair, so the erase moves little.
    m_open_pairs.erase(m_open_pairs.begin() + static_cast<std::ptrdiff_t>(at));
  }
  m_row_fidelities.push_back({static_cast<std::uint8_t>(fidelity), newRow});
  m_open_pairs.push_back(static_cast<std::uint32_t>(m_row_pairs.size()));
  m_row_pairs.emplace_back(static_cast<std::uint8_t>(fidelity), newRow);
  noteRowFidelity(newRow, static_cast<std::uint8_t>(fidelity));
  return FieldMatrix::makeKey(newRow, 0);
}

MemberID ClassMembers::addField(const std::string& name, std::uint32_t fidelity) {
  if (fidelity != 0 && fidelity != kPackedFidelity) {
    THROWF(InternalException) << "Unsupported field fidelity: " << fidelity;
  }
  // The name's entry, placed with the add's one hash look-up when the name
  // is new: every field loaded and no slot in the matrix that this process
  // has not seen is what known() would find out after a look-up of its own.
  // What was resolved before a detach (a cancelled section's slots among
  // it) goes first, as a look-up would drop it.
  syncIfDetached();
  FieldInfo* info = nullptr;
  bool isNew = false;
  if (const auto [entry, placed] = m_members.tryEmplace(name); !placed) {
    info = entry;
  } else if (m_all_loaded && m_matrix.size() == m_seen) {
    info = entry;
    isNew = true;
  } else {
    m_members.erase(name);
    if (known(name)) {
      info = &m_members.at(name);
    } else {
      info = m_members.tryEmplace(name).first;
      isNew = true;
    }
  }
  if (isNew) {
    info->m_init_var = isInitVar(name);
  } else if (info->m_id.tryGetIndex(fidelity) != 0) {
    return info->m_id;
  }
  // A full value's field owns a packed cell too, added first: its primary
  // slot.
  std::uint32_t fidelities[2] = {fidelity, 0};
  std::uint32_t count = 1;
  if (fidelity == 0 && (isNew || info->m_id.tryGetIndex(kPackedFidelity) == 0)) {
    fidelities[0] = kPackedFidelity;
    count = 2;
  }
  // Every new slot's reference to the name is taken at once: a name that
  // holds a slot needs no search (that slot's pool key gains them), a new
  // one one descent of the pool's index.
  std::uint32_t nameKey = 0;
  try {
    if (isNew) {
      nameKey = m_pool->add(name, count);
    } else {
      nameKey = m_matrix.get(keyOf(info->m_id.primary().m_index)).nameKey();
      for (std::uint32_t i = 0; i < count; ++i) m_pool->addRef(nameKey);
    }
  } catch (...) {
    if (isNew) m_members.erase(name);
    throw;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    try {
      addSlot(*info, fidelities[i], nameKey);
    } catch (...) {
      // The references of the slots not written go back (the last one
      // removes a new name from the pool), and a name left without a slot
      // leaves the members map.
      for (std::uint32_t j = i; j < count; ++j) m_pool->unRef(nameKey);
      if (info->m_id.primary().m_index == 0) m_members.erase(name);
      throw;
    }
    noteInTable(name);
  }
  return info->m_id;
}

void ClassMembers::addSlot(FieldInfo& field, std::uint32_t fidelity, std::uint32_t nameKey) {
  const std::uint64_t key = chooseSlot(fidelity);
  m_matrix.set(key, o_field::make(nameKey));
  ++m_seen;
  if (m_indexed) m_by_name_key.add(nameKey, key);
  if (fidelity != 0) {
    // The cell is taken: the next add of the row starts past it.
    std::uint8_t& next = nextCell(FieldMatrix::columnOf(key));
    if (next == FieldMatrix::rowOf(key)) ++next;
  }
  // Reported as report() would (a new name's entry is empty), without
  // looking the name up again, and not copied into the members cache,
  // which fills as slots are read by index (a class given 10^5 names would
  // otherwise hold a second copy of each).
  MemberID& id = field.m_id;
  id.add(indexOf(key), getRowFidelity(FieldMatrix::columnOf(key)));
  const bool packed = id.primary().m_fidelity == kPackedFidelity || id.secondary().m_fidelity == kPackedFidelity;
  if (packed && id.secondary().m_index != 0) setRowPrimary(rowOfIndex(id.secondary().m_index), id.primary().m_index);
}

bool ClassMembers::known(const std::string& name) {
  syncIfDetached();
  return resolve(name) || (sync() && resolve(name));
}

void ClassMembers::noteInTable(const std::string& name) {
  if (!m_tabled) return;
  const FieldInfo& field = m_members.at(name);
  NameTable::Entry& entry = m_table.at(name);
  entry.m_id = field.m_id;
  entry.m_init_var = field.m_init_var;
}

bool ClassMembers::hasFidelity(const std::string& name, std::uint32_t fidelity) {
  return known(name) && m_members.at(name).m_id.tryGetIndex(fidelity) != 0;
}

ClassMembers::FieldInfo ClassMembers::findFieldSlow(const std::string& name) {
  syncIfDetached();
  if (m_tabled) return fromTable(name);
  // A name resolved before (every name of a small class, once read) costs
  // one look-up of the members map.
  if (const FieldInfo* field = m_members.find(name)) return *field;
  if (resolve(name)) return m_members.at(name);
  return FieldInfo{MemberID(), isInitVar(name)};
}

void ClassMembers::report(const ClassMember& member) {
  const auto [field, isNew] = m_members.tryEmplace(member.m_name);
  if (isNew) {
    *field = FieldInfo{MemberID(member.m_index, member.m_fidelity), isInitVar(member.m_name)};
    return;
  }
  MemberID& id = field->m_id;
  if (id.primary().m_index == member.m_index || id.secondary().m_index == member.m_index) return;
  id.add(member.m_index, member.m_fidelity);
  const bool packed =
      id.primary().m_fidelity == kPackedFidelity || id.secondary().m_fidelity == kPackedFidelity;
  if (packed && id.secondary().m_index != 0) setRowPrimary(rowOfIndex(id.secondary().m_index), id.primary().m_index);
}

ClassMember ClassMembers::slotMember(std::uint64_t key, std::string name) {
  return ClassMember{indexOf(key), getRowFidelity(FieldMatrix::columnOf(key)), std::move(name)};
}

std::uint64_t ClassMembers::nextNamesVersion() noexcept {
  // Only ever taken under the API lock; atomic all the same, as classes of
  // several prefixes draw from it.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void ClassMembers::load(std::uint64_t key, const std::string& name) {
  ClassMember member = slotMember(key, name);
  report(member);
  auto [it, isNew] = m_cache.try_emplace(key, member);
  if (isNew) return;
  if (it->second.m_name != member.m_name) m_names_version = nextNamesVersion();
  it->second = std::move(member);
}

void ClassMembers::syncIfDetached() {
  if (!m_dirty) return;
  sync();
  m_dirty = false;
}

bool ClassMembers::sync() {
  const std::uint64_t size = m_matrix.size();
  if (size == m_seen) return false;
  // Slots this process did not add came (another process's fields, seen
  // after a refresh) or went (a rollback): what was resolved is dropped and
  // resolved again on use.
  m_seen = size;
  m_members.clear();
  m_cache.clear();
  m_names_version = nextNamesVersion();
  m_row_primary.clear();
  m_far_row_primary.clear();
  m_by_name_key.clear();
  m_indexed = false;
  m_table.clear();
  m_tabled = false;
  m_untabled = false;
  m_probed = false;
  m_all_loaded = size == 0;
  m_lookups = 0;
  m_guess_after = kNoGuess;
  m_guess_misses = 0;
  m_guess_hits = 0;
  return true;
}

void ClassMembers::buildNameIndex() {
  if (m_indexed) return;
  std::vector<NameSlots::Pair> pairs;
  pairs.reserve(m_seen);
  forEachSlot([&](std::uint32_t nameKey, std::uint64_t key) {
    pairs.emplace_back(nameKey, key);
    return true;
  });
  m_by_name_key.build(std::move(pairs));
  m_indexed = true;
}

// A class with 10^5 fields is scanned on the first names looked up: the
// matrix's block-wise visit, not its iterator (a block look-up per item).
template <typename Visit>
void ClassMembers::forEachSlot(Visit&& visit, std::uint32_t firstColumn, std::uint64_t endColumn) {
  m_matrix.forEachSlot([&](std::uint64_t key, const o_field& field) { return visit(field.nameKey(), key); },
                       firstColumn, endColumn);
}

bool ClassMembers::buildNameTable() {
  if (m_tabled) return true;
  if (m_untabled) return false;
  loadRowFidelities();
  // The table is read whole now: a row's fidelity is one look-up of what
  // was read (getRowFidelity's answer, without its checks per slot).
  const auto rowFidelity = [&](std::uint32_t row) -> std::uint32_t {
    return row < m_row_fidelity.size() ? m_row_fidelity[row] & 0xFFu : getRowFidelity(row);
  };
  // The slot at key is the name's: false for a third one (a damaged
  // matrix, read by the other paths, which report it).
  const auto addSlot = [&](NameTable::Entry& entry, std::uint64_t key) {
    if (entry.m_id.secondary().m_index != 0) return false;
    entry.m_id.add(indexOf(key), rowFidelity(FieldMatrix::columnOf(key)));
    return true;
  };
  Built built = Built::whole;
  // The name index, built and unchanged since, holds every slot by pool key,
  // each name's slots in the matrix's order: the names are read in pool
  // key order (a page of the pool at a time), each once.
  if (const auto* pairs = m_indexed ? m_by_name_key.unchangedBase() : nullptr) {
    built = tableFromPairs(*pairs, addSlot);
  } else {
    built = tableFromScan(addSlot);
    if (built == Built::unordered) {
      // Names far from the pool's order: read in that order (one sort of
      // the slots) rather than a page look-up per name.
      std::vector<NameSlots::Pair> pairs;
      pairs.reserve(m_seen);
      forEachSlot([&](std::uint32_t nameKey, std::uint64_t key) {
        pairs.emplace_back(nameKey, key);
        return true;
      });
      sortByName(pairs);
      built = tableFromPairs(pairs, addSlot);
    }
  }
  if (built != Built::whole) {
    m_table.clear();
    m_untabled = true;
    return false;
  }
  for (const std::string& name : m_init_vars) {
    if (const NameTable::Entry* entry = m_table.find(name)) const_cast<NameTable::Entry*>(entry)->m_init_var = true;
  }
  m_tabled = true;
  return true;
}

template <typename AddSlot>
ClassMembers::Built ClassMembers::tableFromPairs(const std::vector<NameSlots::Pair>& pairs, AddSlot&& addSlot) {
  // Sized once for the names counted (a name's pairs follow one another):
  // growing by doubling would touch fresh memory at every step.
  std::size_t names = pairs.empty() ? 0 : 1;
  for (std::size_t i = 1; i < pairs.size(); ++i) names += pairs[i].first != pairs[i - 1].first;
  m_table.clear();
  m_table.reserve(names);
  pools::RC_LimitedStringPool::PageReader reader(*m_pool);
  for (std::size_t i = 0; i < pairs.size();) {
    const std::uint32_t nameKey = pairs[i].first;
    const auto [entry, isNew] = m_table.add(reader.read(nameKey), nameKey);
    // Two pool keys of one text: a damaged pool, left to the other paths.
    if (!isNew) return Built::damaged;
    for (; i < pairs.size() && pairs[i].first == nameKey; ++i) {
      if (!addSlot(*entry, pairs[i].second)) return Built::damaged;
    }
  }
  return Built::whole;
}

// Without the index, the matrix is scanned once and each name read where
// its first slot is met: names mostly ascend with the matrix's columns, so
// the reads go a page of the pool at a time all the same, and no slot is
// copied or sorted. A name's other slot mostly lies a row of names or less
// further on (a packed cell, then the field's own row): the names read
// last are remembered by pool key, so that it costs no read. Reads that go
// back to an earlier page too often stop the scan (Built::unordered).
template <typename AddSlot>
ClassMembers::Built ClassMembers::tableFromScan(AddSlot&& addSlot) {
  // Names mostly have one or two slots.
  m_table.clear();
  m_table.reserve(m_seen / 2 + 1, m_seen);
  constexpr unsigned kRecentBits = 8;
  struct Recent {
    std::uint32_t m_name_key = 0;
    std::uint32_t m_entry = 0;
  };
  Recent recent[1u << kRecentBits] = {};
  pools::RC_LimitedStringPool::PageReader reader(*m_pool);
  const std::uint64_t pageSize = m_pool->getMemspace().getPageSize();
  std::uint64_t lastPage = 0;
  std::uint64_t backs = 0;
  const std::uint64_t maxBacks = 16 + m_seen / 32;
  // Every pool key added so far is at most this one: a key above it names
  // a name the table lacks (else a damaged pool, found when it is placed),
  // added with no probe.
  std::uint32_t maxKey = 0;
  Built built = Built::whole;
  forEachSlot([&](std::uint32_t nameKey, std::uint64_t key) {
    Recent& seen = recent[(nameKey * 0x9E3779B9u) >> (32 - kRecentBits)];
    NameTable::Entry* entry = nullptr;
    if (seen.m_name_key == nameKey && nameKey != 0) {
      entry = &m_table.entryAt(seen.m_entry);
    } else {
      const std::uint64_t page = nameKey / pageSize;
      if (page < lastPage && ++backs > maxBacks) {
        built = Built::unordered;
        return false;
      }
      lastPage = page;
      if (nameKey > maxKey) {
        maxKey = nameKey;
        entry = &m_table.addUnplaced(reader.read(nameKey), nameKey);
      } else {
        // Two pool keys of one text: a damaged pool, left to the other paths.
        if (!m_table.placeUnplaced()) {
          built = Built::damaged;
          return false;
        }
        const auto [found, isNew] = m_table.add(reader.read(nameKey), nameKey);
        if (!isNew && m_table.keyOf(*found) != nameKey) {
          built = Built::damaged;
          return false;
        }
        entry = found;
      }
      seen = Recent{nameKey, static_cast<std::uint32_t>(m_table.indexOf(*entry))};
    }
    if (!addSlot(*entry, key)) {
      built = Built::damaged;
      return false;
    }
    return true;
  });
  if (built == Built::whole && !m_table.placeUnplaced()) built = Built::damaged;
  return built;
}

bool ClassMembers::resolveFromTable(const std::string& name) {
  const NameTable::Entry* entry = m_table.find(name);
  if (!entry) return false;
  const MemberID id = entry->m_id;
  id.forEach([&](const MemberID::Pair& pair) { load(keyOf(pair.m_index), name); });
  return true;
}

// Names are mostly added in order, and the pool's records of new names
// are placed in order too: a name's pool key tells about where its slots
// lie. The columns' row-0 keys are searched by halving as if they were
// ascending, and the columns around the place found are scanned. The answer
// counts only when both slots of the name are met there (no name holds
// more), so a miss (keys out of order, a name with one slot, a name of
// another class) costs the halving and a small scan, and the caller looks
// as it would have. A column known to hold the key (a right guess's) is
// where the scan goes, without the halving: each step of it maps a block of
// the row after an open.
bool ClassMembers::findNear(std::uint32_t nameKey, std::vector<std::uint64_t>& keys, std::uint32_t column) {
  const FieldMatrix::vector_type& row0 = m_matrix.row0();
  std::uint64_t low = column == kNoColumn ? 0 : column;
  std::uint64_t high = column == kNoColumn ? row0.size() : low;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    const FieldMatrix::slot_type slot = row0.getItem(middle);
    if (!slot.isSet()) return false;
    if (slot.m_item.nameKey() < nameKey) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // A packed row's row-0 key is its first name's: a name's packed cell lies
  // at most a row of names (and their full rows) before its own full row.
  constexpr std::uint64_t kNear = 2 * (kMaxPackedCell + 1) + 8;
  const std::uint64_t first = low > kNear ? low - kNear : 0;
  keys.clear();
  forEachSlot(
      [&](std::uint32_t slotName, std::uint64_t key) {
        if (slotName == nameKey) keys.push_back(key);
        return keys.size() < 2;
      },
      static_cast<std::uint32_t>(first), low + kNear);
  return keys.size() == 2;
}

bool ClassMembers::resolve(const std::string& name) {
  if (m_members.contains(name)) return true;
  if (m_tabled) return resolveFromTable(name);
  if (m_all_loaded) return false;
  // A pool search costs many times what reading one name costs when every
  // name is read in pool order: past a share of the fields, a program
  // reading many names (an index object read whole) reads them all. One
  // reading its names in the order they were added (every guess right, see
  // guessKey) is reading the object whole: its table comes right after the
  // first few names, so that no name index is built and dropped on the way.
  const std::uint64_t share = m_guess_hits >= kGuessHitsBeforeTable ? 0 : m_seen / kSlotsPerSearch;
  if (++m_lookups > kLookupsBeforeTable + share && buildNameTable()) {
    return resolveFromTable(name);
  }
  // A name the pool lacks names no field: new names cost no walk.
  std::uint32_t guessed = kNoColumn;
  std::uint32_t nameKey = guessKey(name, guessed);
  if (nameKey == 0) nameKey = m_pool->find(name);
  if (nameKey == 0) return false;
  if (!m_indexed && m_lookups <= kLookupsBeforeTable) {
    std::vector<std::uint64_t> keys;
    if (findNear(nameKey, keys, guessed)) {
      loadFound(keys, name);
      return true;
    }
  }
  if (!m_indexed && !m_probed) {
    // The first name looked up (a program opening the prefix to read one
    // field) is looked for alone, up to its second slot: no name holds
    // more.
    m_probed = true;
    std::vector<std::uint64_t> keys;
    forEachSlot([&](std::uint32_t slotName, std::uint64_t key) {
      if (slotName == nameKey) keys.push_back(key);
      return keys.size() < 2;
    });
    loadFound(keys, name);
    return !keys.empty();
  }
  buildNameIndex();
  const std::vector<std::uint64_t> keys = m_by_name_key.find(nameKey);
  if (keys.empty()) return false;
  loadFound(keys, name);
  return true;
}

void ClassMembers::loadFound(const std::vector<std::uint64_t>& keys, const std::string& name) {
  for (const std::uint64_t key : keys) load(key, name);
  if (!keys.empty()) m_guess_after = keys.back();
}

// A wide object read field by field asks for its names in the order they
// were added, and each name's last slot in the matrix's order is mostly
// followed by the next name's: its next cell (packed-only fields sharing a
// row), else the next row's first (a full field's own row). The name that
// slot holds is checked against the pool's block of its key, a mapping of
// one record against a find's descent of a dozen index nodes on pages an
// open has not read yet. Only the key comes from the guess; the slots of
// the key are looked for as for a key the pool's find gave, so a wrong
// guess costs a look and changes no answer. A reader in another order stops
// guessing after a few misses in a row.
std::uint32_t ClassMembers::guessKey(const std::string& name, std::uint32_t& guessed) {
  if (m_guess_after == kNoGuess || m_guess_misses >= kGuessMisses) return 0;
  std::uint32_t column = FieldMatrix::columnOf(m_guess_after);
  const std::uint32_t row = FieldMatrix::rowOf(m_guess_after);
  std::optional<o_field> next;
  if (row < kMaxPackedCell) next = m_matrix.tryGet(FieldMatrix::makeKey(column, row + 1));
  if (!next && column < UINT32_MAX) next = m_matrix.tryGet(FieldMatrix::makeKey(++column, 0));
  if (next && m_pool->holds(next->nameKey(), name)) {
    m_guess_misses = 0;
    ++m_guess_hits;
    guessed = column;
    return next->nameKey();
  }
  ++m_guess_misses;
  m_guess_hits = 0;
  return 0;
}

void ClassMembers::loadAll() {
  sync();
  if (m_all_loaded) return;
  if (buildNameTable()) {
    m_table.forEach([&](std::string_view text, const NameTable::Entry& entry) {
      std::string name(text);
      if (m_members.contains(name)) return;
      entry.m_id.forEach([&](const MemberID::Pair& pair) { load(keyOf(pair.m_index), name); });
    });
    m_all_loaded = true;
    return;
  }
  buildNameIndex();
  m_by_name_key.forEach([&](std::uint32_t nameKey, const std::vector<std::uint64_t>& keys) {
    std::string name = m_pool->fetch(nameKey);
    if (m_members.contains(name)) return;
    for (const std::uint64_t key : keys) load(key, name);
  });
  m_all_loaded = true;
}

ClassMember ClassMembers::memberAt(std::uint64_t key) {
  if (const auto it = m_cache.find(key); it != m_cache.end()) return it->second;
  const std::optional<o_field> field = m_matrix.tryGet(key);
  if (!field) return ClassMember{};
  ClassMember member = slotMember(key, m_pool->fetch(field->nameKey()));
  m_cache.emplace(key, member);
  return member;
}

ClassMember ClassMembers::getMemberAt(std::uint32_t row, std::uint32_t cell) {
  ClassMember member = memberAt(FieldMatrix::makeKey(row, cell));
  if (member.m_index == 0) THROWF(InputException) << "Member slot not found: " << row << "@" << cell;
  return member;
}

ClassMember ClassMembers::getMember(std::uint32_t memberIndex) {
  ClassMember member = memberAt(keyOf(memberIndex));
  if (member.m_index == 0) THROWF(InputException) << "Member slot not found: " << rowOfIndex(memberIndex);
  return member;
}

std::uint32_t ClassMembers::getFidelity(std::uint32_t memberIndex) {
  const std::uint64_t key = keyOf(memberIndex);
  if (const auto it = m_cache.find(key); it != m_cache.end()) return it->second.m_fidelity;
  if (!m_matrix.tryGet(key)) THROWF(InputException) << "Member slot not found: " << rowOfIndex(memberIndex);
  return getRowFidelity(FieldMatrix::columnOf(key));
}

std::optional<ClassMember> ClassMembers::getMember(const std::string& name) {
  if (!resolve(name)) return std::nullopt;
  return getMember(m_members.at(name).m_id.primary().m_index);
}

std::unordered_map<std::string, MemberID> ClassMembers::getMembersInfo() {
  loadAll();
  std::unordered_map<std::string, MemberID> info;
  for (const auto& [name, field] : m_members) info.emplace(name, field.m_id);
  return info;
}

void ClassMembers::forEachField(const std::function<void(const std::string&, const FieldInfo&)>& visit) {
  loadAll();
  for (const auto& [name, field] : m_members) visit(name, field);
}

void ClassMembers::renameField(const std::string& oldName, const std::string& newName, const std::string& className) {
  if (oldName == newName) return;
  const FieldInfo old = findField(oldName);
  const bool newExists = !findField(newName).m_id.empty();
  if (old.m_id.empty()) {
    if (newExists) return;  // renamed before
    THROWF(InputException) << "Field " << oldName << " not found in class " << className;
  }
  // One name cannot hold two fields' slots.
  if (newExists) THROWF(InputException) << "Field " << newName << " already exists in class " << className;
  std::vector<std::uint64_t> keys;
  old.m_id.forEach([&](const MemberID::Pair& pair) { keys.push_back(keyOf(pair.m_index)); });
  std::vector<std::uint32_t> oldKeys;
  for (const std::uint64_t key : keys) oldKeys.push_back(m_matrix.get(key).nameKey());
  const std::uint32_t nameKey = m_pool->add(newName);
  for (std::size_t i = 1; i < keys.size(); ++i) m_pool->addRef(nameKey);
  m_members.erase(oldName);
  for (const std::uint64_t key : keys) {
    m_matrix.set(key, o_field::make(nameKey));
    load(key, newName);
  }
  if (m_tabled) {
    m_table.erase(oldName);
    noteInTable(newName);
  }
  if (m_indexed) {
    // The old key may name another string once the pool frees it.
    for (const std::uint32_t key : oldKeys) m_by_name_key.erase(key);
    m_by_name_key.erase(nameKey);
    for (const std::uint64_t key : keys) m_by_name_key.add(nameKey, key);
  }
  for (const std::uint32_t key : oldKeys) m_pool->unRef(key);
}

void ClassMembers::setRowPrimary(std::uint32_t row, std::uint32_t primary) {
  if (row >= kDenseFidelityRows) {
    m_far_row_primary.insert_or_assign(row, primary);
    return;
  }
  if (row >= m_row_primary.size()) m_row_primary.resize(std::size_t{row} + 1, 0);
  m_row_primary[row] = primary;
}

std::uint32_t ClassMembers::rowPrimary(std::uint32_t row) const {
  if (row < m_row_primary.size()) return m_row_primary[row];
  if (row < kDenseFidelityRows || m_far_row_primary.empty()) return 0;
  const auto it = m_far_row_primary.find(row);
  return it == m_far_row_primary.end() ? 0 : it->second;
}

std::uint32_t ClassMembers::getPrimaryIndexOfRow(std::uint32_t row) {
  std::uint32_t primary = rowPrimary(row);
  if (primary == 0) {
    sync();
    // The field owning the row's first cell, resolved by its name.
    const ClassMember first = memberAt(FieldMatrix::makeKey(row, 0));
    if (first.m_index != 0) resolve(first.m_name);
    primary = rowPrimary(row);
  }
  if (primary == 0) {
    for (const auto& [name, field] : m_members) {
      const MemberID& id = field.m_id;
      if (id.primary().m_index == 0) continue;
      if (rowOfIndex(id.primary().m_index) == row ||
          (id.secondary().m_index != 0 && rowOfIndex(id.secondary().m_index) == row)) {
        primary = id.primary().m_index;
        setRowPrimary(row, primary);
        break;
      }
    }
  }
  return primary != 0 ? primary : (row << 6) + 1;
}

void ClassMembers::addInitVars(const std::vector<std::string>& names) {
  for (const std::string& name : names) m_init_vars.insert(name);
  for (auto& [name, field] : m_members) {
    if (isInitVar(name)) field.m_init_var = true;
  }
  if (m_tabled) {
    for (const std::string& name : names) {
      if (const NameTable::Entry* entry = m_table.find(name)) const_cast<NameTable::Entry*>(entry)->m_init_var = true;
    }
  }
}

void ClassMembers::commit() {
  m_matrix.commit();
  m_row_fidelities.commit();
}

void ClassMembers::detach() {
  m_matrix.detach();
  m_row_fidelities.detach();
  m_row_pairs.clear();
  m_row_fidelity.clear();
  m_far_row_fidelity.clear();
  m_open_pairs.clear();
  m_next_cell.clear();
  m_dirty = true;
}

}  // namespace kvl::object_model
