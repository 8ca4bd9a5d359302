// HashBuckets<Item>: the two-level store of a persistent set, weak set
// (Item o_typed_item) or dict (Item o_pair_item), written against a small
// owner interface (CollectionOwner) so that the collection classes plug in.
//
// Level one is the bucket index (SetBucketIndex / DictBucketIndex): one
// entry per distinct 64-bit hash, {hash, bucket union, bucket kind}. Level
// two is the bucket: a morphing index of the members (pairs) of that hash,
// opened from its entry for one operation and dropped. A hash with one
// member keeps it inline in the entry (kind 1): no allocation. A stored
// entry never has kind 0; one that does is damage and is refused before
// anything changes ("Corrupted bucket entry ..."), as is a kind above 6
// ("unknown morphing bindex type").
//
// Members are identified by the owner's equality (CollectionOwner::compare),
// never by the bucket's order: the bucket is walked by ascending value word
// and each member compared with the probe. A failed comparison raises
// InputException "Comparison failed", nothing changed. An add finds the
// hash's entry and, when there is none, places the new one in the same
// descent of the index (findOrAdd), whose maker runs only once the probe is
// known absent (a set makes its member there).
//
// Write-back: after a bucket that stays has changed, its union is read over
// a copy of the entry's and the entry is rewritten in place, hash kept, when
// the union's bytes or the kind differ (the kind alone may change when a new
// record lands at the address just freed).
//
// Every member taken out (remove, pop, a replaced value, clear, destroy) is
// released through the owner; clear and destroy free every bucket's
// container. The owner's member count (its record) changes only once the
// member is in, or out.
//
// BucketCursor walks the members entry by entry (ascending unsigned hash)
// and within a bucket by ascending value word; after the collection changed
// it finds its place again: the entry of its hash (gone: the first entry above it),
// then forward to the first member not below the one it returned last,
// skipping the members of that equal run it returned already (a replaced
// pair may have moved inside its run), or the next entry when the bucket
// was done. A weak collection's walks skip members whose object is gone.
// A hash of one member is walked from its entry's word, as find reads it:
// no bucket opened. The entries of an index block are copied out at once
// (kept while nothing changed), not mapped and checked entry by entry.
//
// Thread safety: none; one thread at a time under the owner's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "object_model/value/bucket_directory.hpp"
#include "object_model/value/item_indexes.hpp"

namespace kvl::object_model {

// What a set, weak set or dict gives its buckets: its member count and its
// member layer. A Value is the caller's value (a Python object in the
// bindings), opaque here; loadMember gives a new one that dropValue ends.
class CollectionOwner {
public:
  using Value = void*;

  virtual ~CollectionOwner() = default;
  // The member (pair) count of the owner's record.
  virtual std::uint64_t count() const = 0;
  virtual void setCount(std::uint64_t count) = 0;
  // A member item made from a value (it takes what it holds: a reference,
  // a payload); may throw (an unsupported value).
  virtual o_typed_item makeMember(Value value) = 0;
  // The value a member stands for, new.
  virtual Value loadMember(const o_typed_item& member) = 0;
  virtual void dropValue(Value value) noexcept = 0;
  // Releases what a member holds.
  virtual void releaseMember(const o_typed_item& member) = 0;
  // The owner's equality of a stored member and a probe: 1 equal, 0 not,
  // negative when the comparison failed.
  virtual int compare(const o_typed_item& member, Value probe) = 0;
  // A weak member's object still exists (always for strong members).
  virtual bool isLive(const o_typed_item&) const { return true; }
  // The value of a member of another owner (`from`), new, to be stored
  // here: by default its loaded value.
  virtual Value importMember(CollectionOwner& from, const o_typed_item& member) { return from.loadMember(member); }
};

template <typename Item>
struct bucket_traits;

template <>
struct bucket_traits<o_typed_item> {
  using Entry = set_bucket_entry;
  using Bucket = TypedItemIndex;
  using Index = SetBucketIndex;
  // The member that identifies an item.
  static const o_typed_item& member(const o_typed_item& item) noexcept { return item; }
};

template <>
struct bucket_traits<o_pair_item> {
  using Entry = dict_bucket_entry;
  using Bucket = PairItemIndex;
  using Index = DictBucketIndex;
  static const o_typed_item& member(const o_pair_item& item) noexcept { return item.key; }
};

template <typename Item>
class HashBuckets {
public:
  using Traits = bucket_traits<Item>;
  using Entry = typename Traits::Entry;
  using Bucket = typename Traits::Bucket;
  using Index = typename Traits::Index;
  using Value = CollectionOwner::Value;

