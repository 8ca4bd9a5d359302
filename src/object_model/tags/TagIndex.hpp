// TagIndex: the tag index of one prefix. For every tag it keeps the inverted
// list of the memo objects carrying it (FT_BaseIndex.hpp), and it is the only
// place where tags are persisted. The object-model initializer creates it
// for a new prefix and opens it from the catalogue otherwise; it registers
// under TagIndex and under TagIndexBase (what the readers of serialized
// queries select).
//
// o_tag_index, 50 bytes, allocator slot 0, realm 0, little-endian, packed,
// zero-filled at creation:
//   0    u16  0 (never read)
//   2    u64  root of the short-tag inverted index (TagAddress keys)
//   10   u64  root of the long-tag inverted index (LongTagKey keys)
//   18   u64  root of the nested sub-index map; 0: the index has none
//   26   u64  0, reserved
//   34   u64  0, reserved
//   42   u64  0, reserved
// The three addresses are written once, when a new index has built its
// parts (the nested-map address also when an opened index without one
// makes it). Opening checks every address against the allocator before
// mapping anything: one that is no live allocation is refused with
// InternalException "Damaged tag index of prefix <name>: ...".
//
// Tag keys. Short (TagAddress): a string's pool key; a memo object's
// address (unique address >> 14); a class's record address; an enum value's
// ((enum UID | 0x80000000) << 32) | value UID. Long (LongTagKey): {prefix
// UUID, address} of a memo object of another prefix; {field tag, value tag}
// of a field-value pair. Passive tags carry bit 62 on an address below 2^50
// (TagAddress.hpp: passive and plain forms are one key; enum keys, with bit
// 63 set, are never marked).
//
// Batches. Changes are recorded per transaction in three batches (user
// short tags, long tags, type tags) and applied at flush, which the fixture
// runs before each commit. The last change of a pair is the one applied:
// an add replaces a pending remove of the same pair and the reverse. A
// Python object whose pairs are batched is held by
// a strong reference until the flush that applies them (resolved objects,
// by unique address), or, when not yet materialized, until a flush finds
// it materialized (pending objects, by an address cell that flush fills).
// At flush:
//   - each object actually added to / removed from a plain-form key's list
//     gains / loses one tag reference, so that an object's tag count equals
//     its plain keys, its type tags included. An immutable record counts its
//     type tags (and its embedded children's) itself from its writing on
//     (o_immutable_object.hpp): the index counts only its other tags, those
//     of an embedded child on the host record holding it;
//   - a key naming a pooled string holds one reference on it: a batched
//     add holds one on its string until the flush (the reference the pool
//     gave a new string, one taken on a pooled one), which serves the
//     string's first key; a later key adds one, an erased key gives one
//     back; a held string whose key was never made is given back at the
//     flush;
//   - type tags of objects that are no longer stored (deleted in the
//     transaction) are skipped.
// rollback (a cancelled section) drops every batch and gives back the
// strings added since the last flush; clearPending (close) drops the
// batches only. commit, detach (refresh, atomic end or cancel) drop every
// mapping of the index, its inverted indexes and nested map included.
//
// Thread safety: none of its own; every call holds the API lock and the GIL
// (mutating calls the fixture lock shared, the handlers exclusive). Each
// batch has its own mutex (FT_BaseIndex.hpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/TagIndexBase.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/num_pack.hpp"
#include "core/vspace/has_fixture.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {
class Fixture;
class VObjectCache;
namespace pools {
class RC_LimitedStringPool;
}
}  // namespace kvl

