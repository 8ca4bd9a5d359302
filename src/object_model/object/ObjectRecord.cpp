// ObjectRecord (ObjectRecord.hpp).
#include "object_model/object/ObjectRecord.hpp"

#include <bit>
#include <cassert>
#include <cstring>

#include "core/memory/cache/InlineVector.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/packed_columns.hpp"

namespace kvl::object_model {

using namespace columns;

ObjectRecord::ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, std::uint32_t classRef,
                           std::uint64_t refCounts, std::uint8_t typeTagCount, std::span<const XValue> staged,
                           AccessFlags access)
    : m_hooks(hooks), m_generation(memspace.getPrefix().getMappingGeneration()), m_values(*this) {
  const ObjectTables tables = ObjectTables::split(staged);
  const std::uint64_t size = o_object::measure(classRef, tables);
  const std::uint16_t instanceId = m_record.createNewUnique(memspace, size, access);
  std::byte* at = reinterpret_cast<std::byte*>(m_record.modify());
  if (m_generation) noteMapping();
  o_object::write(at, classRef, refCounts, typeTagCount, tables);
  o_object_base::at(at).setInstanceId(instanceId);
  // A new record is mapped with the size it was made with.
  m_layout = ObjectLayout::walk(at, at + size);
}

ObjectRecord::ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, std::uint64_t address, AccessFlags access)
    : m_hooks(hooks),
      m_record(memspace, address, access),
      m_generation(memspace.getPrefix().getMappingGeneration()),
      m_values(*this) {
  validate();
}

ObjectRecord::ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, std::uint64_t address,
                           std::uint32_t allocSize, AccessFlags access)
    : m_hooks(hooks),
      m_record(memspace, address, allocSize, access),
      m_generation(memspace.getPrefix().getMappingGeneration()),
      m_values(*this) {
  validate();
}

ObjectRecord::Mapped::Mapped(Memspace& memspace, std::uint64_t address, std::uint32_t allocSize, AccessFlags access)
    : m_record(memspace, address, allocSize, access), m_size(allocSize) {
  m_image = reinterpret_cast<const std::byte*>(m_record.fetch());
  // Read after the mapping was made: a move between the two only makes the
  // record map again.
  m_generationOf = memspace.getPrefix().getMappingGeneration();
  if (m_generationOf) m_generation = m_generationOf->load(std::memory_order_acquire);
}

const ObjectLayout& ObjectRecord::Mapped::walk() {
  if (!m_layout) m_layout = ObjectLayout::walk(m_image, m_image + m_size);
  return *m_layout;
}

ObjectRecord::ObjectRecord(Memspace& memspace, ObjectMemberHooks& hooks, Mapped&& mapped)
    : m_hooks(hooks),
      m_record(std::move(mapped.m_record)),
      // The record's prefix is the mapping's: its generation as the mapping
      // found it.
      m_generation(&memspace == &m_record.getMemspace() ? mapped.m_generationOf
                                                        : memspace.getPrefix().getMappingGeneration()),
      m_values(*this) {
  if (!mapped.m_layout) {
    validate();
    return;
  }
  if (m_generation) {
    noteMapping();
    m_mappedGeneration = mapped.m_generation;
  }
  m_layout = *mapped.m_layout;
}

const std::byte* ObjectRecord::image() const {
  if (!m_generation) return reinterpret_cast<const std::byte*>(m_record.fetch());
  const std::uint16_t flags = m_record.getFlags();
  if ((flags & vtypeless::LOADED) && ((flags & vtypeless::WRITABLE) || m_onPageLock) && generationHolds()) {
    return m_record.getMemLock().data();
  }
  // Unmapped, mapped at another generation or a read copy off the page's
  // lock: a new mapping shows what the last write left.
  m_record.detach();
  const auto* data = reinterpret_cast<const std::byte*>(m_record.fetch());
  noteMapping();
  return data;
}

