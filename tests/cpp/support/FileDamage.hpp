// Test helper: damage done to a file at random places, for the tests that
// open damaged prefix files. A damage is a plain value, so that a failing
// case can be printed and repeated.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kvl::test {

struct FileDamage {
  enum class Kind : std::uint8_t {
    FlipBytes,  // `length` bytes from `offset` XOR-ed with a pattern of `seed`
    Truncate,   // the file cut to `offset` bytes
    ZeroRange,  // `length` bytes from `offset` set to zero
  };
  Kind kind = Kind::FlipBytes;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t seed = 0;

  std::string describe() const;
  // Applies the damage to the file at `path` (offsets beyond its end are
  // cut to it).
  void applyTo(const std::string& path) const;

  // A random damage of a file of `file_size` bytes whose streams are made of
  // blocks of `block_size` bytes after a 4096-byte header: one third aimed at
  // the header's fields and the first blocks, where the file's structure
  // lies, the rest anywhere; zeroed ranges are often whole blocks.
  static FileDamage random(std::mt19937_64& rng, std::uint64_t file_size, std::uint32_t block_size);
};

void copyFile(const std::string& from, const std::string& to);

}  // namespace kvl::test
