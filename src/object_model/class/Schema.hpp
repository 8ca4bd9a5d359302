// Schema: per field of a class, how many of the class's instances store a
// value of each kind there (SchemaTypeId.hpp). The class reports every
// change of a field's stored kind; the counts reach the prefix when the
// schema is flushed (at the latest at the class's commit).
//
// Persisted: a VLimitedMatrix of o_schema items (o_schema.hpp) with 21 rows.
// A field is keyed by its primary member index m: matrix column
// i = (m - 1) >> 6, row j = (m - 1) & 63 (0 for a full member, the packed
// cell 0..20 for a packed one). An item names the primary type (its count is
// implicit: the class's instance count, from the total-count function, less
// the other counts), the secondary type and count, and the further types in a
// sorted vector.
//
// Normalized item (every item after every flush of a writable prefix):
// primary count >= secondary count >= each further count; no further type
// with a count of 0; the three kinds of type are distinct.
//
// In memory, between flushes, a builder collects signed count deltas: a
// delta of the key's primary type is dropped (the count is implicit), one of
// its secondary type goes to a per-key cell, any other to a (key, type) map.
//
// Flush: with pending deltas, each touched item is updated and normalized
// against the current total T (new keys get a new item: the largest delta's
// type is primary, the next one secondary, the rest further). When T differs
// from the total of the previous flush (or, after an open, from 0) and the
// prefix is writable, every item whose implicit primary count fell below its
// secondary count is normalized too: deleted instances lower T without
// reporting deltas for the kinds they held as primary.
//
// Errors: a missing total-count function: InputException "Total count
// function is not set!"; reading a field without an item: InternalException
// "Index (i,j) not found"; a member index whose cell lies past 20:
// InternalException "Invalid schema member index: <m>".
//
// Thread safety: none; used under the class's caller locks (the API lock and
// the fixture lock of the prefix).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/collections/vector/VLimitedMatrix.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/hash.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/class/o_schema.hpp"
#include "object_model/class/o_type_item.hpp"

namespace kvl::object_model {
inline constexpr std::uint32_t kSchemaRows = 21;
}  // namespace kvl::object_model

extern template class kvl::VLimitedMatrix<kvl::object_model::o_schema, kvl::object_model::kSchemaRows>;

namespace kvl::object_model {

class Schema {
public:
  static constexpr std::uint32_t kRows = kSchemaRows;
  using Matrix = VLimitedMatrix<o_schema, kRows>;
  using TotalFunc = std::function<std::uint32_t()>;

  // What the prefix holds for one field (no flush).
  struct Item {
    SchemaTypeId m_primary = 0;
    SchemaTypeId m_secondary = 0;
    std::uint32_t m_secondary_count = 0;
    std::uint32_t m_further_sum = 0;
    // Ordered by type.
    std::vector<o_type_item> m_further;
  };

  // A new empty schema in the memspace.
  explicit Schema(Memspace& memspace, TotalFunc total = {});
  // The schema whose matrix root is at ptr.
  explicit Schema(mptr ptr, TotalFunc total = {});
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The matrix root, which the class record keeps.
  std::uint64_t getAddress() const noexcept { return m_matrix.getAddress(); }
  void setTotalFunc(TotalFunc total);

  // A delta of +1 / -1 for the kind under the field's primary member index;
  // kinds 0 (UNDEFINED) and 31 (DELETED) are ignored.
  void addType(std::uint32_t memberIndex, SchemaTypeId type) { record(memberIndex, type, +1); }
  void removeType(std::uint32_t memberIndex, SchemaTypeId type) { record(memberIndex, type, -1); }

  // After a flush: the primary type, or the secondary one when the primary is
  // 0 or NONE and a secondary exists.
  SchemaTypeId getPrimaryType(std::uint32_t memberIndex);
  // After a flush: primary (when not 0), secondary (when held), then the
  // further types by descending count.
  std::vector<SchemaTypeId> getAllTypes(std::uint32_t memberIndex);

