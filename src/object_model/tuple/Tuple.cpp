/*
 * Keeps a fixed number of typed items in one storage record and converts them to and from Python
 * values. Each access goes through layout(), which checks the stored count against the record once
 * and caches where the items begin, so whatever replaces or drops the record must also reset that
 * cache. A tuple registers with GC0 through its link, and the table of operations built here lets
 * GC0 drop, detach or invalidate it through a plain pointer. Items are owned members: replacing,
 * moving or destroying them releases them explicitly while the record can still be read.
 */
#include "object_model/tuple/Tuple.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::shared_py_object;
using PackedCount = o_packed_int<std::uint32_t, 0>;

// For 200 items the count takes 2 bytes, giving 12 + 2 + 1800 = 1814. The 64-bit product matters
// because a large 32-bit count times 9 does not fit in 32 bits.
std::uint64_t o_kvl_tuple::sizeOf(std::uint32_t count) noexcept {
  return kCountOffset + PackedCount::sizeOf(count) + kItemSize * std::uint64_t{count};
}

std::uint32_t Tuple::getGC0OpIndex() {
  // The static initializer runs once per process, so the operations are added a single time and
  // later calls return the same index.
  static const std::uint32_t index = [] {
    GC0_Ops ops;
    ops.hasRefs = [](const void* p) { return static_cast<const Tuple*>(p)->hasRefs(); };
    // Lets go of the handles without destroy(), so no item is released and the record is not freed
    // here.
    ops.invalidate = [](void* p) {
      auto* tuple = static_cast<Tuple*>(p);
      tuple->m_link.invalidate();
      tuple->m_record.reset();
      tuple->m_layout.reset();
    };
    ops.drop = [](void* p) { static_cast<Tuple*>(p)->destroy(); };
    ops.detach = [](void* p) { static_cast<Tuple*>(p)->m_record.detach(); };
    ops.commit = [](void* p) { static_cast<Tuple*>(p)->m_record.detach(); };
    ops.getTypedAddress = [](const void* p) {
      return std::pair<std::uint64_t, std::uint8_t>(static_cast<const Tuple*>(p)->getUniqueAddress(),
                                                    toInt(kStorageClass));
    };
    // Opens a temporary tuple at the address and ends it at once. What happens to the record is
    // decided by unregisterOnDestroy in its destructor.
    ops.dropByAddress = [](swine_ptr<Fixture>& fixture, std::uint64_t address) { Tuple(fixture, address); };
    return GC0::getSharedState()->addOps(toInt(kStorageClass), ops);
  }();
  return index;
}

namespace {

// A new record of `count` items, all NONE until set; its instance id stored.
void createRecord(v_object<o_kvl_tuple>& record, Memspace& memspace, std::uint32_t count, AccessFlags access) {
  const std::uint64_t size = o_kvl_tuple::sizeOf(count);
  const std::uint16_t id = record.createNewUnique(memspace, size, access);
  std::byte* bytes = record.modify()->m_bytes;
  // Clearing comes before the header is set up, since a later memset would wipe the instance id
  // and the count.
  std::memset(bytes, 0, size);
  o_object_base::at(bytes).initZero();
  o_object_base::at(bytes).setInstanceId(id);
  // encode returns the position after the count, which is where the first item goes.
  std::byte* items = PackedCount::encode(bytes + o_kvl_tuple::kCountOffset, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const o_typed_item none(toInt(StorageClass::NONE), 0);
    std::memcpy(items + o_kvl_tuple::kItemSize * i, none.bytes(), o_kvl_tuple::kItemSize);
  }
}

}  // namespace

Tuple::Tuple(const swine_ptr<Fixture>& fixture, std::uint32_t count, AccessFlags access) : m_link(fixture, access) {
  createRecord(m_record, *fixture, count, access);
  registerWith(true);
}