  // A new, empty bucket index; `weak` walks skip members that are gone.
  HashBuckets(Memspace& memspace, CollectionOwner& owner, bool weak = false);
  // The bucket index at an address.
  HashBuckets(Memspace& memspace, std::uint64_t address, CollectionOwner& owner, bool weak = false);
  HashBuckets(const HashBuckets&) = delete;
  HashBuckets& operator=(const HashBuckets&) = delete;

  // The bucket index's address, for the owner's record.
  std::uint64_t getAddress() const noexcept { return m_index.getAddress(); }
  Memspace& memspace() const noexcept { return *m_memspace; }
  CollectionOwner& owner() const noexcept { return *m_owner; }
  const Index& index() const noexcept { return m_index; }
  bool isWeak() const noexcept { return m_weak; }
  // Changes at every mutation; cursors compare it to know they must find
  // their place again.
  std::uint64_t version() const noexcept { return m_version; }

  // Opens the bucket of an entry (refusing kind 0 as damage).
  std::unique_ptr<Bucket> openBucket(const Entry& entry) const;

  // Frees every bucket's container and releases every member, then empties
  // the bucket index (clear) or frees it (destroy; the object is unusable
  // afterwards). The count becomes 0.
  void clear();
  void destroy();
  // Drops the bucket index's cached mappings and the lookups' directory of
  // its blocks (the next access maps again).
  void detach() {
    m_index.detach();
    m_directory.detach();
  }

protected:
  struct Found {
    Entry entry;
    Item item;  // as stored
  };
  // The member equal to the probe under the hash, the first in bucket order;
  // `entry`, when given, receives the hash's entry (none when absent).
  std::optional<Found> find(std::uint64_t hash, Value probe, std::optional<Entry>* entry = nullptr) const;
  // find, and when nothing equals the probe, add of the item `make` gives
  // (into `made` first, so that the caller can release it when the add
  // fails). A hash with no entry yet is looked up and given one in a single
  // descent of the index. The member found, none when the item was added;
  // on a throw `made` tells whether the item was made.
  std::optional<Found> findOrAdd(std::uint64_t hash, Value probe, const std::function<Item()>& make,
                                 std::optional<Item>& made);
  // Adds an item under the hash (no equality test), given the hash's entry
  // as find gave it; count + 1 once it is in.
  void add(std::uint64_t hash, const Item& item, const std::optional<Entry>& stored);
  // Takes a stored item out of its entry's bucket (the bucket and entry go
  // with the last item); count - 1. Releases nothing.
  void take(const Entry& entry, const Item& item);
  // Rewrites the entry of `stored`'s hash when the bucket's union or kind
  // differ from it.
  void writeBack(const Entry& stored, const Bucket& bucket);
  // Runs a change of the bucket of `stored`, then the write-back. A change
  // that fails may have switched the bucket to another live container
  // already (its old records freed): the write-back runs then too.
  template <typename Change>
  void changeBucket(const Entry& stored, const Bucket& bucket, Change&& change) {
    try {
      change();
    } catch (...) {
      writeBack(stored, bucket);
      changed();
      throw;
    }
    writeBack(stored, bucket);
  }
  // Releases the members an item holds.
  void release(const Item& item);
  void changed() noexcept {
    ++m_version;
    m_directory.changed();
  }
  void insertEntry(const Entry& entry) { m_index.insert(entry); }

private:
  void releaseAll();
  // The member of the entry's bucket equal to the probe, as find gives it.
  std::optional<Found> findIn(const Entry& entry, Value probe) const;

  Memspace* m_memspace;
  CollectionOwner* m_owner;
  Index m_index;
  // Lookups by hash read the index's blocks through it (bucket_directory.hpp).
  mutable BucketDirectory<Entry> m_directory;
  bool m_weak;
  std::uint64_t m_version = 0;
};

template <typename Item>
class BucketCursor {
public:
  using Buckets = HashBuckets<Item>;
  using Entry = typename Buckets::Entry;
  using Bucket = typename Buckets::Bucket;

  explicit BucketCursor(const Buckets& buckets) noexcept : m_buckets(&buckets) {}

  // Where a walk stands, as its restore after a change knows it: the hash
  // and member it returned last and the members of that member's equal run
  // it returned. A caller that read ahead keeps one and moves it on by the
  // members it kept (advance), then stands the cursor there again (seek).
  struct Position {
    bool started = false;
    bool done = false;
    std::uint64_t hash = 0;
    std::optional<Item> last;
    std::vector<o_typed_item> runReturned;
  };

