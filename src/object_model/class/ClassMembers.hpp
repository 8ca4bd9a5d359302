// ClassMembers: the fields of one class (Class.hpp): where each field's
// values lie in the class's objects, and the names of those slots.
//
// Persisted:
//   - the fields matrix, a VLimitedMatrix of o_field (o_field.hpp) with 21
//     rows: slot (i, j) (matrix column i, row j) holds the name of the field
//     whose member index is ((i << 6) | j) + 1. i is the member key of the
//     objects' value tables; j the cell of a packed row;
//   - the row fidelity table, a v_bvector of (u8 fidelity, u32 row) pairs,
//     8 bytes each (fidelity at 0, three zero bytes, row at 4): every row
//     opened for a non-zero fidelity, in creation order. The fidelity of a
//     row is that of its first pair, else 0.
// Fidelity 0: the field owns row i whole (cell 0) and objects store one
// typed word there. Fidelity 2: a 3-bit cell of a PACK_2 row shared by up
// to 21 fields (cells 0 to 20). Rows are numbered in one sequence for both.
//
// A field that receives a full value owns a packed cell as well (added
// first), so its MemberID names the packed pair first; the packed slot's
// index is its primary member index, the key of its statistics.
//
// In memory: the members map (name -> MemberID and init-var flag), the
// row-to-primary-index map (a row holding a field's second slot -> the
// field's primary index), the init-var set and the members cache (slots
// read so far, by key). Nothing is read at open: a class may hold 10^5
// fields, and a program reads a few. A name is resolved on first use, every
// slot of it at once: a name the string pool lacks names no field (adding
// new names walks nothing); the first few names looked up are looked for
// near where their pool keys place them (names and their pool records are
// mostly made in the same order: a halving search of the row-0 keys, then
// the columns around), which counts only when both slots of the name are
// met there (no name holds more); failing that, the first name is looked
// for alone, by a scan of the matrix that ends at its second slot (a
// program that opens the prefix to read one field reads no more than that);
// after that the name index (pool key -> slots, built by one scan of the
// matrix's pool keys, kept up to date by this process's adds and renames)
// gives its slots. A name's pool key is first looked for in the slot after
// the last name found (names are mostly read in the order they were added),
// checked against the pool's record of that key, before the pool's index is
// searched. Past a share of the fields looked up one by one (an index
// object read whole), or past the first few when they were all guessed
// right (names read in the order they were added), the name table (every
// name's bytes -> its MemberID and init-var flag, built from the name
// index's pairs when the index is built, else from one scan of the matrix;
// each name read once) answers every lookup: a hash of the name and one
// probe, no pool search and no string made. It is kept by this
// process's adds, renames and init vars. A slot read by member index is
// recorded without resolving its name. When the matrix's item count differs
// from the one this process knows (another process's fields after a
// refresh, or a rollback), what was resolved is dropped and resolved again
// on use, the name table with it; markDirty (after a refresh of the prefix
// or a rollback) makes the next findField or add check first, so that
// fields another process added are found and a cancelled section's are not.
//
// Invariants: a name in the members map has every slot of it reported (the
// slots of one name are resolved together); once the name table is built,
// every name of the members map is in it with the same MemberID and flag;
// no name holds more than two slots (a damaged matrix or pool that breaks
// this is read without the table); a rename onto an existing field is
// refused, so two fields never share a name.
//
// Errors: "Member slot not found: i@j" / "Member slot not found: i"
// (InputException) for slots the matrix does not hold; "Field <old> not
// found in class <class>" and "Field <new> already exists in class <class>"
// (InputException) from renameField, nothing changed.
//
// Thread safety: none; used under the class's caller locks.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/collections/vector/VLimitedMatrix.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/class/o_field.hpp"
#include "object_model/value/MemberID.hpp"

namespace kvl::pools {
class RC_LimitedStringPool;
}

namespace kvl::object_model {
inline constexpr std::uint32_t kFieldRows = 21;
}  // namespace kvl::object_model

extern template class kvl::VLimitedMatrix<kvl::object_model::o_field, kvl::object_model::kFieldRows>;

