// MorphingBIndex<T, A, Cmp>: an ordered persistent set of fixed-size items T
// (packed, compared by Cmp; equal items are the same item) whose container
// follows its size:
//
//   kind  container                     items   persisted storage
//   0     empty_index                   0       none
//   1     IttyIndex                     1       none: the item is the reference word
//   2..4  v_sorted_sequence<N>          N       one record of N items
//   5     v_sorted_vector               0..     one record, 12-byte header and items
//   6     v_bindex                      0..     root record, tree head, nodes, blocks
//
// The owner persists only the reference word A and the kind byte
// (bindex_types.hpp), and reopens the index from them; the index never
// writes them: after each mutation the owner reads getAddress and
// getIndexType and rewrites its copy when either changed.
//
// Size rule: maxSize is the smallest 6 * 2^k (k >= 0) not below the maximum
// asked for (48 for 48, 96 for 49); n items call for kind n up to 4, kind 5
// up to maxSize, kind 6 above. Single inserts move up through the kinds;
// single erases move kinds 1 to 4 down one kind; kinds 5 and 6 stay what
// they are however few items remain, and kind 6 is never left except for
// the empty kind.
//
// Every change of kind builds the new container first and frees the old one
// afterwards, so a failure in between (allocation, mapping) leaves the index
// on its old, live container and the owner's reference valid.
//
// Items are unique by contract: an insert requires an absent item and does
// not test it; callers call contains first.
//
// The operations go through the current container's interface table
// (bindex_interface.hpp), rebuilt when the kind changes; a null index (made
// by the create form, before createNew) refuses them with InternalException
// "Multimorph instance has not been initialized, internal error". Refusals
// of the containers: bindex_interface_impl.hpp; bulk inputs:
// GenericInputRange.hpp; join iterators: bindex_iterator.hpp.
//
// Options of an instance, static members its types may declare (the object
// model's word and item types declare them all; UniqueAddress none):
//   A::kKeepsTail         getAddress(A&) writes only the 8-byte address in
//                         kinds 0 and 2 to 6, leaving the rest of the word;
//   A::kDetachable        detach() drops the container's mappings instead of
//                         refusing;
//   A::kValidatedOnOpen   openExisting checks the records first;
//   T::kArrayLimitAtEndTrue  limitBy at end answers true in kinds 1 to 5
//                         (bindex_iterator_impl.hpp).
//
// Instances: mb_index.cpp (UniqueAddress items); the object model's items in
// object_model/value/item_indexes.hpp. Another item type is instantiated in
// its own translation unit from mb_index_impl.hpp.
//
// Thread safety: none; one thread at a time, under its owner's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/collections/b_index/IInputRange.hpp"
#include "core/collections/b_index/MorphingBIndexDefinition.hpp"
#include "core/collections/b_index/bindex_interface.hpp"
#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/bindex_types.hpp"
#include "core/memory/address/Address.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/metaprog/Multimorph.hpp"

namespace kvl {

class Memspace;

template <typename T, typename A, typename Cmp>
class MorphingBIndex {
public:
  using Definition = bindex::MorphingBIndexDefinition<T, A, Cmp>;
  using item_type = T;
  using address_type = A;
  using Interface = bindex::interface::Impl<Definition>;
  using Iterator = bindex::iterator::Impl<T>;
  using InputRange = bindex::IInputRange<Definition>;
  using ItemCallback = std::function<void(const T&)>;

  // maxSize for a requested maximum: 6 doubled while below it.
  static std::uint32_t maxSizeFor(std::uint32_t requested) noexcept;

  // A null index; createNew or openExisting makes it usable.
  MorphingBIndex(Memspace& memspace, std::uint32_t maxSize);
  // Opens the index its owner persisted as (reference word, kind).
  MorphingBIndex(Memspace& memspace, const A& address, bindex::type kind, std::uint32_t maxSize);
  // Not copyable: two objects would share one container, and a switch made
  // through one would free the records the other still uses.
  MorphingBIndex(const MorphingBIndex&) = delete;
  MorphingBIndex& operator=(const MorphingBIndex&) = delete;
  MorphingBIndex(MorphingBIndex&&) noexcept = default;
  MorphingBIndex& operator=(MorphingBIndex&&) noexcept = default;
  ~MorphingBIndex();

  // On a null index: an empty index (kind 0), or one holding the item
  // (kind 1). Otherwise InternalException "createNew can only be called on
  // null instance of <class>".
  void createNew();
  void createNew(const T& item);
  // On a null index: opens the container the kind names (kinds 2 to 6: the
  // record at the word's address, read on first use; kind 6 reads its root
  // record now). Where the word type declares kValidatedOnOpen (the object
  // model's indexes), the records are first checked against their
  // allocations (validateRecord), and a damaged record is refused with
  // InternalException "Corrupted morphing bindex record found at ...", the
  // index left null. A kind above 6: "unknown morphing bindex type"; a non-null index:
  // "openExisting can only be called on null instance of <class>".
  // BlockChecks::whenRead leaves the data blocks of kind 6 out of that
  // check: the b-index checks each block the first time it reads it
  // (v_bindex::checkBlocksWhenRead), refusing a damaged one before any of its
  // items is used. Opening a large index then reads its index nodes only.
  void openExisting(const A& address, bindex::type kind,
                    bindex::BlockChecks checks = bindex::BlockChecks::atOpen);

