/*
 * Writes random page changes to a storage and keeps a copy of each resulting page version to check
 * later reads against. writeState stores a page and records its version under the state, at finds
 * the version in force at a state, and compare reads the storage back against those versions.
 * States must reach writeState in rising order, since each change starts from the newest version
 * held.
 */
#include "support/PageHistory.hpp"

#include <algorithm>
#include <sstream>

#include "core/memory/diff_utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/DiffRange.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl::test {

void PageHistory::writeState(BaseStorage& storage, std::uint32_t state, std::mt19937_64& rng, unsigned changes,
                             std::uint64_t page_range) {
  auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  for (unsigned i = 0; i < changes; ++i) {
    // A page can come up twice in one state; the later change then builds on the earlier one and
    // replaces it in the history.
    const std::uint64_t page_num = pick(0, page_range - 1);
    auto& versions = m_pages[page_num];
    const Page* previous = versions.empty() ? nullptr : &std::prev(versions.end())->second;
    Page page = previous ? *previous : Page(m_page_size, 0);
    const bool small_change = previous && pick(0, 2) != 0;
    if (small_change) {
      const std::uint64_t offset = pick(0, m_page_size - 1);
      const std::uint64_t length = pick(1, std::min<std::uint64_t>(64, m_page_size - offset));
      fillPattern(rng(), std::span(page).subspan(offset, length));
    } else {
      fillPattern(rng(), page);
    }
    const std::uint64_t address = page_num * m_page_size;
    bool stored = false;
    if (small_change) {
      std::vector<std::uint16_t> lengths;
      DiffRange none;
      // When getDiffs fails or the new bytes equal the old, stored stays false and the page is
      // written whole below.
      if (getDiffs(page.data(), previous->data(), m_page_size, lengths, 0, std::nullopt, DiffRange::View(none)) &&
          !lengths.empty()) {
        stored = storage.writeDiffs(address, state, m_page_size, page.data(), lengths, 32);
      }
    }
    if (!stored) storage.write(address, state, m_page_size, page.data());
    versions[state] = std::move(page);
  }
}

const PageHistory::Page* PageHistory::at(std::uint64_t page, std::uint32_t state) const {
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return nullptr;
  // This is the first version after the state, so the one before it applies: with versions 2 and
  // 5, state 4 gets 2 and state 1 gets null.
  auto version = it->second.upper_bound(state);
  if (version == it->second.begin()) return nullptr;
  return &std::prev(version)->second;
}

std::string PageHistory::compare(BaseStorage& storage, std::uint32_t last_state) const {
  Page read(m_page_size);
  for (const auto& [page_num, versions] : m_pages) {
    for (std::uint32_t state = 1; state <= last_state; ++state) {
      const Page* expected = at(page_num, state);
      // Nothing is expected of a page before its first write.
      if (!expected) continue;
      storage.read(page_num * m_page_size, state, m_page_size, read.data(), AccessFlags(AccessOptions::read));
      if (read != *expected) {
        std::ostringstream out;
        out << "page " << page_num << " differs at state " << state;
        return out.str();
      }
    }
  }
  return {};
}

}  // namespace kvl::test
