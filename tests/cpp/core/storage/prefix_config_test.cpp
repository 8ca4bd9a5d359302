// The header of a new prefix file, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/PrefixConfig.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The first 82 bytes are the fields; everything after them is zero.
void expectHeader(const std::array<std::uint8_t, 4096>& header, const std::string& fields_hex) {
  const std::vector<std::uint8_t> fields = fromHex(fields_hex);
  ASSERT_EQ(fields.size(), 82u);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.begin() + 82), fields);
  for (std::size_t i = 82; i < header.size(); ++i) ASSERT_EQ(header[i], 0) << "byte " << i;
}

TEST(PrefixConfigTest, HeaderOfTheStoragesUsualArguments) {
  // Page 4096, requested DRAM page 16128, no page-I/O step: block 16384,
  // DRAM page 16352, first blocks at 4096, 20480, 36864, 53248, step 1.
  expectHeader(PrefixConfig::makeHeader(std::nullopt, 16128, std::nullopt),
               "0000"                 // reserved
               "7a0e7a0e7a0e7a0e"     // magic
               "01000000"             // version
               "00400000"             // block size
               "00100000"             // page size
               "0010000000000000"     // DRAM stream
               "e03f0000"             // DRAM page size
               "0050000000000000"     // DRAM change log
               "0090000000000000"     // data-page change log
               "00d0000000000000"     // meta stream
               "01000000"             // page-I/O step
               "0000000000000000"     // ext DRAM stream
               "00000000"             // ext DRAM page size
               "0000000000000000");   // ext DRAM change log
}

TEST(PrefixConfigTest, HeaderWithTheExtSpace) {
  // A step of four blocks places the ext DRAM stream and change log after
  // the four first blocks.
  const auto header = PrefixConfig::makeHeader(4096, 16128, 16384 * 4);
  expectHeader(header,
               "0000 7a0e7a0e7a0e7a0e 01000000 00400000 00100000 0010000000000000 e03f0000"
               " 0050000000000000 0090000000000000 00d0000000000000"
               " 04000000"             // step
               " 0010010000000000"     // 4096 + 4B
               " e03f0000"             // B - 32
               " 0050010000000000");   // 4096 + 5B
  const PrefixConfig config(header);
  EXPECT_TRUE(config.hasExtSpace());
  EXPECT_EQ(config.getFirstBlocksEnd(), 4096u + 6 * 16384);
  EXPECT_EQ(config.getMagic(), PrefixConfig::kMagic);
  EXPECT_EQ(config.getExtDramPageSize(), 16352u);
}

TEST(PrefixConfigTest, BlockSizeAndStepFromTheRequestedSizes) {
  struct Case {
    std::uint64_t page;
    std::uint32_t dram;
    std::optional<std::uint64_t> step_bytes;
    std::uint32_t block;
    std::uint32_t step;
  } cases[] = {
      {4096, 16128, std::nullopt, 16384, 1},
      {4096, 16352, std::nullopt, 16384, 1},  // exactly fills the block
      {4096, 16353, std::nullopt, 20480, 1},  // one byte more needs a page more
      {4096, 0, std::nullopt, 4096, 1},
      {8192, 16128, std::nullopt, 16384, 1},
      {4096, 16128, 0, 16384, 1},
      {4096, 16128, 1, 16384, 1},
      {4096, 16128, 16384, 16384, 1},
      {4096, 16128, 16385, 16384, 2},
      {4096, 16128, 0x400000, 16384, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page << " " << c.dram);
    const PrefixConfig config(PrefixConfig::makeHeader(c.page, c.dram, c.step_bytes));
    EXPECT_EQ(config.getBlockSize(), c.block);
    EXPECT_EQ(config.getDramPageSize(), c.block - 32);
    EXPECT_EQ(config.getPageIOStep(), c.step);
    EXPECT_EQ(config.hasExtSpace(), c.step >= 2);
    EXPECT_EQ(config.getFirstBlocksEnd(), 4096u + (c.step >= 2 ? 6u : 4u) * c.block);
  }
}

TEST(PrefixConfigTest, RefusesSizesThatMakeNoHeader) {
  for (std::uint64_t page : {0ull, 3000ull, 4097ull}) {
    EXPECT_EQ(test::messageOf<InternalException>([&] { PrefixConfig::makeHeader(page, 16128, std::nullopt); }),
              "Page size is not a power of 2: " + std::to_string(page) + "\n");
  }
  EXPECT_THROW(PrefixConfig::makeHeader(std::uint64_t{1} << 33, 0, std::nullopt), InputException);
  EXPECT_THROW(PrefixConfig::makeHeader(4096, 0xffffffff, std::nullopt), InputException);
  EXPECT_THROW(PrefixConfig::makeHeader(4096, 16128, std::uint64_t{1} << 60), InputException);
}

}  // namespace
}  // namespace kvl
