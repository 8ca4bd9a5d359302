// FT_JoinORXIterator: the union of query streams, merged through a heap of
// the children keyed by their current keys. Serial type id 4.
//
// With the exclusive flag (ORX) every key is yielded once however many
// children hold it; without it (OR) once per child occurrence. The join is
// stepped in its own direction only (operator++ ascending, operator--
// descending); it keeps one heap per direction and fills only its own. The
// children keep the order they were given in.
//
// A join built with the defer flag has empty heaps until its first join or
// re-attach fills them. Every operation except detach, getSignature,
// serializeFTIterator, compareToImpl, getDepth, forAll, scanQueryTree, dump
// and topKey first re-attaches a detached join: every child joins the saved
// key and the heap is built again.
//
// Stepping allocates nothing: heap arrays only grow (by doubling) and are
// reused.
//
// FT_OR_ORXIteratorFactory / FT_ORXIteratorFactory build the join; null
// children are ignored, one child is returned as it is (releaseWithObserver
// builds a join even then).
#pragma once

#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class FT_JoinORXIterator : public FT_Iterator {
public:
  FT_JoinORXIterator(std::uint64_t uniqueId, FT_IteratorList children, int direction,
                     bool exclusive, bool deferInit = false);
  FT_JoinORXIterator(FT_IteratorList children, int direction, bool exclusive,
                     bool deferInit = false);
  ~FT_JoinORXIterator() override;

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
  std::uint16_t getSerialTypeId() const override { return 4; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  // The top key of the ascending heap when it has entries, else of the
  // descending one (query observers read it).
  UniqueAddress topKey() const;
  // The child on top of that heap (the branch whose key the join gives
  // now), null when both heaps are empty.
  const FT_Iterator* topChild() const;
  bool isExclusive() const noexcept { return m_exclusive; }
  int getDirection() const noexcept { return m_direction; }
  std::size_t childCount() const noexcept { return m_children.size(); }

protected:
  // The children as plain pointers, in the order given.
  std::vector<FT_Iterator*> childPointers() const;
  // The copy beginTyped returns, over copies of the children (positioned,
  // with this join's unique id); a join that carries more than its
  // children (the range join) copies that too.
  virtual std::unique_ptr<FT_Iterator> makeCopy(FT_IteratorList children, int direction) const;

private:
  struct Entry {
    FT_Iterator* child = nullptr;
    UniqueAddress key;
    bool ended = false;
  };

  // A binary heap over a reused array; the top holds the smallest key
  // (ascending) or the largest (descending). Equal keys are never reordered.
  class ChildHeap {
  public:
    explicit ChildHeap(bool ascending) noexcept : m_ascending(ascending) {}
    std::size_t size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    Entry& top() noexcept { return m_entries[0]; }
    const Entry& top() const noexcept { return m_entries[0]; }
    const Entry& at(std::size_t i) const noexcept { return m_entries[i]; }
    void reserve(std::size_t n) {
      if (m_entries.size() < n) m_entries.resize(n);
    }
    void push(const Entry& entry);
    void sinkTop() noexcept;
    void removeTop() noexcept;
    void clear() noexcept { m_count = 0; }

  private:
    bool before(const Entry& a, const Entry& b) const noexcept {
      return m_ascending ? a.key < b.key : b.key < a.key;
    }
    bool m_ascending;
    std::size_t m_count = 0;
    std::vector<Entry> m_entries;
  };

  ChildHeap& heapOfDirection() noexcept { return m_direction > 0 ? m_ascending : m_descending; }
  void build();
  void stepTop(ChildHeap& heap);
  void step();
  void ensureAttached();

  int m_direction;
  FT_IteratorList m_children;
  ChildHeap m_ascending{true};
  ChildHeap m_descending{false};
  bool m_end = false;
  bool m_exclusive;
  UniqueAddress m_key;
  bool m_detached = false;
  std::optional<UniqueAddress> m_savedKey;
};

class FT_OR_ORXIteratorFactory : public FT_IteratorFactory {
public:
  explicit FT_OR_ORXIteratorFactory(bool exclusive);
  ~FT_OR_ORXIteratorFactory() override;
  void add(std::unique_ptr<FT_Iterator> child) override;
  std::unique_ptr<FT_Iterator> release(int direction = -1, bool deferInit = false) override;
  // Builds a join even for a single child and also stores it in *out; null
  // (and a null *out) without children.
  std::unique_ptr<FT_Iterator> releaseWithObserver(int direction, FT_JoinORXIterator*& out,
                                                   bool deferInit = false);
  void clear() override;

private:
  bool m_exclusive;
  FT_IteratorList m_children;
};

class FT_ORXIteratorFactory final : public FT_OR_ORXIteratorFactory {
public:
  FT_ORXIteratorFactory() : FT_OR_ORXIteratorFactory(true) {}
};

}  // namespace kvl