namespace kvl::object_model {

// One slot with its name.
struct ClassMember {
  std::uint32_t m_index = 0;
  std::uint32_t m_fidelity = 0;
  std::string m_name;
  bool operator==(const ClassMember&) const = default;
};

class ClassMembers {
public:
  using FieldMatrix = VLimitedMatrix<o_field, kFieldRows>;
  using RowFidelities = v_bvector<std::pair<std::uint8_t, std::uint32_t>>;

  // Pool key -> the keys of every slot the key names, given in the
  // matrix's order (column, then row). Built from one scan of the matrix as
  // a vector sorted by pool key (a class may hold 10^5 names: a hash table
  // of them costs a cache miss per slot); the slots this process adds after
  // that go to an open-addressing table (linear probing) keeping a name's
  // one or two slots in its entry (more, which only a damaged matrix has,
  // in a side map), and the names it takes away are noted.
  class NameSlots {
  public:
    using Pair = std::pair<std::uint32_t, std::uint64_t>;  // (pool key, slot key)

    void clear() noexcept;
    // Replaces everything with the pairs (in any order).
    void build(std::vector<Pair> pairs);
    void add(std::uint32_t nameKey, std::uint64_t key);
    void erase(std::uint32_t nameKey);
    // The name's slot keys, empty when it has none.
    std::vector<std::uint64_t> find(std::uint32_t nameKey) const;
    // visit(pool key, its slot keys) for every name.
    void forEach(const std::function<void(std::uint32_t, const std::vector<std::uint64_t>&)>& visit) const;
    // The pairs given to build, sorted by pool key (a key's pairs in the
    // order given when that was the matrix's), while nothing was added or
    // erased since; null otherwise.
    const std::vector<Pair>* unchangedBase() const noexcept {
      return m_used == 0 && m_erased.empty() && m_more.empty() ? &m_base : nullptr;
    }

