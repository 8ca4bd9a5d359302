#include "core/collections/full_text/FT_JoinANDIterator.hpp"

#include <algorithm>
#include <utility>

#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// One step of a child in direction d; false when the child is at its end.
bool step(FT_Iterator& child, int direction) {
  if (direction < 0) {
    --child;
  } else {
    ++child;
  }
  return !child.isEnd();
}

using TagLeaf = FT_IndexIterator<MorphingUniqueIndex, TagAddress>;
using LongTagLeaf = FT_IndexIterator<MorphingUniqueIndex, LongTagKey>;

// The join handle of an inverted-list leaf; null for any other child (the
// exact class: a subclass may step and seek otherwise).
MorphingUniqueIndex::Iterator* leafHandleOf(FT_Iterator& child) {
  const std::type_info& type = typeid(child);
  if (type == typeid(TagLeaf)) return &static_cast<TagLeaf&>(child).joinHandle();
  if (type == typeid(LongTagLeaf)) return &static_cast<LongTagLeaf&>(child).joinHandle();
  return nullptr;
}

}  // namespace

template <bool U>
FT_JoinANDIterator<U>::FT_JoinANDIterator(std::uint64_t uniqueId, FT_IteratorList children,
                                          int direction, bool deferInit)
    : FT_Iterator(uniqueId), m_direction(ft::joinDirection(direction)), m_children(std::move(children)) {
  if (m_children.empty()) THROWF(InternalException) << "FT_JoinANDIterator: no inner iterators";
  m_lead.reserve(m_children.size());
  for (const auto& child : m_children) {
    if (!child) THROWF(InternalException) << "FT_JoinANDIterator: null inner iterator";
    m_lead.push_back(child.get());
    m_handles.push_back(leafHandleOf(*child));
    if (m_handles.back()) ++m_leaves;
  }
  if (!deferInit) initialJoin();
}

template <bool U>
FT_JoinANDIterator<U>::FT_JoinANDIterator(FT_IteratorList children, int direction, bool deferInit)
    : FT_JoinANDIterator(nextUniqueId(), std::move(children), direction, deferInit) {}

FT_IteratorList ft::listOfTwo(FT_IteratorPtr first, FT_IteratorPtr second) {
  FT_IteratorList list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  return list;
}

template <bool U>
FT_JoinANDIterator<U>::~FT_JoinANDIterator() = default;

template <bool U>
void FT_JoinANDIterator<U>::initialJoin() {
  for (FT_Iterator* child : m_lead) {
    if (child->isEnd()) {
      m_end = true;
      return;
    }
  }
  m_end = false;
  m_key = m_lead[0]->getKey();
  joinAll();
}

template <bool U>
void FT_JoinANDIterator<U>::swapLead(std::size_t p) {
  std::swap(m_lead[p], m_lead[0]);
  std::swap(m_handles[p], m_handles[0]);
}

// The array cursor of child p of the lead order, when it is an inverted-list
// leaf whose handle offers one now.
template <bool U>
inline typename FT_JoinANDIterator<U>::KeyCursor* FT_JoinANDIterator<U>::cursorOf(
    std::size_t p) const noexcept {
  return m_handles[p] ? m_handles[p]->arrayCursor() : nullptr;
}

template <bool U>
inline bool FT_JoinANDIterator<U>::seekChild(std::size_t p, UniqueAddress& key) {
  if (auto* cursor = cursorOf(p); cursor && cursor->joinWithin(key, m_direction)) {
    key = **cursor;
    return true;
  }
  return m_lead[p]->joinKey(key, m_direction);
}