std::byte* ObjectRecord::modifyImage() {
  if (!m_generation) return reinterpret_cast<std::byte*>(m_record.modify());
  if ((m_record.getFlags() & vtypeless::WRITABLE) && generationHolds()) return m_record.getMemLock().data();
  // A writable mapping made before the generation moved may be a version
  // that later writes through other handles no longer go to.
  m_record.detach();
  auto* data = reinterpret_cast<std::byte*>(m_record.modify());
  noteMapping();
  return data;
}

bool ObjectRecord::generationHolds() const {
  return m_generation->load(std::memory_order_acquire) == m_mappedGeneration;
}

void ObjectRecord::noteMapping() const {
  // Taken once the mapping is made, so that its own page lock does not
  // outdate it.
  const MemLock& lock = m_record.getMemLock();
  const std::uint64_t pageSize = m_record.getMemspace().getPageSize();
  m_onPageLock = lock.lock() && lock.lock()->getAddress() == (getAddress() & ~(pageSize - 1)) &&
                 lock.lock()->getSize() == pageSize;
  m_mappedGeneration = m_generation->load(std::memory_order_acquire);
}

void ObjectRecord::validate() {
  // An opened record is mapped whole: its size is the allocation's.
  const std::byte* at = image();
  m_layout = ObjectLayout::walk(at, at + m_record.getSize().value());
}

std::uint8_t ObjectRecord::getTypeTagCount() const {
  return std::to_integer<std::uint8_t>(image()[o_object::kTypeTagCountOffset]);
}

bool ObjectRecord::isReferenced() const {
  const std::byte* at = image();
  return o_object_base::at(at).header().isReferenced(std::to_integer<std::uint8_t>(at[o_object::kTypeTagCountOffset]));
}

// --- the cells of the two tables ---

std::optional<ObjectRecord::Cell> ObjectRecord::cellOf(std::uint32_t key) const {
  if (const auto position = m_layout.posOf(key)) {
    return Cell{m_layout.posClasses + *position, m_layout.posValues + 8ULL * *position};
  }
  // An image without index_vt is not mapped to learn that (a wide object's
  // members all live in the member value index).
  if (m_layout.indexCount == 0) return std::nullopt;
  if (const auto position = m_layout.indexOf(image(), key)) {
    const std::size_t item = m_layout.indexItems + sizeof(XValue) * *position;
    return Cell{item + 3, item + 4};
  }
  return std::nullopt;
}

std::uint64_t ObjectRecord::cellValue(const Cell& cell) const { return loadLE<std::uint64_t>(image() + cell.valueAt); }

void ObjectRecord::writeCell(const Cell& cell, std::uint8_t storageClass, std::uint64_t value) {
  std::byte* at = modifyImage();
  at[cell.classAt] = std::byte{storageClass};
  storeLE(at + cell.valueAt, value);
}

int ObjectRecord::placeOf(std::uint32_t key) {
  if (m_layout.posOf(key)) return 1;
  if (m_layout.indexOf(image(), key)) return 2;
  MemberValueIndex* index = m_values.tryGetIndex();
  XValue probe(key, 0, 0);
  return index != nullptr && index->findOne(probe) ? 3 : 0;
}

// --- members ---

void ObjectRecord::set(std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value) {
  const std::optional<Cell> cell = cellOf(keyOf(memberIndex));
  if (!cell) return m_values.set(memberIndex, storageClass, value);
  const bool packed = storageClass == kStoragePack2;
  const std::uint32_t column = columnOf(memberIndex);
  if (packed) requirePackedColumn(column);
  const std::uint8_t oldClass = cellClass(*cell);
  const std::uint64_t oldValue = cellValue(*cell);
  if (packed) {
    // The row's other columns stay; a row held as a full member is replaced
    // whole (its value released).
    const std::uint64_t others = oldClass == kStoragePack2 ? oldValue & ~columnMask(column) : 0;
    writeCell(*cell, kStoragePack2, others | columnBits(column, value));
    if (holdsValue(oldClass)) m_hooks.releaseValue(oldClass, oldValue);
    m_hooks.schemaUpdate(memberIndex,
                         oldClass == kStoragePack2 ? packedCode(oldClass, oldValue, column) : ordinaryCode(oldClass),
                         static_cast<int>(value & 3));
    return;
  }
  writeCell(*cell, storageClass, value);
  if (holdsValue(oldClass)) m_hooks.releaseValue(oldClass, oldValue);
  m_hooks.schemaUpdate(memberIndex, ordinaryCode(oldClass), storageClass);
}

