// Member definitions of MorphingBIndex (mb_index.hpp). Included only by the
// translation units that instantiate it explicitly (mb_index.cpp for
// UniqueAddress items), with the containers' own definitions.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <limits>
#include <span>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/collections/b_index/bindex_interface_impl.hpp"
#include "core/collections/b_index/bindex_iterator_impl.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/small_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/utils/Demangle.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace bindex::detail {

// Expands to one build function per K, so entry k makes the table for the k-th alternative. The
// constructor passes 0 to 6; the list of alternatives must therefore stay in the order of the
// bindex::type numbers, or a kind would be served by another container's functions.
template <typename Definition, typename Builders, std::size_t... K>
Builders interfaceBuilders(std::index_sequence<K...>) {
  return {&interface::build<Definition, typename Definition::template alternative<K>>...};
}

// The container type is erased from the argument, so nothing checks that the builder fits the
// pointer. Caller and builder have to agree on the kind; beginJoin picks both from the current
// one.
template <typename Definition>
using IteratorBuilder = iterator::Impl<typename Definition::item_type> (*)(std::shared_ptr<void>);

// Wraps the iterator that slot 14 of kind K made in that kind's table.
template <typename Definition, std::size_t... K>
std::array<IteratorBuilder<Definition>, sizeof...(K)> iteratorBuilders(std::index_sequence<K...>) {
  using T = typename Definition::item_type;
  return {&iterator::makeImpl<
      T, typename container_ops<T, typename Definition::template alternative<K>>::iterator_type>...};
}

// The smallest power of two not below n (1 for n <= 1).
inline std::uint32_t powerOfTwoAtLeast(std::uint64_t n) noexcept {
  // Called below with at most 4 items, so the doubling stays far inside 32 bits: 3 goes 1, 2, 4
  // and 4 also stops at 4.
  std::uint32_t c = 1;
  while (c < n) c *= 2;
  return c;
}

}  // namespace bindex::detail