  private:
    struct Entry {
      std::uint32_t m_name_key = 0;
      std::uint32_t m_count = 0;  // 0: an empty entry
      std::uint64_t m_keys[2] = {0, 0};
    };
    // Fibonacci hashing (the product's top bits): pool keys are block
    // addresses, which share their low bits.
    std::size_t homeOf(std::uint32_t nameKey) const noexcept {
      return static_cast<std::size_t>((std::uint64_t{nameKey} * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    const Entry* findEntry(std::uint32_t nameKey) const noexcept;
    void rehash(std::size_t capacity);
    // The base's pairs of the name (none when it was erased since).
    std::pair<const Pair*, const Pair*> baseRange(std::uint32_t nameKey) const;
    // Appends the added slots of the name.
    void addedKeys(std::uint32_t nameKey, std::vector<std::uint64_t>& keys) const;

    std::vector<Pair> m_base;                  // sorted by pool key, stably
    std::unordered_set<std::uint32_t> m_erased;  // names of m_base erased since
    std::vector<Entry> m_entries;              // a power of two, or empty
    unsigned m_shift = 64;                     // 64 - log2 of the entries' count
    std::size_t m_used = 0;
    std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> m_more;
  };

  // The name table's slots: an array of zeroed words from calloc. A table
  // of 10^4 names takes 128 KiB of them, which calloc mostly takes fresh
  // from the system, zero already, where a vector would clear every byte
  // itself. An array of half kHugeBytes or more (a class of some 10^5
  // names) lies in a huge page or more of HugeRegion's instead: each lookup
  // reads one random slot of it, and with 4 KiB pages nearly every lookup
  // would miss the TLB and walk page tables as cold as the slot (and a
  // build would fault every page of it in one by one); a huge page is one
  // TLB entry and one fault. (An array of half a huge page takes a whole
  // one: a MiB at most, for a class of 2^16 to 2^17 names.)
  class ZeroedSlots {
  public:
    bool empty() const noexcept { return m_size == 0; }
    std::size_t size() const noexcept { return m_size; }
    std::uint32_t& operator[](std::size_t i) noexcept { return m_data[i]; }
    std::uint32_t operator[](std::size_t i) const noexcept { return m_data[i]; }
    // n zero words in place of the old (std::bad_alloc when refused).
    void assignZeroed(std::size_t n);
    void clear() noexcept {
      m_data.reset();
      m_size = 0;
    }

    static constexpr std::size_t kHugeBytes = std::size_t{2} << 20;

  private:
    // Gives back calloc's memory (length 0) or a mapping of `length` bytes.
    struct Free {
      std::size_t m_length;  // value-initialized (0) by an empty unique_ptr
      void operator()(std::uint32_t* data) const noexcept;
    };
    std::unique_ptr<std::uint32_t[], Free> m_data;
    std::size_t m_size = 0;
  };

  // Name -> its MemberID and init-var flag, for every field: a table of
  // the names' bytes (open addressing, linear probing, by a hash of the
  // bytes) built in one scan of the matrix (or of the name index) and one
  // read of every name (in pool key order, or in the matrix's order when
  // the names mostly ascend with it: a page of the pool at a time either
  // way), kept up to date by this process's adds, renames and init vars,
  // and dropped with what was resolved (sync). A name is found by a hash of
  // its bytes and one probe: no pool search, no string made. A name of up
  // to kInlineName bytes (most field names) lies in its entry, so that a
  // lookup reads the slot and the entry only and a build appends nothing to
  // the arena.
  class NameTable {
  public:
    static constexpr std::size_t kInlineName = 8;
    struct Entry {
      MemberID m_id;
      // The name's bytes when it is short, else the offset (u32 at 0) of
      // its bytes in the arena.
      char m_text[kInlineName] = {};
      std::uint32_t m_length = 0;
      bool m_init_var = false;
      bool m_gone = false;  // renamed away: never matched again
    };

    // Field names are short: a name is read as one or two words (the last
    // eight bytes or fewer as two overlapping 4-byte loads, or three single
    // bytes), each mixed in by one multiply, the length first so that names
    // the overlapping loads see alike differ. Kept in memory only: any
    // function of the bytes serves. The branches are marked for names of 4
    // to 8 bytes, so that a lookup of one runs straight through (a wide
    // object's member read meets this code evicted from the instruction
    // cache, and each line a branch jumps to is one more miss).
    static std::uint64_t hashOf(std::string_view name) noexcept {
      constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
      const char* at = name.data();
      std::size_t left = name.size();
      std::uint64_t hash = (left + 1) * kMul;
      while (left > 8) [[unlikely]] {
        hash = (hash ^ loadWord<std::uint64_t>(at)) * kMul;
        hash ^= hash >> 32;
        at += 8;
        left -= 8;
      }
      std::uint64_t tail = 0;
      if (left >= 4) [[likely]] {
        tail = (std::uint64_t{loadWord<std::uint32_t>(at)} << 32) | loadWord<std::uint32_t>(at + left - 4);
      } else if (left > 0) {
        tail = (std::uint64_t{static_cast<unsigned char>(at[0])} << 16) |
               (std::uint64_t{static_cast<unsigned char>(at[left >> 1])} << 8) | static_cast<unsigned char>(at[left - 1]);
      }
      hash = (hash ^ tail) * kMul;
      // The product's high half, which every byte reaches, folded into the
      // low bits that place an entry.
      return hash ^ (hash >> 32);
    }
    // Whether the n bytes at a and b agree: the words hashOf reads, without
    // a call for the short names most fields have.
    static bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
      if (n > 8) [[unlikely]] {
        for (; n > 8; a += 8, b += 8, n -= 8) {
          if (loadWord<std::uint64_t>(a) != loadWord<std::uint64_t>(b)) return false;
        }
        return loadWord<std::uint64_t>(a + n - 8) == loadWord<std::uint64_t>(b + n - 8);
      }
      if (n >= 4) [[likely]] {
        return loadWord<std::uint32_t>(a) == loadWord<std::uint32_t>(b) &&
               loadWord<std::uint32_t>(a + n - 4) == loadWord<std::uint32_t>(b + n - 4);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
    void clear() noexcept;
    // Room for `names` names without growing, entries for `most`.
    void reserve(std::size_t names, std::size_t most = 0);
    std::size_t size() const noexcept { return m_entries.size(); }
    const Entry* find(std::string_view name) const noexcept { return find(name, hashOf(name)); }
    const Entry* find(std::string_view name, std::uint64_t hash) const noexcept {
      if (m_slots.empty()) return nullptr;
      const std::size_t mask = m_slots.size() - 1;
      const auto low = static_cast<std::uint32_t>(mask);
      const std::uint32_t tag = tagOf(hash, mask);
      for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = m_slots[i];
        if (slot == 0) return nullptr;
        if ((slot & ~low) != tag) continue;
        const Entry& entry = m_entries[(slot & low) - 1];
        if (holds(entry, name)) return &entry;
      }
    }
    // The name's entry, made (with no slot) when it has none.
    Entry& at(std::string_view name);
    // The entry of the name read from the pool key (a build's add): made,
    // with no slot, when the name has none (true), else the entry it has.
    std::pair<Entry*, bool> add(std::string_view name, std::uint32_t nameKey);
    // A build's add of a name the caller knows the table lacks (its pool
    // key is new): a new entry, which no lookup finds until placeUnplaced.
    // A build of 10^5 names that probed at each add would read a random
    // slot each time, a cache miss mostly; placed together, in the order
    // of their home slots, the names fill the slots a page at a time.
    // find, at, add and erase require that none is left unplaced.
    Entry& addUnplaced(std::string_view name, std::uint32_t nameKey);
    // Gives every entry addUnplaced made its slot (the table grown first
    // when they need it); false when one's name is another entry's too
    // (two pool keys of one text: a damaged pool).
    bool placeUnplaced();
    // The pool key the build read the entry's name from (0: added since).
    std::uint32_t keyOf(const Entry& entry) const noexcept {
      const auto at = static_cast<std::size_t>(&entry - m_entries.data());
      return at < m_keys.size() ? m_keys[at] : 0;
    }
    Entry& entryAt(std::size_t at) noexcept { return m_entries[at]; }
    std::size_t indexOf(const Entry& entry) const noexcept {
      return static_cast<std::size_t>(&entry - m_entries.data());
    }
    void erase(std::string_view name) noexcept;
    // Valid until the next add (an inline name lies in its entry).
    std::string_view nameOf(const Entry& entry) const noexcept { return std::string_view(bytesOf(entry), entry.m_length); }
    // The names the build read, in pool key order, then those added since
    // in the order added (the order every field is reported in).
    template <typename Visit>
    void forEach(Visit&& visit) const {
      std::vector<std::uint32_t> order;
      if (!std::is_sorted(m_keys.begin(), m_keys.end())) {
        order.resize(m_keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return m_keys[a] < m_keys[b]; });
      }
      for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i < order.size() ? order[i] : i];
        if (!entry.m_gone) visit(nameOf(entry), entry);
      }
    }