  // The next member (as stored), none at the end.
  std::optional<Item> next();
  Position position() const { return Position{m_started, m_done, m_hash, m_last, m_runReturned}; }
  // The position after `item`, of the hash's entry, returned from `at`.
  static void advance(Position& at, std::uint64_t hash, const Item& item);
  // Stands where `at` says: the next step finds its place from there, as
  // after a change (the members it returned since are read again).
  void seek(Position at);
  // The members the next steps take, in order, while each is held in its
  // entry's word among the entries read with the current one (at most
  // `max`, with their hashes): what that many next() calls would return.
  // Nothing is taken (skipSingles takes them). 0 when the next step must go
  // through next(): the walk not started, done, changed, stale or in a
  // bucket with members left, a weak collection, or a bucket next. With
  // `skip` (at most what a call without it gave), the members after the
  // first `skip` (a reader that asks memory for the members after the ones
  // it reads now).
  std::uint32_t peekSingles(Item* out, std::uint64_t* hashes, std::uint32_t max,
                            std::uint32_t skip = 0) const noexcept;
  // Takes the first `count` members the last peekSingles gave, as that many
  // next() calls would (a change since moves nothing: the next step finds
  // its place again after the last one).
  void skipSingles(std::uint32_t count);
  // The hash of the entry of the member last returned.
  std::uint64_t hash() const noexcept { return m_hash; }
  // The mappings the cursor holds may be stale (a detach): the next step
  // finds its place again as after a change.
  void refresh() noexcept { m_stale = true; }

private:
  // Takes the next `count` members of the run, each an entry's only member
  // held in its word (what peekSingles gives); returns the last.
  Item takeSingles(std::uint32_t count);
  // Stands on the first member of the bucket of the entry `at` stands on,
  // keeping `at` for the step to the next entry.
  void enter(const typename Buckets::Index::const_iterator& at);
  // Opens an entry: its member held in the entry's word (m_single) or its
  // bucket (m_bucket, m_join on its first member).
  void openEntry(const Entry& entry);
  // Copies the entries from m_entry on, within its block, into m_run;
  // m_entry stands on the last one copied. False at the end.
  bool readRun();
  // Stands on the entry `at` (which must not be the end), reads its block's
  // run and opens its first entry; false, and done, when nothing reads.
  bool openRunAt(const typename Buckets::Index::const_iterator& at);
  // After a change: the entry of m_hash again, then the equal run of m_last
  // in its bucket.
  void restore();
  void resetLive();

  const Buckets* m_buckets;
  // While m_positioned: the index entry last copied into m_run, which holds
  // the entries from the one open on (m_runNext the next to open). Valid as
  // long as the version is unchanged and no refresh is pending (the index's
  // iterators live until it changes), so that the next bucket is one step
  // away, and a block's entries are read at once.
  typename Buckets::Index::const_iterator m_entry;
  // Room for every entry of a block of the usual 4 KiB page: a walk asks
  // memory for the records of a run ahead only within the cursor's run, so
  // each end of one is a step that waits for its records.
  static constexpr std::uint32_t kRun = 4096 / sizeof(Entry) + 1;
  Entry m_run[kRun];
  std::uint32_t m_runNext = 0;
  std::uint32_t m_runSize = 0;
  bool m_positioned = false;
  bool m_started = false;
  bool m_done = false;
  bool m_stale = false;
  std::uint64_t m_version = 0;
  std::uint64_t m_hash = 0;
  // The member last returned from the bucket of m_hash, and the identifying
  // members of those returned from its equal run (the members equal to it
  // under the bucket's order), which may come again in another order after
  // a change: once found again they are skipped, each once.
  std::optional<Item> m_last;
  std::vector<o_typed_item> m_runReturned;
  std::vector<o_typed_item> m_skip;
  // The member of an entry that holds one, not yet returned; else the
  // entry's bucket (null when none is open) and the position in it.
  std::optional<Item> m_single;
  std::unique_ptr<Bucket> m_bucket;
  typename Bucket::Iterator m_join;
};

extern template class HashBuckets<o_typed_item>;
extern template class HashBuckets<o_pair_item>;
extern template class BucketCursor<o_typed_item>;
extern template class BucketCursor<o_pair_item>;

}  // namespace kvl::object_model
