// ReadAhead: items a sequence, dict or set iterator read ahead of the caller
// in one entry, handed out one per step without the API lock while the
// change epoch is still the one they were read at.
//
// Why this is exact: every change of stored data, of a prefix's state
// (commit, refresh, atomic section, close) or of how values read moves the
// change epoch (ApiLock.hpp), so an item read at epoch e is what a new read
// of its position would give while the epoch is e. A step that meets another
// epoch drops what is left (drop() says how many) and the iterator moves its
// engine position back by that count, so those positions are read again as
// they are now, as a built-in list's iterator would see them (a dict or set
// walk goes back to just after the last member handed out: HashWalk::unread).
//
// The batch grows while batches are used up at their own epoch (1, 2, 4 ...
// up to kMax items) and falls back to one item after a drop, so an iterator
// stepped between changes reads no more than it returns.
//
// Layout: plain members, valid when zero-filled (a type's tp_alloc), so it
// sits in a Python object without a constructor; the owner calls drop()
// before it frees the object. Not thread-safe: used under the GIL by its
// iterator object only.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "bindings/python/ApiLock.hpp"

namespace kvl::python {

struct ReadAhead {
  static constexpr std::size_t kMax = 64;

  PyObject* items[kMax];
  std::size_t count;  // items held
  std::size_t next;   // the next one to hand out; next <= count
  std::uint64_t epoch;
  std::size_t want;  // the size of the next batch, 0 read as 1

  // A new reference to the next item read ahead, or null (no error set)
  // when none is left or the epoch moved since they were read.
  PyObject* take() noexcept {
    assert(next <= count && count <= kMax);
    if (next == count || epoch != apiEpoch()) return nullptr;
    PyObject* item = items[next];
    items[next++] = nullptr;
    return item;
  }

  // Releases what is left and returns how many items that was: positions
  // the caller read ahead but never returned.
  std::size_t drop() noexcept {
    const std::size_t left = count - next;
    if (left != 0) want = 1;
    const std::size_t held = count;
    count = next = 0;
    for (std::size_t i = 0; i < held; ++i) Py_CLEAR(items[i]);
    return left;
  }

  // How many items the next batch should hold, the one handed out at once
  // included; grows after a batch that was used up.
  std::size_t batchSize() noexcept {
    const std::size_t size = want == 0 ? 1 : want;
    want = size * 2 < kMax ? size * 2 : kMax;
    return size;
  }

  // Requires drop() since the last batch; takes the reference.
  void push(PyObject* item) noexcept {
    assert(count < kMax);
    items[count++] = item;
  }

  // The batch is complete, read at the current epoch.
  void seal() noexcept { epoch = apiEpoch(); }
};

}  // namespace kvl::python
