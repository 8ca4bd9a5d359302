// ObjectIteratorPool: the query iterators handed to Python for one prefix,
// so that each can be detached when the prefix's indexes change under it
// (after a flush of buffered index changes, after a refresh that brought
// new data): a detached iterator goes on from its key in the new state.
//
// The pool holds its iterators weakly: an iterator lives as long as its
// Python object, and a dead entry is dropped at the next refresh, or at an
// add once dead entries could make up half the pool, so the pool stays in
// proportion to the iterators alive, however many were ever made.
//
// Invariants: entries keep the order they were added in; after close the
// pool is empty and stays so (add keeps nothing).
//
// Thread safety: none; every call holds the API lock and the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvl::object_model {
class JoinIterator;
class ObjectIterator;
}

namespace kvl::python {

class ObjectIteratorPool {
public:
  void add(const std::shared_ptr<object_model::ObjectIterator>& iterator);
  // Join iterators hold index streams too (the tag objects and the joined
  // queries): they are detached alike.
  void add(const std::shared_ptr<object_model::JoinIterator>& iterator);
  // Detaches every live iterator once per stamp; the number kept (0 for a
  // stamp already seen).
  std::size_t refresh(std::uint64_t stamp);
  void close() noexcept;

  std::size_t size() const noexcept { return m_iterators.size() + m_joins.size(); }
  bool isClosed() const noexcept { return m_closed; }

private:
  // Drops the dead entries; the number kept.
  std::size_t sweep(bool detach);

  std::vector<std::weak_ptr<object_model::ObjectIterator>> m_iterators;
  std::vector<std::weak_ptr<object_model::JoinIterator>> m_joins;
  // The entries alive at the last sweep: the next add-time sweep waits for
  // the pool to double past it.
  std::size_t m_live = 0;
  std::uint64_t m_stamp = 0;
  bool m_closed = false;
};

}  // namespace kvl::python