void ObjectRecord::unref(std::uint32_t memberIndex, std::uint8_t mode, bool packed) {
  if (mode != kStorageDeleted && mode != 0) {
    THROWF(InternalException) << "Invalid member removal mode: " << int{mode};
  }
  const std::optional<Cell> cell = cellOf(keyOf(memberIndex));
  if (!cell) return m_values.unref(memberIndex, mode, packed);
  const std::uint32_t column = columnOf(memberIndex);
  if (packed) requirePackedColumn(column);
  const std::uint8_t oldClass = cellClass(*cell);
  const std::uint64_t oldValue = cellValue(*cell);
  if (packed) {
    const int oldCode = packedCode(oldClass, oldValue, column);
    // An empty entry is a row the index would not hold at all.
    if (oldClass == kStorageUndefined) attributeNotFound();
    if (mode == kStorageDeleted && oldCode == MemberValueOwner::kNoCode) attributeNotFound();
    if (oldClass != kStoragePack2 || !columnPresent(oldValue, column)) return;
    const std::uint64_t word = mode == kStorageDeleted ? oldValue | columnMask(column) : oldValue & ~columnMask(column);
    writeCell(*cell, kStoragePack2, word);
    m_hooks.schemaUpdate(memberIndex, oldCode, MemberValueOwner::kNoCode);
    return;
  }
  if (oldClass == kStorageUndefined || (mode == kStorageDeleted && oldClass == kStorageDeleted)) attributeNotFound();
  writeCell(*cell, mode, mode == kStorageDeleted ? oldValue : 0);
  if (holdsValue(oldClass)) m_hooks.releaseValue(oldClass, oldValue);
  m_hooks.schemaUpdate(memberIndex, ordinaryCode(oldClass), MemberValueOwner::kNoCode);
}

std::optional<MemberRead> ObjectRecord::readCell(const Cell& cell, std::uint32_t memberIndex, bool packed) const {
  const std::uint32_t column = columnOf(memberIndex);
  const std::uint8_t storageClass = cellClass(cell);
  const std::uint64_t word = cellValue(cell);
  if (!packed) {
    if (storageClass == kStorageUndefined) return std::nullopt;
    return MemberRead{storageClass == kStorageDeleted, storageClass, word};
  }
  if (column > kMaxPackedColumn || storageClass != kStoragePack2 || !columnPresent(word, column)) return std::nullopt;
  const std::uint64_t code = columnCode(word, column);
  return MemberRead{code == 3, kStoragePack2, code};
}

std::optional<MemberRead> ObjectRecord::get(std::uint32_t memberIndex, bool packed) {
  const std::optional<Cell> cell = cellOf(keyOf(memberIndex));
  if (!cell) return m_values.get(memberIndex, packed);
  return readCell(*cell, memberIndex, packed);
}

void ObjectRecord::getEach(std::span<const Wanted> wanted, std::span<std::optional<MemberRead>> reads) {
  assert(reads.size() == wanted.size() && wanted.size() <= 2);
  // The members the tables lack, gathered for one look-up of the index.
  MemberValues::Wanted rest[2];
  std::size_t restAt[2];
  std::size_t restCount = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (const std::optional<Cell> cell = cellOf(keyOf(wanted[i].memberIndex))) {
      reads[i] = readCell(*cell, wanted[i].memberIndex, wanted[i].packed);
    } else {
      rest[restCount] = wanted[i];
      restAt[restCount++] = i;
    }
  }
  if (restCount == 0) return;
  std::optional<MemberRead> fromIndex[2];
  m_values.getEach(std::span(rest, restCount), std::span(fromIndex, restCount));
  for (std::size_t r = 0; r < restCount; ++r) reads[restAt[r]] = fromIndex[r];
}

