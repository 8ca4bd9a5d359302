/*
 * Forwards allocation and mapping to an allocator and a prefix, and tracks which handles became
 * writable and which addresses the open atomic sections allocated. beginAtomic pushes the current
 * list lengths as marks; endAtomic pops them and leaves the entries to the enclosing section,
 * while cancelAtomic cuts the lists back to them. A handle also points back to the memspace that
 * lists it (m_listed_in), and addModified, unlist, relist and unlistAll update that pointer along
 * with the modified list.
 */
#include "core/memory/alloc/Memspace.hpp"

#include <algorithm>

#include "core/memory/address/Alignment.hpp"
#include "core/vspace/vtypeless.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace kvl {

Memspace::Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                   std::optional<std::uint64_t> uuid)
    : m_prefix(std::move(prefix)),
      m_allocator_owner(std::move(allocator)),
      m_allocator(m_allocator_owner.get()),
      m_uuid(uuid) {
  takePrefixProperties();
}

// m_allocator_owner stays empty here, yet close() still calls close on an allocator passed this
// way.
Memspace::Memspace(std::shared_ptr<Prefix> prefix, Allocator* allocator, std::optional<std::uint64_t> uuid)
    : m_prefix(std::move(prefix)), m_allocator(allocator), m_uuid(uuid) {
  takePrefixProperties();
}

Memspace::~Memspace() { unlistAll(0); }

void Memspace::addModified(vtypeless* handle) {
  // Outside atomic sections one entry per handle is enough: a handle mapped
  // writable again and again (each time it was detached) would otherwise
  // grow the list, and every unlist walks all of it.
  if (handle->m_listed_in == this && m_atomic_marks.empty()) return;
  // A handle points back to one memspace only, so its entries elsewhere go before it is listed
  // here.
  if (handle->m_listed_in && handle->m_listed_in != this) handle->m_listed_in->unlist(handle);
  m_modified.push_back(handle);
  handle->m_listed_in = this;
}

void Memspace::unlist(vtypeless* handle) {
  // Runs backwards so that an erase does not shift the entries still to be visited. The walk goes
  // on after a match, because sections can list a handle more than once.
  for (std::size_t i = m_modified.size(); i-- > 0;) {
    if (m_modified[i] != handle) continue;
    m_modified.erase(m_modified.begin() + static_cast<std::ptrdiff_t>(i));
    // The open sections' marks count the entries before them.
    for (auto& mark : m_atomic_marks) {
      // With a mark of 3, removing entry 1 makes it 2, while removing entry 3 leaves it alone.
      if (mark.second > i) --mark.second;
    }
  }
  if (handle->m_listed_in == this) handle->m_listed_in = nullptr;
}

// Entries are replaced in place, so their order and the section marks stay valid.
void Memspace::relist(vtypeless* from, vtypeless* to) {
  for (auto& entry : m_modified) {
    if (entry == from) entry = to;
  }
  from->m_listed_in = nullptr;
  to->m_listed_in = this;
}

// Clears the back pointers of the tail, cuts the tail off, then restores the pointer of each
// handle that has an earlier entry: one listed at 1 and 4 stays listed through entry 1 after a cut
// at 3.
void Memspace::unlistAll(std::size_t from) {
  // (A copy of a memspace lists the same handles without owning them.)
  for (std::size_t i = from; i < m_modified.size(); ++i) {
    if (m_modified[i]->m_listed_in == this) m_modified[i]->m_listed_in = nullptr;
  }
  m_modified.resize(std::min(from, m_modified.size()));
  // A handle listed twice, once before `from`, stays listed.
  for (vtypeless* handle : m_modified) {
    if (!handle->m_listed_in) handle->m_listed_in = this;
  }
}

// Storage, page size and page shift are copied, so their getters need no prefix and still answer
// after close. Without a prefix the sizes stay 0 until init.
void Memspace::takePrefixProperties() {
  if (!m_prefix) return;
  m_storage = m_prefix->getStorage();
  m_page_size = m_prefix->getPageSize();
  m_page_shift = kvl::getPageShift(m_page_size, false);
}

void Memspace::init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator) {
  m_prefix = std::move(prefix);
  m_allocator_owner = std::move(allocator);
  m_allocator = m_allocator_owner.get();
  takePrefixProperties();
}

Prefix& Memspace::getPrefix() const {
  if (!m_prefix) THROWF(InternalException) << "Memspace: closed";
  return *m_prefix;
}

Allocator& Memspace::getAllocator() const {
  if (!m_allocator) THROWF(InternalException) << "Memspace: closed";
  return *m_allocator;
}

std::uint64_t Memspace::alloc(std::uint64_t size, std::uint32_t slot, std::uint8_t realm, std::uint8_t locality) {
  // With 4096-byte pages, 2048 bytes may go anywhere and 2049 bytes ask for alignment.
  const std::uint64_t address = getAllocator().alloc(size, slot, size > m_page_size / 2, realm, locality);
  if (m_atomic_depth > 0) m_atomic_allocations.push_back(address);
  return address;
}

UniqueAddress Memspace::allocUnique(std::uint64_t size, std::uint32_t slot, std::uint8_t realm,
                                    std::uint8_t locality) {
  const UniqueAddress address = getAllocator().allocUnique(size, slot, size > m_page_size / 2, realm, locality);
  if (m_atomic_depth > 0) m_atomic_allocations.push_back(address.getAddress().getValue());
  return address;
}