// Steps past every duplicate of the lead's current key. Without leaves the
// cursor look-ups are skipped altogether.
template <bool U>
inline bool FT_JoinANDIterator<U>::stepLead() {
  const auto* at = m_leaves != 0 ? cursorOf(0) : nullptr;
  const UniqueAddress key = at && !at->isEnd() ? **at : m_lead[0]->getKey();
  UniqueAddress next;
  do {
    if (auto* cursor = m_leaves != 0 ? cursorOf(0) : nullptr; cursor && cursor->stepWithin(m_direction)) {
      next = **cursor;
    } else if (!m_lead[0]->stepKey(m_direction, next)) {
      return false;
    }
  } while (next == key);
  m_key = next;
  return true;
}

// Two inverted-list leaves: they take turns seeking the other's key on
// their array cursors, held here, until both stand on one key (true) or a
// seek would leave its array (false: the lead, swapped into place, stands
// on m_key, and joinAll goes on through the children's own calls).
template <bool U>
bool FT_JoinANDIterator<U>::leapfrogPair() {
  KeyCursor* cursors[2] = {cursorOf(0), cursorOf(1)};
  if (!cursors[0] || !cursors[1]) return false;
  UniqueAddress key = m_key;
  int lead = 0;
  bool met = false;
  for (;;) {
    KeyCursor* other = cursors[1 - lead];
    if (!other->joinWithin(key, m_direction)) break;
    const UniqueAddress found = **other;
    if (found == key) {
      met = true;
      break;
    }
    key = found;
    lead = 1 - lead;
  }
  m_key = key;
  if (lead == 1) swapLead(1);
  return met;
}

// Brings every child onto the candidate key. A child that lands past it
// proposes a new candidate and becomes the lead; the scan starts over after
// it. Each restart moves the candidate strictly forward, so it ends. Two
// inverted-list leaves leapfrog on their cursors first.
template <bool U>
void FT_JoinANDIterator<U>::joinAll() {
  if (m_leaves == 0) {
    joinChildren<false>();
  } else if (m_lead.size() != 2 || !leapfrogPair()) {
    joinChildren<true>();
  }
}

// Without leaves every seek is the child's own call, and m_handles (all
// null) need not follow the lead order.
template <bool U>
template <bool WithLeaves>
void FT_JoinANDIterator<U>::joinChildren() {
  std::size_t p = 1;
  while (p < m_lead.size()) {
    UniqueAddress found = m_key;
    if (!(WithLeaves ? seekChild(p, found) : m_lead[p]->joinKey(found, m_direction))) {
      m_end = true;
      return;
    }
    if (found != m_key) {
      m_key = found;
      if constexpr (WithLeaves) {
        swapLead(p);
      } else {
        std::swap(m_lead[p], m_lead[0]);
      }
      p = 1;
      continue;
    }
    ++p;
  }
}

template <bool U>
void FT_JoinANDIterator<U>::advance() {
  if (m_end) return;
  if constexpr (!U) {
    for (FT_Iterator* child : m_lead) {
      if (child->nextKeyEquals()) {
        step(*child, m_direction);
        return;  // the same key is yielded again
      }
    }
    if (!step(*m_lead[0], m_direction)) {
      m_end = true;
      return;
    }
    m_key = m_lead[0]->getKey();
  } else {
    if (!stepLead()) {
      m_end = true;
      return;
    }
  }
  joinAll();
}

template <bool U>
void FT_JoinANDIterator<U>::ensureAttached() {
  if (!m_detached) return;
  m_detached = false;
  if (!m_savedKey) {
    m_end = true;
    return;
  }
  m_end = false;
  if (!m_lead[0]->join(*m_savedKey, m_direction)) {
    m_end = true;
    return;
  }
  m_key = m_lead[0]->getKey();
  joinAll();
}

template <bool U>
bool FT_JoinANDIterator<U>::isEnd() {
  ensureAttached();
  return m_end;
}

template <bool U>
void FT_JoinANDIterator<U>::next(UniqueAddress* outKey) {
  ensureAttached();
  if (outKey && !m_end) *outKey = m_key;
  advance();
}

template <bool U>
const std::type_info& FT_JoinANDIterator<U>::typeInfo() const {
  return typeid(FT_JoinANDIterator<U>);
}

