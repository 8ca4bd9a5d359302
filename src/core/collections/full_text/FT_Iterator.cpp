/*
 * Gives streams their default behaviour and joins their shared helpers. The defaults are built on
 * a few virtual calls: joinKey, stepKey and keyChanged on join, the step operators, isEnd and
 * getKey, and getSignature on serialize, so a subclass that overrides those gets matching results
 * from the rest. The functions in ft combine child signatures, pair up children to measure
 * distance, and write the fields that serialized bodies have in common.
 */
#include "core/collections/full_text/FT_Iterator.hpp"

#include <atomic>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/sha256.hpp"

namespace kvl {

namespace {
// Holds 1 when the library is loaded.
std::atomic<std::uint64_t> g_nextUniqueId{1};
}  // namespace

FT_IteratorBase::FT_IteratorBase() : m_uid(nextUniqueId()) {}

FT_IteratorBase::~FT_IteratorBase() = default;

// Relaxed order is enough: ids only have to differ, and no other memory is published through the
// counter.
std::uint64_t FT_IteratorBase::nextUniqueId() noexcept {
  return g_nextUniqueId.fetch_add(1, std::memory_order_relaxed);
}

const std::type_info& FT_IteratorBase::keyTypeInfo() const { return typeid(UniqueAddress); }

FT_IteratorBase* FT_IteratorBase::find(std::uint64_t uniqueId) {
  return uniqueId == m_uid ? this : nullptr;
}

bool FT_IteratorBase::isSimple() const { return false; }

double FT_IteratorBase::compareTo(const FT_IteratorBase& other) const {
  // The richer structure decides: a simple stream lets a join measure it.
  if (isSimple() && !other.isSimple()) return other.compareToImpl(*this);
  return compareToImpl(other);
}

// Over two items, skip(2) returns true and leaves the stream at its end, while skip(3) consumes
// both and returns false.
bool FT_IteratorBase::skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (isEnd()) return false;
    next();
  }
  return true;
}

void FT_IteratorBase::detach() {}

FT_Iterator::~FT_Iterator() = default;

std::unique_ptr<FT_IteratorBase> FT_Iterator::begin() { return beginFT(); }

std::unique_ptr<FT_Iterator> FT_Iterator::beginFT() { return beginTyped(-1); }

bool FT_Iterator::isSimple() const {
  const std::uint16_t id = getSerialTypeId();
  return id == 1 || id == 2;
}

// Hashes the serialized form, type id included, so streams that serialize alike share a signature.
// One that cannot serialize throws here.
void FT_Iterator::getSignature(std::vector<std::uint8_t>& out) const {
  std::vector<std::byte> bytes;
  serialize(bytes);
  appendSha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
}

bool FT_Iterator::joinKey(UniqueAddress& key, int direction) {
  if (!join(key, direction)) return false;
  key = getKey();
  return true;
}

// The end is tested after the step, because getKey needs an item; the key is unchanged when false
// is returned.
bool FT_Iterator::stepKey(int direction, UniqueAddress& key) {
  if (direction < 0) {
    --*this;
  } else {
    ++*this;
  }
  if (isEnd()) return false;
  key = getKey();
  return true;
}

bool FT_Iterator::keyChanged(UniqueAddress& last) {
  const UniqueAddress key = getKey();
  if (key == last) return false;
  last = key;
  return true;
}

// This and the next three methods treat the stream as a leaf: the callback sees this iterator
// alone.
void FT_Iterator::scanQueryTree(ScanVisitor visitor, int depth) const { visitor(*this, depth); }

int FT_Iterator::getDepth() const { return 1; }

bool FT_Iterator::forAll(Predicate predicate) const { return predicate(*this); }

FT_Iterator::VisitResult FT_Iterator::applyVisitor(Visitor visitor) { return visitor(*this); }

