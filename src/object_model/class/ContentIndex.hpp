// ContentIndex: the persisted map of an intern class from the 64-bit content
// key of an instance's content (InternContent.hpp) to the set of stored
// instances (UniqueAddress) whose content has that key. Several instances
// share a key only when their keys collide; a lookup compares the contents.
//
// Root record (persisted, 42 bytes, slot 0, little-endian):
//   0   u16  0
//   2   u64  address of the key map (a v_bindex root record)
//   10  u64  number of (key, object) pairs held
//   18  24   reserved, 0
// The class records the root's address at o_class offset 86.
//
// Key map: a v_bindex of 17-byte entries, ordered by key (unique):
//   0   u64  content key
//   8   u64  reference word of the key's MorphingBIndex<UniqueAddress>
//            (the object itself while the set holds one)
//   16  u8   kind of that index (bindex::type)
// The sets are opened with maxSize 48: one object inline (kind 1), two to
// four in a sequence record, up to 48 in a sorted vector, more in a b-index.
// A key's entry is erased (and its set's storage freed) when its last object
// goes.
//
// Changes are queued ({add | remove, key, object}, in order) and applied by
// flush: before every read (contains, containsContent, findExisting, size)
// and at commit. A rollback drops the queue; detach drops the mappings. A
// flush that fails keeps the operations it did not apply queued, so that a
// later flush applies them (the failing one included).
//
// Edge rules: an add of a pair held, a remove of a pair not held, or a
// remove under a key without entry changes nothing; the pair count changes
// only when a pair really comes or goes.
//
// Bad stored data: an entry whose kind is not 1 to 6 is refused with
// InternalException "Damaged content index: entry of kind <k>"; the
// morphing index checks the records it opens.
//
// Thread safety: none; callers hold the API lock and the fixture lock (and
// the GIL for the content operations, which may read Python values).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/memory/address/UniqueAddress.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {
class Memspace;
}

namespace kvl::object_model {

class ImmutableObjectInitializer;

#pragma pack(push, 1)
struct o_content_index {
  std::uint16_t m_version = 0;
  std::uint64_t m_keyMap = 0;
  std::uint64_t m_pairs = 0;
  std::uint64_t m_reserved[3] = {0, 0, 0};
};
static_assert(sizeof(o_content_index) == 42);

struct o_content_entry {
  std::uint64_t m_key = 0;
  std::uint64_t m_ref = 0;
  std::uint8_t m_kind = 0;
};
static_assert(sizeof(o_content_entry) == 17);
#pragma pack(pop)

class ContentIndex {
public:
  static constexpr std::uint32_t kMaxSetSize = 48;

  // A queued operation.
  struct Op {
    bool add;
    std::uint64_t key;
    UniqueAddress object;
  };

  // A new index (root record, empty key map).
  static std::uint64_t create(Memspace& memspace);
  // The index at its root record's address.
  ContentIndex(Memspace& memspace, std::uint64_t address);
  ~ContentIndex();
  ContentIndex(const ContentIndex&) = delete;
  ContentIndex& operator=(const ContentIndex&) = delete;

  std::uint64_t getAddress() const noexcept { return m_root.getAddress(); }

  // By key (the content operations below compute it).
  void addKey(std::uint64_t key, UniqueAddress object) { m_queue.push_back({true, key, object}); }
  void removeKey(std::uint64_t key, UniqueAddress object) { m_queue.push_back({false, key, object}); }
  bool contains(std::uint64_t key, UniqueAddress object);
  // The first object of the key's set, in ascending order, that `equal`
  // accepts.
  std::optional<UniqueAddress> find(std::uint64_t key, const std::function<bool(UniqueAddress)>& equal);

  // By content: the stored field map of an immutable object (its first byte
  // and the end of the record holding it).
  void addContent(const std::byte* fieldMap, const std::byte* limit, UniqueAddress object);
  void removeContent(const std::byte* fieldMap, const std::byte* limit, UniqueAddress object);
  bool containsContent(const std::byte* fieldMap, const std::byte* limit, UniqueAddress object);
  // A stored object whose content equals the initializer's.
  std::optional<UniqueAddress> findExisting(ImmutableObjectInitializer& initializer);

  std::uint64_t size();
  void flush();
  // flush, then the mappings dropped.
  void commit();
  void detach();
  void rollback() noexcept { m_queue.clear(); }
  std::size_t queued() const noexcept { return m_queue.size(); }

  // The entry of a key as stored (tests and checks), after a flush.
  std::optional<o_content_entry> entryOf(std::uint64_t key);

  // Replaces the content key the content operations use (tests force
  // collisions with it); null restores the real key.
  static void setKeyHookForTest(std::function<std::uint64_t(std::uint64_t)> hook);
  // Runs before each queued operation is applied (tests make it fail).
  static void setApplyHookForTest(std::function<void(const Op&)> hook);

private:
  struct KeyMap;
  std::uint64_t keyOf(const std::byte* fieldMap, const std::byte* limit) const;
  static std::uint64_t hookedKey(std::uint64_t key);
  void applyAdd(std::uint64_t key, UniqueAddress object);
  void applyRemove(std::uint64_t key, UniqueAddress object);
  void addPairs(std::int64_t delta);

  Memspace& m_memspace;
  v_object<o_content_index> m_root;
  std::unique_ptr<KeyMap> m_map;
  std::vector<Op> m_queue;
};

}  // namespace kvl::object_model