Tuple::Tuple(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : m_record(*fixture, address, access), m_link(fixture, access) {
  // Checks the record before registering: a bad count throws here, and since the destructor does
  // not run for a half-built object, no registration may exist yet.
  layout();
  registerWith(false);
}

Tuple::~Tuple() { m_link.unregisterOnDestroy(this); }

void Tuple::registerWith(bool created) {
  assert(static_cast<const void*>(this) == static_cast<const void*>(&m_record));
  m_link.registerWith(this, getGC0OpIndex(), created);
}

// The result is cached, so the check costs once per mapping. A count of 128 takes 2 bytes and
// needs 12 + 2 + 1152 = 1166 bytes; a record of 1165 is refused.
Tuple::Layout Tuple::layout() const {
  if (m_layout) return *m_layout;
  const std::byte* bytes = m_record->m_bytes;
  std::uint64_t recordSize = m_record.getSize().value_or(0);
  // When the handle does not know its size, the allocator is asked. An address it does not know
  // leaves size 0, which fails the next check.
  if (recordSize == 0 && !m_record.getMemspace().isAllocated(getAddress(), 0, &recordSize)) recordSize = 0;
  const std::size_t length = PackedCount::safeSizeOf(bytes + o_kvl_tuple::kCountOffset);
  // The count's own bytes lie inside the record: at least 13 were mapped,
  // and safeSizeOf reads at most 5 (the mapping covers the allocation).
  if (o_kvl_tuple::kCountOffset + length > recordSize) {
    THROWF(InternalException) << "Tuple count beyond its record: " << recordSize;
  }
  const std::uint32_t count = PackedCount::value(bytes + o_kvl_tuple::kCountOffset);
  // Summed in 64 bits, so a huge corrupt count cannot wrap round to a small size and pass.
  if (o_kvl_tuple::kCountOffset + length + o_kvl_tuple::kItemSize * std::uint64_t{count} > recordSize) {
    THROWF(InternalException) << "Tuple count beyond its record: " << count;
  }
  m_layout = Layout{count, static_cast<std::uint32_t>(o_kvl_tuple::kCountOffset + length)};
  return *m_layout;
}

std::uint64_t Tuple::size() const { return layout().count; }

std::uint64_t Tuple::recordSize() const { return o_kvl_tuple::sizeOf(layout().count); }

// The range is only asserted, so callers check it first. With items starting at 13, item 2 begins
// at 13 + 18 = 31: its class byte is there and its value in bytes 32 to 39.
o_typed_item Tuple::itemAt(std::uint64_t index) const {
  const Layout at = layout();
  assert(index < at.count);
  const std::byte* bytes = m_record->m_bytes + at.itemsOffset + o_kvl_tuple::kItemSize * index;
  return o_typed_item(std::to_integer<std::uint8_t>(bytes[0]), loadLE<std::uint64_t>(bytes + 1));
}

std::uint64_t Tuple::getUniqueAddress() const {
  return o_object_base::at(m_record->m_bytes).getUniqueAddress(getAddress());
}

unsigned int Tuple::getObjectRefs() const { return o_object_base::at(m_record->m_bytes).header().getObjectRefs(); }

// The null test comes first because GC0 can ask about a tuple whose record is already gone, and
// there is no header to read then.
bool Tuple::hasRefs() const { return !isNull() && o_object_base::at(m_record->m_bytes).header().hasRefs(); }

void Tuple::incRef() { o_object_base::at(m_record.modify()->m_bytes).header().incRef(false); }

void Tuple::decRef() { o_object_base::at(m_record.modify()->m_bytes).header().decRef(false); }

shared_py_object Tuple::getItem(std::uint64_t index) const {
  if (index >= size()) THROWF(InputException) << "Index out of range: " << index;
  return shared_py_object(loadItemWith(getFixture(), itemAt(index), getLoadAccess(), m_ints));
}

void Tuple::setItem(std::uint64_t index, PyObject* value) {
  const Layout at = layout();
  if (index >= at.count) THROWF(InputException) << "Index out of range: " << index;
  const swine_ptr<Fixture> fixture = getFixture();
  // The new member is made before the old one is released: if the conversion throws, the slot
  // still holds its old item, and storing the same value again never leaves it without an owner.
  const o_typed_item item = makeItemMember(fixture, value, getLoadAccess());
  const o_typed_item old = itemAt(index);
  std::memcpy(m_record.modify()->m_bytes + at.itemsOffset + o_kvl_tuple::kItemSize * index, item.bytes(),
              o_kvl_tuple::kItemSize);
  releaseItemMember(fixture, old);
}

// Shared by index and count. With first set it returns the first match or throws; otherwise it
// counts matches. In (1, 2, 1), searching for 1 gives 0 for index and 2 for count.
std::uint64_t Tuple::search(PyObject* value, bool first) const {
  const swine_ptr<Fixture> fixture = getFixture();
  const ItemMatcher matcher(fixture, value, getLoadAccess());
  const std::uint64_t total = size();
  std::uint64_t found = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (!matcher.matches(itemAt(i))) continue;
    if (first) return i;
    ++found;
  }
  if (first) THROWF(InputException) << "Item is not in a list ";
  return found;
}

std::uint64_t Tuple::index(PyObject* value) const { return search(value, true); }

std::uint64_t Tuple::count(PyObject* value) const { return search(value, false); }

bool Tuple::equals(const Tuple& other) const {
  const std::uint64_t total = size();
  if (total != other.size()) return false;
  // Two empty tuples are equal without either fixture being opened.
  if (total == 0) return true;
  const swine_ptr<Fixture> fixture = getFixture();
  const swine_ptr<Fixture> otherFixture = other.getFixture();
  for (std::uint64_t i = 0; i < total; ++i) {
    if (!itemsEqual(fixture, itemAt(i), otherFixture, other.itemAt(i), getLoadAccess())) return false;
  }
  return true;
}

