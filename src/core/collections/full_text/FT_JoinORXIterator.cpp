/*
 * Merges the children's key streams into one ordered union through a heap that caches the current
 * key of each child not yet at its end. build fills the heap, step and join move the child on top
 * and let it sink again, and m_key and m_end then mirror the new top. The merge order holds only
 * while a cached key matches its child's position. detach empties the heaps and keeps the current
 * key; ensureAttached joins the children back to it before the next call that needs a position.
 * The factory collects children and decides whether a join is needed at all.
 */
#include "core/collections/full_text/FT_JoinORXIterator.hpp"

#include <algorithm>
#include <utility>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// Sifts the new entry up from the first free slot. Pushing 3 onto an ascending heap of 5, 9 puts
// it at index 2, where it swaps with its parent at 0 and gives 3, 9, 5.
void FT_JoinORXIterator::ChildHeap::push(const Entry& entry) {
  if (m_count == m_entries.size()) m_entries.resize(std::max<std::size_t>(2, m_entries.size() * 2));
  std::size_t i = m_count++;
  m_entries[i] = entry;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!before(m_entries[i], m_entries[parent])) break;
    std::swap(m_entries[i], m_entries[parent]);
    i = parent;
  }
}

// Restores the heap after the top alone has changed; the entries below must already be in order.
// On equal keys the left child is picked and an equal parent stays, which spares a swap.
void FT_JoinORXIterator::ChildHeap::sinkTop() noexcept {
  std::size_t i = 0;
  for (;;) {
    const std::size_t left = 2 * i + 1;
    if (left >= m_count) return;
    std::size_t pick = left;
    const std::size_t right = left + 1;
    if (right < m_count && before(m_entries[right], m_entries[left])) pick = right;
    if (!before(m_entries[pick], m_entries[i])) return;
    std::swap(m_entries[i], m_entries[pick]);
    i = pick;
  }
}

void FT_JoinORXIterator::ChildHeap::removeTop() noexcept {
  if (m_count == 0) return;
  m_entries[0] = m_entries[--m_count];
  sinkTop();
}

FT_JoinORXIterator::FT_JoinORXIterator(std::uint64_t uniqueId, FT_IteratorList children,
                                       int direction, bool exclusive, bool deferInit)
    : FT_Iterator(uniqueId),
      m_direction(ft::joinDirection(direction)),
      m_children(std::move(children)),
      m_exclusive(exclusive) {
  // The other methods dereference the children without a null check.
  std::erase_if(m_children, [](const FT_IteratorPtr& child) { return !child; });
  heapOfDirection().reserve(4);
  // When deferred, no child is read here: m_end stays false and m_key keeps its default value
  // until build runs.
  if (!deferInit) build();
}

FT_JoinORXIterator::FT_JoinORXIterator(FT_IteratorList children, int direction, bool exclusive,
                                       bool deferInit)
    : FT_JoinORXIterator(nextUniqueId(), std::move(children), direction, exclusive, deferInit) {}

FT_JoinORXIterator::~FT_JoinORXIterator() = default;

std::vector<FT_Iterator*> FT_JoinORXIterator::childPointers() const {
  std::vector<FT_Iterator*> list;
  list.reserve(m_children.size());
  for (const auto& child : m_children) list.push_back(child.get());
  return list;
}

// Takes the children where they stand and moves none of them. m_key keeps its old value when all
// have ended.
void FT_JoinORXIterator::build() {
  ChildHeap& heap = heapOfDirection();
  heap.clear();
  for (const auto& child : m_children) {
    if (!child->isEnd()) heap.push({child.get(), child->getKey(), false});
  }
  m_end = heap.empty();
  if (!m_end) m_key = heap.top().key;
}

// Moves the top child one key on; it leaves the heap when it ends.
void FT_JoinORXIterator::stepTop(ChildHeap& heap) {
  // A step takes the child's key further in the join's direction, so the top can only sink. The
  // reference names the slot, not the child: after removeTop or sinkTop it may hold another entry.
  Entry& top = heap.top();
  if (m_direction > 0) {
    ++*top.child;
  } else {
    --*top.child;
  }
  if (top.child->isEnd()) {
    top.ended = true;
    heap.removeTop();
  } else {
    top.key = top.child->getKey();
    heap.sinkTop();
  }
}