  private:
    template <typename Word>
    static Word loadWord(const char* at) noexcept {
      Word word;
      std::memcpy(&word, at, sizeof(Word));
      return word;
    }
    // A name of at most kInlineName bytes, stored in the entry as hashOf
    // reads it: two overlapping words, or single bytes.
    static void storeShort(Entry& entry, std::string_view name) noexcept {
      const std::size_t n = name.size();
      if (n >= 4) [[likely]] {
        const auto head = loadWord<std::uint32_t>(name.data());
        const auto tail = loadWord<std::uint32_t>(name.data() + n - 4);
        std::memcpy(entry.m_text, &head, 4);
        std::memcpy(entry.m_text + n - 4, &tail, 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) entry.m_text[i] = name[i];
      }
    }
    // A slot's high bits above the table's mask: hash bits the home slot
    // (the low bits) does not use.
    static std::uint32_t tagOf(std::uint64_t hash, std::size_t mask) noexcept {
      return static_cast<std::uint32_t>(hash >> 32) & ~static_cast<std::uint32_t>(mask);
    }
    static std::uint32_t slotOf(std::uint64_t hash, std::size_t mask, std::size_t entry) noexcept {
      return tagOf(hash, mask) | static_cast<std::uint32_t>(entry + 1);
    }
    const char* bytesOf(const Entry& entry) const noexcept {
      if (entry.m_length <= kInlineName) [[likely]] return entry.m_text;
      return m_names.data() + loadWord<std::uint32_t>(entry.m_text);
    }
    bool holds(const Entry& entry, std::string_view name) const noexcept {
      return !entry.m_gone && entry.m_length == name.size() && sameBytes(bytesOf(entry), name.data(), name.size());
    }
    // Slots for the first `placed` entries (default: all) in `capacity`.
    void rehash(std::size_t capacity, std::size_t placed = SIZE_MAX);
    // A new entry for the name, with no slot.
    Entry& newEntry(std::string_view name);
    // The slot of the name's entry and the entry, else the empty slot
    // ending its probe run and null. The table must have an empty slot.
    [[gnu::always_inline]] std::pair<std::size_t, Entry*> probe(std::string_view name, std::uint64_t hash) noexcept {
      const std::size_t mask = m_slots.size() - 1;
      const auto low = static_cast<std::uint32_t>(mask);
      const std::uint32_t tag = tagOf(hash, mask);
      std::size_t slot = hash & mask;
      for (; m_slots[slot] != 0; slot = (slot + 1) & mask) {
        if ((m_slots[slot] & ~low) != tag) continue;
        Entry& entry = m_entries[(m_slots[slot] & low) - 1];
        if (holds(entry, name)) return {slot, &entry};
      }
      return {slot, nullptr};
    }
    // As probe, the table grown first when full.
    std::pair<std::size_t, Entry*> place(std::string_view name, std::uint64_t hash);
    // A new entry for the name in the empty slot place gave.
    Entry& append(std::string_view name, std::uint64_t hash, std::size_t slot);

