/*
 * Implements a persistent list as a thin layer over a block vector of typed items, where each slot
 * is a counted member that must be released once when it leaves. Values enter through
 * makeItemMember, sit in the vector as a storage class and a word, and come back through the
 * loadItem calls. Mutations keep the vector and the members in step, and those that change the
 * length otherwise than through setItem then restore the live iterators. The list is registered
 * with the collector through its link, and dropNow and destroy end the persisted record.
 */
#include "object_model/list/List.hpp"

#include <cassert>
#include <vector>

#include "core/utils/Exception.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/collection/VectorCollectionRow.hpp"
#include "workspace/GC0.hpp"

namespace kvl {
template struct BlockFactory<object_model::o_typed_item>;
template class v_bvector<object_model::o_typed_item>;
}  // namespace kvl

namespace kvl::object_model {

using python::shared_py_object;

namespace {

o_object_base& headOf(std::byte* header) { return o_object_base::at(header); }
const o_object_base& headOf(const std::byte* header) { return o_object_base::at(header); }

}  // namespace

std::uint32_t List::getGC0OpIndex() { return VectorCollectionRow<List>::index(); }

// The allocation fills in the instance id, which is then written to the header before the list is
// registered.
List::List(const swine_ptr<Fixture>& fixture, AccessFlags access) : m_link(fixture, access) {
  std::uint16_t id = 0;
  m_vector = Vector(*fixture, Vector::unique, id, access);
  m_vector.setInstanceId(id);
  registerWith(true);
}

List::List(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : m_vector(Vector::strict, mptr(*fixture, address), access), m_link(fixture, access) {
  registerWith(false);
}

// Delegation finishes a registered empty list first, so if a later append throws, the destructor
// still runs and unregisters it.
List::List(const swine_ptr<Fixture>& fixture, const List& other) : List(fixture, other.m_link.getAccess()) {
  const swine_ptr<Fixture> source = other.getFixture();
  const std::uint64_t count = other.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each copied item is a member of its own: made anew from its value.
    const shared_py_object value = loadItem(source, other.itemAt(i), other.getLoadAccess());
    append(value.get());
  }
}

List::~List() { m_link.unregisterOnDestroy(this); }

void List::registerWith(bool created) {
  // The collector gets this pointer and uses it as the vector's handle, so no member may be placed
  // before m_vector.
  assert(static_cast<const void*>(this) == static_cast<const void*>(&m_vector));
  m_link.registerWith(this, getGC0OpIndex(), created);
}

std::uint64_t List::getUniqueAddress() const {
  return headOf(m_vector.getHeaderBytes()).getUniqueAddress(getAddress());
}

unsigned int List::getObjectRefs() const { return o_object_base::at(m_vector.getHeaderBytes()).header().getObjectRefs(); }

// A null list has no header to read, so the null test has to come first.
bool List::hasRefs() const { return !isNull() && headOf(m_vector.getHeaderBytes()).header().hasRefs(); }

// The counter lives in the record's head, so changing it needs the modifiable header mapping,
// while hasRefs reads through the plain one.
void List::incRef() { headOf(m_vector.modifyHeaderBytes()).header().incRef(false); }

void List::decRef() { headOf(m_vector.modifyHeaderBytes()).header().decRef(false); }

void List::checkIndex(std::uint64_t index) const {
  if (index >= size()) THROWF(IndexException) << "Index out of range: " << index;
}

void List::append(PyObject* value) {
  const swine_ptr<Fixture> fixture = getFixture();
  const o_typed_item item = makeItemMember(fixture, value, getLoadAccess());
  try {
    m_vector.push_back(item);
  } catch (...) {
    // The member exists but no slot names it, so nothing else would ever release it.
    releaseItemMember(fixture, item);
    throw;
  }
  m_iterators.restoreAll();
}

shared_py_object List::getItem(std::uint64_t index) const {
  checkIndex(index);
  return shared_py_object(loadItemWith(getFixture(), itemAt(index), getLoadAccess(), m_ints));
}

std::size_t List::readItems(std::uint64_t first, std::size_t max, PyObject** out, SpareInt& ints) const {
  // With 200 items, first 100 and max 72, end is 172 and the loop copies runs of 64 and 8. With
  // first at or past the size nothing is read.
  const std::uint64_t end = std::min<std::uint64_t>(size(), first + max);
  if (first >= end) return 0;
  const swine_ptr<Fixture> fixture = getFixture();
  const AccessFlags access = getLoadAccess();
  constexpr std::size_t kRun = 64;
  o_typed_item items[kRun];
  std::size_t read = 0;
  try {
    while (first + read < end) {
      const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, end - first - read));
      m_vector.getItems(first + read, run, items);
      for (std::size_t i = 0; i < run; ++i) {
        out[read] = loadItemWith(fixture, items[i], access, ints);
        // Counted only after the load succeeded, so on a throw read covers exactly the references
        // already in out.
        ++read;
      }
    }
  } catch (...) {
    // Items already loaded belong to the caller and are reported as a short read. The Python error
    // is cleared because the call then succeeds; the next read starts at the failing item and
    // raises it there.
    if (read == 0) throw;
    if (PyErr_Occurred()) PyErr_Clear();
  }
  return read;
}