template <bool U>
std::ostream& FT_JoinANDIterator<U>::dump(std::ostream& os) const {
  return ft::dumpJoin(os, "AND", this, m_lead);
}

template <bool U>
FT_IteratorBase* FT_JoinANDIterator<U>::find(std::uint64_t uniqueId) {
  if (uniqueId == getUID()) return this;
  for (FT_Iterator* child : m_lead) {
    if (FT_IteratorBase* found = child->find(uniqueId)) return found;
  }
  return nullptr;
}

template <bool U>
void FT_JoinANDIterator<U>::getSignature(std::vector<std::uint8_t>& out) const {
  // Neither the flavour nor the direction nor the child order enters it.
  std::vector<std::uint8_t> sigs;
  ft::collectSignatures(m_lead, false, sigs);
  ft::appendSortedDigest(sigs, out);
}

template <bool U>
void FT_JoinANDIterator<U>::detach() {
  if (m_detached) return;
  m_savedKey = m_end ? std::nullopt : std::optional<UniqueAddress>(m_key);
  for (FT_Iterator* child : m_lead) child->detach();
  m_detached = true;
}

// Same class (and flavour): 1.0 for different child counts, else the mean of
// the greedily matched child distances (0.0 when all match exactly, 1.0 when
// none relates). Another class: a one-child join measures its child.
template <bool U>
double FT_JoinANDIterator<U>::compareToImpl(const FT_IteratorBase& other) const {
  if (typeid(other) == typeid(*this)) {
    const auto& that = static_cast<const FT_JoinANDIterator<U>&>(other);
    if (that.m_lead.size() != m_lead.size()) return 1.0;
    const ft::MatchResult match = ft::greedyMatch(m_lead, that.m_lead);
    return ft::clampDistance(match.sum / static_cast<double>(m_lead.size()));
  }
  if (m_lead.size() == 1) return m_lead[0]->compareTo(other);
  return 1.0;
}

template <bool U>
UniqueAddress FT_JoinANDIterator<U>::getKey() {
  ensureAttached();
  return m_key;
}

template <bool U>
void FT_JoinANDIterator<U>::operator++() {
  ensureAttached();
  advance();
}

template <bool U>
void FT_JoinANDIterator<U>::operator--() {
  ensureAttached();
  advance();
}

template <bool U>
bool FT_JoinANDIterator<U>::join(UniqueAddress key, int direction) {
  ensureAttached();
  if (!m_lead[0]->join(key, direction)) {
    m_end = true;
    return false;
  }
  m_key = m_lead[0]->getKey();
  joinAll();
  return !m_end;
}

template <bool U>
void FT_JoinANDIterator<U>::joinBound(UniqueAddress key) {
  ensureAttached();
  for (FT_Iterator* child : m_lead) {
    child->joinBound(key);
    if (child->isEnd()) break;
    m_key = child->getKey();
    if (m_key != key) break;
  }
}

template <bool U>
std::optional<UniqueAddress> FT_JoinANDIterator<U>::peek(UniqueAddress key) {
  ensureAttached();
  UniqueAddress probe = key;
  std::size_t p = 0;
  while (p < m_lead.size()) {
    const std::optional<UniqueAddress> answer = m_lead[p]->peek(probe);
    if (!answer) return std::nullopt;
    if (*answer < probe) {
      probe = *answer;
      swapLead(p);
      p = 1;
      continue;
    }
    ++p;
  }
  return probe;
}

template <bool U>
bool FT_JoinANDIterator<U>::nextKeyEquals() {
  ensureAttached();
  if constexpr (U) {
    return false;
  } else {
    for (FT_Iterator* child : m_lead) {
      if (child->nextKeyEquals()) return true;
    }
    return false;
  }
}

