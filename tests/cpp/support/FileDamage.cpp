/*
 * Draws, prints and carries out damage to a file on disk. FileDamage::random turns generator
 * output into a plain value, which applyTo later performs on a path and describe puts into words.
 * Because random never looks at the real file, its offsets may lie past the end, and applyTo cuts
 * them to the size it finds.
 */
#include "support/FileDamage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/RecordWorkload.hpp"

namespace kvl::test {

namespace {

// Both ends are inclusive. A high below low counts as low, since the distribution requires an
// ordered range.
std::uint64_t pick(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, std::max(low, high))(rng);
}

}  // namespace

std::string FileDamage::describe() const {
  std::ostringstream out;
  switch (kind) {
    case Kind::FlipBytes: out << "flip " << length << " bytes at " << offset << " (seed " << seed << ")"; break;
    case Kind::Truncate: out << "truncate to " << offset; break;
    case Kind::ZeroRange: out << "zero " << length << " bytes at " << offset; break;
  }
  return out.str();
}

void FileDamage::applyTo(const std::string& path) const {
  const std::uint64_t size = std::filesystem::file_size(path);
  if (kind == Kind::Truncate) {
    std::filesystem::resize_file(path, std::min(offset, size));
    return;
  }
  // With a size of 100, offset 90 and length 20 give the range 90 to 100. An offset at or past the
  // end gives an empty range and leaves the file untouched.
  const std::uint64_t begin = std::min(offset, size);
  const std::uint64_t end = std::min(offset + length, size);
  if (begin == end) return;
  std::vector<std::uint8_t> bytes(end - begin);
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  bool ok = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(begin)) ==
            static_cast<ssize_t>(bytes.size());
  if (kind == Kind::FlipBytes) {
    std::vector<std::uint8_t> mask(bytes.size());
    fillPattern(seed, mask);
    // Setting the mask's low bit keeps it from being zero, so each byte in the range really
    // changes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= (mask[i] | 1);
  } else {
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(begin)) ==
                 static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot damage " + path);
}

FileDamage FileDamage::random(std::mt19937_64& rng, std::uint64_t file_size, std::uint32_t block_size) {
  constexpr std::uint64_t kHeader = 4096;
  FileDamage damage;
  damage.seed = rng();
  const std::uint64_t where = pick(rng, 0, 5);
  std::uint64_t offset;
  if (where == 0) {
    offset = pick(rng, 0, 90);  // the header's fields
  } else if (where == 1) {
    // The offset may exceed the size of a short file; the 64-bit factor keeps the product from
    // wrapping.
    offset = pick(rng, kHeader, kHeader + 6 * std::uint64_t{block_size});  // the first blocks
  } else {
    offset = pick(rng, 0, file_size);
  }
  switch (pick(rng, 0, 2)) {
    case 0:
      damage.kind = Kind::FlipBytes;
      damage.offset = offset;
      damage.length = pick(rng, 1, 8);
      break;
    case 1:
      damage.kind = Kind::Truncate;
      damage.offset = offset;
      break;
    default:
      damage.kind = Kind::ZeroRange;
      if (pick(rng, 0, 1) == 0 && offset >= kHeader) {
        // Rounds down to the start of a block, counted from the header's end: with 4096-byte
        // blocks, offset 10000 is 1808 into its block and becomes 8192. The block size must not be
        // zero.
        damage.offset = offset - (offset - kHeader) % block_size;
        damage.length = block_size;
      } else {
        damage.offset = offset;
        damage.length = pick(rng, 1, 64);
      }
      break;
  }
  return damage;
}

void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace kvl::test