// For ascending children {3, 7} and {3, 9}, OR gives 3, 3, 7, 9. ORX steps both children off 3 in
// one call, since the second surfaces with the same key, and so gives 3, 7, 9.
void FT_JoinORXIterator::step() {
  ChildHeap& heap = heapOfDirection();
  if (heap.empty()) {
    m_end = true;
    return;
  }
  if (m_exclusive) {
    // Pass every occurrence of the key: in every child and inside each.
    const UniqueAddress key = heap.top().key;
    do {
      stepTop(heap);
    } while (!heap.empty() && heap.top().key == key);
  } else {
    stepTop(heap);
  }
  m_end = heap.empty();
  if (!m_end) m_key = heap.top().key;
}

// Undoes detach: the children join the saved key first, then build reads where they landed.
// Without a saved key the join had ended before detach and comes back ended, with its children
// untouched.
void FT_JoinORXIterator::ensureAttached() {
  if (!m_detached) return;
  m_detached = false;
  m_ascending.clear();
  m_descending.clear();
  if (!m_savedKey) {
    m_end = true;
    return;
  }
  // A child that had reached its end has yielded every key it holds at or
  // past the saved one: joined again it would start over and repeat them.
  for (const auto& child : m_children) {
    if (!child->isEnd()) child->join(*m_savedKey, m_direction);
  }
  build();
}

bool FT_JoinORXIterator::isEnd() {
  ensureAttached();
  return m_end;
}

void FT_JoinORXIterator::next(UniqueAddress* outKey) {
  ensureAttached();
  if (m_end) return;
  // The caller gets the key the join stands on before the step; at the end outKey is left
  // unwritten.
  if (outKey) *outKey = m_key;
  step();
}

const std::type_info& FT_JoinORXIterator::typeInfo() const { return typeid(FT_JoinORXIterator); }

std::ostream& FT_JoinORXIterator::dump(std::ostream& os) const {
  return ft::dumpJoin(os, m_exclusive ? "ORX" : "OR", this, childPointers());
}

FT_IteratorBase* FT_JoinORXIterator::find(std::uint64_t uniqueId) {
  if (uniqueId == getUID()) return this;
  for (const auto& child : m_children) {
    if (FT_IteratorBase* found = child->find(uniqueId)) return found;
  }
  return nullptr;
}

void FT_JoinORXIterator::getSignature(std::vector<std::uint8_t>& out) const {
  // Of the simple children (one index each) only the smallest signature
  // counts; neither the flag nor the direction nor the order enters it.
  std::vector<std::uint8_t> sigs;
  ft::collectSignatures(childPointers(), true, sigs);
  ft::appendSortedDigest(sigs, out);
}

void FT_JoinORXIterator::detach() {
  if (m_detached) return;
  // An empty value records that the join had ended, which ensureAttached turns back into m_end.
  m_savedKey = m_end ? std::nullopt : std::optional<UniqueAddress>(m_key);
  for (const auto& child : m_children) child->detach();
  m_ascending.clear();
  m_descending.clear();
  m_detached = true;
}

double FT_JoinORXIterator::compareToImpl(const FT_IteratorBase& other) const {
  if (typeid(other) == typeid(*this)) {
    // L, the join with fewer children, is matched into M; M's children left
    // without a partner count as unrelated.
    const auto& that = static_cast<const FT_JoinORXIterator&>(other);
    // The shorter list walks, so each of its children finds a partner and only the longer list can
    // have leftovers. One child against three, matched at 0.2, gives (0.2 + 2) / 3, about 0.73.
    const bool thisIsL = m_children.size() <= that.m_children.size();
    const FT_JoinORXIterator& lesser = thisIsL ? *this : that;
    const FT_JoinORXIterator& greater = thisIsL ? that : *this;
    const std::size_t a = greater.m_children.size();
    if (a == 0) return 0.0;  // two empty unions: the same query
    const ft::MatchResult match = ft::greedyMatch(lesser.childPointers(), greater.childPointers());
    return ft::clampDistance((match.sum + static_cast<double>(match.unmatchedTheirs)) /
                             static_cast<double>(a));
  }
  // The best-matching child stands for one of n; the others are unmatched.
  const std::size_t n = m_children.size();
  if (n == 0) return 1.0;
  double best = 1.0;
  for (const auto& child : m_children) best = std::min(best, child->compareTo(other));
  return ft::clampDistance((static_cast<double>(n - 1) + best) / static_cast<double>(n));
}