template <typename T, typename A, typename Cmp>
std::uint32_t MorphingBIndex<T, A, Cmp>::maxSizeFor(std::uint32_t requested) noexcept {
  // Doubling runs in 64 bits so that a request near the 32-bit limit cannot wrap and loop on. A
  // request of 49 goes 6, 12, 24, 48, 96; a request of 0 to 6 stays at 6.
  std::uint64_t size = 6;
  while (size < requested) size *= 2;
  // The largest 6 * 2^k that fits 32 bits is 3221225472. A request above it doubles to 6442450944
  // and is cut to 4294967295, the one result that is not of the form 6 * 2^k.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// Sets up the builders only: no container exists and m_impl holds no usable table until initAs
// runs. The requested maximum is rounded up here, so getMaxSize may return more than was asked
// for.
template <typename T, typename A, typename Cmp>
MorphingBIndex<T, A, Cmp>::MorphingBIndex(Memspace& memspace, std::uint32_t maxSize)
    : m_memspace(&memspace),
      m_max_size(maxSizeFor(maxSize)),
      m_multimorph(bindex::detail::interfaceBuilders<Definition, typename Morph::Builders>(
          std::make_index_sequence<bindex::kTypeCount>())) {}

// Delegates first, so the object already counts as constructed when openExisting runs, and its
// destructor runs if that throws. The block checks take their default, atOpen.
template <typename T, typename A, typename Cmp>
MorphingBIndex<T, A, Cmp>::MorphingBIndex(Memspace& memspace, const A& address, bindex::type kind,
                                          std::uint32_t maxSize)
    : MorphingBIndex(memspace, maxSize) {
  openExisting(address, kind);
}

// Does not call destroy: the persisted records outlive this object, and the owner can reopen them
// from its reference word and kind.
template <typename T, typename A, typename Cmp>
MorphingBIndex<T, A, Cmp>::~MorphingBIndex() = default;

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::requireNull(const char* operation) const {
  // Initialising over a live container would drop the only handle this object has on its records,
  // so the test comes before anything is built.
  if (!isNull()) {
    THROWF(InternalException) << operation << " can only be called on null instance of "
                              << "class " << demangledName(typeid(*this));
  }
}

template <typename T, typename A, typename Cmp>
template <typename Alt, typename... Args>
void MorphingBIndex<T, A, Cmp>::initAs(Args&&... args) {
  // The table returned belongs to the container just built. m_impl and m_multimorph have to change
  // together, since the forwarding methods read the container from m_impl while getIndexType asks
  // m_multimorph.
  m_impl = m_multimorph.template init<Alt>(std::forward<Args>(args)...);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::createNew() {
  requireNull("createNew");
  initAs<typename Definition::empty_type>(*m_memspace);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::createNew(const T& item) {
  requireNull("createNew");
  initAs<typename Definition::itty_type>(item);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::openExisting(const A& address, bindex::type kind, bindex::BlockChecks checks) {
  // Owners persist the kind as one byte; only its low byte counts.
  const auto number = static_cast<std::uint8_t>(kind);
  // Tested before the null check, so an unknown kind is reported even on an index already in use.
  // It also lets the switch below do without a default case.
  if (number >= bindex::kTypeCount) THROWF(InternalException) << "unknown morphing bindex type";
  requireNull("openExisting");
  // For kind 1 these 8 bytes are item bytes and not an address. That does no harm: validateRecord
  // returns at once for kinds 0 and 1, and their cases below do not use record.
  const mptr record(*m_memspace, bindex::reference_word<A>::address(address));
  // Only the presence of the member counts, not its value. The check precedes initAs, so a throw
  // leaves no container behind and openExisting can be called again.
  if constexpr (requires { A::kValidatedOnOpen; }) {
    validateRecord(record.m_address, static_cast<bindex::type>(number), checks);
  }
  switch (static_cast<bindex::type>(number)) {
    case bindex::type::EmptyIndex:
      initAs<typename Definition::empty_type>(*m_memspace);
      break;
    case bindex::type::IttyIndex:
      // The whole word is decoded here, not just its first 8 bytes, because the item may be wider
      // than an address.
      initAs<typename Definition::itty_type>(Definition::itty_type::fromWord(address));
      break;
    case bindex::type::SortedSequence2:
      initAs<typename Definition::template sequence_type<2>>(record);
      break;
    case bindex::type::SortedSequence3:
      initAs<typename Definition::template sequence_type<3>>(record);
      break;
    case bindex::type::SortedSequence4:
      initAs<typename Definition::template sequence_type<4>>(record);
      break;
    case bindex::type::SortedVector:
      initAs<typename Definition::vector_type>(record);
      break;
    case bindex::type::BIndex:
      initAs<typename Definition::bindex_type>(record);
      // Has to follow initAs, as there is no b-index to set the mode on before it. It applies
      // whether or not the word type declares kValidatedOnOpen.
      if (checks == bindex::BlockChecks::whenRead) {
        m_multimorph.template get<typename Definition::bindex_type>().checkBlocksWhenRead();
      }
      break;
  }
}

namespace bindex::detail {

inline void throwDamaged(std::uint64_t address, const char* what) {
  THROWF(InternalException) << "Corrupted morphing bindex record found at " << address << ": " << what;
}

// The allocation size of a live record, or the damage named.
inline std::uint64_t liveRecordSize(Memspace& memspace, std::uint64_t address, std::uint64_t atLeast) {
  std::uint64_t size = 0;
  // The zero test short-circuits, so the allocator is not asked about address 0. On success
  // isAllocated has filled size for the comparison below.
  if (address == 0 || !memspace.getAllocator().isAllocated(address, &size)) {
    throwDamaged(address, "not a live allocation");
  }
  // An allocation larger than needed is accepted; only a smaller one counts as damage, since
  // reading the record would run past its end.
  if (size < atLeast) throwDamaged(address, "allocation too small");
  return size;
}

// A sorted-vector record (kind 5, b-index blocks): a live allocation whose
// header fits it (the vector's own check), not empty where items are due.
template <typename Vector>
void validateVectorRecord(Memspace& memspace, std::uint64_t address, bool nonEmpty) {
  // Proves that the header lies inside a live allocation before the vector below reads it. Only
  // then can validate compare the header's own numbers with the allocation.
  liveRecordSize(memspace, address, Vector::kHeaderSize);
  const Vector vector{mptr(memspace, address)};
  vector.validate("morphing bindex record");
  // Asked last, because the item count comes from the header that validate has just accepted.
  if (nonEmpty && vector.empty()) throwDamaged(address, "empty data block");
}

}  // namespace bindex::detail

// Works from the outside in for kind 6: root record, tree head, the head's links, then each node
// and its block. Every address read from a record is passed to liveRecordSize before the memory
// behind it is mapped here. Kinds 0 to 5 return from inside the switch.
template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::validateRecord(std::uint64_t address, bindex::type kind,
                                               bindex::BlockChecks checks) const {
  using BIndex = typename Definition::bindex_type;
  using format = typename BIndex::format;
  Memspace& memspace = *m_memspace;
  switch (kind) {
    case bindex::type::EmptyIndex:
    case bindex::type::IttyIndex:
      return;
    case bindex::type::SortedSequence2:
    case bindex::type::SortedSequence3:
    case bindex::type::SortedSequence4:
      // The kind number doubles as the item count: kind 3 with 16-byte items needs at least 48
      // bytes.
      bindex::detail::liveRecordSize(memspace, address, sizeof(T) * static_cast<std::uint64_t>(kind));
      return;
    case bindex::type::SortedVector:
      // An empty vector is accepted here, because erasing in place can leave kind 5 with no items.
      bindex::detail::validateVectorRecord<typename Definition::vector_type>(memspace, address, false);
      return;
    case bindex::type::BIndex:
      break;
  }
  bindex::detail::liveRecordSize(memspace, address, BIndex::kRootSize);
  // The lambda limits the lock's life to this one read, so the root is no longer held while the
  // head and the nodes are checked.
  const std::uint64_t head = [&] {
    MemLock lock = memspace.getPrefix().mapRange(address, BIndex::kRootSize, AccessOptions::read);
    return loadLE<std::uint64_t>(lock.data() + 10);
  }();
  // The head is a record of node size, so the same minimum serves it and the nodes.
  bindex::detail::liveRecordSize(memspace, head, BIndex::kNodeSize);
  std::array<std::uint64_t, 3> links;
  std::uint32_t nodeCount;
  {
    MemLock lock = memspace.getPrefix().mapRange(head, BIndex::kNodeSize, AccessOptions::read);
    // Reads root, leftmost and rightmost, in that order, from bytes 0, 8 and 16; the u32 node
    // count follows at byte 24.
    for (std::size_t i = 0; i < 3; ++i) links[i] = loadLE<std::uint64_t>(lock.data() + 8 * i);
    nodeCount = loadLE<std::uint32_t>(lock.data() + 24);
  }
  // Every link of the head is its own address or a live node.
  for (std::uint64_t link : links) {
    if (link != 0 && link != head) bindex::detail::liveRecordSize(memspace, link, BIndex::kNodeSize);
  }
  // Root and count have to be zero together: a count of 3 with root 0 is refused, and so is a
  // count of 0 with a root address. The count can then serve as the bound of the walk.
  if ((links[0] == 0) != (nodeCount == 0)) bindex::detail::throwDamaged(head, "node count and root disagree");
  // In order from the leftmost node, each node and its block checked before
  // the step reads its links.
  typename BIndex::tree_type tree(sgtree_base::open(memspace, head, BIndex::kNodeSize, kHeadCountsU32, {}));
  std::uint32_t visited = 0;
  // A node's successor is found through its links, so the body must finish checking a node before
  // increment runs on it.
  for (sg_node_ptr node = tree.begin(); !(node == tree.end()); node = sgtree_base::increment(node)) {
    // With a count of 5, a sixth node stops the walk. Damaged links that lead back to earlier
    // nodes therefore cannot keep this loop going round.
    if (++visited > nodeCount) bindex::detail::throwDamaged(head, "more index nodes than counted");
    bindex::detail::liveRecordSize(memspace, node.getAddress(), BIndex::kNodeSize);
    // All three links are checked, as the next increment may follow a child or climb through the
    // parent. 0 marks a missing child and the head's address is the root's parent, so both are let
    // through.
    for (std::uint64_t link : {node.parentAddress(), node.leftAddress(), node.rightAddress()}) {
      if (link != 0 && link != head) bindex::detail::liveRecordSize(memspace, link, BIndex::kNodeSize);
    }
    // Under whenRead the block address is not even looked at here; openExisting switches the
    // b-index to checking blocks on first read instead.
    if (checks == bindex::BlockChecks::atOpen) {
      // Unlike kind 5, a block reached from an index node must hold an item, hence the true.
      bindex::detail::validateVectorRecord<typename BIndex::block_type>(memspace, format::block(node), true);
    }
  }
  // Catches the opposite damage: links that end early, such as 3 nodes reached where the head
  // counts 5, would silently hide items.
  if (visited != nodeCount) bindex::detail::throwDamaged(head, "fewer index nodes than counted");
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::getAddress(A& out) const {
  // Fetched before out is touched, so a null index throws and leaves the caller's word as it was.
  const A word = getAddress();
  if constexpr (requires { A::kKeepsTail; }) {
    // In kind 1 the item may fill the whole word, so it falls through to the full copy. In the
    // other kinds a 16-byte word gets bytes 0 to 7 and keeps bytes 8 to 15.
    if (getIndexType() != bindex::type::IttyIndex) {
      std::memcpy(static_cast<void*>(&out), &word, sizeof(std::uint64_t));
      return;
    }
  }
  out = word;
}

template <typename T, typename A, typename Cmp>
const typename MorphingBIndex<T, A, Cmp>::Interface& MorphingBIndex<T, A, Cmp>::impl() const {
  // Throws on a null index before a function pointer of m_impl can be called. The forwarding
  // methods rely on this and do no check of their own.
  m_multimorph.requireInitialised();
  return m_impl;
}

template <typename T, typename A, typename Cmp>
bindex::type MorphingBIndex<T, A, Cmp>::currentKind() const {
  // getIndexType is noexcept and would cast a null index's number to a byte that names no kind, so
  // callers that decide by kind come through here.
  m_multimorph.requireInitialised();
  return getIndexType();
}

template <typename T, typename A, typename Cmp>
bindex::type MorphingBIndex<T, A, Cmp>::kindFor(std::uint64_t n) const noexcept {
  // Relies on kinds 0 to 4 being numbered by their item count. With a maxSize of 48, 5 to 48 items
  // give kind 5 and 49 gives kind 6.
  if (n <= 4) return static_cast<bindex::type>(n);
  return n <= m_max_size ? bindex::type::SortedVector : bindex::type::BIndex;
}

// --- kind switches -------------------------------------------------------------

template <typename T, typename A, typename Cmp>
template <typename Alt, typename Make>
void MorphingBIndex<T, A, Cmp>::replaceWith(Make&& make) {
  // Checked before make runs, so a null index allocates nothing.
  m_multimorph.requireInitialised();
  // The old table keeps the old container alive until its records are freed,
  // after the new container exists.
  const Interface old = m_impl;
  // make() is evaluated as the argument, before morphTo starts. If it throws, m_multimorph and
  // m_impl still describe the old container.
  m_impl = m_multimorph.template morphTo<Alt>(make());
  // The new container is already current at this point. The copied table is needed because m_impl
  // no longer names the old container's functions.
  old.destroy(old.m_container, *m_memspace);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::morphToEmpty() {
  m_multimorph.requireInitialised();
  // Nothing to free or build, so an empty index keeps its current container.
  if (getIndexType() == bindex::type::EmptyIndex) return;
  replaceWith<typename Definition::empty_type>([&] { return typename Definition::empty_type(*m_memspace); });
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::morphToItty(const T& item) {
  // There is no early return for kind 1: the call then swaps the held item for the given one.
  replaceWith<typename Definition::itty_type>([&] { return typename Definition::itty_type(item); });
}

template <typename T, typename A, typename Cmp>
template <std::uint32_t N>
void MorphingBIndex<T, A, Cmp>::morphToSequence(const T* items) {
  using Sequence = typename Definition::template sequence_type<N>;
  // The given items replace the current ones and are not merged with them. A caller that wants to
  // keep held items has to copy them into the array first, as morphToAndInsert and morphToAndErase
  // do.
  replaceWith<Sequence>([&] { return Sequence(*m_memspace, items); });
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::morphToSortedVector() {
  using Vector = typename Definition::vector_type;
  m_multimorph.requireInitialised();
  const bindex::type kind = getIndexType();
  if (kind == bindex::type::BIndex) {
    THROWF(InternalException) << "Unable to morph from v_bindex (downgrade not supported)";
  }
  if (kind == bindex::type::SortedVector) return;
  if (kind == bindex::type::EmptyIndex) {
    replaceWith<Vector>([&] { return Vector(*m_memspace, 8); });
    return;
  }
  // Only kinds 1 to 4 get this far, so four slots are enough.
  std::array<T, 4> items;
  const auto n = static_cast<std::uint32_t>(copyTo(items.data()));
  // Three or four items give a capacity of 4. Coming from kind 4 the vector is therefore full, and
  // the insert that morphToAndInsert makes next has to enlarge it.
  replaceWith<Vector>([&] {
    Vector vector(*m_memspace, bindex::detail::powerOfTwoAtLeast(n));
    // Appends the items as raw bytes in the order given; the vector comes out sorted because
    // copyTo wrote them in ascending order.
    vector.append(reinterpret_cast<const std::byte*>(items.data()), n);
    return vector;
  });
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::morphToBIndex() {
  using BIndex = typename Definition::bindex_type;
  using Vector = typename Definition::vector_type;
  m_multimorph.requireInitialised();
  switch (getIndexType()) {
    case bindex::type::BIndex:
      THROWF(InternalException) << "Unable to morph from v_bindex (downgrade not supported)";
      break;
    case bindex::type::EmptyIndex:
      replaceWith<BIndex>([&] { return BIndex(*m_memspace); });
      break;
    case bindex::type::SortedVector: {
      // Copied before m_impl is overwritten, for the same reason as in replaceWith: its destroy
      // function and container are needed once the b-index exists.
      const Interface old = m_impl;
      // The builder gets the live vector as its argument, so its items are read before the switch.
      // They go to a heap buffer because their number is bounded by maxSize and not by 4.
      m_impl = m_multimorph.template morphToWithCopy<BIndex, Vector>([&](const Vector& vector) {
        std::vector<T> items(vector.size());
        bindex::container_ops<T, Vector>::copyTo(vector, items.data());
        return BIndex(*m_memspace, std::span<const T>(items));
      });
      old.destroy(old.m_container, *m_memspace);
      break;
    }
    // Kinds 1 to 4: a small array holds the items, and the span passes on just the n that copyTo
    // wrote.
    default: {
      std::array<T, 4> items;
      const auto n = static_cast<std::size_t>(copyTo(items.data()));
      replaceWith<BIndex>([&] { return BIndex(*m_memspace, std::span<const T>(items.data(), n)); });
    }
  }
}

// --- single-item mutations -------------------------------------------------------

template <typename T, typename A, typename Cmp>
bool MorphingBIndex<T, A, Cmp>::insertIfAbsent(T& item) {
  if (currentKind() == bindex::type::BIndex) {
    return m_multimorph.template get<typename Definition::bindex_type>().insertIfAbsent(item);
  }
  // A hit overwrites item with the held one, which may differ in bytes that the comparison
  // ignores.
  if (findOne(item)) return false;
  // The result, whether the kind changed, is dropped: true from this method means only "inserted".
  // The owner has to compare address and kind itself afterwards.
  morphToAndInsert(item);
  return true;
}

template <typename T, typename A, typename Cmp>
bool MorphingBIndex<T, A, Cmp>::morphToAndInsert(const T& item) {
  const bindex::type kind = currentKind();
  if (kind == bindex::type::BIndex) {
    insert(item);
    return false;
  }
  // Sized for the index as it will be after the insert, so a full kind 4 asks for kind 5.
  const bindex::type target = kindFor(size() + 1);
  // Kinds are compared by number. Kinds 0 to 4 are full at their own size and always ask for the
  // next one up, so this is kind 5 with room left: holding 2 items it would ask for kind 3, but
  // stays a vector.
  if (target <= kind) {
    insert(item);
    return false;
  }
  // Reached from a vector holding maxSize items: with 48 held, the 49th moves them all to a
  // b-index and then goes in as a single insert.
  if (target == bindex::type::BIndex) {
    morphToBIndex();
    insert(item);
    return true;
  }
  if (target == bindex::type::SortedVector) {
    morphToSortedVector();
    insert(item);
    return true;
  }
  // Only kinds 0 to 3 remain, so copyTo writes at most 3 items and slot n is free for the new one.
  std::array<T, 4> items;
  const std::uint64_t n = copyTo(items.data());
  // Placed last whatever its order: 10 and 30 plus 20 give 10, 30, 20. That is enough because
  // morphToSequence takes its items in any order.
  items[n] = item;
  switch (target) {
    case bindex::type::IttyIndex:
      morphToItty(items[0]);
      break;
    case bindex::type::SortedSequence2:
      morphToSequence<2>(items.data());
      break;
    case bindex::type::SortedSequence3:
      morphToSequence<3>(items.data());
      break;
    default:
      morphToSequence<4>(items.data());
      break;
  }
  return true;
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::morphToAndErase(const T& item) {
  const bindex::type kind = currentKind();
  if (kind == bindex::type::SortedVector || kind == bindex::type::BIndex) {
    erase(item);
    return;
  }
  // An absent item leaves kind, container and reference word unchanged. It also guarantees that
  // size() is at least 1 for the subtraction below.
  if (!contains(item)) return;
  const std::uint64_t n = size() - 1;
  if (n == 0) {
    morphToEmpty();
    return;
  }
  // Exactly one item goes: the one identical to `item` in every byte when
  // held, else the first equal one. Dropping every equal item would build
  // the smaller kind from fewer items than it names when two equal items
  // are held (a value added twice that is not equal to itself, or equal
  // words of two storage classes).
  std::array<T, 4> items;
  std::array<T, 4> kept;
  const std::uint64_t count = copyTo(items.data());
  // count is one past the last index and stands for "no equal item seen yet".
  std::size_t drop = count;
  for (std::size_t i = 0; i < count; ++i) {
    // Equality here is the comparator's, so items that differ in some bytes can still match.
    if (!packed_search<T, Cmp>::equal(items[i], item)) continue;
    // Remembers the first equal item but keeps looking. If items 0 and 1 are both equal and only
    // item 1 matches in every byte, drop moves from 0 to 1.
    if (drop == count) drop = i;
    if (std::memcmp(&items[i], &item, sizeof(T)) == 0) {
      drop = i;
      break;
    }
  }
  // Closes the gap and keeps the order: with 4 items and drop at 1, kept receives items 0, 2 and
  // 3, exactly the n that the new kind needs.
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != drop) kept[k++] = items[i];
  }
  // n is 1 to 3 here, as 0 returned above, so the default case is kind 3.
  switch (kindFor(n)) {
    case bindex::type::IttyIndex:
      morphToItty(kept[0]);
      break;
    case bindex::type::SortedSequence2:
      morphToSequence<2>(kept.data());
      break;
    default:
      morphToSequence<3>(kept.data());
      break;
  }
}

template <typename T, typename A, typename Cmp>
bindex::type MorphingBIndex<T, A, Cmp>::typeAfterErase(std::uint64_t n) const {
  const bindex::type kind = currentKind();
  if (kind == bindex::type::BIndex) return kind;
  const std::uint64_t held = size();
  // The guard keeps the unsigned subtraction from wrapping when n exceeds the size. A vector of 5
  // losing 2 gives kind 3, although single erases would leave it a vector.
  return kindFor(held > n ? held - n : 0);
}

template <typename T, typename A, typename Cmp>
bindex::type MorphingBIndex<T, A, Cmp>::typeAfterInsert(std::uint64_t n) const {
  const bindex::type kind = currentKind();
  if (kind == bindex::type::BIndex) return kind;
  // Goes by the size alone, so the answer can be smaller than the current kind: a vector holding 2
  // items gives kind 3 for one more.
  return kindFor(size() + n);
}

// --- forwarding -----------------------------------------------------------------------

template <typename T, typename A, typename Cmp>
std::pair<std::uint32_t, std::uint32_t> MorphingBIndex<T, A, Cmp>::bulkInsert(InputRange& range,
                                                                              const ItemCallback& callback) {
  // Table and container come from the same m_impl, so the function called always fits the
  // container it is given. The other forwarding methods follow the same pattern.
  const Interface& i = impl();
  return i.bulkInsert(i.m_container, range, callback);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::insert(const T& item) {
  // Does not switch kinds. morphToAndInsert first makes sure the container has a kind fit for the
  // new size, and then calls this.
  const Interface& i = impl();
  i.insert(i.m_container, item);
}

template <typename T, typename A, typename Cmp>
std::uint64_t MorphingBIndex<T, A, Cmp>::bulkErase(InputRange& range, const ItemCallback& callback) {
  const Interface& i = impl();
  return i.bulkErase(i.m_container, range, callback);
}

template <typename T, typename A, typename Cmp>
bool MorphingBIndex<T, A, Cmp>::empty() const {
  const Interface& i = impl();
  return i.empty(i.m_container);
}

template <typename T, typename A, typename Cmp>
A MorphingBIndex<T, A, Cmp>::getAddress() const {
  const Interface& i = impl();
  return i.getAddress(i.m_container);
}

template <typename T, typename A, typename Cmp>
std::uint64_t MorphingBIndex<T, A, Cmp>::countNew(InputRange& range, std::uint64_t limit) const {
  const Interface& i = impl();
  return i.countNew(i.m_container, range, limit);
}

template <typename T, typename A, typename Cmp>
bool MorphingBIndex<T, A, Cmp>::contains(const T& item) const {
  const Interface& i = impl();
  return i.contains(i.m_container, item);
}

template <typename T, typename A, typename Cmp>
bool MorphingBIndex<T, A, Cmp>::updateExisting(const T& item, T* old) {
  const Interface& i = impl();
  return i.updateExisting(i.m_container, item, old);
}

template <typename T, typename A, typename Cmp>
bool MorphingBIndex<T, A, Cmp>::findOne(T& item) const {
  const Interface& i = impl();
  return i.findOne(i.m_container, item);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::findEach(std::span<const T> keys, std::span<std::optional<T>> out) const {
  // Keys read in order from a large index mostly land next to the keys the
  // call before found: the b-index answers those from its last block with
  // no call through the interface table (and no descent).
  using BIndex = typename Definition::bindex_type;
  // The kind is tested first because get must name the current container. A null index fails the
  // test and is refused by impl() below. When readEqualEachKept returns false, the general path
  // gets the full key and output spans.
  if (m_multimorph.getTypeIndex() == Morph::template indexOf<BIndex> &&
      m_multimorph.template get<BIndex>().readEqualEachKept(keys, out)) {
    return;
  }
  const Interface& i = impl();
  i.findEach(i.m_container, keys, out);
}

template <typename T, typename A, typename Cmp>
std::uint64_t MorphingBIndex<T, A, Cmp>::countExisting(InputRange& range, std::uint64_t limit) const {
  const Interface& i = impl();
  return i.countExisting(i.m_container, range, limit);
}

template <typename T, typename A, typename Cmp>
std::uint64_t MorphingBIndex<T, A, Cmp>::size() const {
  const Interface& i = impl();
  return i.size(i.m_container);
}

template <typename T, typename A, typename Cmp>
std::uint64_t MorphingBIndex<T, A, Cmp>::copyTo(T* out) const {
  const Interface& i = impl();
  return i.copyTo(i.m_container, out);
}

template <typename T, typename A, typename Cmp>
std::uint64_t MorphingBIndex<T, A, Cmp>::getStorageSize() const {
  const Interface& i = impl();
  return i.getStorageSize(i.m_container);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::destroy() {
  // Frees the records but leaves m_multimorph and m_impl as they are: isNull stays false and
  // createNew is still refused. The object should only be discarded afterwards.
  const Interface& i = impl();
  i.destroy(i.m_container, *m_memspace);
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::erase(const T& item) {
  // The kind stays as it is. morphToAndErase comes here just for kinds 5 and 6 and rebuilds the
  // smaller ones itself.
  const Interface& i = impl();
  i.erase(i.m_container, item);
}

template <typename T, typename A, typename Cmp>
typename MorphingBIndex<T, A, Cmp>::Iterator MorphingBIndex<T, A, Cmp>::beginJoin(int direction) const {
  // Built once for each instantiation and shared by its instances; the entries are plain function
  // pointers and carry no state of an index.
  static const auto builders =
      bindex::detail::iteratorBuilders<Definition>(std::make_index_sequence<bindex::kTypeCount>());
  const std::int32_t kind = m_multimorph.getTypeIndex();
  // Takes the place of impl(), which is why m_impl is used directly below and a null index gets
  // this message instead of the usual one.
  if (kind < 0 || kind >= static_cast<std::int32_t>(builders.size())) {
    THROWF(InternalException) << "invalid index type";
  }
  // The table's beginJoin makes the iterator behind an untyped pointer, and the builder of the
  // same kind restores its type. Indexing with another kind would treat it as the wrong iterator.
  return builders[kind](m_impl.beginJoin(m_impl.m_container, direction));
}

template <typename T, typename A, typename Cmp>
void MorphingBIndex<T, A, Cmp>::detach() {
  // Decided at compile time by the presence of the member. Without it, even a null index gets the
  // "not supported" message, because impl() is not consulted.
  if constexpr (requires { A::kDetachable; }) {
    const Interface& i = impl();
    i.detach(i.m_container);
  } else {
    THROWF(InternalException) << "Detach not supported by MorphingBIndex";
  }
}

}  // namespace kvl