// The iterator refers to this tuple and does not copy it, so the tuple must outlive it.
std::shared_ptr<TupleIterator> Tuple::getIterator(PyObject* owner) const {
  return std::make_shared<TupleIterator>(*this, owner);
}

// Builds a full copy in the target first and touches the source only after that, so a failed
// conversion leaves this tuple as it was.
void Tuple::moveTo(const swine_ptr<Fixture>& target) {
  const swine_ptr<Fixture> source = getFixture();
  const std::uint32_t total = layout().count;
  v_object<o_kvl_tuple> fresh;
  createRecord(fresh, *target, total, m_link.getAccess());
  std::vector<o_typed_item> made;
  // Reserving up front means push_back cannot fail for memory after a member has been made, which
  // would leave that member out of the rollback.
  made.reserve(total);
  try {
    const std::byte* base = fresh->m_bytes;
    const std::uint32_t itemsOffset =
        static_cast<std::uint32_t>(o_kvl_tuple::kCountOffset + PackedCount::safeSizeOf(base + o_kvl_tuple::kCountOffset));
    for (std::uint32_t i = 0; i < total; ++i) {
      // The item's value, stored anew as a member of the target.
      const shared_py_object value = loadItem(source, itemAt(i), getLoadAccess());
      made.push_back(makeItemMember(target, value.get(), getLoadAccess()));
      std::memcpy(fresh.modify()->m_bytes + itemsOffset + o_kvl_tuple::kItemSize * i, made.back().bytes(),
                  o_kvl_tuple::kItemSize);
    }
  } catch (...) {
    // Gives back just the members made so far, then the unfinished record. Slots not reached still
    // hold NONE.
    for (const o_typed_item& item : made) releaseItemMember(target, item);
    fresh.destroy();
    throw;
  }
  // The copy is complete: the source gives its items and record up.
  const std::uint64_t oldAddress = getAddress();
  moveCollectionEntries(source, target, oldAddress, fresh.getAddress());
  m_link.moveRegistration(this, getGC0OpIndex(), source, target);
  // itemAt still reads the old record here, so this must come before that record is destroyed and
  // replaced.
  for (std::uint32_t i = 0; i < total; ++i) releaseItemMember(source, itemAt(i));
  m_record.destroy();
  m_record = std::move(fresh);
  m_layout.reset();
}

void Tuple::releaseItems(const swine_ptr<Fixture>& fixture) {
  const std::uint64_t total = size();
  for (std::uint64_t i = 0; i < total; ++i) releaseItemMember(fixture, itemAt(i));
}

// Items are released while the record can still be read. If the fixture is gone they are skipped,
// but the record handle is still destroyed. A second call finds a null record and does nothing.
void Tuple::destroy() {
  if (isNull()) return;
  if (const swine_ptr<Fixture> fixture = m_link.tryGetFixture()) releaseItems(fixture);
  m_record.destroy();
  m_layout.reset();
  m_link.markDropped();
}

void Tuple::dropNow() {
  if (isNull()) return;
  // A registered tuple leaves its record to the unregistering and only lets go of the handle;
  // calling destroy() as well would handle the record twice. An unregistered one destroys it
  // directly.
  if (m_link.isRegistered()) {
    m_link.unregisterOnDestroy(this);
    m_record.reset();
    m_layout.reset();
  } else {
    destroy();
  }
  m_link.invalidate();
}

TupleIterator::TupleIterator(const Tuple& tuple, PyObject* owner)
    : BaseIterator(owner, tuple.getLoadAccess()), m_tuple(tuple) {}

// Uses the checked getItem, so a call past the end throws InputException. It draws on the tuple's
// spare ints, the overloads below on the iterator's own.
shared_py_object TupleIterator::next() { return m_tuple.getItem(m_position++); }

shared_py_object TupleIterator::next(const swine_ptr<Fixture>& fixture) {
  assert(m_position < m_tuple.size());
  return shared_py_object(loadItemWith(fixture, m_tuple.itemAt(m_position++), getAccess(), m_ints));
}

std::size_t TupleIterator::next(const swine_ptr<Fixture>& fixture, PyObject** out, std::size_t max) {
  // With 10 items, position 8 and max 5, end is 10 and two items are read.
  const std::uint64_t end = std::min<std::uint64_t>(m_tuple.size(), m_position + max);
  std::size_t read = 0;
  try {
    for (; m_position < end; ++m_position, ++read) {
      out[read] = loadItemWith(fixture, m_tuple.itemAt(m_position), getAccess(), m_ints);
    }
  } catch (...) {
    // The position still stands on the failing item, so the next call meets it first and throws.
    // The Python error is cleared because this call returns a good batch.
    if (read == 0) throw;
    if (PyErr_Occurred()) PyErr_Clear();
  }
  return read;
}

}  // namespace kvl::object_model