    std::vector<Entry> m_entries;
    // The pool key of each entry the build made (the first m_keys.size()).
    std::vector<std::uint32_t> m_keys;
    // The hashes of the last entries, which addUnplaced made and no slot
    // holds yet.
    std::vector<std::uint64_t> m_unplaced;
    // Index + 1 of an entry in the bits of the mask (the slots' count - 1;
    // at most half full, so an index fits), the hash's high bits above them
    // (a probe passes other names without reading their entries), 0 empty;
    // four bytes a slot, so that a lookup's one random read hits a table
    // half as large (kMaxSlots at most).
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 32;
    ZeroedSlots m_slots;
    std::string m_names;
  };

  static constexpr std::uint32_t kPackedFidelity = 2;
  static constexpr std::uint32_t kMaxPackedCell = kFieldRows - 1;

  struct FieldInfo {
    MemberID m_id;
    bool m_init_var = false;
  };

  // The members map: name -> FieldInfo of the names resolved so far. Every
  // new name misses here before it is added, and a class may be given 10^5
  // names, so it is open addressing (linear probing) over a vector of
  // entries: a slot holds an entry's index + 1 and the low 32 bits of its
  // name's hash (which give the home slot), so that a miss reads slots only
  // and an add allocates no node (short names stay in the string's own
  // buffer). Erasing moves the last entry into the hole (the order of
  // iteration is that of the vector) and shifts the probe run back, so no
  // tombstones build up. Pointers to entries hold until the next add,
  // erase or clear.
  class FieldMap {
  public:
    using Entry = std::pair<std::string, FieldInfo>;

    FieldInfo* find(std::string_view name) noexcept;
    const FieldInfo* find(std::string_view name) const noexcept {
      return const_cast<FieldMap*>(this)->find(name);
    }
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
    // The name's entry, which must exist (InternalException otherwise).
    FieldInfo& at(std::string_view name);
    // The name's entry, made empty when it has none; whether it was made.
    std::pair<FieldInfo*, bool> tryEmplace(std::string_view name);
    void erase(std::string_view name) noexcept;
    void clear() noexcept;
    std::size_t size() const noexcept { return m_entries.size(); }
    std::vector<Entry>::iterator begin() noexcept { return m_entries.begin(); }
    std::vector<Entry>::iterator end() noexcept { return m_entries.end(); }
    std::vector<Entry>::const_iterator begin() const noexcept { return m_entries.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return m_entries.end(); }

