// FT_ANDNOTIterator: the keys of a base stream that none of a set of
// subtracted streams yields. Serial type id 5.
//
// The base drives the iteration; the subtracted streams wait in a heap keyed
// by their current keys (the smallest on top when ascending, the largest when
// descending) and move only as far as the base's key requires, so the heap's
// top is the only stream that can hold that key. The iterator has no key and
// no end of its own: both are the base's.
//
// Invariant: when attached and prepared, the base is at its end or on a key
// that no subtracted stream holds.
//
// Stepped in its own direction only. peek and joinBound are not supported.
// Every operation except getSignature, serializeFTIterator, getDepth,
// forAll, scanQueryTree, compareToImpl, dump and nextKeyEquals first
// re-attaches a detached iterator. A deferred iterator fills its heap on
// first use.
#pragma once

#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class FT_ANDNOTIterator final : public FT_Iterator {
public:
  // children[0] is the base. An empty list throws InputException
  // "Needed at least 1 inner-iterator".
  FT_ANDNOTIterator(std::uint64_t uniqueId, FT_IteratorList children, int direction,
                    bool deferInit = false);
  FT_ANDNOTIterator(FT_IteratorList children, int direction, bool deferInit = false);
  ~FT_ANDNOTIterator() override;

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
  std::uint16_t getSerialTypeId() const override { return 5; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  int getDirection() const noexcept { return m_direction; }

private:
  struct Entry {
    FT_Iterator* child;
    UniqueAddress key;
  };

  FT_Iterator& base() const noexcept { return *m_children.front(); }
  std::vector<FT_Iterator*> childPointers(std::size_t from) const;
  bool heapBefore(const Entry& a, const Entry& b) const noexcept;
  bool admit(UniqueAddress key);
  void stepBase();
  void stepToAdmitted();
  void prepare();
  void fill();
  void ensureReady();

  int m_direction;
  FT_IteratorList m_children;
  std::vector<Entry> m_exclusions;  // a heap in the order of the direction
  bool m_filled = false;
  bool m_detached = false;
  std::optional<UniqueAddress> m_savedKey;
};

}  // namespace kvl
