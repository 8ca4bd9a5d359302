/*
 * Walks the first child and skips the keys that the other children yield. Work goes through
 * ensureReady(), which fills the heap of subtracted streams on first use or rebuilds it after
 * detach(), and then through stepToAdmitted(), which steps the base until admit() lets its key
 * pass. The heap entries store a copy of each child's key, so whatever moves a child outside
 * admit() must renew its entry and call prepare() again, as limitBy() does. Since a subtracted
 * stream is moved in m_direction alone, a key once passed cannot be tested again.
 */
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/sha256.hpp"

namespace kvl {

FT_ANDNOTIterator::FT_ANDNOTIterator(std::uint64_t uniqueId, FT_IteratorList children,
                                     int direction, bool deferInit)
    : FT_Iterator(uniqueId), m_direction(ft::joinDirection(direction)), m_children(std::move(children)) {
  // An empty list and null children are refused before a child is used, so base() and the loops
  // over the children need no checks of their own.
  if (m_children.empty()) THROWF(InputException) << "Needed at least 1 inner-iterator";
  for (const auto& child : m_children) {
    if (!child) THROWF(InternalException) << "FT_ANDNOTIterator: null inner iterator";
  }
  if (!deferInit) fill();
}

FT_ANDNOTIterator::FT_ANDNOTIterator(FT_IteratorList children, int direction, bool deferInit)
    : FT_ANDNOTIterator(nextUniqueId(), std::move(children), direction, deferInit) {}

FT_ANDNOTIterator::~FT_ANDNOTIterator() = default;

std::vector<FT_Iterator*> FT_ANDNOTIterator::childPointers(std::size_t from) const {
  std::vector<FT_Iterator*> list;
  for (std::size_t i = from; i < m_children.size(); ++i) list.push_back(m_children[i].get());
  return list;
}

// std heap order: the "largest" under this relation is on top, i.e. the
// largest key descending and the smallest ascending.
bool FT_ANDNOTIterator::heapBefore(const Entry& a, const Entry& b) const noexcept {
  return m_direction < 0 ? a.key < b.key : b.key < a.key;
}

// True when no subtracted stream holds `key`. Moves the subtracted streams
// forward, never past `key`.
bool FT_ANDNOTIterator::admit(UniqueAddress key) {
  const auto before = [this](const Entry& a, const Entry& b) { return heapBefore(a, b); };
  // Ascending, with base key 7 and stream keys 3, 5 and 9: 3 and 5 are in turn joined to 7. If one
  // lands on 7, it comes to the top and the key is refused; if both land beyond, the top is past 7
  // and the key is admitted.
  while (!m_exclusions.empty()) {
    Entry& top = m_exclusions.front();
    if (top.key == key) return false;
    const bool past = m_direction < 0 ? top.key < key : key < top.key;
    // The top is the stream furthest behind, so when it is past the key, the others are too.
    if (past) return true;
    // pop_heap puts the entry at the back, where its key can change without breaking the heap
    // order.
    std::pop_heap(m_exclusions.begin(), m_exclusions.end(), before);
    Entry& moved = m_exclusions.back();
    if (moved.child->join(key, m_direction) && !moved.child->isEnd()) {
      moved.key = moved.child->getKey();
      std::push_heap(m_exclusions.begin(), m_exclusions.end(), before);
    } else {
      // A stream that has ended can subtract nothing more, so its entry is dropped.
      m_exclusions.pop_back();
    }
  }
  return true;
}

void FT_ANDNOTIterator::stepBase() {
  if (m_direction < 0) {
    --base();
  } else {
    ++base();
  }
}

void FT_ANDNOTIterator::stepToAdmitted() {
  while (!base().isEnd() && !admit(base().getKey())) stepBase();
}

void FT_ANDNOTIterator::prepare() {
  std::make_heap(m_exclusions.begin(), m_exclusions.end(),
                 [this](const Entry& a, const Entry& b) { return heapBefore(a, b); });
  stepToAdmitted();
}

void FT_ANDNOTIterator::fill() {
  m_filled = true;
  m_exclusions.clear();
  if (base().isEnd()) return;
  m_exclusions.reserve(m_children.size() - 1);
  for (std::size_t i = 1; i < m_children.size(); ++i) {
    FT_Iterator& child = *m_children[i];
    // A child at its end has no key to enter. The heap order is made afterwards, in prepare().
    if (!child.isEnd()) m_exclusions.push_back({&child, child.getKey()});
  }
  prepare();
}

void FT_ANDNOTIterator::ensureReady() {
  if (m_detached) {
    m_detached = false;
    m_filled = true;
    m_exclusions.clear();
    // No saved key means that the base had ended before the detach; a failed join means that
    // nothing is left from that key on. In both cases the base is stopped, as isEnd() asks only
    // the base.
    if (!m_savedKey || !base().join(*m_savedKey, m_direction)) {
      base().stop();
      return;
    }
    // All subtracted streams are joined again, including those dropped from the old heap. The base
    // may now stand on another key than the saved one, or on one that is subtracted; prepare()
    // moves it on if needed.
    for (std::size_t i = 1; i < m_children.size(); ++i) {
      FT_Iterator& child = *m_children[i];
      if (child.join(*m_savedKey, m_direction) && !child.isEnd()) {
        m_exclusions.push_back({&child, child.getKey()});
      }
    }
    prepare();
    return;
  }
  if (!m_filled) fill();
}

bool FT_ANDNOTIterator::isEnd() {
  ensureReady();
  return base().isEnd();
}

void FT_ANDNOTIterator::next(UniqueAddress* outKey) {
  ensureReady();
  if (base().isEnd()) return;
  // The caller gets the key from before the step; at the end outKey is left untouched.
  if (outKey) *outKey = base().getKey();
  stepBase();
  stepToAdmitted();
}

const std::type_info& FT_ANDNOTIterator::typeInfo() const { return typeid(FT_ANDNOTIterator); }

std::ostream& FT_ANDNOTIterator::dump(std::ostream& os) const {
  return ft::dumpJoin(os, "ANDNOT", this, childPointers(0));
}

FT_IteratorBase* FT_ANDNOTIterator::find(std::uint64_t uniqueId) {
  if (uniqueId == getUID()) return this;
  for (const auto& child : m_children) {
    if (FT_IteratorBase* found = child->find(uniqueId)) return found;
  }
  return nullptr;
}

void FT_ANDNOTIterator::getSignature(std::vector<std::uint8_t>& out) const {
  // The base counts as itself; the subtracted streams as a set.
  std::vector<std::uint8_t> outer;
  base().getSignature(outer);
  std::vector<std::uint8_t> subtracted;
  ft::collectSignatures(childPointers(1), true, subtracted);
  ft::appendSortedDigest(subtracted, outer);
  appendSha256(outer, out);
}

void FT_ANDNOTIterator::detach() {
  // A second call must not read the detached base again and replace the saved key.
  if (m_detached) return;
  // A deferred iterator that was never used has nothing to remember beyond
  // where its base stands.
  m_savedKey = base().isEnd() ? std::nullopt : std::optional<UniqueAddress>(base().getKey());
  for (const auto& child : m_children) child->detach();
  m_exclusions.clear();
  m_detached = true;
}

// 1 - (1 - s)(1 - a): a the distance of the bases, s of the subtracted sets.
// A subtracted stream without a partner on the other side counts 1.0, and the
// sum is taken over the larger of the two counts, so s stays in [0, 1] (and
// is 0 when neither has subtracted streams).
double FT_ANDNOTIterator::compareToImpl(const FT_IteratorBase& other) const {
  if (typeid(other) != typeid(*this)) return 1.0;
  const auto& that = static_cast<const FT_ANDNOTIterator&>(other);
  const double a = ft::clampDistance(base().compareTo(that.base()));
  const std::size_t mine = m_children.size() - 1;
  const std::size_t theirs = that.m_children.size() - 1;
  double s = 0.0;
  if (const std::size_t larger = std::max(mine, theirs); larger > 0) {
    const ft::MatchResult match = ft::greedyMatch(childPointers(1), that.childPointers(1));
    // With two streams here, one there, a matched pair at 0.2 and one stream left over, s is (0.2
    // + 1) / 2 = 0.6. Bases at distance 0.5 then give 1 - 0.4 * 0.5 = 0.8.
    s = (match.sum + static_cast<double>(match.unmatchedMine + match.unmatchedTheirs)) /
        static_cast<double>(larger);
    s = ft::clampDistance(s);
  }
  return ft::clampDistance(1.0 - (1.0 - s) * (1.0 - a));
}

UniqueAddress FT_ANDNOTIterator::getKey() {
  ensureReady();
  return base().getKey();
}

// Meant for an ascending iterator: against m_direction, admit() would take streams that have
// already moved on as past the key and let subtracted keys through.
void FT_ANDNOTIterator::operator++() {
  ensureReady();
  if (base().isEnd()) return;
  ++base();
  while (!base().isEnd() && !admit(base().getKey())) ++base();
}

void FT_ANDNOTIterator::operator--() {
  ensureReady();
  if (base().isEnd()) return;
  --base();
  while (!base().isEnd() && !admit(base().getKey())) --base();
}

// In the iterator's own direction (its heap is ordered for it): the base
// joins the key, then moves on to the first admitted key.
bool FT_ANDNOTIterator::join(UniqueAddress key, int /*direction*/) {
  ensureReady();
  // Only the base is joined here. The subtracted streams follow in admit(), and only as far as the
  // base's new key requires.
  if (!base().join(key, m_direction)) return false;
  stepToAdmitted();
  return !base().isEnd();
}

void FT_ANDNOTIterator::joinBound(UniqueAddress) {
  THROWF(InternalException) << "FT_ANDNOTIterator::joinBound not supported";
}

std::optional<UniqueAddress> FT_ANDNOTIterator::peek(UniqueAddress) {
  throw std::runtime_error("FT_ANDNOTIterator::peek not implemented");
}

bool FT_ANDNOTIterator::nextKeyEquals() { return base().nextKeyEquals(); }

// The copy has its own children and keeps this iterator's id. It is filled at once, so its heap is
// ordered for the direction given, which may differ from this one's.
std::unique_ptr<FT_Iterator> FT_ANDNOTIterator::beginTyped(int direction) {
  ensureReady();
  FT_IteratorList copies;
  copies.reserve(m_children.size());
  for (const auto& child : m_children) copies.push_back(child->beginTyped(direction));
  return std::make_unique<FT_ANDNOTIterator>(getUID(), std::move(copies), direction, false);
}

bool FT_ANDNOTIterator::limitBy(UniqueAddress key) {
  ensureReady();
  if (!base().limitBy(key)) return false;
  // The limit can change where a stream stands, so the entries are collected anew with fresh keys,
  // and prepare() restores the heap order. Streams that fail the limit or have ended are left out.
  std::vector<Entry> kept;
  kept.reserve(m_exclusions.size());
  for (const Entry& entry : m_exclusions) {
    if (entry.child->limitBy(key) && !entry.child->isEnd()) {
      kept.push_back({entry.child, entry.child->getKey()});
    }
  }
  m_exclusions = std::move(kept);
  prepare();
  return !base().isEnd();
}

void FT_ANDNOTIterator::scanQueryTree(ScanVisitor visitor, int depth) const {
  visitor(*this, depth);
  for (const auto& child : m_children) child->scanQueryTree(visitor, depth + 1);
}

int FT_ANDNOTIterator::getDepth() const {
  int deepest = 0;
  for (const auto& child : m_children) deepest = std::max(deepest, child->getDepth());
  return deepest + 1;
}

void FT_ANDNOTIterator::stop() {
  ensureReady();
  base().stop();
}

bool FT_ANDNOTIterator::forAll(Predicate predicate) const {
  if (!predicate(*this)) return false;
  for (const auto& child : m_children) {
    if (!child->forAll(predicate)) return false;
  }
  return true;
}

// The visitor sees this iterator first and goes on to the base only if nothing changed. The
// subtracted streams are not visited.
FT_Iterator::VisitResult FT_ANDNOTIterator::applyVisitor(Visitor visitor) {
  ensureReady();
  const VisitResult own = visitor(*this);
  if (own.changed) return own;
  VisitResult result = base().applyVisitor(visitor);
  // The changed base may stand on a subtracted key. admit() has just refused that key, so the base
  // steps once before the search goes on; if it runs out, the result is no longer valid.
  if (result.changed && result.valid && !base().isEnd() && !admit(base().getKey())) {
    stepBase();
    stepToAdmitted();
    if (base().isEnd()) result.valid = false;
  }
  return result;
}

// Writes the direction, a 64-bit child count and then the children in order, which keeps the base
// first.
void FT_ANDNOTIterator::serializeFTIterator(std::vector<std::byte>& buf) const {
  ft::writeKeyTypeId(buf);
  ft::writeDirection(buf, m_direction);
  serial::write<std::uint64_t>(buf, m_children.size());
  for (const auto& child : m_children) child->serialize(buf);
}

}  // namespace kvl
