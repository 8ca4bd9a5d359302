// ObjectRecord: a handle of one mutable memo object's image (o_object.hpp)
// in a memspace, with the member operations that route each key to where it
// belongs.
//
// Where a member with key k goes after materialization:
//   1. the pos_vt entry of k when pos_vt covers k;
//   2. else the index_vt item of k when index_vt holds one;
//   3. else the member value index (member_values.hpp), created on the first
//      such write as a one-item index inline in the image's KV_Address, its
//      reference and kind written back into bytes 12-24 whenever they change.
// So each key lives in one place, and the index never holds a key that a
// table can hold.
//
// The members' semantics are those of MemberValues wherever they live: set
// releases the value it replaces, deleting keeps the member marked (class
// DELETED, or the packed code 3), giving up (mode 0) empties it (class
// UNDEFINED, or the packed group cleared); "Attribute not found" for what is
// absent. The owner's hooks release values and follow the schema codes.
//
// Opening validates the image by a walk bounded by its allocation (see
// o_object.hpp for the errors); the layout found is kept, the image never
// changes size.
//
// Several records may name one image (two Python objects of one stored
// object), and a write through one makes a new page version that a read
// mapping of the other does not show. So a read mapping serves only while
// the prefix's mapping generation (Prefix::getMappingGeneration) is the one
// it was made at and it lies on the page's own lock; otherwise the image is
// mapped anew on every read (a read copy of an image across a page
// boundary; a prefix without a generation: as mapped once before). A
// writable mapping serves while the generation holds, and is made again
// when it moved, as an atomic section's steps may leave it on a version the
// section's writes no longer go to. So a pointer into the image serves
// until the next image() or modifyImage() only: callers take one value at
// a time.
//
// This alone keeps the Objects of one stored object reading each other's
// writes. A count of the writes made through them (what ImmutableObject
// keeps, LiveObjects.hpp) would not do: it misses a mapping that a commit
// leaves in place (the collector detaches only the records written since
// the last commit) on a page version later writes no longer go to, and
// one that a merged atomic section leaves on the section's version.
//
// Thread safety: none; the caller holds the fixture lock (shared for
// reads, and for changes of a writer).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/cache/InlineVector.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object/FieldLayout.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/value/member_values.hpp"

namespace kvl::object_model {

// The image as a variable-size record of realm 1 (mapped whole).
struct o_object_record {
  static constexpr bool is_variable_size = true;
  std::byte m_first;
};

// What the object owning a record does for it.
class ObjectMemberHooks {
public:
  virtual ~ObjectMemberHooks() = default;
  // Releases what a full member's value holds (unrefMember).
  virtual void releaseValue(std::uint8_t storageClass, std::uint64_t value) = 0;
  // The schema code of member i moves (MemberValueOwner::schemaUpdate).
  virtual void schemaUpdate(std::uint32_t memberIndex, int oldCode, int newCode) = 0;
};

class ObjectRecord : private MemberValueOwner {
public:
  static constexpr std::uint8_t kRealm = 1;
  using Record = v_object<o_object_record, 0, kRealm>;

