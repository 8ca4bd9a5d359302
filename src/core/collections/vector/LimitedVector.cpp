/*
 * Keeps small values in page-sized blocks reached through one index block. Reads and writes of
 * values go through block(), which tries the cached handles, then the persisted index, and makes a
 * block last, if the caller asks. Even const readers fill that cache. commit() and detach()
 * release the mappings, and later calls go on from the index.
 */
#include "core/collections/vector/LimitedVector.hpp"

#include <cstring>

#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr std::uint64_t kAddressSize = 8;

// The mapped bytes of a whole block (the record type only names its first).
std::byte* bytesOf(v_object<o_limited_block>& handle) {
  handle.modify();
  return handle.getMemLock().data();
}
const std::byte* bytesOf(const v_object<o_limited_block>& handle) {
  handle.fetch();
  return handle.getMemLock().data();
}

}  // namespace

template <typename T>
LimitedVector<T>::LimitedVector(Memspace& memspace, std::uint32_t page_size, T limit)
    : m_memspace(&memspace), m_page_size(page_size), m_limit(limit) {
  if (page_size % kAddressSize != 0) {
    THROWF(InternalException) << "LimitedVector: page size must be a multiple of address size: " << page_size
                              << " % " << kAddressSize;
  }
  m_index.createNew(memspace, page_size, {});
  std::memset(bytesOf(m_index), 0, page_size);
}

template <typename T>
LimitedVector<T>::LimitedVector(Memspace& memspace, std::uint64_t address, std::uint32_t page_size, T limit)
    : m_memspace(&memspace), m_page_size(page_size), m_limit(limit), m_index(memspace, address) {}

template <typename T>
std::uint64_t LimitedVector<T>::indexEntry(std::uint64_t entry) const {
  // m_index is mutable, so it is non-const even here; without as_const the modifying overload
  // would be chosen for a plain read.
  return loadLE<std::uint64_t>(bytesOf(std::as_const(m_index)) + entry * kAddressSize);
}

template <typename T>
std::uint64_t LimitedVector<T>::getBlockCount() const {
  return indexEntry(0);
}

template <typename T>
v_object<o_limited_block>* LimitedVector<T>::makeBlock(std::uint64_t k) const {
  if (m_page_size % sizeof(T) != 0) {
    THROWF(InternalException) << "LimitedVector: page size must be a multiple of value size: " << m_page_size
                              << " % " << sizeof(T);
  }
  v_object<o_limited_block> data;
  data.createNew(*m_memspace, m_page_size, {});
  std::memset(bytesOf(data), 0, m_page_size);
  std::byte* index = bytesOf(m_index);
  // The address is recorded only once the block is allocated and zeroed, so a failed allocation
  // leaves index and count as they were.
  storeLE<std::uint64_t>(index + (k + 1) * kAddressSize, data.getAddress());
  storeLE<std::uint64_t>(index, loadLE<std::uint64_t>(index) + 1);
  m_blocks[k] = std::move(data);
  return &m_blocks[k];
}

template <typename T>
v_object<o_limited_block>* LimitedVector<T>::block(std::uint64_t k, bool create) const {
  // Entry 0 holds the count, so a 4096-byte page with 512 entries allows k up to 510. Checking
  // before the resize keeps a wild index from growing the cache.
  if (k + 1 >= m_page_size / kAddressSize) {
    THROWF(InternalException) << "LimitedVector: index out of range: " << k * valuesPerBlock();
  }
  // Growing the cache can move the handles, so a pointer returned earlier must not be kept across
  // calls.
  if (m_blocks.size() <= k) m_blocks.resize(k + 1);
  if (!m_blocks[k].isNull()) return &m_blocks[k];
  const std::uint64_t address = indexEntry(k + 1);
  if (address != 0) {
    m_blocks[k] = v_object<o_limited_block>(*m_memspace, address);
    return &m_blocks[k];
  }
  return create ? makeBlock(k) : nullptr;
}

template <typename T>
void LimitedVector<T>::grow(std::uint64_t count) {
  // With 2048 values per block, a count of 2047 makes block 0 alone, and 2048 makes blocks 0 and
  // 1.
  for (std::uint64_t k = 0; k <= count / valuesPerBlock(); ++k) block(k, true);
}

template <typename T>
T LimitedVector<T>::get(std::uint64_t index) const {
  const auto* data = block(index / valuesPerBlock(), false);
  if (!data) return T{};
  return loadLE<T>(bytesOf(*data) + index % valuesPerBlock() * sizeof(T));
}

template <typename T>
void LimitedVector<T>::set(std::uint64_t index, T value) {
  auto* data = block(index / valuesPerBlock(), true);
  storeLE<T>(bytesOf(*data) + index % valuesPerBlock() * sizeof(T), value);
}

template <typename T>
std::optional<T> LimitedVector<T>::tryIncrement(std::uint64_t index) {
  auto* data = block(index / valuesPerBlock(), true);
  const std::uint64_t offset = index % valuesPerBlock() * sizeof(T);
  // Read through the const overload, so a value at the limit does not open the block for
  // modification. With limit 0x3fff, 0x3ffe becomes 0x3fff and the next call returns nothing.
  const T value = loadLE<T>(bytesOf(std::as_const(*data)) + offset);
  if (value >= m_limit) return std::nullopt;
  const T next = static_cast<T>(value + 1);
  storeLE<T>(bytesOf(*data) + offset, next);
  return next;
}

template <typename T>
void LimitedVector<T>::commit() {
  m_index.detach();
  for (auto& data : m_blocks) data.detach();
}

template <typename T>
void LimitedVector<T>::detach() {
  m_index.detach();
  // Without cached handles, block() takes each address from the index again.
  m_blocks.clear();
}

template class LimitedVector<unsigned short>;

}  // namespace kvl
