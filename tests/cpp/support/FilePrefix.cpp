/*
 * Opens a prefix file with its storage, cache, allocator and memspace, and keeps test records in
 * it that can be checked against a model. A directory at a fixed address leads to every record:
 * apply updates it together with the records, and the compare methods start from it. Writers get
 * that address from the allocator, while readers, which have none, compute it from the header once
 * a state exists. Data written by apply becomes a new state through commit, and close must come
 * last.
 */
#include "support/FilePrefix.hpp"

#include <cstring>
#include <sstream>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl::test {

namespace {

// Stored in the file as it lies in memory: 8 + 4 + 4 = 16 bytes without padding. Address and size
// both zero mark an unused slot.
struct o_directory_entry {
  std::uint64_t m_address;
  std::uint32_t m_size;
  std::uint32_t m_zero;
};

struct o_directory {
  o_directory_entry m_entries[FilePrefix::kDirectorySlots];
};
static_assert(sizeof(o_directory) == 6400);

// A record of any size; its bytes are the workload's.
struct o_record {
  // Lets createNew take the size in bytes at run time; m_first only marks where the bytes begin.
  static constexpr bool is_variable_size = true;
  std::uint8_t m_first;
};

const AccessFlags kRead(AccessOptions::read);

}  // namespace

// The commit matters even though no record exists yet: the constructor takes a storage whose
// highest state number is 0 for a new one and would format it again.
void FilePrefix::create(const std::string& path, const FilePrefixOptions& options) {
  BDevStorage::create(path, options.page_size, options.dram_page_size, options.page_io_step_size);
  FilePrefix prefix(path, AccessType::READ_WRITE, options);
  prefix.commit();
  prefix.close();
}

FilePrefix::FilePrefix(const std::string& path, AccessType access, const FilePrefixOptions& options) {
  m_storage = std::make_shared<BDevStorage>(path, access, options.lock_flags, options.meta_step);
  const bool is_new = m_storage->getMaxStateNum() == 0;
  // The recycler has to exist before the prefix that receives its pointer, so the callback looks
  // up m_prefix only when it runs. It captures this, which ties the recycler to this object's
  // address.
  m_recycler = std::make_unique<CacheRecycler>(options.cache_bytes, &m_dirty_meter, std::nullopt,
                                               [this](std::uint64_t bytes) { m_prefix->flushDirty(bytes); });
  m_prefix = std::make_shared<PrefixImpl>("e2e", &m_dirty_meter, m_recycler.get(), m_storage);
  if (access == AccessType::READ_WRITE) {
    if (is_new) MetaAllocator::formatPrefix(m_prefix, options.page_size, options.slab_size);
    m_slab_cache = std::make_shared<SlabCache>();
    m_allocator = std::make_shared<MetaAllocator>(m_prefix, m_slab_cache, true);
    m_memspace = std::make_unique<Memspace>(m_prefix, m_allocator);
    if (is_new) {
      // The directory has to be the first allocation of a fresh prefix, because a later opening
      // finds it only by the position of the first address. The check stops at once if anything
      // was allocated before it.
      v_object<o_directory> directory(*m_memspace);
      m_directory = directory.getAddress();
      if (m_directory != m_allocator->getFirstAddress()) throw std::logic_error("directory not first");
    } else {
      m_directory = m_allocator->getFirstAddress();
    }
  } else {
    // A reader's memspace gets an empty allocator pointer, so apply is not for readers. If no
    // state has been committed yet, m_directory stays 0 and refresh fills it in later.
    m_memspace = std::make_unique<Memspace>(m_prefix, std::shared_ptr<Allocator>());
    // The first slab's address, from the meta header's page and slab sizes.
    if (m_prefix->getStateNum(false) > 0) {
      MemLock header = m_prefix->mapRange(0, MetaAllocator::kHeaderSize, kRead);
      // Page size and slab size are little-endian 32-bit fields at bytes 2 and 6 of the header.
      // Slab 0's address computed from them is the directory's address.
      const std::uint64_t page = loadLE<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(header.data()) + 2);
      const std::uint64_t slab = loadLE<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(header.data()) + 6);
      m_directory = MetaAllocator::getSlabAddressFunction(MetaAllocator::kHeaderSize, page, slab)(0);
    }
  }
}

// An exception leaving a destructor would end the program, so a failing close is swallowed here;
// call close directly to see the error.
FilePrefix::~FilePrefix() {
  try {
    close();
  } catch (...) {
  }
}

// Operations run in the order given, so a batch may create a slot and then modify or free it. Slot
// numbers must be below kDirectorySlots.
void FilePrefix::apply(const std::vector<RecordOp>& batch) {
  v_object<o_directory> directory(*m_memspace, m_directory);
  for (const RecordOp& op : batch) {
    o_directory_entry& entry = directory.modify()->m_entries[op.slot];
    switch (op.kind) {
      case RecordOp::Kind::Create: {
        v_object<o_record> record;
        record.createNew(*m_memspace, op.size, AccessFlags());
        auto* bytes = reinterpret_cast<std::uint8_t*>(record.modify());
        fillPattern(op.seed, std::span(bytes, op.size));
        // Overwrites the entry without freeing an address already in it, so Create expects an
        // unused slot.
        entry = {record.getAddress(), op.size, 0};
        break;
      }
      case RecordOp::Kind::Modify: {
        v_object<o_record> record(*m_memspace, entry.m_address);
        auto* bytes = reinterpret_cast<std::uint8_t*>(record.modify());
        // The range must lie inside the record: offset plus length may not exceed the size given
        // at creation. The directory entry stays as it is, since neither address nor size changes.
        fillPattern(op.seed, std::span(bytes + op.offset, op.length));
        break;
      }
      case RecordOp::Kind::Free:
        m_memspace->free(entry.m_address);
        // Zeroing the entry makes the slot count as unused for records and compareThrough, and
        // ready for another Create.
        entry = {0, 0, 0};
        break;
    }
  }
}

