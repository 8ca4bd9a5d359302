// vtypeless: the untyped handle of one persisted record: its address, its
// memspace and the current mapping of its bytes. The typed forms are v_ptr
// (read access) and v_object (creation and change).
//
// States: null (address 0), unmapped (address set, flags 0), mapped for
// reading (LOADED), mapped writable (LOADED | WRITABLE).
//   - fetch maps the record for reading on first use and keeps the mapping;
//   - modify drops a read mapping, maps the record writable, marks its page
//     lock dirty and appends the handle to the memspace's modified list; later
//     calls return the same bytes without doing anything. Pointers taken
//     before modify must be taken again;
//   - creation allocates, maps writable, marks dirty and lists the handle;
//   - detach drops the mapping (not the address); the next access maps the
//     record again and a later modify lists the handle again. Owners detach
//     their handles after every commit, refresh and cancelled atomic section;
//     a commit does not clear WRITABLE by itself;
//   - reset makes the handle null; destroy frees the record and resets.
// The size of a fixed-size record is the size of its type; a variable-size
// record is mapped with the size its allocator recorded, asked once and then
// remembered by the handle.
//
// Thread safety: the flags word is the only synchronisation. fetch and copy
// of one handle may run on several threads at once, and so may modify: each
// change of the mapping happens under the spin bit (0x10), and a step that
// finds its goal reached by another thread returns at once. modify and
// detach replace the mapping that fetch hands out without a lock, so neither
// may run while another thread fetches through the same handle or reads the
// bytes it returned (writers hold the fixture exclusively, readers share
// it). Reading and writing the record's bytes is not synchronised here, and
// neither is the memspace's modified list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/ResourceLock.hpp"

namespace kvl {

class vtypeless {
public:
  static constexpr std::uint16_t LOADED = 0x1;
  static constexpr std::uint16_t WRITABLE = 0x2;
  static constexpr std::uint16_t SPIN = 0x10;

  vtypeless() noexcept = default;
  // Opens an existing record; nothing is mapped until first use.
  vtypeless(Memspace& memspace, std::uint64_t address, AccessFlags access = {}) noexcept;
  // Same, with the record's size when it is known.
  vtypeless(Memspace& memspace, std::uint64_t address, std::optional<std::uint32_t> size,
            AccessFlags access) noexcept;
  vtypeless(const vtypeless& other);
  vtypeless(vtypeless&& other) noexcept;
  vtypeless& operator=(const vtypeless& other);
  vtypeless& operator=(vtypeless&& other) noexcept;
  ~vtypeless();

  std::uint64_t getAddress() const noexcept { return m_address; }
  Memspace* getMemspacePtr() const noexcept { return m_memspace; }
  Memspace& getMemspace() const noexcept { return *m_memspace; }
  AccessFlags getAccessMode() const noexcept { return m_access; }
  std::uint16_t getFlags() const noexcept { return m_flags.load(std::memory_order_acquire); }
  bool isNull() const noexcept { return m_address == 0; }
  // The recorded size; absent until it is known.
  std::optional<std::uint32_t> getSize() const noexcept { return m_size; }
  // The current mapping (empty while unmapped); lets writers mark ranges
  // with MemLock::setDirtyRange.
  MemLock& getMemLock() const noexcept { return m_lock; }

  // The record's bytes mapped for reading with a size the caller knows,
  // which is not recorded.
  const std::byte* fetchRange(std::uint64_t size) const;
  // Takes `mapping`, a read mapping of the record's `size` bytes the caller
  // made as fetch would (a kept mapping of the same bytes at the current
  // generation), as the handle's own: fetch then maps nothing. Requires an
  // unmapped handle.
  void adoptReadMapping(MemLock mapping, std::uint32_t size);

  void detach();
  void reset();
  // Frees the record (after dropping the mapping) and makes the handle null.
  void destroy();

  // Allocates `size` bytes in (slot, realm) of the memspace, with locality 1
  // when `access` holds no_cache, and maps them writable (the bytes are not
  // initialised). Whatever the handle held before is dropped.
  void createNew(Memspace& memspace, std::uint64_t size, AccessFlags access, std::uint32_t slot = 0,
                 std::uint8_t realm = 0);
  // Same with a unique address (slot 0); the handle's address is the unique
  // address >> 14. Returns the new instance id.
  std::uint16_t createNewUnique(Memspace& memspace, std::uint64_t size, AccessFlags access, std::uint8_t realm);

protected:
  // InputException "Record of N bytes cannot hold its type (M bytes)" when
  // size < type_size.
  static void requireRoom(std::uint64_t size, std::uint64_t type_size);
  // fixedSize 0: the record's size is the allocation's size in `realm`.
  const std::byte* fetchData(std::uint32_t fixedSize, std::uint8_t realm) const;
  std::byte* modifyData(std::uint32_t fixedSize, std::uint8_t realm);
  // Opens a memo-object record (realm 1) only when the address is allocated
  // and, for a non-zero instance id, the record carries that id (low 14 bits
  // of the u16 at offset 10). False leaves the handle null.
  bool openUnique(Memspace& memspace, std::uint64_t address, std::uint16_t instanceId, AccessFlags access);

private:
  std::uint64_t resolveSize(std::uint32_t fixedSize, std::uint8_t realm) const;
  void mapNew(Memspace& memspace, std::uint64_t address, std::uint64_t size, AccessFlags access);

  std::uint64_t m_address = 0;
  Memspace* m_memspace = nullptr;
  mutable std::atomic<std::uint16_t> m_flags{0};
  AccessFlags m_access;
  mutable std::optional<std::uint32_t> m_size;
  mutable MemLock m_lock;
  // The memspace whose modified list names this handle, if any.
  Memspace* m_listed_in = nullptr;
  friend class Memspace;
};

}  // namespace kvl
