// Test helper: random page versions written into a storage state by state,
// and the history of every page, to compare a storage (or a copy of it) at
// each state with what was written.
//
// A state's changes are whole pages or small changes of a page that the
// storage is asked to keep as diffs (it may refuse; the page is then written
// whole), over a bounded range of page numbers.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kvl {
class BaseStorage;
}

namespace kvl::test {

class PageHistory {
public:
  using Page = std::vector<std::uint8_t>;

  explicit PageHistory(std::uint64_t page_size) : m_page_size(page_size) {}

  // Writes `changes` page changes at `state` among pages [0, page_range)
  // (not committed: the caller flushes).
  void writeState(BaseStorage& storage, std::uint32_t state, std::mt19937_64& rng, unsigned changes,
                  std::uint64_t page_range);

  // The page at `state` (newest version at or below it); null when it has
  // none.
  const Page* at(std::uint64_t page, std::uint32_t state) const;
  // Every page at every state from 1 to `last_state` read from the storage
  // equals the history; describes the first difference, "" when none.
  std::string compare(BaseStorage& storage, std::uint32_t last_state) const;
  const std::map<std::uint64_t, std::map<std::uint32_t, Page>>& pages() const noexcept { return m_pages; }

private:
  std::uint64_t m_page_size;
  // page -> state -> bytes
  std::map<std::uint64_t, std::map<std::uint32_t, Page>> m_pages;
};

}  // namespace kvl::test
