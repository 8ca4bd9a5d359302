/*
 * Produces object addresses in key order, one step ahead of the caller: the constructor computes
 * the first result, isEnd only tests it, and next hands it out and computes its successor. Each
 * step runs advance, which takes an entry straight from fetchItem or, with an inner sort, has
 * startGroup gather the entries of one key. fetchItem merges three sources: the entry put back in
 * m_lookahead, the null-key stream, and the heap that readBlock fills from the block cursor. These
 * steps do not advance the held query; each join works on a copy.
 */
#include "core/collections/range_tree/RT_SortIterator.hpp"

#include <algorithm>
#include <ostream>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/range_tree/RT_RangeIterator.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/sha256.hpp"

namespace kvl {

template <typename K>
RT_SortIterator<K>::RT_SortIterator(const IndexHandle& index, std::uint64_t uniqueId,
                                    std::shared_ptr<const Tree> tree, bool hasQuery,
                                    std::unique_ptr<FT_Iterator> query, bool ascending, bool nullsFirst,
                                    std::unique_ptr<SortedIterator>&& inner)
    : SortedIterator(uniqueId),
      m_index(index),
      m_tree(std::move(tree)),
      m_query(std::move(query)),
      m_ascending(ascending),
      m_nulls_first(nullsFirst),
      m_has_query(hasQuery),
      m_inner(std::move(inner)) {
  if (m_tree) m_cursor.emplace(m_tree->beginBlocks(m_ascending ? 1 : 0));
  m_pending_null = makeNullIterator();
  // Tested once, here: with m_exhausted set, the advance below leaves m_output empty, so isEnd is
  // true from the start.
  m_exhausted = m_has_query && (!m_query || m_query->isEnd());
  // With no blocks to walk, the null-key stream becomes the active source at once, whichever end
  // nulls belong to.
  if (!m_cursor || m_cursor->isEnd()) m_null_iterator = std::move(m_pending_null);
  advance();
}

template <typename K>
RT_SortIterator<K>::RT_SortIterator(const IndexHandle& index, std::shared_ptr<const Tree> tree, bool ascending,
                                    bool nullsFirst)
    : RT_SortIterator(index, nextUniqueId(), std::move(tree), false, nullptr, ascending, nullsFirst, nullptr) {}

template <typename K>
RT_SortIterator<K>::RT_SortIterator(const IndexHandle& index, std::shared_ptr<const Tree> tree,
                                    std::unique_ptr<FT_Iterator> query, bool ascending, bool nullsFirst)
    : RT_SortIterator(index, nextUniqueId(), std::move(tree), true, std::move(query), ascending, nullsFirst,
                      nullptr) {}

// The main constructor takes the inner sort by rvalue reference, so std::move(inner) moves nothing
// while the arguments are evaluated, and the calls through inner are valid in whatever order they
// run. A by-value parameter could break this. inner must not be null.
template <typename K>
RT_SortIterator<K>::RT_SortIterator(const IndexHandle& index, std::shared_ptr<const Tree> tree,
                                    std::unique_ptr<SortedIterator> inner, bool ascending, bool nullsFirst)
    : RT_SortIterator(index, nextUniqueId(), std::move(tree), inner->hasFTQuery(), inner->beginFTQuery(), ascending,
                      nullsFirst, std::move(inner)) {}

template <typename K>
RT_SortIterator<K>::~RT_SortIterator() = default;

// The result is either null or stands on an entry, which lets fetchItem call next on it without
// testing isEnd first.
template <typename K>
std::unique_ptr<FT_Iterator> RT_SortIterator<K>::makeNullIterator() const {
  if (m_has_query && !m_query) return nullptr;
  if (!m_tree || m_tree->getNullIndexAddress() == 0) return nullptr;
  FT_ANDIteratorFactory<false> factory;
  if (m_has_query) factory.add(m_query->beginTyped(-1));
  factory.add(makeNullKeyIterator(m_tree.get()));
  auto result = factory.release(-1, false);
  if (result && result->isEnd()) return nullptr;
  return result;
}

template <typename K>
void RT_SortIterator<K>::readBlock() {
  using BlockIterator = FT_IndexIterator<RangeTreeBlock<K>, std::uint64_t>;
  FT_ANDIteratorFactory<false> factory;
  if (m_has_query) factory.add(m_query ? m_query->beginTyped(-1) : nullptr);
  std::unique_ptr<BlockIterator> blockStream = BlockIterator::constructor(m_cursor->getBlock(), -1);
  // Read before the stream moves into the factory; the id is used below to find the block's stream
  // again inside the join, since the heap needs whole pairs and not just addresses.
  const std::uint64_t blockId = blockStream->getUID();
  factory.add(std::move(blockStream));
  const std::unique_ptr<FT_Iterator> joined = factory.release(-1, false);
  // Moves on before the early return, so that fetchItem's loop does not read the same block again.
  m_cursor->next();
  if (!joined) return;
  auto* block = static_cast<BlockIterator*>(joined->find(blockId));
  // Flavour 0: an object the block holds under two keys comes out twice,
  // standing on each of its pairs in turn.
  while (!joined->isEnd()) {
    m_heap.push_back(block->currentItem());
    joined->next();
  }
  // The standard heap functions keep the largest element by their comparator in front, so
  // PairGreater brings out the smallest pair and std::less the largest. fetchItem has to pop with
  // the same comparator.
  if (m_ascending) {
    std::make_heap(m_heap.begin(), m_heap.end(), typename Item::PairGreater());
  } else {
    std::make_heap(m_heap.begin(), m_heap.end(), std::less<Item>());
  }
}

template <typename K>
bool RT_SortIterator<K>::fetchItem(Entry& out) {
  if (m_lookahead) {
    out = *m_lookahead;
    m_lookahead.reset();
    return true;
  }
  out.isNull = false;
  // Moving out of m_pending_null leaves it null, so the null-key stream starts only once. Leading
  // nulls start here before the first block is read, while the heap is still empty.
  if (m_pending_null && nullsLead()) m_null_iterator = std::move(m_pending_null);
  // A block without a matching pair leaves the heap empty, and the loop goes on to the next block.
  while (m_heap.empty()) {
    if (m_null_iterator) {
      m_null_iterator->next(&out.item.value);
      if (m_null_iterator->isEnd()) m_null_iterator.reset();
      out.isNull = true;
      return true;
    }
    if (!m_cursor || m_cursor->isEnd()) {
      // Leading nulls have come out by now; trailing ones start here, after the last block.
      if (nullsLead()) return false;
      m_null_iterator = std::move(m_pending_null);
      if (!m_null_iterator) return false;
      continue;
    }
    readBlock();
  }
  if (m_ascending) {
    std::pop_heap(m_heap.begin(), m_heap.end(), typename Item::PairGreater());
  } else {
    std::pop_heap(m_heap.begin(), m_heap.end(), std::less<Item>());
  }
  out.item = m_heap.back();
  m_heap.pop_back();
  return true;
}

// Returns true with m_group_iterator standing on an entry. False means either a lone entry placed
// in m_output or nothing left; advance returns in both cases, and m_output tells them apart.
template <typename K>
bool RT_SortIterator<K>::startGroup() {
  for (;;) {
    Entry p;
    if (!fetchItem(p)) return false;
    // The fetched entry is only a signal: the group is built from a new null-key stream, which
    // contains it again. That stream must not be null, because beginSorted would then fall back on
    // the inner sort's own query.
    if (p.isNull) {
      // The whole null-key group, in the inner sort's order; the entries of
      // the null-key streams are all in it.
      m_group_iterator = m_inner->beginSorted(makeNullIterator());
      m_null_group = true;
      // Drops the remaining null-key entries, which fetchItem would otherwise hand out a second
      // time.
      m_null_iterator.reset();
      m_pending_null.reset();
      if (!m_group_iterator->isEnd()) return true;
      m_group_iterator.reset();
      if (!nullsLead()) {
        m_exhausted = true;
        return false;
      }
      continue;
    }
    // Example: for the pairs (5, a), (5, b), (7, c), p and q open the group of key 5 and (7, c)
    // goes to m_lookahead. The next call gets it back as p, finds no second and puts it in
    // m_output.
    Entry q;
    const bool hasSecond = fetchItem(q);
    if (!hasSecond || q.isNull || q.item.key != p.item.key) {
      // Alone under its key: no tie to break.
      if (hasSecond) m_lookahead = q;
      m_output = p;
      return false;
    }
    m_group_key = p.item.key;
    m_group_addresses = {p.item.value, q.item.value};
    // fetchItem reads further blocks as needed, so a group may run across a block boundary.
    for (Entry r; fetchItem(r);) {
      if (r.isNull || r.item.key != m_group_key) {
        m_lookahead = r;
        break;
      }
      m_group_addresses.push_back(r.item.value);
    }
    // In a descending sort the addresses arrive falling; sorting gives the run one order for both
    // directions. The run is built on pointers into m_group_addresses, so the vector is cleared
    // only after the group iterator is reset.
    std::sort(m_group_addresses.begin(), m_group_addresses.end());
    const FT_MemoryIndex<> run(m_group_addresses.data(), m_group_addresses.data() + m_group_addresses.size());
    m_group_iterator = m_inner->beginSorted(FT_IndexIterator<FT_MemoryIndex<>, std::uint64_t>::constructor(run, -1));
    m_null_group = false;
    if (!m_group_iterator->isEnd()) return true;
    m_group_iterator.reset();
    m_group_addresses.clear();
  }
}

template <typename K>
void RT_SortIterator<K>::advance() {
  if (m_exhausted) return;
  if (!m_inner) {
    Entry entry;
    if (fetchItem(entry)) m_output = entry;
    return;
  }
  if (!m_group_iterator && !startGroup()) return;
  UniqueAddress address;
  m_group_iterator->next(&address);
  // For the null-key group m_group_key is not set; next reads only the address.
  m_output = Entry{Item{m_group_key, address}, false};
  if (m_group_iterator->isEnd()) {
    m_group_iterator.reset();
    m_group_addresses.clear();
    if (m_null_group && !nullsLead()) m_exhausted = true;
  }
}

template <typename K>
void RT_SortIterator<K>::next(UniqueAddress* outKey) {
  if (!m_output) return;
  if (outKey) *outKey = m_output->item.value;
  // Cleared first, because advance returns without writing m_output when nothing is left, and a
  // leftover value would be handed out again.
  m_output.reset();
  advance();
}

template <typename K>
const std::type_info& RT_SortIterator<K>::typeInfo() const {
  return typeid(RT_SortIterator<K>);
}

template <typename K>
std::ostream& RT_SortIterator<K>::dump(std::ostream& os) const {
  return os << "RT_SortIterator";
}

template <typename K>
std::unique_ptr<FT_IteratorBase> RT_SortIterator<K>::begin() {
  return std::make_unique<RT_SortIterator>(m_index, nextUniqueId(), m_tree, m_has_query,
                                           m_query ? m_query->beginTyped(-1) : nullptr, m_ascending, m_nulls_first,
                                           nullptr);
}

template <typename K>
FT_IteratorBase* RT_SortIterator<K>::find(std::uint64_t uniqueId) {
  if (uniqueId == getUID()) return this;
  return m_query ? m_query->find(uniqueId) : nullptr;
}

// The result refers to m_query or to the object in holder, so holder must outlive it.
template <typename K>
const FT_Iterator& RT_SortIterator<K>::queryForm(std::unique_ptr<FT_Iterator>& holder) const {
  if (m_query) return *m_query;
  holder = std::make_unique<FT_FixedKeyIterator>(std::span<const UniqueAddress>(), -1);
  return *holder;
}

// Direction, null placement and the inner sort do not enter the signature, so sorts that differ
// only in these share one.
template <typename K>
void RT_SortIterator<K>::getSignature(std::vector<std::uint8_t>& out) const {
  if (m_has_query) {
    std::unique_ptr<FT_Iterator> holder;
    queryForm(holder).getSignature(out);
    return;
  }
  std::vector<std::byte> bytes;
  serial::write<std::uint64_t>(bytes, serial::typeId<K>());
  serial::write<std::uint64_t>(bytes, serial::typeId<UniqueAddress>());
  serial::write<std::uint64_t>(bytes, m_index.getMemspace().getUUID());
  serial::write<std::uint64_t>(bytes, m_index.getAddress());
  appendSha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
}

template <typename K>
double RT_SortIterator<K>::compareToImpl(const FT_IteratorBase& other) const {
  if (other.typeInfo() != typeInfo()) return 1.0;
  const auto& that = static_cast<const RT_SortIterator&>(other);
  if (!m_has_query) return 0.0;
  if (!that.m_has_query) return 1.0;
  std::unique_ptr<FT_Iterator> mine, theirs;
  return queryForm(mine).compareTo(that.queryForm(theirs));
}

// Null both without a query and for a query that is missing; hasFTQuery tells the two apart.
template <typename K>
std::unique_ptr<FT_Iterator> RT_SortIterator<K>::beginFTQuery() const {
  return m_query ? m_query->beginTyped(-1) : nullptr;
}

// Restarts under the same unique id, where begin draws a new one. A given stream replaces the
// query and is not joined with it; null keeps the present query. The inner sort is copied with its
// own query, and startGroup narrows it group by group.
template <typename K>
std::unique_ptr<SortedIterator> RT_SortIterator<K>::beginSorted(std::unique_ptr<FT_Iterator> stream) const {
  std::unique_ptr<SortedIterator> inner = m_inner ? m_inner->beginSorted(nullptr) : nullptr;
  std::unique_ptr<FT_Iterator> query;
  if (stream) {
    query = stream->beginTyped(-1);
  } else if (m_query) {
    query = m_query->beginTyped(-1);
  }
  return std::make_unique<RT_SortIterator>(m_index, getUID(), m_tree, m_has_query || stream != nullptr,
                                           std::move(query), m_ascending, m_nulls_first, std::move(inner));
}

template <typename K>
void RT_SortIterator<K>::serializeSortedIterator(std::vector<std::byte>& buf) const {
  serial::write<std::uint64_t>(buf, serial::typeId<K>());
  serial::write<std::uint64_t>(buf, serial::typeId<UniqueAddress>());
  serial::write<std::uint64_t>(buf, m_index.getMemspace().getUUID());
  serial::write<std::uint64_t>(buf, m_index.getAddress());
  serial::write<std::uint8_t>(buf, m_ascending ? 1 : 0);
  serial::write<std::uint8_t>(buf, m_nulls_first ? 1 : 0);
  serial::write<std::uint8_t>(buf, m_inner ? 1 : 0);
  // The inner form closes the body and no query flag follows it, so a reader has to branch on the
  // flag just written.
  if (m_inner) {
    m_inner->serialize(buf);
    return;
  }
  serial::write<std::uint8_t>(buf, m_has_query ? 1 : 0);
  if (m_has_query) {
    std::unique_ptr<FT_Iterator> holder;
    queryForm(holder).serialize(buf);
  }
}

// The member definitions are in this source file, so another key type needs its own line here and
// an extern one in the header.
template class RT_SortIterator<std::int64_t>;
template class RT_SortIterator<std::uint64_t>;

}  // namespace kvl