std::uint32_t FilePrefix::commit() {
  m_memspace->commit();
  return committedState();
}

void FilePrefix::close() {
  if (m_closed) return;
  // Set before the closing calls, so that a close that throws is not tried again by the
  // destructor. The memspace is closed while the storage beneath it is still open.
  m_closed = true;
  m_memspace->close();
  m_storage->close();
}

std::uint32_t FilePrefix::committedState() const { return m_prefix->getStateNum(true); }

bool FilePrefix::refresh() {
  const bool applied = m_prefix->refresh() != 0;
  // Needed once, for a reader opened before the first commit, when there was no header to read.
  // Later refreshes keep the address.
  if (applied && m_directory == 0) {
    MemLock header = m_prefix->mapRange(0, MetaAllocator::kHeaderSize, kRead);
    const std::uint64_t page = loadLE<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(header.data()) + 2);
    const std::uint64_t slab = loadLE<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(header.data()) + 6);
    m_directory = MetaAllocator::getSlabAddressFunction(MetaAllocator::kHeaderSize, page, slab)(0);
  }
  return applied;
}

// Pairs come in slot order but without slot numbers, as unused slots are skipped. The directory
// address must already be known.
std::vector<std::pair<std::uint64_t, std::uint32_t>> FilePrefix::records() const {
  MemLock lock = m_prefix->mapRange(m_directory, sizeof(o_directory), kRead);
  o_directory entries;
  std::memcpy(&entries, lock.data(), sizeof(entries));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> result;
  for (const auto& entry : entries.m_entries) {
    if (entry.m_address != 0) result.emplace_back(entry.m_address, entry.m_size);
  }
  return result;
}

// The directory keeps its address across states, so the current m_directory also serves for an
// older snapshot.
std::string FilePrefix::compareAt(std::uint32_t state, const RecordModel& model) const {
  std::shared_ptr<Prefix> view = m_prefix->getSnapshot(state);
  return compareThrough(*view, m_directory, model);
}

std::string FilePrefix::compare(const RecordModel& model) const {
  return compareThrough(*m_prefix, m_directory, model);
}

std::string FilePrefix::compareThroughAllocator(const RecordModel& model) const {
  // A separate allocator with its own slab cache makes the lookups independent of what m_allocator
  // holds in memory.
  auto allocator = std::make_shared<MetaAllocator>(m_prefix, std::make_shared<SlabCache>(), true);
  Memspace memspace(m_prefix, allocator);
  std::ostringstream out;
  for (const auto& [slot, bytes] : model.records()) {
    // Maps just this slot's entry: slot 3 lies 3 * 16 = 48 bytes into the directory.
    MemLock lock = m_prefix->mapRange(m_directory + slot * sizeof(o_directory_entry), sizeof(o_directory_entry), kRead);
    o_directory_entry entry;
    std::memcpy(&entry, lock.data(), sizeof(entry));
    std::uint64_t size = 0;
    // The size is asked for in two ways, and both answers must match the model's. This precedes
    // the memcmp, which reads that many bytes.
    if (!allocator->isAllocated(entry.m_address, &size) || size != bytes.size() ||
        allocator->getAllocSize(entry.m_address) != bytes.size()) {
      out << "slot " << slot << ": the allocator holds " << size << " bytes at " << entry.m_address << " instead of "
          << bytes.size();
      return out.str();
    }
    const v_object<o_record> record(memspace, entry.m_address, kRead);
    if (std::memcmp(record.fetch(), bytes.data(), bytes.size()) != 0) {
      out << "slot " << slot << " differs through the allocator";
      return out.str();
    }
  }
  // The loop visits only slots the model knows; this pass also finds slots that are filled but
  // should be empty.
  return compare(model);
}

// Walks all slots rather than the model's records, so missing and surplus records both show up,
// and stops at the first difference.
std::string FilePrefix::compareThrough(Prefix& prefix, std::uint64_t directory, const RecordModel& model) {
  MemLock lock = prefix.mapRange(directory, sizeof(o_directory), kRead);
  o_directory entries;
  std::memcpy(&entries, lock.data(), sizeof(entries));
  std::ostringstream out;
  for (std::uint32_t slot = 0; slot < kDirectorySlots; ++slot) {
    const o_directory_entry& entry = entries.m_entries[slot];
    auto it = model.records().find(slot);
    if (it == model.records().end()) {
      if (entry.m_address != 0 || entry.m_size != 0) {
        // Not read: a damaged directory may name any range.
        out << "slot " << slot << " holds a record that should not be there";
        return out.str();
      }
      continue;
    }
    // These checks come before mapping because the entry may be damaged. Equal sizes keep the
    // memcmp within the model's bytes, and an address of zero or above 2^48 is reported instead of
    // mapped.
    if (entry.m_size != it->second.size() || entry.m_address == 0 || entry.m_address > (std::uint64_t{1} << 48)) {
      out << "slot " << slot << ": size " << entry.m_size << " instead of " << it->second.size();
      return out.str();
    }
    MemLock record = prefix.mapRange(entry.m_address, entry.m_size, kRead);
    if (std::memcmp(record.data(), it->second.data(), entry.m_size) != 0) {
      out << "slot " << slot << " (" << entry.m_size << " bytes at " << entry.m_address << ") differs";
      return out.str();
    }
  }
  return {};
}

}  // namespace kvl::test
