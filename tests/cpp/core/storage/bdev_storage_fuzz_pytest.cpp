// A committed prefix file with bytes flipped here and there: opening it,
// reading it and committing to it either work or fail with IOException.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/Exception.hpp"
#include "support/PageHistory.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint64_t kBlock = 16384;
constexpr std::uint64_t kPages = 16;
constexpr std::uint32_t kStates = 30;

std::vector<std::uint8_t> readAll(const std::string& path) {
  CFile file(path, AccessType::READ_ONLY);
  std::vector<std::uint8_t> bytes(file.getSize());
  file.read(0, bytes.size(), bytes.data());
  return bytes;
}

void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::remove(path);
  CFile::create(path, bytes, false);
}

// Everything a damaged file may be asked: every page at every few states,
// and, read/write, one more commit.
void exercise(const std::string& path, AccessType access) {
  BDevStorage storage(path, access);
  std::vector<std::byte> page(kPage);
  const std::uint32_t top = storage.getMaxStateNum();
  for (std::uint32_t state = 1; state <= top + 1; state += 4) {
    for (std::uint64_t p = 0; p < kPages; ++p) {
      std::uint32_t mutation = 0;
      storage.tryFindMutation(p, state, mutation);
      storage.read(p * kPage, state, kPage, page.data(), AccessFlags());
    }
  }
  if (access == AccessType::READ_WRITE) {
    storage.write(3 * kPage, top + 1, kPage, page.data());
    storage.flush();
  }
  storage.close();
}

class FuzzTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ExtSpace, FuzzTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ext" : "plain"; });

TEST_P(FuzzTest, FlippedBytesFailWithIOExceptionOnly) {
  test::TempDir dir;
  const std::string source = dir.file("source.kvl");
  BDevStorage::create(source, kPage, 16128, GetParam() ? std::optional<std::uint64_t>(2 * kBlock) : std::nullopt);
  {
    test::PageHistory history(kPage, kPages, 99);
    BDevStorage storage(source, AccessType::READ_WRITE, LockFlags(), 300);
    for (std::uint32_t state = 1; state <= kStates; ++state) ASSERT_TRUE(history.commit(storage, state));
    storage.close();
  }
  const std::vector<std::uint8_t> original = readAll(source);
  const std::string damaged = dir.file("damaged.kvl");

  std::mt19937_64 rng(GetParam() ? 1234 : 4321);
  int opened = 0, refused = 0;
  for (int round = 0; round < 80; ++round) {
    std::vector<std::uint8_t> bytes = original;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) {
      // The header's fields now and then, anywhere otherwise.
      const std::size_t at = rng() % 4 == 0 ? rng() % 90 : rng() % bytes.size();
      bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
      writeAll(damaged, bytes);
      try {
        exercise(damaged, access);
        ++opened;
      } catch (const IOException&) {
        ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": " << e.what();
      }
    }
  }
  // Most single flips hit bytes nobody reads again (free chunks, unused
  // block tails), some hit what is read.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kvl