  void flush();
  // Pending deltas are dropped (a cancelled atomic section).
  void rollback() noexcept {
    if (m_builder) m_builder->clear();
  }
  // Flush, then the matrix's mappings go.
  void commit();
  // The matrix's mappings go and its block caches are cleared; pending
  // deltas stay.
  void detach() { m_matrix.detach(); }

  bool hasPendingDeltas() const noexcept;
  // The persisted item of a field, none when it has none (no flush).
  std::optional<Item> tryGetItem(std::uint32_t memberIndex) const;
  // Every persisted item with its member index (no flush).
  void forEachItem(const std::function<void(std::uint32_t memberIndex, const Item&)>& visit) const;

private:
  // Matrix key of a member index (checked).
  static std::uint64_t keyOf(std::uint32_t memberIndex);
  static std::uint32_t memberIndexOf(std::uint64_t key) noexcept;

  // A touched key's stored primary and secondary types (0: none) and the
  // delta of its secondary type: one entry per key, made by its first delta.
  struct KeyKinds {
    SchemaTypeId m_primary = 0;
    SchemaTypeId m_secondary = 0;
    std::int32_t m_secondary_delta = 0;
  };
  // A u64-keyed table by open addressing (linear probing), entries in one
  // array: a class given a new field per write records a key or two per
  // write, and a node allocated and freed per key cost more than the
  // statistics themselves. No erase (a delta back at 0 stays, skipped at
  // flush); clear keeps the array unless it is mostly empty.
  template <typename V>
  class KeyTable {
  public:
    struct Entry {
      std::uint64_t key = 0;
      V value{};
      bool used = false;
    };
    std::size_t size() const noexcept { return m_used; }
    V* find(std::uint64_t key) noexcept {
      if (m_used == 0) return nullptr;
      for (std::size_t i = slotOf(key);; i = (i + 1) & (m_entries.size() - 1)) {
        Entry& entry = m_entries[i];
        if (!entry.used) return nullptr;
        if (entry.key == key) return &entry.value;
      }
    }
    // The key's value, made from `value` when the key is new (`added`).
    V& findOrAdd(std::uint64_t key, const V& value, bool& added);
    template <typename F>
    void forEach(F&& visit) const {
      if (m_used == 0) return;
      for (const Entry& entry : m_entries) {
        if (entry.used) visit(entry.key, entry.value);
      }
    }
    void clear() noexcept;

  private:
    std::size_t slotOf(std::uint64_t key) const noexcept {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (m_entries.size() - 1);
    }
    void grow();

    std::vector<Entry> m_entries;
    std::size_t m_used = 0;
  };
  struct Builder {
    KeyTable<KeyKinds> m_keys;
    // Keys whose secondary delta is not 0.
    std::size_t m_non_zero_cells = 0;
    // key | type << 48 -> delta of any other type; m_non_zero_deltas of
    // them are not 0.
    KeyTable<std::int32_t> m_deltas;
    std::size_t m_non_zero_deltas = 0;
    void clear() noexcept {
      m_keys.clear();
      m_non_zero_cells = 0;
      m_deltas.clear();
      m_non_zero_deltas = 0;
    }
  };
  struct Delta {
    std::uint64_t m_key;
    std::int32_t m_delta;
    SchemaTypeId m_type;
  };

  void record(std::uint32_t memberIndex, SchemaTypeId type, std::int32_t delta);
  std::uint32_t total() const;
  bool isWritable() const;
  void flushBuilder(std::uint32_t total);
  void recount(std::uint32_t total);
  void createItem(std::uint64_t key, const Delta* begin, const Delta* end);
  void updateItem(o_schema& item, const Delta* begin, const Delta* end, std::uint32_t total);
  void normalize(o_schema& item, std::uint32_t total);
  // The further types of an item.
  void addFurther(o_schema& item, SchemaTypeId type, std::int64_t delta);
  std::optional<o_type_item> largestFurther(const o_schema& item) const;
  std::vector<o_type_item> furtherOf(const o_schema& item) const;
  Item itemOf(const o_schema& item) const;

  Memspace* m_memspace;
  Matrix m_matrix;
  TotalFunc m_total;
  std::uint32_t m_last_total = 0;
  std::unique_ptr<Builder> m_builder;
};

}  // namespace kvl::object_model
