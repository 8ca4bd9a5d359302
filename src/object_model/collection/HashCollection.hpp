// HashCollection<Buckets>: what the persistent Set and Dict share on top of
// the collection scaffolding (Collection.hpp): their 44-byte root record,
// the Python member layer of their buckets, the collector's row, moving an
// empty one, clearing, dropping and the live iterators.
//
// Root record o_hash_collection, 44 bytes, a unique allocation:
//   0   12  o_object_base (version 0, counters 0 at creation, instance id)
//   12  u64 address of the bucket index (hash_buckets.hpp)
//   20  u64 member (pair) count
//   28  16  reserved, written zero
//
// The members are Python values (ItemValues.hpp): made with the
// collection's no_cache bit, loaded with it, compared by Python ==.
//
// The collector knows the collection by its record handle, which is the
// first field of this base, itself at offset 0 of Set and Dict (asserted);
// none of them has virtual functions.
//
// Thread safety: none; the API lock, and the fixture lock shared for
// mutations, serialise every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/vspace/v_object.hpp"
#include "object_model/collection/BaseIterator.hpp"
#include "object_model/collection/Collection.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/value/StoredText.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/hash_buckets.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

struct o_hash_collection {
  static constexpr std::size_t kIndexOffset = 12;
  static constexpr std::size_t kCountOffset = 20;
  static constexpr std::size_t kSize = 44;
  std::byte m_bytes[kSize];
};

// The Python member layer of one collection's buckets.
class PyItemMembers : public CollectionOwner {
public:
  PyItemMembers(v_object<o_hash_collection>& record, CollectionLink& link) noexcept
      : m_record(&record), m_link(&link) {}

  std::uint64_t count() const override;
  void setCount(std::uint64_t count) override;
  o_typed_item makeMember(Value value) override;
  Value loadMember(const o_typed_item& member) override;
  void dropValue(Value value) noexcept override;
  void releaseMember(const o_typed_item& member) override;
  int compare(const o_typed_item& member, Value probe) override;
  // A member of another collection, as a value to store here: a persistent
  // tuple of another prefix becomes a built-in one (made anew here).
  Value importMember(CollectionOwner& from, const o_typed_item& member) override;

  static constexpr bool kWeak = false;

  // Lets the kept pages of str keys go (detach).
  void detachPages() noexcept { m_strPages.clear(); }
  // loadMember with its ints made in `ints` and, given `strs`, its ASCII
  // strs in that (an iterator's own rings, whose previous values its loop
  // has dropped by the time they come round again).
  // Inline for the usual steps of a walk or a get: an int made in `ints`
  // from its word, without taking the fixture (most of a dict get's own
  // time was making and freeing it), or a str read through the kept pages
  // (made in `strs` when given).
  PyObject* loadWith(const o_typed_item& member, SpareInt& ints, SpareStr* strs = nullptr) {
    if (member.storageClass() == toInt(StorageClass::INT64)) {
      if (PyObject* result = ints.make(static_cast<std::int64_t>(member.value()))) return result;
      failedInt();
    }
    if (member.storageClass() == toInt(StorageClass::STRING_REF)) {
      // Through the pages the key compares keep (a dict get reads its key's
      // record there just before).
      if (const std::optional<std::string_view> text = m_strPages.read(m_record->getMemspace(), member.value())) {
        if (PyObject* result = strs ? strs->make(text->data(), text->size())
                                    : decodeStoredText(text->data(), text->size())) {
          return result;
        }
        // Undecodable bytes: the load below refuses them.
        PyErr_Clear();
      }
    }
    return loadStored(member);
  }
  // Asks memory early for what loadWith will read of the str members at
  // `addresses` (StringRecordPages::prefetch).
  void prefetchRecords(const std::uint64_t* addresses, std::size_t count) const noexcept {
    m_strPages.prefetch(m_record->getMemspace(), addresses, count);
  }
  // Whether loadWith reads the member from a record prefetchRecords asks for.
  static bool hasPrefetchedRecord(const o_typed_item& member) noexcept {
    return member.storageClass() == toInt(StorageClass::STRING_REF);
  }

protected:
  // Raises the error of an int that could not be made.
  [[noreturn]] static void failedInt();
  // The member as loadItem loads it (a new reference).
  PyObject* loadStored(const o_typed_item& member);

  v_object<o_hash_collection>* m_record;
  CollectionLink* m_link;
  // Str keys are compared through these (compare).
  StringRecordPages m_strPages;
  // Int values are made in it (loadMember).
  SpareInt m_ints;
};

// The member layer of a weak set: weak references to memo objects, which
// do not keep them alive; a member whose object went is expired, equal to
// nothing and skipped by every walk.
class WeakItemMembers final : public PyItemMembers {
public:
  using PyItemMembers::PyItemMembers;

