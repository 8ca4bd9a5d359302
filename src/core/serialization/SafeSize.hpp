// Measuring versioned persisted records member by member.
//
// A versioned record begins with its u16 version (little-endian), then its
// fixed part, then variable members, each present from some record version
// on. Foundation::SafeSizeBase is the running state of a measurement:
// bytes counted from the record's start, the version from which the members
// being added exist, and the version stored in the record.
//
// Foundation::SafeSizeChain adds the members one step at a time, over either
//   - const std::byte*: the record's start, for trusted bytes in mapped pages;
//   - safe_buf_t: a cursor at the record's start over the bytes that may hold
//     it (data from outside, or a record whose extent is still to be found).
//     Every step checks that the member starts before the cursor's end and
//     that each of its extents (the packed integer, then the bytes) ends
//     inside it; anything running past the end calls the cursor's overflow
//     callable.
// A step adds its member only when object version >= member version
// (since()). Example, a record {u16 version; u32 id;} with two strings:
//
//   static std::size_t safeSizeOf(safe_buf_t& buf) {
//     auto size = Foundation::SafeSizeChain<safe_buf_t>(buf, 6).lengthPrefixed().nullableString().size();
//     buf.advance(size);
//     return size;
//   }
//
// A chain belongs to the thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/serialization/packed_int.hpp"
#include "core/serialization/safe_buf_t.hpp"

namespace kvl::Foundation {

struct SafeSizeBase {
  std::uint64_t size;
  std::uint16_t memberVersion;
  std::uint16_t objectVersion;

  // Throws InternalException "critical internal error - object version
  // invalid!!! Precondition mode, impl version: <impl>; obj version: <obj>"
  // when the record is newer than the code (implVersion < objectVersion).
  SafeSizeBase(std::uint64_t size, std::uint16_t memberVersion, std::uint16_t objectVersion,
               std::uint16_t implVersion);

  bool memberPresent() const noexcept { return objectVersion >= memberVersion; }
};

template <typename Source>
class SafeSizeChain {
  static_assert(std::is_same_v<Source, const std::byte*> || std::is_same_v<Source, safe_buf_t>);
  static constexpr bool kGuarded = std::is_same_v<Source, safe_buf_t>;
  using Packed32 = o_packed_int<std::uint32_t, 0>;
  using Nullable32 = o_packed_int<std::uint32_t, 1>;

public:
  // fixedSize: the record's fixed part, its leading u16 version included.
  // implVersion: the newest record version this code knows.
  SafeSizeChain(Source source, std::uint64_t fixedSize, std::uint16_t implVersion = 0)
      : m_source(source), m_base(fixedSize, 0, readVersion(source, fixedSize), implVersion) {}

  // The members added after this exist from that record version on.
  SafeSizeChain& since(std::uint16_t memberVersion) noexcept {
    m_base.memberVersion = memberVersion;
    return *this;
  }

  // A packed integer (T: uint32_t or uint64_t).
  template <typename T>
  SafeSizeChain& packedInt() {
    if (!m_base.memberPresent()) return *this;
    if constexpr (kGuarded) {
      safe_buf_t member = memberCursor();
      m_base.size += o_packed_int<T, 0>::safeSizeOf(member);
    } else {
      m_base.size += o_packed_int<T, 0>::safeSizeOf(memberStart());
    }
    return *this;
  }

  // A length-prefixed byte string.
  SafeSizeChain& lengthPrefixed() { return byteString<Packed32>(); }

  // A nullable byte string (a null one is its single byte).
  SafeSizeChain& nullableString() { return byteString<Nullable32>(); }

  // A nested record R, measured by R::safeSizeOf(const std::byte*) or, in the
  // guarded form, R::safeSizeOf(safe_buf_t&).
  template <typename R>
  SafeSizeChain& nested() {
    if (!m_base.memberPresent()) return *this;
    if constexpr (kGuarded) {
      safe_buf_t member = memberCursor();
      m_base.size += R::safeSizeOf(member);
    } else {
      m_base.size += R::safeSizeOf(memberStart());
    }
    return *this;
  }

  // The measured size; the end of the record.
  std::uint64_t size() const noexcept { return m_base.size; }
  const std::byte* end() const noexcept { return start() + m_base.size; }
  const SafeSizeBase& base() const noexcept { return m_base; }

private:
  static std::uint16_t readVersion(Source source, std::uint64_t fixedSize) {
    const std::byte* at;
    if constexpr (kGuarded) {
      if (fixedSize > source.remaining()) source.overflow();
      at = source.advance(sizeof(std::uint16_t));
    } else {
      at = source;
    }
    std::uint16_t version;
    std::memcpy(&version, at, sizeof(version));
    return version;
  }

  const std::byte* start() const noexcept {
    if constexpr (kGuarded) {
      return m_source.position();
    } else {
      return m_source;
    }
  }
  const std::byte* memberStart() const noexcept { return start() + m_base.size; }

  // A cursor at the next member; the overflow callable runs when the member
  // would start past the end.
  safe_buf_t memberCursor() const
    requires kGuarded
  {
    if (m_base.size > m_source.remaining()) m_source.overflow();
    return safe_buf_t(m_source.onOverflow(), memberStart(), m_source.end());
  }

  template <typename Length>
  SafeSizeChain& byteString() {
    if (!m_base.memberPresent()) return *this;
    const std::byte* at = memberStart();
    std::uint64_t length = 0;
    if constexpr (kGuarded) {
      safe_buf_t member = memberCursor();
      const std::size_t lengthSize = Length::safeSizeOf(member);
      if (!isNull<Length>(at)) member.advance(Length::value(at));
      length = lengthSize;
    } else {
      length = Length::safeSizeOf(at);
    }
    if (!isNull<Length>(at)) length += Length::value(at);
    m_base.size += length;
    return *this;
  }

  template <typename Length>
  static bool isNull(const std::byte* at) noexcept {
    if constexpr (std::is_same_v<Length, Nullable32>) {
      return Length::isNull(at);
    } else {
      return false;
    }
  }

  Source m_source;
  SafeSizeBase m_base;
};

extern template class SafeSizeChain<const std::byte*>;
extern template class SafeSizeChain<safe_buf_t>;

}  // namespace kvl::Foundation
