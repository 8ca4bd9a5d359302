// SortedIterator: a query result in an order of its own (by the keys of an
// index), not by address: the FT_IteratorBase part of the query iterator
// interface, the query it filters by, copies, and its serialized form.
// Sorted iterators take part in no join; the query they filter by can.
//
// Serialized form: u16 sorted-iterator type id (1 for RT_SortIterator),
// then the body of the class (RT_Serialization.hpp reads it).
//
// Thread safety: one thread at a time, like every query iterator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class SortedIterator : public FT_IteratorBase, public serial::Serializable {
public:
  using FT_IteratorBase::FT_IteratorBase;
  ~SortedIterator() override;

  // Whether it filters by a query.
  virtual bool hasFTQuery() const = 0;
  // A fresh descending copy of the query it filters by; null without one.
  virtual std::unique_ptr<FT_Iterator> beginFTQuery() const = 0;
  // A fresh sorted iterator of the same kind; with a stream, filtered by
  // that stream instead of its own query (the stream is consumed).
  virtual std::unique_ptr<SortedIterator> beginSorted(std::unique_ptr<FT_Iterator> stream = nullptr) const = 0;
  virtual std::uint16_t getSerialTypeId() const = 0;
  virtual void serializeSortedIterator(std::vector<std::byte>& buf) const = 0;

  void serialize(std::vector<std::byte>& buf) const override;
};

}  // namespace kvl