  private:
    static std::uint32_t tagOf(std::string_view name) noexcept {
      return static_cast<std::uint32_t>(NameTable::hashOf(name));
    }
    static std::uint64_t slotOf(std::uint32_t tag, std::size_t entry) noexcept {
      return (std::uint64_t{tag} << 32) | (entry + 1);
    }
    // The slot holding the name's entry, or the empty slot ending its probe
    // run (m_slots not empty).
    std::size_t probe(std::string_view name, std::uint32_t tag) const noexcept;
    // The slot holding the entry's index.
    std::size_t slotOfEntry(std::size_t entry) const noexcept;
    void rehash(std::size_t capacity);

    std::vector<Entry> m_entries;
    // A power of two at least twice the entries' count, or empty.
    std::vector<std::uint64_t> m_slots;
  };

  // New, empty containers in the memspace.
  ClassMembers(Memspace& memspace, pools::RC_LimitedStringPool& pool);
  // The containers at the addresses (the row fidelity table's record size
  // checked); nothing is read until used.
  ClassMembers(Memspace& memspace, pools::RC_LimitedStringPool& pool, std::uint64_t fieldsAddress,
               std::uint64_t rowFidelitiesAddress);
  ClassMembers(const ClassMembers&) = delete;
  ClassMembers& operator=(const ClassMembers&) = delete;

  std::uint64_t getFieldsAddress() const noexcept { return m_matrix.getAddress(); }
  std::uint64_t getRowFidelitiesAddress() const noexcept { return m_row_fidelities.getAddress(); }

  // A new slot of the fidelity (0 or 2) for the name (see the top of the
  // file); the name's MemberID afterwards.
  MemberID addField(const std::string& name, std::uint32_t fidelity);
  bool hasFidelity(const std::string& name, std::uint32_t fidelity);
  // The field's MemberID (empty when none) and whether the name is an init
  // var. Once the name table answers (and no detach came since), inline:
  // every read of a wide object's member asks, right after the load of
  // another object has pushed this code out of the instruction cache, so
  // the answer is a few cache lines of code, not a call into the general
  // path's.
  FieldInfo findField(const std::string& name) {
    if (m_tabled && !m_dirty) [[likely]] return fromTable(name);
    return findFieldSlow(name);
  }
  ClassMember getMember(std::uint32_t memberIndex);
  // getMember(memberIndex).m_fidelity, without the slot's name (a member
  // write's statistics need no more; a new field's name is then not fetched
  // back from the pool).
  std::uint32_t getFidelity(std::uint32_t memberIndex);
  ClassMember getMemberAt(std::uint32_t row, std::uint32_t cell);
  // The field's primary slot; none for an unknown name.
  std::optional<ClassMember> getMember(const std::string& name);
  // Name -> MemberID of every field (every name resolved).
  std::unordered_map<std::string, MemberID> getMembersInfo();
  // Every field (every name resolved).
  void forEachField(const std::function<void(const std::string&, const FieldInfo&)>& visit);
  void renameField(const std::string& oldName, const std::string& newName, const std::string& className);
  // The primary member index of the field holding row r (the schema key of
  // a full member); r * 64 + 1 when no field is known to hold it.
  std::uint32_t getPrimaryIndexOfRow(std::uint32_t row);
  std::uint32_t getRowFidelity(std::uint32_t row);
  void addInitVars(const std::vector<std::string>& names);
  bool isInitVar(const std::string& name) const { return m_init_vars.count(name) != 0; }
  const std::unordered_set<std::string>& getInitVars() const noexcept { return m_init_vars; }

  // Whether names are found through the name table now (for tests).
  bool hasNameTable() const noexcept { return m_tabled; }
  // Changes whenever a name getMember gave for a member index may change:
  // what was resolved is dropped (sync), or a slot's recorded name is
  // replaced (a rename). Unique among all ClassMembers of the process, so
  // that a caller keeping names by member index (the member value cache's
  // fill) checks them with one comparison instead of a getMember each.
  std::uint64_t slotNamesVersion() const noexcept { return m_names_version; }

  void markDirty() noexcept { m_dirty = true; }
  // Mappings dropped (block caches kept after commit, cleared by detach).
  void commit();
  void detach();

private:
  static std::uint64_t keyOf(std::uint32_t memberIndex) noexcept {
    return FieldMatrix::makeKey((memberIndex - 1) >> 6, (memberIndex - 1) & 63);
  }
  static std::uint32_t indexOf(std::uint64_t key) noexcept {
    return ((FieldMatrix::columnOf(key) << 6) | FieldMatrix::rowOf(key)) + 1;
  }

