// FieldSafe: the per-account access rules of the protected fields of one
// class (reached from o_class offset 78). Each account has a FieldMask, a
// vector of 4-bit access modes indexed by field id; field ids are handed out
// by the FieldIDMapper so that rules survive the class gaining fields and
// may name fields that do not exist yet. Ids are never reused or freed.
//
// Access modes (FieldMaskOptions): CREATE 1, READ 2, UPDATE 4, DELETE 8, any
// combination; 0 is no rule.
//
// Field ids: a field whose primary member index i lies in row 0 has id
// (i - 1) & 63; a row r >= 1 may own a block of 64 ids at base b (a multiple
// of 64, at least 64) and its member has b + column; a member may own an id
// of its own (member map), which wins over the row rule; a name that is not
// yet a field may own an id (name map), which passes to the member created
// for that name.
//
// Persisted (little-endian, packed, allocator slot 0):
//
//   FieldSafe record, 18 bytes
//   0   u16  0
//   2   u64  FieldIDMapper record
//   10  u64  account mask index: v_bindex of {u64 account id, u64 address of
//            that account's FieldMask}, ordered by account id
//
//   FieldIDMapper record, 38 bytes                          at creation
//   0   u16  0                                              0
//   2   u64  row map: v_bindex of {u32 row, u32 base id}    0 (made on first use)
//   10  u64  member map: v_bindex of {u32 index, u32 id}    0 (made on first use)
//   18  u64  name map: v_map name -> u32 id                 0 (made on first use)
//   26  u32  next name id                                   64
//   30  u32  next row base                                  64
//   34  u32  highest field id handed out so far             0
//
//   FieldMask: a v_bvector of bytes, the mode of field id n in byte n >> 1,
//   bits 0-3 for even n and 4-7 for odd n; an id past the end has no mode.
//
// FieldMask objects live in the fixture's object cache (VObjectCache) and
// are written through it. For the check on every protected read, the
// FieldSafe keeps the masks it found by account, a FieldMask a copy of its
// modes, and the FieldIDMapper its answers by member index (found or none):
// all are dropped at commit and detach, when another process's changes may
// become visible, and by this process's own changes.
//
// Thread safety: none; callers hold the API lock and the fixture lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/map/v_map.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

enum class FieldMaskOptions : std::uint8_t { CREATE = 1, READ = 2, UPDATE = 4, DELETE = 8 };

// The name of the lowest set bit of a mode ("create", "read", "update",
// "delete"); InternalException "Invalid value for
// kvl::object_model::FieldMaskOptions: <v>" for 0 or a value whose lowest bit
// is above DELETE.
const char* fieldMaskName(std::uint8_t mode);

// {u32 key, u32 value} ordered by key: the row and member maps' item.
struct FieldIdPair {
  std::uint32_t key = 0;
  std::uint32_t value = 0;
  friend bool operator<(const FieldIdPair& a, const FieldIdPair& b) noexcept { return a.key < b.key; }
  friend bool operator==(const FieldIdPair& a, const FieldIdPair& b) noexcept { return a.key == b.key; }
};
static_assert(sizeof(FieldIdPair) == 8);

// {u64 account id, u64 FieldMask address} ordered by account.
struct AccountMaskItem {
  std::uint64_t account = 0;
  std::uint64_t address = 0;
  friend bool operator<(const AccountMaskItem& a, const AccountMaskItem& b) noexcept {
    return a.account < b.account;
  }
  friend bool operator==(const AccountMaskItem& a, const AccountMaskItem& b) noexcept {
    return a.account == b.account;
  }
};
static_assert(sizeof(AccountMaskItem) == 16);

using FieldIdIndex = v_bindex<FieldIdPair, std::uint64_t, std::less<FieldIdPair>>;
using AccountMaskIndex = v_bindex<AccountMaskItem, std::uint64_t, std::less<AccountMaskItem>>;

template <std::size_t N>
struct o_le_record {
  std::byte m_bytes[N];
  std::uint32_t get32(std::size_t offset) const noexcept { return loadLE<std::uint32_t>(m_bytes + offset); }
  std::uint64_t get64(std::size_t offset) const noexcept { return loadLE<std::uint64_t>(m_bytes + offset); }
  void set32(std::size_t offset, std::uint32_t value) noexcept { storeLE(m_bytes + offset, value); }
  void set64(std::size_t offset, std::uint64_t value) noexcept { storeLE(m_bytes + offset, value); }
};

// The modes of one account for the fields of one class.
class FieldMask {
public:
  // A new, empty mask.
  explicit FieldMask(Memspace& memspace) : m_modes(memspace) {}
  FieldMask(Memspace& memspace, std::uint64_t address) : m_modes(mptr(memspace, address)) {}

