// Test helpers for packed images: element images as byte vectors, and hex
// texts of bytes for readable golden comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "object_model/tuple/o_tuple_item.hpp"

namespace kvl::object_model::test {

inline std::string hex(const std::byte* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", std::to_integer<unsigned>(data[i]));
    out += buf;
  }
  return out;
}

inline std::string hex(const std::vector<std::byte>& bytes) { return hex(bytes.data(), bytes.size()); }

// The item image of one element, written into a buffer of exactly its measure.
inline std::vector<std::byte> itemBytes(const o_tuple_item::Element& element) {
  std::vector<std::byte> out(o_tuple_item::measure(element));
  o_tuple_item::write(out.data(), element);
  return out;
}

inline const std::byte* endOf(const std::vector<std::byte>& bytes) { return bytes.data() + bytes.size(); }

}  // namespace kvl::object_model::test