  // Writes a new image of the staged members (sorted by key, one item per
  // key, split by ObjectTables::split) at a unique address of realm 1.
  ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, std::uint32_t classRef, std::uint64_t refCounts,
               std::uint8_t typeTagCount, std::span<const XValue> staged, AccessFlags access = {});
  // Opens the image at `address` and validates it.
  ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, std::uint64_t address, AccessFlags access = {});
  // The same for an image whose allocation size the caller found with the
  // address: mapped with it, without asking the allocator again.
  ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, std::uint64_t address, std::uint32_t allocSize,
               AccessFlags access);
  // An image a loader maps whole (with its allocation's size) to learn its
  // class, kept for the record that opens it next: a load then maps and
  // walks the image once. walk() validates as opening does (same errors);
  // the generation noted after the mapping is the one it was made at, so a
  // generation that moves before the record takes it over makes the record
  // map anew at its first read, as any outdated mapping does.
  class Mapped {
  public:
    Mapped(Memspace& memspace, std::uint64_t address, std::uint32_t allocSize, AccessFlags access);
    // The image's first byte; valid until the next call on this object.
    const std::byte* image() const noexcept { return m_image; }
    std::uint64_t size() const noexcept { return m_size; }
    // The layout of a mutable image (validated once; kept for the record).
    const ObjectLayout& walk();
    bool walked() const noexcept { return m_layout.has_value(); }

  private:
    friend class ObjectRecord;
    Record m_record;
    const std::byte* m_image = nullptr;
    std::uint64_t m_size = 0;
    // The prefix's mapping generation (null: none) and its value when the
    // mapping was made.
    const std::atomic<std::uint64_t>* m_generationOf = nullptr;
    std::uint64_t m_generation = 0;
    std::optional<ObjectLayout> m_layout;
  };
  // Opens the image the loader mapped, taking its mapping and (when walked)
  // its layout over instead of mapping and validating it again.
  ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, Mapped&& mapped);
  ObjectRecord(const ObjectRecord&) = delete;
  ObjectRecord& operator=(const ObjectRecord&) = delete;
  ~ObjectRecord() override = default;

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::uint64_t getSize() const noexcept { return m_layout.end; }
  std::uint16_t getInstanceId() const { return base().getInstanceId(); }
  std::uint64_t getUniqueAddress() const { return base().getUniqueAddress(getAddress()); }
  std::uint32_t getClassRef() const noexcept { return m_layout.classRef; }
  std::uint8_t getTypeTagCount() const;
  // Whether the header counts a reference, read off one mapping (a record
  // across a page boundary is mapped anew at every image()).
  bool isReferenced() const;
  // The image's first byte as last mapped (null: not mapped), to prefetch
  // ahead of a read: it may be a mapping that image() would renew, so it is
  // never read through.
  const std::byte* mappedImageHint() const noexcept {
    return (m_record.getFlags() & vtypeless::LOADED) ? m_record.getMemLock().data() : nullptr;
  }
  const ObjectLayout& layout() const noexcept { return m_layout; }
  const o_object_header& header() const { return base().header(); }
  o_object_header& modifyHeader() { return o_object_base::at(modifyImage()).header(); }
  // The image's bytes, as mapped (the allocation may be longer).
  std::span<const std::byte> bytes() const { return {image(), m_layout.end}; }

  // Member i: a full one to (storage class, value), a packed one (class
  // PACK_2) to the 2-bit code in `value`.
  void set(std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value);
  // mode DELETED (31) marks member i deleted, mode 0 gives it up.
  void unref(std::uint32_t memberIndex, std::uint8_t mode, bool packed);
  std::optional<MemberRead> get(std::uint32_t memberIndex, bool packed);
  // get of each member asked for (a field's two members), reads[i] for
  // wanted[i]: those the value tables lack are read with one look-up of the
  // member value index (MemberValues::getEach).
  using Wanted = MemberValues::Wanted;
  void getEach(std::span<const Wanted> wanted, std::span<std::optional<MemberRead>> reads);
  // Live members as (i, class, value), packed ones as (i, PACK_2, code):
  // pos_vt, then index_vt, then the member value index, each ascending.
  void forEachMember(const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit);
  // A live member as forEachMember gives it.
  struct MemberWord {
    std::uint32_t memberIndex;
    std::uint8_t storageClass;
    std::uint64_t value;
  };
  // Few members as a rule: inside the list up to this many.
  using MemberWords = InlineVector<MemberWord, 32>;
  // forEachMember's members, in its order, appended to `out`: the tables read
  // off one mapping with no call per member, the member value index looked
  // up only when the image names one. False, nothing appended, when the
  // tables' words and the index's items are more than `maxWords` (a caller
  // that wants only small objects listed whole is spared the walk).
  bool listMembers(MemberWords& out, std::size_t maxWords);
  // Where the key is held: 0 nowhere, 1 pos_vt, 2 index_vt, 3 the index.
  int placeOf(std::uint32_t key);
  // Every entry of pos_vt, index_vt and the index, as stored.
  FieldLayout getFieldLayout();

  // Every value released, the index and the image freed; the handle is null.
  void drop();
  // The image of a new record freed, nothing released: what its members
  // refer to is still held by whoever staged them.
  void discard() { m_record.destroy(); }
  // After a commit, refresh or cancelled atomic section: mappings dropped.
  void detach();

  MemberValues& memberValues() noexcept { return m_values; }
  // The image's handle, as the memspace lists it once modified.
  vtypeless* handle() noexcept { return &m_record; }
  // Maps the image writable: the handle joins the modified list.
  void touch() { modifyImage(); }

private:
  // A class byte and a value word inside the image.
  struct Cell {
    std::size_t classAt;
    std::size_t valueAt;
  };
  std::optional<Cell> cellOf(std::uint32_t key) const;
  std::uint8_t cellClass(const Cell& cell) const { return std::to_integer<std::uint8_t>(image()[cell.classAt]); }
  std::uint64_t cellValue(const Cell& cell) const;
  // Member i as read from its cell.
  std::optional<MemberRead> readCell(const Cell& cell, std::uint32_t memberIndex, bool packed) const;
  // (key, class, word) of every pos_vt entry and index_vt item.
  void forEachTableWord(const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit);
  void writeCell(const Cell& cell, std::uint8_t storageClass, std::uint64_t value);

  // The record's bytes (as bytes: the record type stands for the whole
  // allocation), mapped anew when a kept read mapping may be outdated (see
  // the top). A pointer serves until the next image() or modifyImage().
  const std::byte* image() const;
  // Maps the image writable (listed as modified), again when the mapping
  // may be outdated (see the top).
  std::byte* modifyImage();
  // Whether the generation is the one the mapping was made at (a prefix
  // with a generation).
  bool generationHolds() const;
  // Notes the generation a new mapping was made at, and whether it lies on
  // the page's lock.
  void noteMapping() const;
  const o_object_base& base() const { return o_object_base::at(image()); }
  void validate();

  // MemberValueOwner
  Memspace& memspace() const override { return m_record.getMemspace(); }
  KV_Address recordAddress() const override;
  std::uint8_t recordKind() const override;
  void recordReference(KV_Address& address, std::uint8_t& kind) const override;
  void writeRecordAddress(const KV_Address& address, std::uint8_t kind) override;
  void releaseValue(std::uint8_t storageClass, std::uint64_t value) override {
    m_hooks.releaseValue(storageClass, value);
  }
  void schemaUpdate(std::uint32_t memberIndex, int oldCode, int newCode) override {
    m_hooks.schemaUpdate(memberIndex, oldCode, newCode);
  }

  ObjectMemberHooks& m_hooks;
  mutable Record m_record;
  // The prefix's mapping generation (null: mappings are kept as made), and
  // the value it had when the mapping was made.
  const std::atomic<std::uint64_t>* m_generation = nullptr;
  mutable std::uint64_t m_mappedGeneration = 0;
  mutable bool m_onPageLock = false;
  ObjectLayout m_layout;
  MemberValues m_values;
};

}  // namespace kvl::object_model