UniqueAddress FT_JoinORXIterator::getKey() {
  ensureAttached();
  return m_key;
}

void FT_JoinORXIterator::operator++() {
  ensureAttached();
  if (!m_end) step();
}

// Same as operator++: step goes by m_direction, so the operator called does not choose the way.
void FT_JoinORXIterator::operator--() {
  ensureAttached();
  if (!m_end) step();
}

// Always in the join's own direction. The empty heap of a deferred join is
// built first.
bool FT_JoinORXIterator::join(UniqueAddress key, int /*direction*/) {
  ensureAttached();
  ChildHeap& heap = heapOfDirection();
  if (heap.empty()) build();
  const bool descending = m_direction < 0;
  // Only children still short of the key are moved, one at a time from the top. With current keys
  // 3, 5, 12 in an ascending join to 10, the first might land on 11 and sink, the second on 10;
  // the key is then 10 and the child at 12 was not touched. A key behind the current top moves
  // nothing.
  while (!heap.empty()) {
    Entry& top = heap.top();
    if (descending ? !(key < top.key) : !(top.key < key)) {
      m_key = top.key;
      m_end = false;
      return true;
    }
    if (!top.child->join(key, m_direction)) {
      top.ended = true;
      heap.removeTop();
    } else {
      top.key = top.child->getKey();
      heap.sinkTop();
    }
  }
  m_end = true;
  return false;
}

void FT_JoinORXIterator::joinBound(UniqueAddress key) {
  ensureAttached();
  for (const auto& child : m_children) {
    child->joinBound(key);
    if (child->isEnd()) continue;
    const UniqueAddress childKey = child->getKey();
    if (childKey < m_key) m_key = childKey;
    if (childKey == key) break;
  }
}

std::optional<UniqueAddress> FT_JoinORXIterator::peek(UniqueAddress key) {
  ensureAttached();
  std::optional<UniqueAddress> best;
  for (const auto& child : m_children) {
    const std::optional<UniqueAddress> answer = child->peek(key);
    if (!answer) continue;
    if (!best || *best < *answer) best = answer;
    if (*answer == key) break;
  }
  return best;
}

bool FT_JoinORXIterator::nextKeyEquals() {
  ensureAttached();
  if (m_exclusive) return false;
  const ChildHeap& heap = heapOfDirection();
  if (heap.empty()) return false;
  const UniqueAddress key = heap.top().key;
  // An entry deeper in the heap that equals the top has an equal parent, and so on up to index 1
  // or 2, so these two slots settle it for the other children. After them only the top child
  // itself can repeat the key.
  if (heap.size() > 1 && heap.at(1).key == key) return true;
  if (heap.size() > 2 && heap.at(2).key == key) return true;
  return heap.top().child->nextKeyEquals();
}

std::unique_ptr<FT_Iterator> FT_JoinORXIterator::beginTyped(int direction) {
  ensureAttached();
  FT_IteratorList copies;
  copies.reserve(m_children.size());
  for (const auto& child : m_children) copies.push_back(child->beginTyped(direction));
  return makeCopy(std::move(copies), direction);
}

std::unique_ptr<FT_Iterator> FT_JoinORXIterator::makeCopy(FT_IteratorList children, int direction) const {
  return std::make_unique<FT_JoinORXIterator>(getUID(), std::move(children), direction, m_exclusive, false);
}

bool FT_JoinORXIterator::limitBy(UniqueAddress key) {
  ensureAttached();
  for (const auto& child : m_children) child->limitBy(key);
  m_ascending.clear();
  m_descending.clear();
  // A limit can end children; their answers are ignored above because build asks each one again.
  build();
  return !m_end;
}

