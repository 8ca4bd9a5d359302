// FT_IteratorBase and FT_Iterator: a query as a stream of UniqueAddress keys.
//
// Every query of the store (a tag search, a range of an index, a fixed list
// of objects and any combination of them) is evaluated as a stream of
// UniqueAddress keys that arrives in one fixed order: ascending (direction
// +1) or descending (-1). Leaves treat a direction above 0 as ascending and
// anything else as descending; joins treat a negative direction as
// descending. Constructors normalise the direction to +1 or -1.
//
// Reading a stream: while isEnd() is false, read getKey() and call next() (or
// operator++ on an ascending stream, operator-- on a descending one). Joins
// move their children only with join(), operator++ and operator--, and read
// them with getKey(), keyChanged() and nextKeyEquals().
//
// Identity: every iterator has a unique id from one process-wide counter that
// starts at 1 (nextUniqueId, an atomic fetch-and-add). Ids are never reused
// and never persisted. Copies of joins keep the id of the copied join (so that
// find() locates the same node in a copy of a tree); copies of leaves take a
// fresh one.
//
// Detach: detach() releases what the stream holds of the store and remembers
// its key; the next operation re-positions it at that key (or the next one in
// its direction when the key is gone). A stream detached at its end stays at
// its end. Leaves that hold nothing of the store ignore detach().
//
// Signatures and distances: getSignature appends a 32-byte SHA-256 digest
// (by default, of the serialized form); compareTo gives a distance in
// [0, 1] between two queries, 0.0 for the same query. When this stream is
// simple (reads one index) and the other is not, the other decides.
//
// Unsupported operations raise std::runtime_error("Not implemented").
// Visitors, predicates and sinks are callables; an empty one raises
// std::bad_function_call when called.
//
// Thread safety: an iterator is used by one thread at a time. Only the unique
// id counter is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "core/memory/address/UniqueAddress.hpp"
#include "core/serialization/Serializable.hpp"

namespace kvl {

class FT_IteratorBase {
public:
  // Takes a fresh unique id.
  FT_IteratorBase();
  explicit FT_IteratorBase(std::uint64_t uniqueId) noexcept : m_uid(uniqueId) {}
  virtual ~FT_IteratorBase();

  FT_IteratorBase(const FT_IteratorBase&) = delete;
  FT_IteratorBase& operator=(const FT_IteratorBase&) = delete;

  // The counter's value; the counter moves on by one.
  static std::uint64_t nextUniqueId() noexcept;
  std::uint64_t getUID() const noexcept { return m_uid; }

  virtual bool isEnd() = 0;
  // Writes the current key to *outKey when given, then moves one key on in
  // the stream's own direction.
  virtual void next(UniqueAddress* outKey = nullptr) = 0;
  virtual const std::type_info& keyTypeInfo() const;
  // The concrete class (a join's flavour included): equal for two iterators
  // of the same class only.
  virtual const std::type_info& typeInfo() const = 0;
  virtual std::ostream& dump(std::ostream& os) const = 0;
  // A fresh stream over the same query, positioned at its first key; this
  // stream does not move.
  virtual std::unique_ptr<FT_IteratorBase> begin() = 0;
  // This iterator when the id is its own; joins search their children.
  virtual FT_IteratorBase* find(std::uint64_t uniqueId);
  virtual bool isSimple() const;
  // Distance in [0, 1]; see the header comment for who decides.
  virtual double compareTo(const FT_IteratorBase& other) const;
  virtual void getSignature(std::vector<std::uint8_t>& out) const = 0;
  // next() n times; false as soon as the stream is at its end before a step.
  virtual bool skip(std::size_t n);
  virtual void detach();
  virtual double compareToImpl(const FT_IteratorBase& other) const = 0;

private:
  const std::uint64_t m_uid;
};

class FT_Iterator : public FT_IteratorBase, public serial::Serializable {
public:
  struct VisitResult {
    bool changed = false;
    bool valid = true;
  };
  using Visitor = std::function<VisitResult(FT_Iterator&)>;
  using ScanVisitor = std::function<void(const FT_Iterator&, int depth)>;
  using Predicate = std::function<bool(const FT_Iterator&)>;
  using KeySink = std::function<void(const UniqueAddress* keys, std::size_t count)>;

  using FT_IteratorBase::FT_IteratorBase;
  ~FT_Iterator() override;

  // beginTyped(-1) unless a class says otherwise (beginFT).
  std::unique_ptr<FT_IteratorBase> begin() final;
  virtual std::unique_ptr<FT_Iterator> beginFT();
  bool isSimple() const override;
  void getSignature(std::vector<std::uint8_t>& out) const override;

  // The current key; meaningless at the end.
  virtual UniqueAddress getKey() = 0;
  void getKey(UniqueAddress& out) { out = getKey(); }
  // When the current key differs from `last`, stores it there and returns
  // true; otherwise false.
  virtual bool keyChanged(UniqueAddress& last);
  virtual void operator++() = 0;
  virtual void operator--() = 0;
  // Moves to the first key at or past `key` in `direction` (>= ascending,
  // <= descending), never back from the current position; false, and the
  // end state, when there is none.
  virtual bool join(UniqueAddress key, int direction) = 0;
  // join, and on success the key it landed on written to `key`: one call
  // where a join's seek would be followed by getKey (joins do both on every
  // seek). Leaves override it to skip the second call.
  virtual bool joinKey(UniqueAddress& key, int direction);
  // One step in `direction` (++ from 1 up, else --); false at the end, else
  // the new key written to `key`. One call for step, isEnd and getKey.
  virtual bool stepKey(int direction, UniqueAddress& key);
  virtual void joinBound(UniqueAddress key) = 0;
  // A probe that moves nothing: the greatest key at or below `key` among the
  // keys still to come (leaves answer in their own direction).
  virtual std::optional<UniqueAddress> peek(UniqueAddress key) = 0;
  // True when the next key in the stream's direction equals the current one.
  virtual bool nextKeyEquals() = 0;
  virtual std::unique_ptr<FT_Iterator> beginTyped(int direction) = 0;
  // Restricts the stream to keys not past `key`; false when nothing remains.
  virtual bool limitBy(UniqueAddress key) = 0;
  virtual void scanQueryTree(ScanVisitor visitor, int depth) const;
  virtual int getDepth() const;
  virtual void stop() = 0;
  virtual bool forAll(Predicate predicate) const;
  virtual VisitResult applyVisitor(Visitor visitor);
  // Every key of the query in ascending order, batchSize (>= 1) at a time,
  // through an ascending copy; this stream does not move.
  virtual void fetchKeys(KeySink sink, std::size_t batchSize);
  virtual std::uint16_t getSerialTypeId() const = 0;
  virtual void serializeFTIterator(std::vector<std::byte>& buf) const = 0;

  // u16 serial type id, then the body.
  void serialize(std::vector<std::byte>& buf) const override;
};

// The builder of one join. A null result means an empty query.
class FT_IteratorFactory {
public:
  virtual ~FT_IteratorFactory();
  virtual void add(std::unique_ptr<FT_Iterator> child) = 0;
  virtual std::unique_ptr<FT_Iterator> release(int direction = -1, bool deferInit = false) = 0;
  virtual void clear() = 0;
};

using FT_IteratorPtr = std::unique_ptr<FT_Iterator>;
using FT_IteratorList = std::vector<FT_IteratorPtr>;

}  // namespace kvl