void List::setItem(std::uint64_t index, PyObject* value) {
  checkIndex(index);
  const swine_ptr<Fixture> fixture = getFixture();
  // Copied before the slot is overwritten or erased, since it is the only record of which member
  // to release.
  const o_typed_item old = itemAt(index);
  if (value) {
    const o_typed_item item = makeItemMember(fixture, value, getLoadAccess());
    try {
      m_vector.setItem(index, item);
    } catch (...) {
      releaseItemMember(fixture, item);
      throw;
    }
  } else {
    m_vector.erase(index);
  }
  fixture->onUpdated();
  // Released last: when the same object is assigned to its own slot, the new member already holds
  // a reference, so the count never touches zero in between.
  releaseItemMember(fixture, old);
}

std::uint64_t List::index(PyObject* value) const {
  const swine_ptr<Fixture> fixture = getFixture();
  const ItemMatcher matcher(fixture, value, getLoadAccess());
  const std::uint64_t count = size();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (matcher.matches(itemAt(i))) return i;
  }
  THROWF(InputException) << "Item is not in a list ";
  __builtin_unreachable();
}

std::uint64_t List::count(PyObject* value) const {
  const swine_ptr<Fixture> fixture = getFixture();
  const ItemMatcher matcher(fixture, value, getLoadAccess());
  std::uint64_t result = 0;
  const std::uint64_t total = size();
  for (std::uint64_t i = 0; i < total; ++i) result += matcher.matches(itemAt(i)) ? 1 : 0;
  return result;
}

shared_py_object List::pop(std::uint64_t index) {
  checkIndex(index);
  const swine_ptr<Fixture> fixture = getFixture();
  const o_typed_item item = itemAt(index);
  fixture->onUpdated();
  // Loaded while the member still holds its reference; after the release the object might be gone.
  // A failed load throws before the erase, so the item stays in the list.
  shared_py_object result = loadItem(fixture, item, getLoadAccess());
  m_vector.erase(index);
  releaseItemMember(fixture, item);
  m_iterators.restoreAll();
  return result;
}

void List::remove(std::uint64_t index) {
  checkIndex(index);
  const swine_ptr<Fixture> fixture = getFixture();
  const o_typed_item item = itemAt(index);
  fixture->onUpdated();
  m_vector.erase(index);
  releaseItemMember(fixture, item);
  m_iterators.restoreAll();
}