namespace kvl::object_model {

class Class;
class ClassFactory;
class EnumFactory;
class QueryObserver;
struct EnumValue;
struct EnumValueRepr;

struct o_tag_index {
  static constexpr std::size_t kSize = 50;
  static constexpr std::size_t kShortIndex = 2;
  static constexpr std::size_t kLongIndex = 10;
  static constexpr std::size_t kNestedMap = 18;
  std::byte m_bytes[kSize];
};
static_assert(sizeof(o_tag_index) == o_tag_index::kSize);

// What the Python types of classes, fields and tags give the tag index
// (installed with those types; a missing service refuses the value as a
// tag). Objects are borrowed.
struct TagLangServices {
  // kovrel.Class: the class record address.
  std::uint64_t (*classAddressOf)(PyObject* object) = nullptr;
  // kovrel.FieldDef: (class UID << 32) | field index.
  std::uint64_t (*fieldTagOf)(PyObject* object) = nullptr;
  // kovrel.Tag: {prefix UUID, address} (a tag of a memo type resolved
  // through the class factory of this prefix first).
  std::pair<std::uint64_t, std::uint64_t> (*tagOf)(PyObject* object, ClassFactory& factory) = nullptr;
  // kovrel.TagSet: its members (borrowed, valid while the set lives) and
  // whether it was made by no(...).
  bool (*tagSetOf)(PyObject* object, std::vector<PyObject*>& members) = nullptr;
  // kovrel.CompositeTag: its parts (borrowed, valid while the tag lives).
  void (*compositePartsOf)(PyObject* object, std::vector<PyObject*>& parts) = nullptr;
  // kovrel.ObjectIterable: a fresh descending begin of its query, null when
  // it matches nothing.
  std::unique_ptr<FT_Iterator> (*beginSubQuery)(PyObject* object) = nullptr;
  // A view of an immutable object embedded in a host record: its unique
  // address (0 for any other object) and its host's prefix.
  std::uint64_t (*embeddedViewOf)(PyObject* object, swine_ptr<Fixture>& fixture) = nullptr;
};
void setTagLangServices(const TagLangServices& services) noexcept;
const TagLangServices& getTagLangServices() noexcept;

class TagIndex final : public TagIndexBase {
public:
  using Root = has_fixture<v_object<o_tag_index, 0, 0>>;
  using ShortIndex = FT_BaseIndex<TagAddress>;
  using LongIndex = FT_BaseIndex<LongTagKey>;
  using NestedMap = v_bindex<key_value<TagAddress>, std::uint64_t, std::less<key_value<TagAddress>>>;

  static constexpr std::uint64_t kPassiveBit = TagAddress::kShortFormMarker;

  // A new index in the fixture (root, both inverted indexes, nested map).
  TagIndex(const swine_ptr<Fixture>& fixture, ClassFactory& classes, EnumFactory& enums);
  // The index whose root is at `address` (the catalogue's value).
  TagIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassFactory& classes, EnumFactory& enums);
  TagIndex(const TagIndex&) = delete;
  TagIndex& operator=(const TagIndex&) = delete;
  ~TagIndex() override;

  std::uint64_t getAddress() const noexcept { return m_root.getAddress(); }
  bool hasNestedMap() const noexcept { return !m_nested.isNull(); }
  ShortIndex& getShortIndex() noexcept { return *m_short; }
  LongIndex& getLongIndex() noexcept { return *m_long; }

  // --- conversion (none changes the argument's reference count) ----------
  // The short tag of a value for reading; creates nothing (0 when a string
  // or enum value is unknown here). InputException "Unable to interpret
  // object of type: <type> as a tag" for other kinds.
  std::uint64_t getShortTag(PyObject* object);
  // The short tag of a value for writing: a string is added to the pool of
  // a read/write prefix (`added` set when new); a memo object or Tag of
  // another prefix gives none; an enum value of another prefix without a
  // counterpart here is refused (InputException).
  std::optional<std::uint64_t> tryAddShortTag(PyObject* object, bool& added);
  // The short tag of a query argument: as tryAddShortTag (a string added is
  // kept among the added strings), an EnumValueRepr read as getShortTag,
  // any unsupported kind none.
  std::optional<std::uint64_t> toTag(PyObject* object);
  // The long tag: {prefix UUID, address} of a memo object or Tag; of any
  // other iterable (not a str) the short tags of its first two items.
  // InputException "Invalid argument (iterable expected)".
  LongTagKey getLongTag(PyObject* object);
  // toTag; none: InputException "Unable to resolve foreign composite tag key".
  std::uint64_t getCompositeKey(PyObject* object);
  // A two-item sequence (not a str) of a FieldDef and a str, memo object,
  // EnumValue, FieldDef or EnumValueRepr.
  static bool isFieldValuePair(PyObject* object);