  std::uint64_t chooseSlot(std::uint32_t fidelity);
  ClassMember slotMember(std::uint64_t key, std::string name);
  // The slot at key, named `name`: reported and recorded.
  void load(std::uint64_t key, const std::string& name);
  // Drops what was resolved when the matrix holds other slots than this
  // process has seen; whether it did.
  bool sync();
  // findField past the name table's answer.
  FieldInfo findFieldSlow(const std::string& name);
  // findField's answer once the name table is built (every name in it).
  FieldInfo fromTable(const std::string& name) const {
    const NameTable::Entry* entry = m_table.find(name);
    assert(entry ? !m_members.contains(name) || m_members.find(name)->m_id == entry->m_id : !m_members.contains(name));
    if (entry) return FieldInfo{entry->m_id, entry->m_init_var};
    return FieldInfo{MemberID(), !m_init_vars.empty() && isInitVar(name)};
  }
  // A new slot of the fidelity for the name whose members-map entry is
  // `field`, naming the pool key nameKey (whose reference for it the caller
  // took).
  void addSlot(FieldInfo& field, std::uint32_t fidelity, std::uint32_t nameKey);
  // resolve, and again after a sync that dropped what was resolved.
  bool known(const std::string& name);
  void buildNameIndex();
  // Builds the name table unless built; whether it is (a name holding more
  // than two slots, which only a damaged matrix has, is left to the other
  // paths).
  bool buildNameTable();
  enum class Built { whole, damaged, unordered };
  // The name table's build from the index's pairs (sorted by pool key), and
  // from a scan of the matrix; addSlot(entry, key) adds a slot to a name.
  template <typename AddSlot>
  Built tableFromPairs(const std::vector<NameSlots::Pair>& pairs, AddSlot&& addSlot);
  template <typename AddSlot>
  Built tableFromScan(AddSlot&& addSlot);
  // Loads every slot of the name from the name table; whether it has one.
  bool resolveFromTable(const std::string& name);
  // The name table takes the members map's entry of the name, when built.
  // Drops what was resolved when a detach came since (see sync).
  void syncIfDetached();
  void noteInTable(const std::string& name);
  // Visits (pool key, slot key) of every slot in the matrix's order until
  // visit returns false.
  template <typename Visit>
  void forEachSlot(Visit&& visit, std::uint32_t firstColumn = 0, std::uint64_t endColumn = std::uint64_t{1} << 32);
  // Both slots of the name's pool key, looked for in the columns around
  // where the key would lie if keys ascended with columns; whether both
  // were found (keys holds them). A column given holds the key: the scan
  // goes around it.
  static constexpr std::uint32_t kNoColumn = UINT32_MAX;
  bool findNear(std::uint32_t nameKey, std::vector<std::uint64_t>& keys, std::uint32_t column = kNoColumn);
  // Loads every slot of the name when it names a field; whether it does.
  bool resolve(const std::string& name);
  // Loads the slots found for the name's pool key (in the matrix's order)
  // and notes the last for guessKey.
  void loadFound(const std::vector<std::uint64_t>& keys, const std::string& name);
  // The pool key of the name when the slot after the last name found holds
  // it (checked against the pool's record), else 0: the caller then asks
  // the pool. A right guess sets `guessed` to the column of the slot that
  // holds the key.
  std::uint32_t guessKey(const std::string& name, std::uint32_t& guessed);
  void loadAll();
  // The recorded or stored slot at key; index 0 when there is none.
  ClassMember memberAt(std::uint64_t key);
  // The members map's side of a reported slot.
  void report(const ClassMember& member);
  void loadRowFidelities();