// Works on a copy of the slots, so no vector iterator is open while members are released. The
// slots themselves stay: clear pops them afterwards and destroy frees the whole vector.
void List::releaseItems(const swine_ptr<Fixture>& fixture) {
  std::vector<o_typed_item> items;
  items.reserve(size());
  for (auto it = m_vector.begin(), end = m_vector.end(); it != end; ++it) items.push_back(*it);
  for (const o_typed_item& item : items) {
    releaseItemMember(fixture, item);
  }
}

void List::clear() {
  const swine_ptr<Fixture> fixture = getFixture();
  fixture->onUpdated();
  releaseItems(fixture);
  if (!m_vector.empty()) m_vector.pop_back(m_vector.size());
  m_iterators.restoreAll();
}

bool List::equals(const List& other) const {
  const std::uint64_t count = size();
  if (count != other.size()) return false;
  if (count == 0) return true;
  const swine_ptr<Fixture> fixture = getFixture();
  const swine_ptr<Fixture> otherFixture = other.getFixture();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!itemsEqual(fixture, itemAt(i), otherFixture, other.itemAt(i), getLoadAccess())) return false;
  }
  return true;
}

std::shared_ptr<ListIterator> List::getIterator(PyObject* owner) {
  auto iterator = std::make_shared<ListIterator>(*this, owner);
  m_iterators.add(iterator);
  return iterator;
}

// Only an empty list moves, so there are no members to release or remake. The fresh vector is made
// in the target first, then the collection entries and the registration pass over using both
// addresses, and only then is the old vector destroyed. Assigning into m_vector keeps the handle
// address the collector knows.
void List::moveTo(const swine_ptr<Fixture>& target) {
  if (size() > 0) THROWF(InputException) << "List with items cannot be moved to another fixture";
  const swine_ptr<Fixture> source = getFixture();
  std::uint16_t id = 0;
  Vector fresh(*target, Vector::unique, id, m_link.getAccess());
  fresh.setInstanceId(id);
  const std::uint64_t oldAddress = getAddress();
  moveCollectionEntries(source, target, oldAddress, fresh.getAddress());
  m_link.moveRegistration(this, getGC0OpIndex(), source, target);
  m_vector.destroy();
  m_vector = std::move(fresh);
}

void List::dropNow() {
  if (isNull()) return;
  if (m_link.isRegistered()) {
    // Unreferenced by now: the collector drops it, or records the drop for
    // the next open when it cannot drop now (a commit runs).
    m_link.unregisterOnDestroy(this);
    // Leaves the list null, so a second dropNow returns at once and nothing here touches the old
    // record again.
    m_vector = Vector();
  } else {
    destroy();
  }
  m_link.invalidate();
}

void List::destroy() {
  if (isNull()) return;
  // Must precede the vector's destruction, because the member words are read from its blocks.
  // Releasing needs a fixture, so without one only the vector goes.
  if (const swine_ptr<Fixture> fixture = m_link.tryGetFixture()) releaseItems(fixture);
  m_vector.destroy();
  m_link.markDropped();
}

ListIterator::ListIterator(List& list, PyObject* owner) : BaseIterator(owner, list.getLoadAccess()), m_list(list) {}

shared_py_object ListIterator::next() {
  settle();
  // Throws before either counter moves, so a failed load leaves the iterator on the same item.
  const shared_py_object result = m_list.getItem(m_position);
  ++m_position;
  ++m_returned;
  return result;
}

std::size_t ListIterator::next(PyObject** out, std::size_t max) {
  settle();
  const std::size_t read = m_list.readItems(m_position, max, out, m_ints);
  m_position += read;
  m_returned += read;
  return read;
}

// The position is derived from the returned count, which a shrinking list does not lower. After 5
// items returned, a list cut to 3 gives position 3, and once it has grown to 6 a restore gives 5
// again.
void ListIterator::restore() { m_position = std::min(m_returned, m_list.size()); }

bool ListIterator::isEnd() {
  settle();
  return m_position >= m_list.size();
}

}  // namespace kvl::object_model
