/*
 * Keeps page bytes in a sparse ordered map and logs in ops each write that goes through. Both
 * write paths store their result with setContent and then append to the log, while read and
 * writeDiffs start from content, so a diff is laid over whatever was stored before. A refused or
 * failing write changes neither the bytes nor the log.
 */
#include "support/RecordingStorage.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::test {

RecordingStorage::RecordingStorage(std::uint64_t page_size)
    : BaseStorage(AccessType::READ_WRITE, StorageFlags()), m_page_size(page_size) {}

void RecordingStorage::read(std::uint64_t address, std::uint32_t, std::uint64_t size, void* buffer,
                            AccessFlags) {
  ++reads;
  const std::vector<std::byte> bytes = content(address, size);
  std::copy(bytes.begin(), bytes.end(), static_cast<std::byte*>(buffer));
}

void RecordingStorage::write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) {
  if (failWrites) THROWF(IOException) << "write failed";
  const auto* bytes = static_cast<const std::byte*>(buffer);
  setContent(address, std::vector<std::byte>(bytes, bytes + size));
  ops.push_back({kWhole, address, state, size, {}});
}

bool RecordingStorage::writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size,
                                  const void* buffer, const std::vector<std::uint16_t>& diffs, std::uint32_t) {
  if (failWrites) THROWF(IOException) << "write failed";
  if (refuseDiffs) return false;
  // Lengths alternate changed and unchanged runs; the pair (0, 0) fills the
  // rest of the page with zeros without moving.
  std::vector<std::byte> page = content(address, size);
  const auto* now = static_cast<const std::byte*>(buffer);
  std::size_t pos = 0;
  // With diffs {2, 3, 1}, bytes 0 and 1 are copied, bytes 2 to 4 keep their stored value and byte
  // 5 is copied; a missing last length counts as 0.
  for (std::size_t i = 0; i < diffs.size(); i += 2) {
    const std::size_t changed = diffs[i];
    const std::size_t unchanged = i + 1 < diffs.size() ? diffs[i + 1] : 0;
    if (changed == 0 && unchanged == 0 && i + 1 < diffs.size()) {
      std::fill(page.begin() + static_cast<long>(pos), page.end(), std::byte{0});
      continue;
    }
    std::copy(now + pos, now + pos + changed, page.begin() + static_cast<long>(pos));
    pos += changed + unchanged;
  }
  setContent(address, page);
  ops.push_back({kDiff, address, state, size, diffs});
  return true;
}

std::vector<std::byte> RecordingStorage::content(std::uint64_t address, std::uint64_t size) const {
  std::vector<std::byte> out(size);
  // Visits stored bytes alone; the gaps keep the zero the vector starts with.
  for (auto it = m_bytes.lower_bound(address); it != m_bytes.end() && it->first < address + size; ++it) {
    out[it->first - address] = it->second;
  }
  return out;
}

void RecordingStorage::setContent(std::uint64_t address, const std::vector<std::byte>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A zero byte drops its entry, so a range overwritten with zeros reads like one never written.
    if (bytes[i] == std::byte{0}) {
      m_bytes.erase(address + i);
    } else {
      m_bytes[address + i] = bytes[i];
    }
  }
}

}  // namespace kvl::test