  // The value is a memo instance or a weak proxy (its target is stored).
  o_typed_item makeMember(Value value) override;
  int compare(const o_typed_item& member, Value probe) override;
  bool isLive(const o_typed_item& member) const override;
  Value importMember(CollectionOwner& from, const o_typed_item& member) override;

  static constexpr bool kWeak = true;
};

template <typename Buckets, StorageClass SC, typename Members = PyItemMembers>
class HashCollection {
public:
  HashCollection(const HashCollection&) = delete;
  HashCollection& operator=(const HashCollection&) = delete;

  swine_ptr<Fixture> getFixture() const { return m_link.getFixture(); }
  swine_ptr<Fixture> tryGetFixture() const noexcept { return m_link.tryGetFixture(); }
  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::uint64_t getUniqueAddress() const;
  bool isNull() const noexcept { return m_record.isNull(); }
  bool hasRefs() const;
  unsigned int getObjectRefs() const;
  void incRef();
  void decRef();
  std::uint64_t size() const { return m_members.count(); }
  AccessFlags getLoadAccess() const noexcept { return m_link.getLoadAccess(); }
  // A new reference to a member's value, read as a lookup reads it (str
  // records through the kept pages), its int made in `ints`.
  PyObject* loadMember(const o_typed_item& member, SpareInt& ints, SpareStr* strs = nullptr) {
    return m_members.loadWith(member, ints, strs);
  }
  void prefetchRecords(const std::uint64_t* addresses, std::size_t count) const noexcept {
    m_members.prefetchRecords(addresses, count);
  }
  // Iterators handed out and not yet purged.
  std::size_t getLiveIteratorCount() const noexcept { return m_iterators.size(); }
  // The stored bucket index (for the iterators).
  const Buckets& buckets() const { return *m_buckets; }
  // The first entry of the bucket index (ascending unsigned hash; an entry
  // gives its stored hash) and the position past its last one.
  auto bucketIndexBegin() const { return m_buckets->index().begin(); }
  auto bucketIndexEnd() const { return m_buckets->index().end(); }

  // Releases every member, empties the index; the count becomes 0.
  void clear();
  // Drops the cached mappings; live iterators restore at their next step.
  void detach();
  // The collector's commit: the mappings go, iterators untouched.
  void commit();
  // The persisted collection goes now (GC0 drop through remove when
  // registered).
  void dropNow();

protected:
  // New, empty.
  HashCollection(const swine_ptr<Fixture>& fixture, AccessFlags access);
  // The one at `address`.
  HashCollection(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access);
  ~HashCollection() = default;

  // The collector's row of the type deriving from this base; dropByAddress
  // opens and closes one.
  static GC0_Ops makeGC0Ops(void (*dropByAddress)(swine_ptr<Fixture>& fixture, std::uint64_t address));
  void registerWith(const void* self, std::uint32_t opIndex, bool created);
  void unregister(const void* self) noexcept { m_link.unregisterOnDestroy(self); }
  // Moves an empty collection (InputException "<name> with items cannot be
  // moved to another fixture" otherwise).
  void moveEmptyTo(const void* self, std::uint32_t opIndex, const char* name, const swine_ptr<Fixture>& target);
  // GC0 drop: members released, buckets, index and record freed.
  void destroy();
  void dropNowAs(const void* self);
  Buckets& mutableBuckets() { return *m_buckets; }
  void restoreIterators() { m_iterators.restoreAll(); }
  void addIterator(const std::shared_ptr<BaseIterator>& iterator) { m_iterators.add(iterator); }

  // Must stay first: GC0 knows the collection by its record handle.
  v_object<o_hash_collection> m_record;
  CollectionLink m_link;
  Members m_members{m_record, m_link};
  std::unique_ptr<Buckets> m_buckets;
  LiveIterators<BaseIterator> m_iterators;

private:
  void invalidate() noexcept;
};

// The walk of a set or dict iterator (BucketCursor): the member it returns
// next is read ahead for the end test, and looked up again when the
// collection changed in between (gone: the walk reads on; a dict pair whose
// value was replaced: the pair as it is now).
template <typename Item>
class HashWalk {
public:
  explicit HashWalk(const HashBuckets<Item>& buckets) : m_buckets(&buckets), m_cursor(buckets) {}

  bool isEnd();
  // The next member as stored and its hash; none at the end.
  std::optional<Item> take(std::uint64_t* hash = nullptr);
  // The member take would give, left in place; null at the end.
  const Item* peek() { return isEnd() ? nullptr : &*m_ahead; }
  // The collection changed or dropped its mappings.
  void changed(const HashBuckets<Item>& buckets) noexcept;

