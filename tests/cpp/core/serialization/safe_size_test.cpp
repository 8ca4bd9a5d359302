#include "core/serialization/SafeSize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Bytes = std::vector<std::byte>;
using Foundation::SafeSizeBase;
using Foundation::SafeSizeChain;

TEST(SafeSize, RecordNewerThanTheCodeFailsThePrecondition) {
  const SafeSizeBase ok(8, 0, 0, 0);
  EXPECT_EQ(8u, ok.size);
  EXPECT_TRUE(ok.memberPresent());
  EXPECT_EQ(
      "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1\n",
      test::messageOf<InternalException>([] { SafeSizeBase(2, 0, 1, 0); }));

  const Bytes record = {std::byte{1}, std::byte{0}, std::byte{0}};  // stored version 1
  EXPECT_THROW(SafeSizeChain<const std::byte*>(record.data(), 3), InternalException);
  EXPECT_THROW(SafeSizeChain<safe_buf_t>(safe_buf_t(record.data(), record.data() + 3), 3), InternalException);
}

// A nested record: u16 version, then a packed u64.
struct o_inner {
  static std::size_t safeSizeOf(const std::byte* at) {
    return SafeSizeChain<const std::byte*>(at, 2).packedInt<std::uint64_t>().size();
  }
  static std::size_t safeSizeOf(safe_buf_t& buf) {
    const auto size = SafeSizeChain<safe_buf_t>(buf, 2).packedInt<std::uint64_t>().size();
    buf.advance(size);
    return size;
  }
};

// The outer record: u16 version, u32 fixed field, a packed u32, a
// length-prefixed string, two nullable strings, a nested record.
Bytes outerRecord(std::uint16_t version, const char* optional) {
  Bytes out;
  serial::write<std::uint16_t>(out, version);
  serial::write<std::uint32_t>(out, 0xDEADBEEF);
  serial::writePackedInt(serial::grow(out, 3), 16384);
  const std::string name(130, 'n');
  serial::writeLengthPrefixed(serial::grow(out, 2 + name.size()), name);
  out.push_back(std::byte{0x7F});  // a null string
  Bytes text(200);
  text.resize(serial::writeNullableString(text.data(), optional));
  out.insert(out.end(), text.begin(), text.end());
  serial::write<std::uint16_t>(out, 0);
  serial::writePackedInt(serial::grow(out, 1), 5);  // the nested packed u64 (5 < 2^32)
  return out;
}

template <typename Source>
std::uint64_t measureOuter(Source source, std::uint16_t impl = 0) {
  return SafeSizeChain<Source>(source, 6, impl)
      .template packedInt<std::uint32_t>()
      .lengthPrefixed()
      .nullableString()
      .nullableString()
      .template nested<o_inner>()
      .size();
}

TEST(SafeSize, BothFormsMeasureEveryMemberKind) {
  for (const char* optional : {static_cast<const char*>(nullptr), "", "x", "a text of some length"}) {
    SCOPED_TRACE(optional ? optional : "(null)");
    const Bytes record = outerRecord(0, optional);
    const std::byte* end = record.data() + record.size();
    EXPECT_EQ(record.size(), measureOuter<const std::byte*>(record.data()));
    EXPECT_EQ(record.size(), measureOuter(safe_buf_t(record.data(), end)));
    SafeSizeChain<const std::byte*> chain(record.data(), 6);
    EXPECT_EQ(record.data() + 9, chain.packedInt<std::uint32_t>().end());
  }
}

// The guarded form reports every truncation through the cursor's callable,
// whichever member the cut falls in, and never reads past the end (the
// copies are sized exactly for the sanitizer build).
TEST(SafeSize, GuardedFormReportsEveryTruncation) {
  struct Overflow {};
  const safe_buf_t::OnOverflow onOverflow = [] { throw Overflow{}; };
  const Bytes record = outerRecord(0, "optional");
  for (std::size_t length = 0; length < record.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(measureOuter(safe_buf_t(&onOverflow, cut.data(), cut.data() + cut.size())), Overflow);
  }
  // A string as the last member: its bytes are checked by its own step.
  for (bool nullable : {false, true}) {
    const Bytes last = {std::byte{0}, std::byte{0}, std::byte{3}, std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
    for (std::size_t length = 2; length <= last.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "nullable " << nullable << ", " << length << " bytes");
      const Bytes cut(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(length));
      auto measure = [&] {
        SafeSizeChain<safe_buf_t> chain(safe_buf_t(&onOverflow, cut.data(), cut.data() + cut.size()), 2);
        return (nullable ? chain.nullableString() : chain.lengthPrefixed()).size();
      };
      if (length < last.size()) {
        EXPECT_THROW(measure(), Overflow);
      } else {
        EXPECT_EQ(last.size(), measure());
      }
    }
  }
}

// Members that exist from a later record version are counted only in
// records of that version.
TEST(SafeSize, MembersOfLaterVersionsAreSkippedInOlderRecords) {
  Bytes v0 = {std::byte{0}, std::byte{0}, std::byte{0x05}};
  Bytes v1 = {std::byte{1}, std::byte{0}, std::byte{0x05}, std::byte{0x81}, std::byte{0x00}};
  auto measure = [](const Bytes& record) {
    return SafeSizeChain<safe_buf_t>(safe_buf_t(record.data(), record.data() + record.size()), 2, 1)
        .packedInt<std::uint32_t>()
        .since(1)
        .packedInt<std::uint32_t>()
        .size();
  };
  EXPECT_EQ(3u, measure(v0));
  EXPECT_EQ(5u, measure(v1));
}

}  // namespace
}  // namespace kvl
