// FT_JoinANDIterator<UniqueKeys>: the intersection of two or more query
// streams, in their common direction. Serial type id 3.
//
// Flavour 1 (UniqueKeys = true) yields every common key once; flavour 0
// yields a common key again for every further duplicate a child holds of it.
//
// The children are held twice: owned in the order given, and as plain
// pointers in the "lead order". Position 0 is the lead, whose key proposes
// the next candidate; a child that overtakes the candidate is swapped to the
// front, so the most selective child tends to drive the search. The set of
// children never changes; dump lists them in the current lead order, the
// serialized form and copies in the order given (so that the bytes of a
// query, and the digest taken of them, do not depend on how far it was
// read). The reader accepts the children in any order.
//
// Children that are inverted-list leaves (FT_IndexIterator over a morphing
// index) are sought and stepped on their join handle's array cursor in
// place while the move stays inside the array (the open block of a large
// list): the loop then costs about what a merge of two arrays does. A move
// the cursor refuses (an array edge, a limit, a detached or ended leaf) goes
// through the child's virtual joinKey / stepKey, which gives the same
// answer; other children always do.
//
// Invariants: at least one child; when positioned (end flag clear, not
// detached) every child stands on the current key; m_handles[i] is the join
// handle of m_lead[i] when that child is an inverted-list leaf, else null.
//
// Every operation except detach, getSignature, serializeFTIterator,
// compareToImpl, getDepth, forAll, scanQueryTree and dump first re-attaches a
// detached join: the lead joins the saved key and the others follow.
//
// FT_ANDIteratorFactory<UniqueKeys> builds the join: a null child makes the
// whole query empty (release gives null); one child is returned as it is.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

template <typename T, typename Cmp>
class joinable_const_iterator;

namespace bindex::iterator {
template <typename T>
class Impl;
}  // namespace bindex::iterator

namespace ft {
FT_IteratorList listOfTwo(FT_IteratorPtr first, FT_IteratorPtr second);
}  // namespace ft

template <bool UniqueKeys>
class FT_JoinANDIterator final : public FT_Iterator {
public:
  FT_JoinANDIterator(std::uint64_t uniqueId, FT_IteratorList children, int direction,
                     bool deferInit = false);
  FT_JoinANDIterator(FT_IteratorList children, int direction, bool deferInit = false);
  // Flavour 1 only: a join of two streams.
  FT_JoinANDIterator(FT_IteratorPtr first, FT_IteratorPtr second, int direction,
                     bool deferInit = false)
    requires UniqueKeys
      : FT_JoinANDIterator(ft::listOfTwo(std::move(first), std::move(second)), direction,
                           deferInit) {}
  ~FT_JoinANDIterator() override;

  bool isEnd() override;
  void next(UniqueAddress* outKey = nullptr) override;
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  FT_IteratorBase* find(std::uint64_t uniqueId) override;
  void getSignature(std::vector<std::uint8_t>& out) const override;
  void detach() override;
  double compareToImpl(const FT_IteratorBase& other) const override;

  UniqueAddress getKey() override;
  void operator++() override;
  void operator--() override;
  bool join(UniqueAddress key, int direction) override;
  void joinBound(UniqueAddress key) override;
  std::optional<UniqueAddress> peek(UniqueAddress key) override;
  bool nextKeyEquals() override;
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override;
  bool limitBy(UniqueAddress key) override;
  void scanQueryTree(ScanVisitor visitor, int depth) const override;
  int getDepth() const override;
  void stop() override;
  bool forAll(Predicate predicate) const override;
  VisitResult applyVisitor(Visitor visitor) override;
  std::uint16_t getSerialTypeId() const override { return 3; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  int getDirection() const noexcept { return m_direction; }
  std::size_t childCount() const noexcept { return m_lead.size(); }

private:
  void initialJoin();
  void joinAll();
  void advance();
  void ensureAttached();
  // Seeks child p of the lead order to `key` in the join's direction; on
  // success `key` holds where it landed.
  bool seekChild(std::size_t p, UniqueAddress& key);
  using KeyCursor = joinable_const_iterator<UniqueAddress, std::less<UniqueAddress>>;
  KeyCursor* cursorOf(std::size_t p) const noexcept;
  bool leapfrogPair();
  template <bool WithLeaves>
  void joinChildren();
  // Steps the lead past the current key (flavour 1); the new key to m_key.
  bool stepLead();
  void swapLead(std::size_t p);

  using LeafHandle = bindex::iterator::Impl<UniqueAddress>;

  int m_direction;
  FT_IteratorList m_children;       // owned, in the order given
  std::vector<FT_Iterator*> m_lead; // the same children in lead order
  std::vector<LeafHandle*> m_handles;  // beside m_lead (see above)
  std::size_t m_leaves = 0;            // children with a handle
  bool m_end = false;
  UniqueAddress m_key;
  bool m_detached = false;
  std::optional<UniqueAddress> m_savedKey;
};

template <bool UniqueKeys>
class FT_ANDIteratorFactory final : public FT_IteratorFactory {
public:
  FT_ANDIteratorFactory();
  ~FT_ANDIteratorFactory() override;
  void add(std::unique_ptr<FT_Iterator> child) override;
  std::unique_ptr<FT_Iterator> release(int direction = -1, bool deferInit = false) override;
  void clear() override;

private:
  bool m_emptyQuery = false;
  FT_IteratorList m_children;
};

extern template class FT_JoinANDIterator<false>;
extern template class FT_JoinANDIterator<true>;
extern template class FT_ANDIteratorFactory<false>;
extern template class FT_ANDIteratorFactory<true>;

}  // namespace kvl