// The allocator goes first: if it refuses the address by throwing, the prefix is not told of a
// free that did not happen. An address freed inside an open section stays in that section's
// allocation list.
void Memspace::free(std::uint64_t address) {
  getAllocator().free(address);
  getPrefix().noteFree();
}

bool Memspace::isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size) {
  return getAllocator().isAllocated(address, realm, size);
}

Allocator::Allocation Memspace::findAllocation(std::uint64_t address, std::uint8_t realm) {
  return getAllocator().findAllocation(address, realm);
}

// The size comes from the allocator, so the address must be an allocated one. The returned pointer
// is good only while `lock` holds the mapping.
std::byte* Memspace::mapAllocation(std::uint64_t address, MemLock& lock) {
  const std::uint64_t size = getAllocator().getAllocSize(address);
  lock = getPrefix().mapRange(address, size, AccessOptions::read);
  return lock.data();
}

std::uint32_t Memspace::getStateNum() const { return getPrefix().getStateNum(false); }

AccessType Memspace::getAccessType() const { return getPrefix().getAccessType(); }

std::uint64_t Memspace::getUUID() const {
  if (!m_uuid) THROWF(InternalException) << "Memspace.UUID is not set";
  return *m_uuid;
}

bool Memspace::beginRefresh() { return getPrefix().beginRefresh(); }

std::uint64_t Memspace::completeRefresh() { return getPrefix().completeRefresh(); }

void Memspace::detach() { getAllocator().detach(); }

bool Memspace::commit(ProcessTimer* timer) {
  // A commit would make the section's changes durable and leave its marks
  // behind.
  if (!m_atomic_marks.empty()) THROWF(InternalException) << "Memspace: cannot commit inside an atomic section";
  // The lists go first, so that a commit that fails leaves none of its
  // entries behind for the next one.
  m_flush_list.clear();
  unlistAll(0);
  // The allocator commits before the prefix, so that what it writes becomes part of the same
  // prefix commit. The state number is read between the two and compared with the one the prefix
  // commit returns.
  getAllocator().commit();
  const std::uint32_t before = getPrefix().getStateNum(false);
  return getPrefix().commit(timer) != before;
}

void Memspace::close(ProcessTimer* timer) {
  ProcessTimerScope scope("Memspace::close", timer);
  m_flush_list.clear();
  unlistAll(0);
  // The allocator closes while the prefix is still there. Both pointers end up null, so a second
  // close skips them.
  if (m_allocator) m_allocator->close();
  m_allocator = nullptr;
  m_allocator_owner.reset();
  if (m_prefix) m_prefix->close(scope.get());
  m_prefix.reset();
}

void Memspace::beginAtomic() {
  // The allocator commits before the prefix opens its section, so that what it writes here belongs
  // to the enclosing state, which a cancel of this section keeps.
  getAllocator().commit();
  // The prefix first: one that refuses sections leaves no mark behind.
  getPrefix().beginAtomic();
  m_atomic_marks.emplace_back(m_flush_list.size(), m_modified.size());
  m_allocation_marks.push_back(m_atomic_allocations.size());
  ++m_atomic_depth;
}

void Memspace::checkAtomicOpen() const {
  if (m_atomic_marks.empty()) THROWF(InternalException) << "Memspace: no atomic section is open";
}

void Memspace::endAtomic() {
  checkAtomicOpen();
  --m_atomic_depth;
  m_atomic_marks.pop_back();
  // An approved section's allocations become the enclosing section's; past
  // the outermost one they are the state's like any other.
  m_allocation_marks.pop_back();
  // With marks 0 and 2 and five addresses listed, ending the inner section leaves mark 0, so the
  // outer one sees all five; ending the outer one empties the list.
  if (m_allocation_marks.empty()) m_atomic_allocations.clear();
  getAllocator().detach();
  getPrefix().endAtomic();
}

std::span<const std::uint64_t> Memspace::getAtomicAllocations() const {
  checkAtomicOpen();
  const std::size_t mark = m_allocation_marks.back();
  return {m_atomic_allocations.data() + mark, m_atomic_allocations.size() - mark};
}

std::span<vtypeless* const> Memspace::getAtomicModified() const {
  checkAtomicOpen();
  const std::size_t mark = m_atomic_marks.back().second;
  return {m_modified.data() + mark, m_modified.size() - mark};
}

std::vector<vtypeless*> Memspace::cancelAtomic() {
  checkAtomicOpen();
  const auto [flush_mark, modified_mark] = m_atomic_marks.back();
  // Copied before the cut below removes the entries. A handle listed twice inside the section
  // appears twice.
  std::vector<vtypeless*> result(m_modified.begin() + static_cast<std::ptrdiff_t>(modified_mark), m_modified.end());
  m_flush_list.resize(flush_mark);
  unlistAll(modified_mark);
  m_atomic_marks.pop_back();
  // This drops the section's addresses, so a caller that needs them must read getAtomicAllocations
  // before the cancel.
  m_atomic_allocations.resize(m_allocation_marks.back());
  m_allocation_marks.pop_back();
  --m_atomic_depth;
  // The allocator drops its cached mappings first, so that it holds none of them across the
  // prefix's rollback.
  getAllocator().detach();
  getPrefix().cancelAtomic();
  return result;
}

}  // namespace kvl