namespace {

struct TableWord {
  std::uint32_t key;
  std::uint8_t storageClass;
  std::uint64_t value;
};
using TableWords = InlineVector<TableWord, 16>;

// The words of the position and index tables of the image, in that order.
void readTableWords(const ObjectLayout& layout, const std::byte* at, TableWords& words) {
  for (std::uint32_t position = 0; position < layout.posCount; ++position) {
    words.push_back(TableWord{layout.first + position, std::to_integer<std::uint8_t>(at[layout.posClasses + position]),
                              loadLE<std::uint64_t>(at + layout.posValues + 8ULL * position)});
  }
  for (std::uint32_t position = 0; position < layout.indexCount; ++position) {
    XValue item;
    std::memcpy(static_cast<void*>(&item), at + layout.indexItems + sizeof(XValue) * position, sizeof(XValue));
    words.push_back(TableWord{item.key(), item.storageClass(), item.value()});
  }
}

}  // namespace

void ObjectRecord::forEachTableWord(const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit) {
  // Read from one mapping, then visited: a visitor may map the image anew
  // (an image across a page boundary is mapped again on every image()), and
  // that would leave a pointer kept across the visits dangling.
  TableWords words;
  readTableWords(m_layout, image(), words);
  for (const TableWord& word : words) visit(word.key, word.storageClass, word.value);
}

void ObjectRecord::forEachMember(const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit) {
  // As forEachTableWord (read first, then visited), each word's members
  // given to the visitor straight.
  TableWords words;
  readTableWords(m_layout, image(), words);
  for (const TableWord& word : words) {
    const std::uint32_t first = word.key * 64 + 1;
    if (word.storageClass != kStoragePack2) {
      if (holdsValue(word.storageClass)) visit(first, word.storageClass, word.value);
      continue;
    }
    for (std::uint32_t column = 0; column <= kMaxPackedColumn; ++column) {
      const int code = packedCode(word.storageClass, word.value, column);
      if (code != MemberValueOwner::kNoCode) visit(first + column, kStoragePack2, static_cast<std::uint64_t>(code));
    }
  }
  // A key the tables hold is read from them: an index item of such a key
  // (only a damaged image has one) is not listed either.
  m_values.forEachMember([&](std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value) {
    if (!cellOf(keyOf(memberIndex))) visit(memberIndex, storageClass, value);
  });
}

namespace {

// The present bit of every packed column (packed_columns.hpp).
constexpr std::uint64_t kPresentBits = [] {
  std::uint64_t bits = 0;
  for (std::uint32_t column = 0; column <= kMaxPackedColumn; ++column) bits |= std::uint64_t{4} << (3 * column);
  return bits;
}();

// The reference to the member index that an image holds (its bytes 0-7
// tell whether there is one).
KV_Address indexAddressAt(const std::byte* image) noexcept {
  KV_Address address;
  std::memcpy(address.bytes, image + o_object::kKVAddressOffset, sizeof(address.bytes));
  return address;
}

}  // namespace