  // --- batched changes ----------------------------------------------------
  // Each argument a tag of the memo object: a str or any non-iterable
  // value is one tag (a short tag, or a long one when of another prefix);
  // a field-value pair one long tag; any other iterable one short tag per
  // item. A failing argument leaves the batches as they were before it.
  void addTags(PyObject* object, PyObject* const* tags, std::size_t count, bool passive = false);
  void removeTags(PyObject* object, PyObject* const* tags, std::size_t count);
  // The type tag of a class (its record address) of a memo object.
  void addTypeTag(PyObject* object, std::uint64_t classAddress, bool typeTag = true);
  void removeTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress);
  // A type tag taking no tag reference from the index (an immutable
  // object, or an embedded child of one, known by its unique address: its
  // record counted it when written).
  void addUncountedTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress);

  // Applies every batch; true when the index holds at least one key after.
  bool flush();
  // The fixture's flush (before each commit): flush when anything waits
  // (a batched pair, an object held for a batch, a string added, a changed
  // sub-index); nothing otherwise, not even a mapping of the index, so that
  // a commit without tag changes costs nothing here.
  void flushBatches();
  // flushBatches, then detach.
  void commit();
  void detach();
  void clearPending() noexcept;
  void rollback();
  bool isBatchEmpty() const;
  // Whether a flush has nothing to do (what flushBatches skips on).
  bool hasNothingToFlush() const;
  // Whether a flush has pairs of the object to apply.
  bool hasPendingUpdates(std::uint64_t uniqueAddress) const;
  // The change a flush would make to the tag references of the
  // materialised object, without flushing (a read inside a read-only
  // section, where the flush may not run).
  std::int64_t pendingTagRefDelta(std::uint64_t uniqueAddress) const;

  // TagIndexBase: the list a key path names (one key: this index).
  std::unique_ptr<FT_Iterator> getIndexIterator(const std::vector<std::uint64_t>& keyPath, int direction) override;

  // --- composite tags: nested sub-indexes ----------------------------------
  // A composite tag (p0, ..., pn-1) is the short tag pn-1 of the sub-index
  // reached from this index through the keys of p0 .. pn-2, each naming a
  // sub-index in the nested map of the one before (a v_bindex of {u64 part
  // key, u64 address of the sub-index's o_tag_index}, ordered as tag keys).
  // A sub-index is a whole TagIndex, opened through the fixture's object
  // cache; a map key naming a pooled string holds one reference on it. A
  // sub-index with changes pending is kept (pinned by its parent) until the
  // flush, rollback or clearPending of its parent. A flush that finds a sub-index
  // empty (no key, no sub-index of its own) frees all of it (root, inverted
  // indexes, nested map) and erases its map item.
  std::shared_ptr<TagIndex> getOrCreateSubIndex(std::uint64_t key);
  // Null when there is no such sub-index.
  std::shared_ptr<TagIndex> getSubIndex(std::uint64_t key);
  // tryAddShortTag of a part (a string added is kept among the added
  // strings); none: InputException "Unable to add foreign composite tag".
  std::uint64_t addCompositeKey(PyObject* object);
  // The composite tag of `count` parts (at least two; InputException "A
  // composite tag has at least two parts"; a composite last part:
  // InputException "Nested composite tag leaves are not supported").
  void addCompositeTag(PyObject* object, PyObject* const* parts, std::size_t count, bool passive = false);
  // Nothing when the path of sub-indexes does not exist.
  void removeCompositeTag(PyObject* object, PyObject* const* parts, std::size_t count);
  std::size_t getSubIndexCount() const { return m_nested.isNull() ? 0 : m_nested.size(); }
  // The query of a composite tag: adds to the factory the index iterator
  // (direction -1) of its list, reached through the sub-indexes, carrying
  // the whole key path; where a sub-index of the path is missing, a
  // missing-index iterator over the path (its strings added to the pool of
  // a read/write prefix). False, nothing added, for fewer than two parts or
  // a part without a short tag. The flags tell whether the list found is
  // in passive form (hasPassive) or not (hasActive).
  bool addCompositeIterator(PyObject* const* parts, std::size_t count, FT_IteratorFactory& factory, bool* hasPassive,
                            bool* hasActive);
  // Its leaf step, on the innermost sub-index.
  bool addCompositeLeafIterator(PyObject* leaf, FT_IteratorFactory& factory, std::vector<std::uint64_t>& keyPath,
                                bool* hasPassive, bool* hasActive);

  // --- find queries ---------------------------------------------------------
  // The query of `count` terms AND-ed (with the type tag of `resultClass`
  // when given), descending; null when nothing can match. No terms, no
  // class and no predicates: null without a flush. `noResults` (a result
  // type never stored here) makes the result null after the terms were
  // checked. `predicates` are begun queries AND-ed in (null: matches
  // nothing). InputException "Negated query components are not supported
  // without positive components", "Passive tags require at least one
  // non-passive predicate", "not implemented" (a negation inside a list,
  // tuple or tag set), "Unable to interpret object of type: <type> as a
  // query".
  std::unique_ptr<FT_Iterator> find(PyObject* const* terms, std::size_t count, const Class* resultClass,
                                    bool noResults = false,
                                    std::vector<std::unique_ptr<FT_Iterator>> predicates = {});

  // --- split queries ---------------------------------------------------------
  // `query` (a begun query, taken over) AND-ed with an OR of one branch per
  // item of `tags`, and the observer that reports for each result the item
  // (its tag object) of the branch it came from. Items: a str, memo object,
  // EnumValue, EnumValueRepr or FieldDef (a short tag; an enum value of
  // another prefix is reported as this prefix's value) or a field-value
  // pair (a long tag). Exclusive: each result once; else once per matching
  // tag. Nothing is flushed or added (an unknown string matches nothing).
  // InputException "Invalid argument type: <type> (iterable expected)",
  // "Unable to convert to tag: <type>".
  std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<QueryObserver>> splitBy(
      PyObject* tags, std::unique_ptr<FT_Iterator> query, bool exclusive);

  // --- reading (tests and statistics) -------------------------------------
  // The unique addresses in the list of a short / long key, ascending.
  std::vector<std::uint64_t> getTagged(std::uint64_t key);
  std::vector<std::uint64_t> getTagged(const LongTagKey& key);
  bool hasTypeTag(std::uint64_t classAddress, std::uint64_t uniqueAddress);
  // Strings added to the pool since the last flush.
  std::size_t getAddedStringCount() const noexcept { return m_addedStrings.size(); }