  // For a caller that reads a batch ahead: markBatch notes where the batch
  // starts (settling a pending check first); unread takes back the last
  // `count` members taken since, which the next step reads again as the
  // collection is then, as if the walk had stopped after the ones kept
  // (also with `count` 0 when the batch met the end: that step is taken
  // again).
  void markBatch();
  void unread(std::size_t count);
  // The members the next steps take for certain, and their hashes, when
  // the walk can read them straight from its cursor (BucketCursor::
  // peekSingles; 0 otherwise: take the next one); skipSingles then takes
  // the first `count` of them, as that many take() calls would. A reader
  // of a batch loads them in between, and takes only those it loaded.
  std::uint32_t peekSingles(Item* out, std::uint64_t* hashes, std::uint32_t max,
                            std::uint32_t skip = 0) const noexcept {
    if (m_ahead || m_done) return 0;
    return m_cursor.peekSingles(out, hashes, max, skip);
  }
  void skipSingles(const Item* items, const std::uint64_t* hashes, std::uint32_t count);
  // A batch of an iterator's next: up to `max` members, each as
  // load(item) gives it (a new reference), into `out`; how many were read
  // (0 at the end). Most steps take an entry's only member from the
  // entries the cursor copied out: a run of up to kRun of them is read at
  // once, prefetch(items, count) asking memory for their records before
  // any is decoded (a large collection's records lie in hash order nowhere
  // near each other, and one miss at a time is most of a str member's
  // step), and only the members loaded are taken. The records of the run
  // after are asked for before this one is loaded, so that their misses
  // overlap this run's work; a run that begins with the member so asked
  // for is not asked for again. A load that changed the
  // collection (Python code run by a load; version() tells) ends the run:
  // the members after it are looked for again. A load that fails after
  // others were read ends the batch with the error cleared, its member
  // read again at its own step (one of a run was never taken; one taken
  // alone is taken back); a failure of the batch's first load is thrown.
  // Requires markBatch first.
  template <std::uint32_t kRun, typename Load, typename Prefetch, typename Version>
  std::size_t readBatch(PyObject** out, std::size_t max, Load&& load, Prefetch&& prefetch, Version&& version) {
    std::size_t read = 0;
    // A member taken alone whose load has not returned yet.
    bool pending = false;
    try {
      // Room for a run, left unset: an Item zeroes its bytes when made, a
      // cost per run that peekSingles' copies make pointless.
      alignas(Item) std::byte runRoom[2 * kRun * sizeof(Item)];
      Item* const run = reinterpret_cast<Item*>(runRoom);
      Item* const next = run + kRun;
      std::uint64_t hashes[2 * kRun];
      while (read < max) {
        const std::uint32_t count =
            peekSingles(run, hashes, static_cast<std::uint32_t>(std::min<std::size_t>(kRun, max - read)));
        if (count == 0) {
          const std::optional<Item> item = take();
          if (!item) break;
          pending = true;
          out[read] = load(*item);
          pending = false;
          ++read;
          continue;
        }
        if (!m_askedNext || hashes[0] != m_askedHash) prefetch(run, count);
        const std::uint32_t following = peekSingles(next, hashes + kRun, kRun, count);
        m_askedNext = following != 0;
        if (m_askedNext) {
          m_askedHash = hashes[kRun];
          prefetch(next, following);
        }
        const std::uint64_t before = version();
        std::uint32_t loaded = 0;
        try {
          while (loaded < count && version() == before) {
            out[read] = load(run[loaded]);
            ++read;
            ++loaded;
          }
        } catch (...) {
          skipSingles(run, hashes, loaded);
          throw;
        }
        skipSingles(run, hashes, loaded);
      }
    } catch (...) {
      if (read == 0) throw;
      if (PyErr_Occurred()) PyErr_Clear();
      if (pending) unread(1);
    }
    return read;
  }

private:
  void readAhead();

  // Where a batch started, and the members (with their hashes) taken since.
  struct Mark {
    typename BucketCursor<Item>::Position cursor;
    std::optional<Item> ahead;
    std::uint64_t aheadHash = 0;
    bool done = false;
  };
  std::optional<Mark> m_mark;
  std::vector<std::pair<std::uint64_t, Item>> m_taken;

  const HashBuckets<Item>* m_buckets;
  BucketCursor<Item> m_cursor;
  std::optional<Item> m_ahead;
  std::uint64_t m_aheadHash = 0;
  bool m_check = false;
  bool m_done = false;
  // readBatch asked memory for the records of a run beginning with the
  // member of this hash.
  bool m_askedNext = false;
  std::uint64_t m_askedHash = 0;
};

extern template class HashWalk<o_typed_item>;
extern template class HashWalk<o_pair_item>;

}  // namespace kvl::object_model