  std::uint64_t getAddress() const noexcept { return m_modes.getAddress(); }
  // The mode of a field id within the vector (0 included), none past it.
  std::optional<std::uint8_t> tryGet(std::uint32_t fieldId) const;
  // Writes the id's nibble (the other nibble of its byte is kept), growing
  // the vector with zero bytes as needed.
  void set(std::uint32_t fieldId, std::uint8_t mode);
  std::uint64_t byteCount() const { return m_modes.size(); }
  void commit() { detach(); }
  // Drops the mappings and the copy of the modes: the next use reads storage.
  void detach() {
    m_modes.detach();
    m_copy.reset();
  }

private:
  const std::vector<std::uint8_t>& modes() const;

  v_bvector<std::byte> m_modes;
  // The modes as last read, for the checks on every protected read.
  mutable std::optional<std::vector<std::uint8_t>> m_copy;
};

class FieldIDMapper {
public:
  static constexpr std::size_t kSize = 38;
  static constexpr std::size_t kRowMap = 2, kMemberMap = 10, kNameMap = 18, kNextNameId = 26, kNextRowBase = 30,
                               kHighest = 34;
  using Record = o_le_record<kSize>;

  // Creates the record (values as at creation above); its address.
  static std::uint64_t create(Memspace& memspace);
  // Opens it; address 0: InternalException "Use of the uninitialized v_object".
  FieldIDMapper(Memspace& memspace, std::uint64_t address);

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::optional<std::uint32_t> lookup(std::uint32_t memberIndex);
  std::uint32_t getOrCreate(std::uint32_t memberIndex);
  std::optional<std::uint32_t> lookup(const std::string& name);
  std::uint32_t getOrCreate(const std::string& name);
  // A new field of the class: a name id passes to its primary member index.
  void registerField(const std::string& name, std::uint32_t memberIndex);
  // Every (name, id) of the name map, in key order.
  std::vector<std::pair<std::string, std::uint32_t>> nameEntries();
  std::uint32_t getHighestFieldId() const { return m_record->get32(kHighest); }
  // Drops the mappings and the caches: the next use reads storage again.
  void detach();

private:
  std::optional<std::uint32_t> lookupIn(FieldIdIndex& index, std::size_t offset, std::uint32_t key);
  void insertInto(FieldIdIndex& index, std::size_t offset, std::uint32_t key, std::uint32_t value);
  FieldIdIndex& openIndex(FieldIdIndex& index, std::size_t offset, bool create);
  v_map<o_base_string, std::uint32_t>* openNames(bool create);
  std::optional<std::uint32_t> rowBase(std::uint32_t row);
  std::uint32_t newNameId();
  std::uint32_t handOut(std::uint32_t id);

  Memspace* m_memspace;
  v_object<Record> m_record;
  FieldIdIndex m_rows;
  FieldIdIndex m_members;
  std::optional<v_map<o_base_string, std::uint32_t>> m_names;
  std::unordered_map<std::uint32_t, std::uint32_t> m_row_cache;
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> m_member_cache;
  std::unordered_map<std::string, std::uint32_t> m_name_cache;
};

class FieldSafe {
public:
  static constexpr std::size_t kSize = 18;
  static constexpr std::size_t kIdMapper = 2, kAccounts = 10;
  using Record = o_le_record<kSize>;

  // Creates the record, its FieldIDMapper and an empty account index; the
  // FieldSafe's address.
  static std::uint64_t create(Fixture& fixture);
  FieldSafe(Fixture& fixture, std::uint64_t address);

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  FieldIDMapper& getIdMapper() noexcept { return *m_ids; }
  // The account's mask, or null.
  std::shared_ptr<FieldMask> findMask(std::uint64_t account);
  std::shared_ptr<FieldMask> getOrCreateMask(std::uint64_t account);
  void commit() { detach(); }
  void detach();

private:
  std::shared_ptr<FieldMask> openMask(std::uint64_t address);

  Fixture& m_fixture;
  v_object<Record> m_record;
  std::unique_ptr<FieldIDMapper> m_ids;
  AccountMaskIndex m_accounts;
  // The masks found so far, by account (until commit or detach).
  std::unordered_map<std::uint64_t, std::shared_ptr<FieldMask>> m_masks;
};

}  // namespace kvl::object_model

extern template class kvl::v_bindex<kvl::object_model::FieldIdPair, std::uint64_t,
                                    std::less<kvl::object_model::FieldIdPair>>;
extern template class kvl::v_bindex<kvl::object_model::AccountMaskItem, std::uint64_t,
                                    std::less<kvl::object_model::AccountMaskItem>>;