  bool isNull() const noexcept { return m_multimorph.isNull(); }
  bindex::type getIndexType() const noexcept { return static_cast<bindex::type>(m_multimorph.getTypeIndex()); }
  std::uint32_t getMaxSize() const noexcept { return m_max_size; }
  Memspace& getMemspace() const noexcept { return *m_memspace; }

  // The kind n items call for.
  bindex::type kindFor(std::uint64_t n) const noexcept;

  // Inserts an absent item, moving to a larger kind when the new size calls
  // for it; true when the kind changed.
  bool morphToAndInsert(const T& item);
  // morphToAndInsert of the item unless an item equal to it is held, which
  // is then copied into `item`; whether it was inserted. Kind 6 looks up
  // and inserts in one descent (v_bindex::insertIfAbsent).
  bool insertIfAbsent(T& item);
  // Erases the item when held: kinds 1 to 4 move one kind down, kinds 5 and
  // 6 erase in place. Exactly one item goes: of the items equal to `item`,
  // the one identical to it in every byte when held, else the first.
  void morphToAndErase(const T& item);
  // The kind a bulk erase of n held items (n <= size) or a bulk insert of n
  // absent items should leave; kind 6 stays 6.
  bindex::type typeAfterErase(std::uint64_t n) const;
  bindex::type typeAfterInsert(std::uint64_t n) const;

  // Kind switches. Each builds the new container (the items given, or the
  // current items for the sorted vector and the b-index), then frees the old
  // container and makes the new one current.
  //   morphToEmpty(): kind 0 (nothing is built);
  //   morphToItty(item): kind 1;
  //   morphToSequence<N>(items): kind N from exactly N items (any order);
  //   morphToSortedVector(): kind 5 holding the current items (capacity the
  //     smallest power of two not below their number; 8 from kind 0); on
  //     kind 5 nothing happens;
  //   morphToBIndex(): kind 6 holding the current items.
  // The last two refuse kind 6 with InternalException "Unable to morph from
  // v_bindex (downgrade not supported)", leaving the index unchanged. All
  // refuse a null index ("Multimorph instance has not been initialized,
  // internal error").
  void morphToEmpty();
  void morphToItty(const T& item);
  template <std::uint32_t N>
  void morphToSequence(const T* items);
  void morphToSortedVector();
  void morphToBIndex();

  // The current container's operations (bindex_interface.hpp).
  std::pair<std::uint32_t, std::uint32_t> bulkInsert(InputRange& range, const ItemCallback& callback = {});
  void insert(const T& item);
  std::uint64_t bulkErase(InputRange& range, const ItemCallback& callback = {});
  bool empty() const;
  A getAddress() const;
  // The reference word written into `out`. A word type that declares
  // kKeepsTail gets only its first 8 bytes written in kinds 0 and 2 to 6
  // (the address form; the caller's other bytes stay); any other word is
  // written whole.
  void getAddress(A& out) const;
  std::uint64_t countNew(InputRange& range, std::uint64_t limit) const;
  bool contains(const T& item) const;
  bool updateExisting(const T& item, T* old = nullptr);
  bool findOne(T& item) const;
  // The item equal to each key, out[i] for keys[i] (none when absent): what
  // findOne gives for each, keys near one another read from one block.
  void findEach(std::span<const T> keys, std::span<std::optional<T>> out) const;
  std::uint64_t countExisting(InputRange& range, std::uint64_t limit) const;
  std::uint64_t size() const;
  // Writes every item in ascending order; `out` has room for size() items.
  std::uint64_t copyTo(T* out) const;
  std::uint64_t getStorageSize() const;
  // Frees the container's persisted records (the owner deletes the index).
  void destroy();
  void erase(const T& item);
  // The join iterator of the current kind; "invalid index type" on a null
  // index.
  Iterator beginJoin(int direction) const;

  // Drops the cached mappings of the container's records, so that the next
  // call reads them again (the owner keeps the index across commits), when
  // the word type declares kDetachable (the object model's indexes).
  // Otherwise throws InternalException "Detach not supported by
  // MorphingBIndex".
  void detach();

private:
  template <typename... Alternatives>
  using MultimorphOf = Multimorph<Interface, Alternatives...>;
  using Morph = typename Definition::alternatives::template apply<MultimorphOf>;

  const Interface& impl() const;
  // Checks what openExisting is about to read of the record at `address`:
  // kinds 2 to 4 a live allocation of N items; kind 5 a live allocation
  // holding its header and capacity, size <= capacity; kind 6 the root
  // record, the tree head, and every index node in order with its block
  // checked as kind 5's (non-empty; left to the first read under
  // BlockChecks::whenRead), the walk bounded by the head's node count.
  // Nothing is read outside an allocation.
  void validateRecord(std::uint64_t address, bindex::type kind, bindex::BlockChecks checks) const;
  bindex::type currentKind() const;
  void requireNull(const char* operation) const;
  template <typename Alt, typename... Args>
  void initAs(Args&&... args);
  // Builds the new container from `make()`, frees the old one, switches.
  template <typename Alt, typename Make>
  void replaceWith(Make&& make);

  Memspace* m_memspace;
  std::uint32_t m_max_size;
  Morph m_multimorph;
  Interface m_impl;
};

extern template class MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>;

}  // namespace kvl