private:
  struct ObjectKey;
  // One term of a query into the factory (negations: element 0 a
  // placeholder, then the negated parts); false when it can match nothing.
  bool addIterator(PyObject* term, FT_IteratorFactory& factory, std::vector<std::unique_ptr<FT_Iterator>>& negations,
                   bool* hasPassive, bool* hasActive);
  // A short key of a query term. A string the pool lacks is added only
  // where a write is allowed (a read/write prefix outside a read-only
  // section), as a FixtureLock would allow it, marking the prefix
  // modified; elsewhere none (the term matches nothing).
  std::optional<std::uint64_t> queryTag(PyObject* object);
  bool addShortIterator(PyObject* term, std::uint64_t key, FT_IteratorFactory& factory, bool* hasPassive,
                        bool* hasActive);
  bool addLongIterator(const LongTagKey& key, FT_IteratorFactory& factory, bool* hasPassive, bool* hasActive);
  using Builder = ShortIndex::BatchOperationBuilder;
  using LongBuilder = LongIndex::BatchOperationBuilder;

  // The value of this prefix standing for an enum value of another one (or
  // a repr), none when it has no counterpart here. `create` makes the enum
  // here when missing: only adds, which hold the prefix for writing, do.
  std::optional<EnumValue> counterpartOf(const EnumValue& value, bool create);
  std::optional<EnumValue> counterpartOf(const EnumValueRepr& repr);
  static Root openRoot(const swine_ptr<Fixture>& fixture, std::uint64_t address);
  [[noreturn]] static void damaged(const Fixture& fixture, const char* what, std::uint64_t address);
  static bool isLiveAllocation(Fixture& fixture, std::uint64_t address, std::uint64_t* size);
  void openParts();
  swine_ptr<Fixture> lockFixture() const;
  // The batch key of a memo object (held strongly until its flush).
  PendingItem objectKey(PyObject* object);
  // The short tags of a field-value pair or iterable's items for writing.
  std::vector<std::uint64_t> addItemTags(PyObject* iterable, bool passive, std::size_t limit);
  // tryAddShortTag for a batched add: a string is held among the added
  // strings (one reference, taken when the pool already had it) until the
  // flush, so that no other holder's release frees it before its key is
  // made.
  std::optional<std::uint64_t> holdShortTag(PyObject* object);
  bool isPooledString(std::uint64_t key) const;
  void keyInserted(std::uint64_t key);
  void keyErased(std::uint64_t key);
  // One tag reference more or less on the stored object (typeTag: for one
  // of its type tags, which immutable records count themselves).
  void adjustTagRefs(UniqueAddress address, bool add, bool typeTag);
  void resolvePending();
  void dropPendingCell(std::uint64_t& cell);
  void releaseObjects() noexcept;
  void releaseUnusedStrings();
  // Whether the fixture's language cache holds the object.
  bool isLangCached(PyObject* object, std::uint64_t uniqueAddress) const;
  // The objects and keys the batches changed.
  std::int64_t applyBatches();
  static void ensure(Builder& builder, ShortIndex& index);
  static void ensure(LongBuilder& builder, LongIndex& index);
  void markDirty();

  std::shared_ptr<TagIndex> openSubIndex(std::uint64_t address);
  // Flushes the cached sub-indexes and frees the ones found empty.
  void flushSubIndexes();
  // Frees every record of this (empty) index.
  void destroyStorage();
  // The index reached through the parts before the last (created when
  // `create`), the path kept pinned; null when missing.
  TagIndex* walkComposite(PyObject* const* parts, std::size_t count, bool create);
  // Runs fn on each pinned sub-index (a copy of the pins: fn may change
  // them).
  template <typename Fn>
  void forEachPinned(Fn&& fn) const;

  Root m_root;
  pools::RC_LimitedStringPool& m_strings;
  ClassFactory& m_classes;
  EnumFactory& m_enums;
  VObjectCache& m_cache;
  std::unique_ptr<ShortIndex> m_short;
  std::unique_ptr<LongIndex> m_long;
  NestedMap m_nested;
  Builder m_shortBuilder;
  LongBuilder m_longBuilder;
  Builder m_typeBuilder;
  // Pool keys of strings this index added, or that a batched add of it
  // names, since the last flush, each holding one reference (the one the
  // pool gave a new string, one taken on a pooled one) until the key it
  // serves is made or the flush gives it back.
  std::unordered_set<std::uint64_t> m_addedStrings;
  // Materialized objects with batched pairs, each held by one reference.
  std::unordered_map<std::uint64_t, PyObject*> m_resolved;
  // Objects not yet materialized with batched pairs: the cell their unique
  // address goes into, each object held by one reference.
  std::unordered_map<PyObject*, std::unique_ptr<std::uint64_t>> m_pending;
  // Unique addresses whose type tags take no tag reference (only their
  // type tags: the object's other tags are counted as any).
  std::unordered_set<std::uint64_t> m_uncounted;
  // Sub-indexes opened through the object cache, by root address.
  mutable std::unordered_map<std::uint64_t, std::weak_ptr<TagIndex>> m_subIndexes;
  // The sub-indexes (children of this index) with changes pending, by
  // root address: the flush, rollback and clearPending reach these alone,
  // so that they cost what changed.
  std::unordered_map<std::uint64_t, std::shared_ptr<TagIndex>> m_pinned;
  weak_swine_ptr<Fixture> m_fixture;
  std::uint64_t m_fixtureUUID = 0;
};

// Whether `fixture`, open read/write with a tag index among its resources,
// has tag changes of the object at `address` waiting for the next flush:
// callers flush before they read the object's persisted reference counts.
// Requires the API lock.
bool hasPendingTagUpdates(Fixture& fixture, UniqueAddress address);

}  // namespace kvl::object_model
