#include "core/pools/RC_LimitedStringPool.hpp"

#include <cassert>
#include <cstring>
#include <limits>

#include "core/memory/cache/ResourceLock.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/serialization/safe_buf_t.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::pools {

RC_LimitedStringPool::RC_LimitedStringPool(const Memspace& poolSpace, Memspace& ownerSpace)
    : m_space(poolSpace), m_root(ownerSpace), m_index(ownerSpace) {
  m_root.modify()->setHeadAddress(m_index.getAddress());
}

RC_LimitedStringPool::RC_LimitedStringPool(const Memspace& poolSpace, std::uint64_t rootAddress,
                                           Memspace& ownerSpace, AccessFlags access)
    : m_space(poolSpace),
      m_root(ownerSpace, rootAddress, access),
      m_index(mptr(ownerSpace, m_root->headAddress()), access) {}

// One descent of the index either finds the text or tells where its node
// goes.
RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(std::string_view text) { return add(text, 1); }

RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(std::string_view text, std::uint32_t count) {
  assert(count >= 1);
  Entry entry{};
  const IndexT::position pos = m_index.locate(text, &entry);
  if (!pos.found()) return insertNew(pos, text, count);
  countMore(entry, count);
  m_index.setValue(pos.node, entry);
  return entry.m_key;
}

RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(const char* text, bool& addRef) {
  const std::string_view view(text);
  Entry entry{};
  const IndexT::position pos = m_index.locate(view, &entry);
  if (!pos.found()) {
    const PtrT key = insertNew(pos, view);
    addRef = true;
    return key;
  }
  if (addRef) {
    countMore(entry);
    m_index.setValue(pos.node, entry);
  }
  return entry.m_key;
}

// A count at its limit stays there: wrapped to 0, the next unRef would free a
// string still in use.
void RC_LimitedStringPool::countMore(Entry& entry, std::uint32_t more) {
  if (entry.m_count > std::numeric_limits<std::uint32_t>::max() - more) {
    THROWF(InputException) << "RC_LimitedStringPool: reference count limit reached for string " << entry.m_key;
  }
  entry.m_count += more;
}

// The block is allocated before the node is inserted, so that a failed
// allocation (or an address the key cannot hold) leaves the index as it was.
// The block lies in the pool space, so allocating it leaves the index, and
// the place `pos` names in it, as they were.
RC_LimitedStringPool::PtrT RC_LimitedStringPool::insertNew(const IndexT::position& pos, std::string_view text,
                                                            std::uint32_t count) {
  const std::size_t size = kNodeAddressSize + o_base_string::sizeOf(text);
  const std::uint64_t address = m_space.alloc(size, 0, 0, 0);
  if (address > 0xffffffffu) {
    m_space.free(address);
    THROWF(InternalException) << "RC_LimitedStringPool: string block at address " << address
                              << " does not fit a 32-bit key";
  }
  const auto key = static_cast<PtrT>(address);
  try {
    const IndexT::node_ptr node = m_index.insertAt(pos, text, Entry{key, count});
    try {
      MemLock lock = m_space.getPrefix().mapRange(address, size, AccessOptions::write);
      std::byte* data = lock.setDirty();
      storeLE(data, node.getAddress());
      o_base_string::write(data + kNodeAddressSize, text);
    } catch (...) {
      m_index.erase(node);
      throw;
    }
  } catch (...) {
    m_space.free(address);
    throw;
  }
  return key;
}

RC_LimitedStringPool::PtrT RC_LimitedStringPool::find(std::string_view text) const {
  Entry entry{};
  return m_index.locate(text, &entry).found() ? entry.m_key : 0;
}

std::string RC_LimitedStringPool::fetch(PtrT key) const {
  // The block mapped whole, with the size its allocation has.
  const std::uint64_t size = m_space.getAllocator().getAllocSize(key);
  const MemLock lock = m_space.getPrefix().mapRange(key, size, AccessOptions::read);
  safe_buf_t buf(lock.data(), lock.data() + size);
  buf.advance(kNodeAddressSize);
  return std::string(o_base_string::read(buf));
}

// The block's bytes after its node address must be the text as add wrote
// it (its packed length, then its bytes): compared with that encoding, so
// nothing read from the block sizes a read.
bool RC_LimitedStringPool::holds(PtrT key, std::string_view text) const {
  using PackedLength = o_packed_int<std::uint32_t, 0>;
  if (key == 0) return false;
  const std::size_t encodedSize = o_base_string::sizeOf(text);
  std::uint64_t size = 0;
  if (!m_space.getAllocator().isAllocated(key, &size) || size < kNodeAddressSize + encodedSize) return false;
  std::byte length[PackedLength::kMaxSize];
  const std::size_t lengthSize =
      static_cast<std::size_t>(PackedLength::encode(length, static_cast<std::uint32_t>(text.size())) - length);
  assert(lengthSize + text.size() == encodedSize);
  const MemLock lock = m_space.getPrefix().mapRange(key + kNodeAddressSize, encodedSize, AccessOptions::read);
  const std::byte* data = lock.data();
  return std::memcmp(data, length, lengthSize) == 0 &&
         (text.empty() || std::memcmp(data + lengthSize, text.data(), text.size()) == 0);
}