void FT_Iterator::fetchKeys(KeySink sink, std::size_t batchSize) {
  // With 0 the size test below would match once, on the empty buffer, and then never again, so
  // batches would not be cut.
  if (batchSize == 0) THROWF(InputException) << "fetchKeys: batch size must be at least 1";
  std::vector<UniqueAddress> buffer;
  buffer.reserve(batchSize);
  // Walks an ascending copy, so this stream keeps its position. Five keys with batch size 2 reach
  // the sink as 2, 2 and 1; an empty stream never calls it. The buffer is reused, so a sink must
  // not keep the pointer.
  auto copy = beginTyped(+1);
  while (!copy->isEnd()) {
    if (buffer.size() == batchSize) {
      sink(buffer.data(), buffer.size());
      buffer.clear();
    }
    buffer.push_back(copy->getKey());
    ++*copy;
  }
  if (!buffer.empty()) sink(buffer.data(), buffer.size());
}

void FT_Iterator::serialize(std::vector<std::byte>& buf) const {
  serial::write<std::uint16_t>(buf, getSerialTypeId());
  serializeFTIterator(buf);
}

FT_IteratorFactory::~FT_IteratorFactory() = default;

namespace ft {

void collectSignatures(std::span<FT_Iterator* const> children, bool smallestSimpleOnly,
                       std::vector<std::uint8_t>& sigs) {
  if (!smallestSimpleOnly) {
    for (const FT_Iterator* child : children) child->getSignature(sigs);
    return;
  }
  std::vector<std::uint8_t> simple;
  for (const FT_Iterator* child : children) {
    if (child->isSimple()) child->getSignature(simple);
  }
  // Sorting first makes the surviving digest independent of the children's order: three simple
  // children give 96 bytes, cut to 32.
  sortBlobs32(simple);
  if (simple.size() > kSha256DigestSize) simple.resize(kSha256DigestSize);
  sigs.insert(sigs.end(), simple.begin(), simple.end());
  for (const FT_Iterator* child : children) {
    if (!child->isSimple()) child->getSignature(sigs);
  }
}

// Sorting makes the digest independent of child order; it also reorders the caller's sigs in
// place.
void appendSortedDigest(std::vector<std::uint8_t>& sigs, std::vector<std::uint8_t>& out) {
  sortBlobs32(sigs);
  appendSha256(sigs, out);
}

// Each child takes the nearest candidate still free, so the order of mine matters and the sum need
// not be minimal. If A is 0.1 from X and 0.2 from Y, and B is 0 from X and 1 from Y, A takes X and
// the sum is 1.1, not 0.2. On a tie the earlier candidate wins.
MatchResult greedyMatch(std::span<FT_Iterator* const> mine, std::span<FT_Iterator* const> theirs) {
  MatchResult result;
  std::vector<FT_Iterator*> candidates(theirs.begin(), theirs.end());
  for (const FT_Iterator* child : mine) {
    if (candidates.empty()) {
      ++result.unmatchedMine;
      continue;
    }
    std::size_t best = 0;
    double bestDistance = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const double d = child->compareTo(*candidates[i]);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    result.sum += bestDistance;
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
  }
  result.unmatchedTheirs = candidates.size();
  return result;
}

std::ostream& dumpJoin(std::ostream& os, const char* name, const void* self,
                       std::span<FT_Iterator* const> children) {
  os << name << "@" << self << "[";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) os << ",";
    children[i]->dump(os);
  }
  return os << "]";
}

void writeKeyTypeId(std::vector<std::byte>& buf) {
  serial::write<std::uint64_t>(buf, serial::typeId<UniqueAddress>());
}

void writeDirection(std::vector<std::byte>& buf, int direction) {
  serial::write<std::int8_t>(buf, direction > 0 ? std::int8_t{1} : std::int8_t{-1});
}

void writeCount32(std::vector<std::byte>& buf, std::size_t count) {
  // The cast below would wrap: a count of 4294967296 would be written as 0.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    THROWF(InternalException) << "Too many items to serialize: " << count;
  }
  serial::write<std::uint32_t>(buf, static_cast<std::uint32_t>(count));
}

}  // namespace ft
}  // namespace kvl
