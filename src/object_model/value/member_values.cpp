// MemberValues (member_values.hpp).
#include "object_model/value/member_values.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "core/memory/cache/Prefix.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/packed_columns.hpp"

namespace kvl::object_model {

namespace {

using namespace columns;

int packedCode(const XValue& item, std::uint32_t column) noexcept {
  return columns::packedCode(item.storageClass(), item.value(), column);
}
int ordinaryCode(const XValue& item) noexcept { return columns::ordinaryCode(item.storageClass()); }

void walk(const MemberValueIndex* index, const std::function<void(const XValue&)>& visit) {
  if (index == nullptr) return;
  for (auto it = index->beginJoin(1); !it.isEnd(); ++it) visit(*it);
}

}  // namespace

std::unique_ptr<MemberValueIndex> MemberValues::open() const {
  // An object with many members keeps them in a b-index of hundreds of
  // blocks, while a read wants one: its blocks are checked as they are read
  // rather than all at open.
  auto index = std::make_unique<MemberValueIndex>(m_owner.memspace(), kMaxSortedVectorSize);
  index->openExisting(m_owner.recordAddress(), static_cast<bindex::type>(m_owner.recordKind()),
                      bindex::BlockChecks::whenRead);
  return index;
}

MemberValueIndex* MemberValues::tryGetIndex() {
  // The open index serves while the record names it. Another handle of the
  // same record may have changed the reference since (an inline index's
  // items are its reference): then it is opened again from the record.
  KV_Address address;
  std::uint8_t kind = 0;
  m_owner.recordReference(address, kind);
  if (m_index && m_index->getAddress() == address && static_cast<std::uint8_t>(m_index->getIndexType()) == kind) {
    if (const std::atomic<std::uint64_t>* source = m_owner.memspace().getPrefix().getMappingGeneration()) {
      const std::uint64_t generation = source->load(std::memory_order_acquire);
      if (generation != m_generation) {
        m_index->detach();
        m_generation = generation;
      }
    }
    return m_index.get();
  }
  if (kind == 0) {
    m_index.reset();
    return nullptr;
  }
  m_index = open();
  return m_index.get();
}

MemberValueIndex* MemberValues::getOrCreate(const XValue& item) {
  if (MemberValueIndex* index = tryGetIndex()) return index;
  auto index = std::make_unique<MemberValueIndex>(m_owner.memspace(), kMaxSortedVectorSize);
  index->createNew(item);
  m_owner.writeRecordAddress(index->getAddress(), static_cast<std::uint8_t>(index->getIndexType()));
  m_index = std::move(index);
  return nullptr;
}

void MemberValues::sync() {
  const KV_Address address = m_index->getAddress();
  const auto kind = static_cast<std::uint8_t>(m_index->getIndexType());
  if (!(m_owner.recordAddress() == address) || m_owner.recordKind() != kind) {
    m_owner.writeRecordAddress(address, kind);
  }
}

void MemberValues::set(std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value) {
  const bool packed = storageClass == kStoragePack2;
  const std::uint32_t column = columnOf(memberIndex);
  if (packed) requirePackedColumn(column);
  const XValue item = packed ? XValue::ofMember(memberIndex, kStoragePack2, columnBits(column, value))
                             : XValue::ofMember(memberIndex, storageClass, value);
  const int newCode = packed ? static_cast<int>(value & 3) : storageClass;

  MemberValueIndex* index = getOrCreate(item);
  if (index == nullptr) {
    m_owner.schemaUpdate(memberIndex, MemberValueOwner::kNoCode, newCode);
    return;
  }
  // The lookup and the insert of a new member share one descent; a held
  // member comes back in `held`.
  XValue held = item;
  bool inserted = false;
  changeIndex([&] { inserted = index->insertIfAbsent(held); });
  if (inserted) {
    m_owner.schemaUpdate(memberIndex, MemberValueOwner::kNoCode, newCode);
    return;
  }
  if (packed) {
    // The row's other columns stay; a row held as an ordinary item is
    // replaced whole.
    const std::uint64_t others = held.storageClass() == kStoragePack2 ? held.value() & ~columnMask(column) : 0;
    index->updateExisting(XValue::ofMember(memberIndex, kStoragePack2, others | columnBits(column, value)));
    sync();
    m_owner.schemaUpdate(memberIndex, packedCode(held, column), newCode);
    return;
  }
  index->updateExisting(item);
  sync();
  if (holdsValue(held.storageClass())) m_owner.releaseValue(held.storageClass(), held.value());
  m_owner.schemaUpdate(memberIndex, ordinaryCode(held), newCode);
}

void MemberValues::unref(std::uint32_t memberIndex, std::uint8_t mode, bool packed) {
  if (mode != kStorageDeleted && mode != 0) {
    THROWF(InternalException) << "Invalid member removal mode: " << int{mode};
  }
  const std::uint32_t column = columnOf(memberIndex);
  if (packed) requirePackedColumn(column);
  MemberValueIndex* index = tryGetIndex();
  XValue held = XValue::ofMember(memberIndex);
  if (index == nullptr || !index->findOne(held)) attributeNotFound();

  if (packed) {
    const int oldCode = packedCode(held, column);
    // Deleting what is absent or deleted already is an error; giving up an
    // absent column does nothing (a deleted one is cleared).
    if (mode == kStorageDeleted && oldCode == MemberValueOwner::kNoCode) attributeNotFound();
    if (held.storageClass() != kStoragePack2 || !columnPresent(held.value(), column)) return;
    const std::uint64_t word =
        mode == kStorageDeleted ? held.value() | columnMask(column) : held.value() & ~columnMask(column);
    index->updateExisting(XValue::ofMember(memberIndex, kStoragePack2, word));
    sync();
    m_owner.schemaUpdate(memberIndex, oldCode, MemberValueOwner::kNoCode);
    return;
  }

  if (mode == kStorageDeleted) {
    if (held.storageClass() == kStorageDeleted) attributeNotFound();
    XValue deleted = held;
    deleted.setStorageClass(kStorageDeleted);
    index->updateExisting(deleted);
    sync();
  } else {
    changeIndex([&] { index->morphToAndErase(held); });
  }
  // Released once the index no longer names it.
  if (holdsValue(held.storageClass())) m_owner.releaseValue(held.storageClass(), held.value());
  m_owner.schemaUpdate(memberIndex, ordinaryCode(held), MemberValueOwner::kNoCode);
}

namespace {

// Member i as the index's item of its row gives it (none: no such item).
std::optional<MemberRead> readHeld(const std::optional<XValue>& held, std::uint32_t memberIndex, bool packed) {
  if (!held) return std::nullopt;
  if (!packed) return MemberRead{held->storageClass() == kStorageDeleted, held->storageClass(), held->value()};
  const std::uint32_t column = columnOf(memberIndex);
  if (held->storageClass() != kStoragePack2 || !columnPresent(held->value(), column)) return std::nullopt;
  const std::uint64_t code = columnCode(held->value(), column);
  return MemberRead{code == 3, kStoragePack2, code};
}

}  // namespace

std::optional<MemberRead> MemberValues::readFrom(const MemberValueIndex& index, std::uint32_t memberIndex,
                                                bool packed) {
  if (packed && columnOf(memberIndex) > kMaxPackedColumn) return std::nullopt;
  XValue held = XValue::ofMember(memberIndex);
  if (!index.findOne(held)) return std::nullopt;
  return readHeld(held, memberIndex, packed);
}

std::optional<MemberRead> MemberValues::get(std::uint32_t memberIndex, bool packed) {
  if (packed && columnOf(memberIndex) > kMaxPackedColumn) return std::nullopt;
  const MemberValueIndex* index = tryGetIndex();
  if (index == nullptr) return std::nullopt;
  return readFrom(*index, memberIndex, packed);
}

void MemberValues::getEach(std::span<const Wanted> wanted, std::span<std::optional<MemberRead>> reads) {
  assert(reads.size() == wanted.size());
  const MemberValueIndex* index = tryGetIndex();
  // The rows asked for, a few at a time, each batch one look-up of the index
  // (a field's two rows lie near one another).
  constexpr std::size_t kBatch = 4;
  for (std::size_t start = 0; start < wanted.size(); start += kBatch) {
    XValue keys[kBatch];
    std::optional<XValue> held[kBatch];
    std::size_t at[kBatch];
    std::size_t count = 0;
    for (std::size_t i = start; i < std::min(wanted.size(), start + kBatch); ++i) {
      reads[i] = std::nullopt;
      if (index == nullptr || (wanted[i].packed && columnOf(wanted[i].memberIndex) > kMaxPackedColumn)) continue;
      keys[count] = XValue::ofMember(wanted[i].memberIndex);
      at[count++] = i;
    }
    if (count == 0) continue;
    index->findEach(std::span<const XValue>(keys, count), std::span(held, count));
    for (std::size_t r = 0; r < count; ++r) {
      reads[at[r]] = readHeld(held[r], wanted[at[r]].memberIndex, wanted[at[r]].packed);
    }
  }
}

void MemberValues::forEachItem(const std::function<void(const XValue&)>& visit) { walk(tryGetIndex(), visit); }

void MemberValues::forEachMember(const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit) {
  walk(tryGetIndex(), [&](const XValue& item) {
    const std::uint32_t first = item.key() * 64 + 1;
    if (item.storageClass() != kStoragePack2) {
      if (holdsValue(item.storageClass())) visit(first, item.storageClass(), item.value());
      return;
    }
    for (std::uint32_t column = 0; column <= kMaxPackedColumn; ++column) {
      const int code = packedCode(item, column);
      if (code != MemberValueOwner::kNoCode) visit(first + column, kStoragePack2, static_cast<std::uint64_t>(code));
    }
  });
}

bool MemberValues::equals(MemberValues& other) {
  const MemberValueIndex* a = tryGetIndex();
  const MemberValueIndex* b = other.tryGetIndex();
  if (a == nullptr || b == nullptr) return (a == nullptr || a->size() == 0) && (b == nullptr || b->size() == 0);
  auto i = a->beginJoin(1);
  auto j = b->beginJoin(1);
  for (; !i.isEnd() && !j.isEnd(); ++i, ++j) {
    if (!(*i == *j)) return false;
  }
  return i.isEnd() && j.isEnd();
}

void MemberValues::commit() {
  if (!m_index) return;
  m_index->detach();
  // The single-item form holds its item in memory as well as in the record:
  // it is made again from the record on next use, so that it cannot outlive
  // a cancelled section that took the record back.
  if (m_index->getIndexType() == bindex::type::IttyIndex) m_index.reset();
}

void MemberValues::drop() {
  MemberValueIndex* index = tryGetIndex();
  if (index == nullptr) return;
  walk(index, [&](const XValue& item) {
    if (holdsValue(item.storageClass())) m_owner.releaseValue(item.storageClass(), item.value());
  });
  index->destroy();
  m_index.reset();
  KV_Address none;
  if (!(m_owner.recordAddress() == none) || m_owner.recordKind() != 0) m_owner.writeRecordAddress(none, 0);
}

}  // namespace kvl::object_model