bool ObjectRecord::listMembers(MemberWords& out, std::size_t maxWords) {
  std::uint64_t words = std::uint64_t{m_layout.posCount} + m_layout.indexCount;
  if (words > maxWords) return false;
  // The words are expanded as they are read: nothing past the index's
  // look-up maps the image again, so one pointer serves the whole walk.
  const std::byte* at = image();
  // The index is looked up only when the image names one (as
  // recordReference reads it): tryGetIndex gives none for an image that
  // names none, and most objects have none.
  MemberValueIndex* index = nullptr;
  if (indexAddressAt(at).hasIndex()) [[unlikely]] {
    index = m_values.tryGetIndex();
    if (index) words += index->size();
    if (words > maxWords) return false;
    at = image();
  }
  // Inline: called for every member of every object a walk reads.
  const auto add = [&out](std::uint32_t key, std::uint8_t storageClass, std::uint64_t value)
                       __attribute__((always_inline)) {
    const std::uint32_t first = key * 64 + 1;
    if (storageClass != kStoragePack2) {
      if (holdsValue(storageClass)) out.push_back(MemberWord{first, storageClass, value});
      return;
    }
    // Only the columns present, lowest first (packedCode's order): a row
    // of a few flags visits those few.
    for (std::uint64_t present = value & kPresentBits; present != 0; present &= present - 1) {
      const auto column = static_cast<std::uint32_t>(std::countr_zero(present)) / 3;
      const std::uint64_t code = columnCode(value, column);
      if (code != 3) out.push_back(MemberWord{first + column, kStoragePack2, code});
    }
  };
  for (std::uint32_t position = 0; position < m_layout.posCount; ++position) {
    add(m_layout.first + position, std::to_integer<std::uint8_t>(at[m_layout.posClasses + position]),
        loadLE<std::uint64_t>(at + m_layout.posValues + 8ULL * position));
  }
  for (std::uint32_t position = 0; position < m_layout.indexCount; ++position) {
    XValue item;
    std::memcpy(static_cast<void*>(&item), at + m_layout.indexItems + sizeof(XValue) * position, sizeof(XValue));
    add(item.key(), item.storageClass(), item.value());
  }
  if (!index) return true;
  // As forEachMember: a key the tables hold is read from them.
  m_values.forEachMember([&](std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value) {
    if (!cellOf(keyOf(memberIndex))) out.push_back(MemberWord{memberIndex, storageClass, value});
  });
  return true;
}

FieldLayout ObjectRecord::getFieldLayout() {
  FieldLayout layout;
  forEachTableWord([&](std::uint32_t key, std::uint8_t storageClass, std::uint64_t) {
    if (layout.posVt.size() < m_layout.posCount) {
      layout.posVt.push_back(storageClass);
    } else {
      layout.indexVt.emplace_back(key, storageClass);
    }
  });
  m_values.forEachItem([&](const XValue& item) { layout.kvIndex.emplace_back(item.key(), item.storageClass()); });
  return layout;
}

void ObjectRecord::drop() {
  forEachTableWord([&](std::uint32_t, std::uint8_t storageClass, std::uint64_t word) {
    if (holdsValue(storageClass)) m_hooks.releaseValue(storageClass, word);
  });
  m_values.drop();
  m_record.destroy();
}

void ObjectRecord::detach() {
  m_values.commit();
  m_record.detach();
}

// --- MemberValueOwner ---

KV_Address ObjectRecord::recordAddress() const { return indexAddressAt(image()); }

std::uint8_t ObjectRecord::recordKind() const {
  // The kind byte is not written at creation: it counts only while there is
  // an index.
  if (!recordAddress().hasIndex()) return 0;
  return std::to_integer<std::uint8_t>(image()[o_object::kKindOffset]);
}

// From one mapping of the image (each image() may map it anew).
void ObjectRecord::recordReference(KV_Address& address, std::uint8_t& kind) const {
  const std::byte* at = image();
  address = indexAddressAt(at);
  kind = address.hasIndex() ? std::to_integer<std::uint8_t>(at[o_object::kKindOffset]) : 0;
}

void ObjectRecord::writeRecordAddress(const KV_Address& address, std::uint8_t kind) {
  std::byte* at = modifyImage();
  std::memcpy(at + o_object::kKVAddressOffset, address.bytes, sizeof(address.bytes));
  at[o_object::kKindOffset] = std::byte{kind};
}

}  // namespace kvl::object_model