RC_LimitedStringPool::PageReader::PageReader(const RC_LimitedStringPool& pool)
    : m_space(pool.m_space), m_prefix(pool.m_space.getPrefix()), m_page_size(pool.m_space.getPageSize()) {}

// Keys taken in ascending order mostly fall in the page read last, and
// read reads a short text lying whole there itself. The rest: a block lying
// whole in the page read last is read there, without asking the allocator
// for its size (bounded by the page, as its own packed length says). A key
// on another page maps that page whole first (the page its block starts in
// holds it, and the allocator's size would only bound a read of that page
// anyway); a block running past the page's end, or a page whose mapping is
// not its own lock, is read as fetch reads it.
std::string_view RC_LimitedStringPool::PageReader::readOther(PtrT key) {
  const std::uint64_t at = key & ~(m_page_size - 1);
  if (at != m_page_address && at != m_tried_address) {
    m_tried_address = at;
    keepPage(m_prefix.mapRange(at, m_page_size, AccessOptions::read), at);
  }
  if (at == m_page_address) {
    const std::uint64_t offset = key - at + kNodeAddressSize;
    if (offset >= m_page_size) {
      // The node address reaches the page's end: the rest lies in the next.
      if (keepNextPage() && readInPage(offset - m_page_size)) return m_text;
    } else if (readInPage(offset)) {
      return m_text;
    }
  }
  const std::uint64_t size = m_space.getAllocator().getAllocSize(key);
  MemLock lock = m_prefix.mapRange(key, size, AccessOptions::read);
  safe_buf_t buf(lock.data(), lock.data() + size);
  buf.advance(kNodeAddressSize);
  const std::string_view text = o_base_string::read(buf);
  m_block = std::move(lock);
  return text;
}

// The packed length must end inside the page; a text running into the next
// page (mostly the next keys' page) is joined from its two parts, that page
// mapped whole and kept, rather than mapping the block across the boundary.
bool RC_LimitedStringPool::PageReader::readInPage(std::uint64_t offset) {
  using PackedLength = o_packed_int<std::uint32_t, 0>;
  const std::byte* data = m_page_data + offset;
  const std::uint64_t room = m_page_size - offset;
  std::size_t lengthSize = 0;
  while (lengthSize < room && lengthSize < PackedLength::kMaxSize &&
         (std::to_integer<std::uint8_t>(data[lengthSize]) & PackedLength::kContinue)) {
    ++lengthSize;
  }
  if (lengthSize == room || lengthSize == PackedLength::kMaxSize) return false;
  ++lengthSize;
  const std::uint32_t length = PackedLength::value(data);
  const char* text = reinterpret_cast<const char*>(data + lengthSize);
  const std::uint64_t here = room - lengthSize;
  if (length <= here) {
    m_text = std::string_view(text, length);
    return true;
  }
  if (length - here > m_page_size) return false;
  m_joined.assign(text, here);
  if (!keepNextPage()) return false;
  m_joined.append(reinterpret_cast<const char*>(m_page_data), length - here);
  m_text = m_joined;
  return true;
}

bool RC_LimitedStringPool::PageReader::keepNextPage() {
  const std::uint64_t next = m_page_address + m_page_size;
  m_tried_address = next;
  keepPage(m_prefix.mapRange(next, m_page_size, AccessOptions::read), next);
  return m_page_address == next;
}

void RC_LimitedStringPool::PageReader::keepPage(MemLock lock, std::uint64_t at) {
  if (lock.lock() && lock.lock()->getAddress() == at && lock.lock()->getSize() == m_page_size) {
    m_page_address = at;
    m_page_data = lock.data();
    m_page = std::move(lock);
  }
}

std::uint64_t RC_LimitedStringPool::nodeOf(PtrT key) const {
  const MemLock lock = m_space.getPrefix().mapRange(key, kNodeAddressSize, AccessOptions::read);
  return loadLE<std::uint64_t>(lock.data());
}

void RC_LimitedStringPool::addRef(PtrT key) {
  const IndexT::node_ptr node = m_index.tree().head().at(nodeOf(key));
  Entry entry = m_index.value(node);
  countMore(entry);
  m_index.setValue(node, entry);
}

void RC_LimitedStringPool::unRef(PtrT key) {
  const IndexT::node_ptr node = m_index.tree().head().at(nodeOf(key));
  Entry entry = m_index.value(node);
  if (entry.m_count > 1) {
    --entry.m_count;
    m_index.setValue(node, entry);
    return;
  }
  m_space.free(key);
  m_index.erase(node);
}

void RC_LimitedStringPool::detach() {
  m_root.detach();
  m_index.detach();
}

}  // namespace kvl::pools
