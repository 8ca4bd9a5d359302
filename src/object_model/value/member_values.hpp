// MemberValues: a memo object's side of its member value index (the members
// whose rows have no slot in the object's value tables), written against a
// small owner interface so that the object class plugs in.
//
// The owner's record keeps the index's persisted reference: the 12-byte
// KV_Address at record bytes 12-23 and the kind byte at record byte 24 (all
// zero: no index). MemberValues keeps one index object open between calls
// (the cache) and writes the reference back after every change, whenever
// either the union or the kind differs from the record's: a record written
// anew at an address just freed must not keep the old kind.
//
// Members are named by their 1-based index i: row (key) (i - 1) >> 6,
// column (i - 1) & 63. An ordinary member has column 0 and one item of its
// own; the packed members of a row (storage class PACK_2) share one item in
// which column c owns bits 3c, 3c+1 (the 2-bit code: None, False, True, 3
// deleted) and 3c+2 (present). A column above 20 does not fit the word and
// is refused.
//
// Deleting a member keeps its item with storage class DELETED (31), or its
// packed column coded 3; a later set finds the item and updates it in place.
// Giving a member up (mode 0, the field moves to another member) erases the
// item (kinds 1 to 4 shrink one kind; 5 and 6 keep their kind).
//
// Errors: InputException "Attribute not found" when the row or the member is
// missing; anything the index throws (damage, allocation) passes through,
// with the record unchanged when the index refused before changing. The
// index is opened with its b-index blocks left to the first read
// (bindex::BlockChecks::whenRead): a damaged block is refused by the first
// call that reaches it, not by the open.
//
// Another handle of the same record (a second in-memory object of one stored
// object) may change the index: the cached index serves while the record
// names it (address and kind; an inline index's items are its address), and
// its records are mapped again when the prefix's mapping generation
// (Prefix::getMappingGeneration) moved since the last call, as a kept read
// mapping may show an old page version then.
//
// Thread safety: none; one thread at a time under the owner's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "object_model/value/item_indexes.hpp"

namespace kvl::object_model {

inline constexpr std::uint8_t kStorageUndefined = 0;
inline constexpr std::uint8_t kStoragePack2 = 29;
inline constexpr std::uint8_t kStorageDeleted = 31;
// The highest packed column whose three bits fit the 64-bit word.
inline constexpr std::uint32_t kMaxPackedColumn = 20;

// What a memo object gives its member value index.
class MemberValueOwner {
public:
  // A schema code: the storage class of an ordinary member, the 2-bit code
  // of a packed one; kNoCode where the member has none (absent, deleted).
  static constexpr int kNoCode = -1;

  virtual ~MemberValueOwner() = default;
  virtual Memspace& memspace() const = 0;
  // The record's union (bytes 12-23) and kind byte (24).
  virtual KV_Address recordAddress() const = 0;
  virtual std::uint8_t recordKind() const = 0;
  // Both, as one read of the record would give them (every member read
  // asks for both).
  virtual void recordReference(KV_Address& address, std::uint8_t& kind) const {
    address = recordAddress();
    kind = recordKind();
  }
  // Makes the record writable and writes both.
  virtual void writeRecordAddress(const KV_Address& address, std::uint8_t kind) = 0;
  // Releases what an ordinary member's value holds (unrefMember).
  virtual void releaseValue(std::uint8_t storageClass, std::uint64_t value) = 0;
  // The member's schema count moves from one code to another (either may be
  // kNoCode: the member enters or leaves the schema).
  virtual void schemaUpdate(std::uint32_t memberIndex, int oldCode, int newCode) = 0;
};

// A member as read back.
struct MemberRead {
  bool deleted = false;
  std::uint8_t storageClass = 0;  // PACK_2 for a packed member
  std::uint64_t value = 0;        // the 2-bit code for a packed member
};

class MemberValues {
public:
  explicit MemberValues(MemberValueOwner& owner) noexcept : m_owner(owner) {}
  MemberValues(const MemberValues&) = delete;
  MemberValues& operator=(const MemberValues&) = delete;

  // Sets member i: an ordinary member to (storage class, value word), a
  // packed one (storageClass PACK_2) to the 2-bit code in `value`. A held
  // item is updated in place (the old value released), else one is added.
  void set(std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value);
  // Removes member i: mode DELETED (31) marks it deleted, mode 0 gives it up.
  // "Attribute not found" when absent or already deleted (mode 31).
  void unref(std::uint32_t memberIndex, std::uint8_t mode, bool packed);
  // Member i: none when the index does not hold it (nor its packed column).
  std::optional<MemberRead> get(std::uint32_t memberIndex, bool packed);
  // get of each of the members (a field's two), with one look-up of the
  // index: the second member's item is mostly in the block the first one's
  // came from (v_bindex keeps it), and the record is asked for the index's
  // reference once.
  struct Wanted {
    std::uint32_t memberIndex = 0;
    bool packed = false;
  };
  void getEach(std::span<const Wanted> wanted, std::span<std::optional<MemberRead>> reads);
  // The live members by index, ascending: ordinary items as (i, class,
  // value), packed rows column by column as (i, PACK_2, code); deleted and
  // undefined ones skipped.
  void forEachMember(const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit);
  // Every item in key order, as stored.
  void forEachItem(const std::function<void(const XValue&)>& visit);
  // Same items, all 12 bytes, in the same order (no index reads as empty).
  bool equals(MemberValues& other);

  // At commit: the index's records are mapped again on next use.
  void commit();
  // The object is unloaded: the cached index object goes.
  void unload() noexcept { m_index.reset(); }
  // The object is deleted: every value released, the index's records freed
  // and the record's reference cleared.
  void drop();

  // The cached index, opened when the record names one (tests, the object).
  MemberValueIndex* tryGetIndex();

private:
  // Creates the index holding `item` (then returns null), or gives the index.
  MemberValueIndex* getOrCreate(const XValue& item);
  void sync();
  // Runs a change that may switch the index's container, then sync: also
  // when it fails, since the index may stand on a new container by then
  // (its old records freed).
  template <typename Change>
  void changeIndex(Change&& change) {
    try {
      change();
    } catch (...) {
      sync();
      throw;
    }
    sync();
  }
  std::unique_ptr<MemberValueIndex> open() const;
  // The read of member i from the index (not null).
  static std::optional<MemberRead> readFrom(const MemberValueIndex& index, std::uint32_t memberIndex, bool packed);

  MemberValueOwner& m_owner;
  std::unique_ptr<MemberValueIndex> m_index;
  // The mapping generation at the last call (see the top).
  std::uint64_t m_generation = 0;
};

}  // namespace kvl::object_model