void FT_JoinORXIterator::scanQueryTree(ScanVisitor visitor, int depth) const {
  visitor(*this, depth);
  for (const auto& child : m_children) child->scanQueryTree(visitor, depth + 1);
}

int FT_JoinORXIterator::getDepth() const {
  int deepest = 0;
  for (const auto& child : m_children) deepest = std::max(deepest, child->getDepth());
  return deepest + 1;
}

void FT_JoinORXIterator::stop() {
  ensureAttached();
  // Only the flag changes; the heap and the children keep their position.
  m_end = true;
}

bool FT_JoinORXIterator::forAll(Predicate predicate) const {
  if (!predicate(*this)) return false;
  for (const auto& child : m_children) {
    if (!child->forAll(predicate)) return false;
  }
  return true;
}

FT_Iterator::VisitResult FT_JoinORXIterator::applyVisitor(Visitor visitor) {
  ensureAttached();
  VisitResult result = visitor(*this);
  if (result.changed) return result;
  ChildHeap& heap = heapOfDirection();
  if (heap.empty()) return result;
  const VisitResult childResult = heap.top().child->applyVisitor(visitor);
  if (childResult.changed) {
    if (childResult.valid && !heap.top().child->isEnd()) {
      // The visitor may have moved the child, so its cached key is read again before the heap is
      // put in order; an invalid or ended child leaves the heap.
      heap.top().key = heap.top().child->getKey();
      heap.sinkTop();
    } else {
      heap.removeTop();
    }
    result.valid = !heap.empty();
    m_end = heap.empty();
    if (!m_end) m_key = heap.top().key;
  }
  return result;
}

// readORX reads these fields in this order and with these widths, so both must change together.
void FT_JoinORXIterator::serializeFTIterator(std::vector<std::byte>& buf) const {
  ft::writeKeyTypeId(buf);
  ft::writeDirection(buf, m_direction);
  serial::write<std::uint8_t>(buf, m_exclusive ? 1 : 0);
  ft::writeCount32(buf, m_children.size());
  for (const auto& child : m_children) child->serialize(buf);
}

UniqueAddress FT_JoinORXIterator::topKey() const {
  if (!m_ascending.empty()) return m_ascending.top().key;
  if (!m_descending.empty()) return m_descending.top().key;
  return UniqueAddress();
}

const FT_Iterator* FT_JoinORXIterator::topChild() const {
  if (!m_ascending.empty()) return m_ascending.top().child;
  if (!m_descending.empty()) return m_descending.top().child;
  return nullptr;
}

FT_OR_ORXIteratorFactory::FT_OR_ORXIteratorFactory(bool exclusive) : m_exclusive(exclusive) {}

FT_OR_ORXIteratorFactory::~FT_OR_ORXIteratorFactory() = default;

void FT_OR_ORXIteratorFactory::add(std::unique_ptr<FT_Iterator> child) {
  if (child) m_children.push_back(std::move(child));
}

std::unique_ptr<FT_Iterator> FT_OR_ORXIteratorFactory::release(int direction, bool deferInit) {
  if (m_children.empty()) return nullptr;
  // The lone child comes back without a join, so direction, deferInit and the exclusive flag have
  // no effect on it; keys it repeats stay repeated.
  if (m_children.size() == 1) {
    FT_IteratorPtr only = std::move(m_children.front());
    m_children.clear();
    return only;
  }
  FT_IteratorList children = std::move(m_children);
  m_children.clear();
  return std::make_unique<FT_JoinORXIterator>(std::move(children), direction, m_exclusive,
                                              deferInit);
}

std::unique_ptr<FT_Iterator> FT_OR_ORXIteratorFactory::releaseWithObserver(
    int direction, FT_JoinORXIterator*& out, bool deferInit) {
  out = nullptr;
  if (m_children.empty()) return nullptr;
  FT_IteratorList children = std::move(m_children);
  m_children.clear();
  auto join = std::make_unique<FT_JoinORXIterator>(std::move(children), direction, m_exclusive,
                                                   deferInit);
  // The observer pointer does not own the join and dangles once the returned pointer is destroyed.
  out = join.get();
  return join;
}

void FT_OR_ORXIteratorFactory::clear() { m_children.clear(); }

}  // namespace kvl