template <bool U>
std::unique_ptr<FT_Iterator> FT_JoinANDIterator<U>::beginTyped(int direction) {
  ensureAttached();
  // Copies list the children in the order given, as the original does.
  FT_IteratorList copies;
  copies.reserve(m_children.size());
  for (const auto& child : m_children) copies.push_back(child->beginTyped(direction));
  return std::make_unique<FT_JoinANDIterator<U>>(getUID(), std::move(copies), direction, false);
}

template <bool U>
bool FT_JoinANDIterator<U>::limitBy(UniqueAddress key) {
  ensureAttached();
  for (FT_Iterator* child : m_lead) {
    if (!child->limitBy(key)) {
      m_end = true;
      return false;
    }
  }
  return true;
}

template <bool U>
void FT_JoinANDIterator<U>::scanQueryTree(ScanVisitor visitor, int depth) const {
  visitor(*this, depth);
  for (const FT_Iterator* child : m_lead) child->scanQueryTree(visitor, depth + 1);
}

template <bool U>
int FT_JoinANDIterator<U>::getDepth() const {
  int deepest = 0;
  for (const FT_Iterator* child : m_lead) deepest = std::max(deepest, child->getDepth());
  return deepest + 1;
}

template <bool U>
void FT_JoinANDIterator<U>::stop() {
  ensureAttached();
  m_end = true;
}

template <bool U>
bool FT_JoinANDIterator<U>::forAll(Predicate predicate) const {
  if (!predicate(*this)) return false;
  for (const FT_Iterator* child : m_lead) {
    if (!child->forAll(predicate)) return false;
  }
  return true;
}

template <bool U>
FT_Iterator::VisitResult FT_JoinANDIterator<U>::applyVisitor(Visitor visitor) {
  ensureAttached();
  const VisitResult own = visitor(*this);
  if (own.changed) return own;
  bool changed = false;
  for (FT_Iterator* child : m_lead) {
    const VisitResult result = child->applyVisitor(visitor);
    changed = changed || result.changed;
    if (!result.valid) {
      m_end = true;
      return {changed, false};
    }
  }
  if (m_lead[0]->isEnd()) {
    m_end = true;
  } else {
    m_end = false;
    m_key = m_lead[0]->getKey();
    joinAll();
  }
  return {changed, true};
}

template <bool U>
void FT_JoinANDIterator<U>::serializeFTIterator(std::vector<std::byte>& buf) const {
  ft::writeKeyTypeId(buf);
  serial::write<std::uint8_t>(buf, U ? 1 : 0);
  ft::writeDirection(buf, m_direction);
  // In the order given, never the lead order that reading reshuffles: one
  // query writes one byte form (and so one digest), however far it was read.
  ft::writeCount32(buf, m_children.size());
  for (const auto& child : m_children) child->serialize(buf);
}

template <bool U>
FT_ANDIteratorFactory<U>::FT_ANDIteratorFactory() = default;

template <bool U>
FT_ANDIteratorFactory<U>::~FT_ANDIteratorFactory() = default;

template <bool U>
void FT_ANDIteratorFactory<U>::add(std::unique_ptr<FT_Iterator> child) {
  if (!child) {
    m_emptyQuery = true;  // an AND with an empty query is empty
    return;
  }
  m_children.push_back(std::move(child));
}

template <bool U>
std::unique_ptr<FT_Iterator> FT_ANDIteratorFactory<U>::release(int direction, bool deferInit) {
  if (m_emptyQuery || m_children.empty()) return nullptr;
  if (m_children.size() == 1) {
    FT_IteratorPtr only = std::move(m_children.front());
    m_children.clear();
    return only;
  }
  FT_IteratorList children = std::move(m_children);
  m_children.clear();
  return std::make_unique<FT_JoinANDIterator<U>>(std::move(children), direction, deferInit);
}

template <bool U>
void FT_ANDIteratorFactory<U>::clear() {
  m_children.clear();
}

template class FT_JoinANDIterator<false>;
template class FT_JoinANDIterator<true>;
template class FT_ANDIteratorFactory<false>;
template class FT_ANDIteratorFactory<true>;

}  // namespace kvl
