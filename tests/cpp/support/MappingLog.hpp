// MappingLog: the ranges a TestPrefix maps, for tests of how records are
// mapped. It takes the prefix's map hook while it lives.
//
// overlaps() lists the distinct ranges that share bytes. In the page cache a
// range that crosses a page boundary is served by a staging copy per range,
// written back whole: two writable ranges that overlap without being the
// same range write stale bytes over each other's changes.
//
//     test::MappingLog log(space.prefix());
//     ... use the records ...
//     EXPECT_EQ(std::vector<std::string>{}, log.overlaps());
//
// Thread safety: one thread maps while the log records.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/TestPrefix.hpp"

namespace kvl::test {

class MappingLog {
public:
  using Range = std::pair<std::uint64_t, std::uint64_t>;  // address, size

  explicit MappingLog(TestPrefix& prefix) : m_prefix(prefix), m_ranges(std::make_shared<std::set<Range>>()) {
    m_prefix.setMapHook([ranges = m_ranges](std::uint64_t address, std::uint64_t size, AccessFlags) {
      ranges->emplace(address, size);
    });
  }
  MappingLog(const MappingLog&) = delete;
  MappingLog& operator=(const MappingLog&) = delete;
  ~MappingLog() { m_prefix.setMapHook(nullptr); }

  bool contains(std::uint64_t address, std::uint64_t size) const { return m_ranges->count({address, size}) > 0; }

  // "a+n / b+m" for every two distinct ranges that share bytes.
  std::vector<std::string> overlaps() const {
    std::vector<std::string> out;
    for (auto it = m_ranges->begin(); it != m_ranges->end(); ++it) {
      for (auto next = std::next(it); next != m_ranges->end() && next->first < it->first + it->second; ++next) {
        out.push_back(std::to_string(it->first) + "+" + std::to_string(it->second) + " / " +
                      std::to_string(next->first) + "+" + std::to_string(next->second));
      }
    }
    return out;
  }

private:
  TestPrefix& m_prefix;
  std::shared_ptr<std::set<Range>> m_ranges;
};

}  // namespace kvl::test