  Memspace* m_memspace;
  pools::RC_LimitedStringPool* m_pool;
  FieldMatrix m_matrix;
  RowFidelities m_row_fidelities;
  // The table's pairs as last read (rows of other processes are read when
  // the table's size changes).
  std::vector<std::pair<std::uint8_t, std::uint32_t>> m_row_pairs;
  // Row -> fidelity of its first pair, for the pairs read: by row, 0x100 |
  // fidelity for a row with a pair, 0 for one without (every add asks, and
  // the rows of a class are numbered densely from 0); rows from
  // kDenseFidelityRows on, which only a table of other rows' pairs or a
  // damaged one names, in a map.
  static constexpr std::uint32_t kDenseFidelityRows = 1u << 20;
  std::vector<std::uint16_t> m_row_fidelity;
  std::unordered_map<std::uint32_t, std::uint8_t> m_far_row_fidelity;
  // Keeps the first pair of a row.
  void noteRowFidelity(std::uint32_t row, std::uint8_t fidelity);
  // Indices in m_row_pairs, ascending, of the pairs whose rows are not known
  // to be full (see chooseSlot).
  std::vector<std::uint32_t> m_open_pairs;
  // Rows whose fidelity was searched for in the unread table (a program
  // reading a field or two after an open); past kRowSearches, or once the
  // table was found out of row order, it is read whole.
  static constexpr std::uint32_t kRowSearches = 64;
  std::uint32_t m_row_searches = 0;
  // The fidelity of the row's first pair, by a halving search of the table.
  std::uint32_t searchRowFidelity(std::uint32_t row) const;
  // Packed row -> its lowest cell not known to be taken (see chooseSlot).
  // By row (rows below the matrix's column count only), 0 past its end.
  std::vector<std::uint8_t> m_next_cell;
  std::uint8_t& nextCell(std::uint32_t row) {
    if (row >= m_next_cell.size()) m_next_cell.resize(std::size_t{row} + 1, 0);
    return m_next_cell[row];
  }
  FieldMap m_members;
  // Row holding a field's second slot -> the field's primary index (0: none
  // known), by row as m_row_fidelity is (a class given 10^5 full fields
  // notes one per add), rows from kDenseFidelityRows on in a map.
  std::vector<std::uint32_t> m_row_primary;
  std::unordered_map<std::uint32_t, std::uint32_t> m_far_row_primary;
  void setRowPrimary(std::uint32_t row, std::uint32_t primary);
  std::uint32_t rowPrimary(std::uint32_t row) const;
  std::unordered_set<std::string> m_init_vars;
  // The members cache: key -> member, for the slots read so far.
  std::map<std::uint64_t, ClassMember> m_cache;
  // Name key -> the keys of its slots, every slot of the matrix, built on the
  // first lookup of a name the pool holds but the members map lacks.
  NameSlots m_by_name_key;
  bool m_indexed = false;
  NameTable m_table;
  bool m_tabled = false;
  // A detach came since what was resolved was last checked (see
  // syncIfDetached); next to m_tabled, which every lookup reads with it.
  bool m_dirty = false;
  // The matrix or the pool is damaged in a way the table cannot hold.
  bool m_untabled = false;
  // A name was looked up by a scan of its own since the index was dropped
  // (the first lookup scans only until it meets the name's second slot).
  bool m_probed = false;
  // The matrix's item count as this process knows it.
  std::uint64_t m_seen = 0;
  // Every field is in the members map (so a miss needs no lookup).
  bool m_all_loaded = true;
  // Names looked up in the pool since what was resolved was dropped: past
  // kLookupsBeforeTable + a share of the fields, the name table is built.
  static constexpr std::uint64_t kLookupsBeforeTable = 16;
  std::uint64_t m_lookups = 0;
  // The last slot, in the matrix's order, of the name last found by its
  // pool key, and the guesses missed in a row since a hit (see guessKey).
  static constexpr std::uint64_t kNoGuess = ~std::uint64_t{0};
  static constexpr std::uint32_t kGuessMisses = 8;
  std::uint64_t m_guess_after = kNoGuess;
  std::uint32_t m_guess_misses = 0;
  // Guesses right in a row; from kGuessHitsBeforeTable on, the name table
  // is built past kLookupsBeforeTable names (see resolve).
  static constexpr std::uint32_t kGuessHitsBeforeTable = 8;
  std::uint32_t m_guess_hits = 0;
  std::uint64_t m_names_version = nextNamesVersion();
  static std::uint64_t nextNamesVersion() noexcept;
};

}  // namespace kvl::object_model
