// Item types of the b-index tests: UniqueAddress (the engine's own
// instance) and a packed 9-byte item whose key orders it and whose tag tells
// equal items apart, so that tests see where equal items went and that
// unaligned items are read and written correctly.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "core/memory/address/Address.hpp"
#include "core/memory/address/UniqueAddress.hpp"

namespace kvl::test {

#pragma pack(push, 1)
struct Item9 {
  std::uint64_t key;
  std::uint8_t tag;
};
#pragma pack(pop)
static_assert(sizeof(Item9) == 9);

struct Item9Less {
  bool operator()(const Item9& a, const Item9& b) const { return a.key < b.key; }
};

// The key by value: gtest's assertions bind references, which must not
// point at packed members.
inline std::uint64_t keyOf(const Item9& item) { return item.key; }

inline Item9 item9(std::uint64_t key, std::uint8_t tag = 0) { return Item9{key, tag}; }
inline bool sameBytes(const Item9& a, const Item9& b) { return a.key == b.key && a.tag == b.tag; }
inline std::ostream& operator<<(std::ostream& out, const Item9& item) {
  return out << "{" << static_cast<std::uint64_t>(item.key) << "," << int(item.tag) << "}";
}

inline UniqueAddress ua(std::uint64_t value) { return UniqueAddress::fromValue(value); }

using UaLess = std::less<UniqueAddress>;

}  // namespace kvl::test

namespace kvl {
inline std::ostream& operator<<(std::ostream& out, const UniqueAddress& item) { return out << item.getValue(); }
}  // namespace kvl
