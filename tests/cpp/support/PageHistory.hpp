// Test helper: a known sequence of commits of a prefix storage.
//
// PageHistory decides, from a seed alone, which pages every state changes
// and how, so that a writer and a checker (possibly in two processes) agree
// on what each page holds at each state. `commit` writes a state's changes to
// a storage, as diffs where the storage takes them and whole otherwise, and
// flushes it; `image` is the content a page must read as at a state.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"

namespace kvl::test {

class PageHistory {
public:
  using Page = std::vector<std::byte>;

  PageHistory(std::uint32_t page_size, std::uint64_t pages, std::uint64_t seed)
      : m_page_size(page_size), m_pages(pages), m_seed(seed) {}

  std::uint32_t pageSize() const noexcept { return m_page_size; }
  std::uint64_t pageCount() const noexcept { return m_pages; }

  // The pages that state `state` changes: never none.
  std::vector<std::uint64_t> changedIn(std::uint32_t state) const {
    std::vector<std::uint64_t> pages;
    for (std::uint64_t page = 0; page < m_pages; ++page) {
      if (page == state % m_pages || mix(page, state) % 4 == 0) pages.push_back(page);
    }
    return pages;
  }

  // The content of a page at a state (zeros before its first change).
  const Page& image(std::uint64_t page, std::uint32_t state) {
    build(state);
    auto it = m_images.upper_bound({page, state});
    if (it == m_images.begin() || std::prev(it)->first.first != page) return zeros();
    return std::prev(it)->second;
  }

  // Whether the page was ever changed at or before the state.
  bool exists(std::uint64_t page, std::uint32_t state) {
    build(state);
    auto it = m_images.upper_bound({page, state});
    return it != m_images.begin() && std::prev(it)->first.first == page;
  }

  // Writes the changes of `state` and flushes; true when the flush did.
  bool commit(BDevStorage& storage, std::uint32_t state) {
    build(state);
    for (std::uint64_t page : changedIn(state)) {
      const Page& before = image(page, state - 1);
      const Page& after = image(page, state);
      std::vector<std::uint16_t> lengths;
      DiffRange none;
      const std::uint64_t address = page * m_page_size;
      const bool diffable = exists(page, state - 1) &&
                            getDiffs(after.data(), before.data(), m_page_size, lengths, 0, std::nullopt,
                                     DiffRange::View(none));
      if (diffable && lengths.empty()) continue;  // changed to the same bytes
      if (!diffable || !storage.writeDiffs(address, state, m_page_size, after.data(), lengths, 32)) {
        storage.write(address, state, m_page_size, after.data());
      }
    }
    return storage.flush();
  }

private:
  static std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  std::uint64_t mix(std::uint64_t page, std::uint32_t state) const {
    return splitmix(m_seed ^ splitmix(page * 0x100000001b3ULL + state));
  }
  const Page& zeros() {
    if (m_zeros.empty()) m_zeros.assign(m_page_size, std::byte{0});
    return m_zeros;
  }

  // Versions up to `state`: each change keeps most of the page and rewrites
  // a few runs, now and then the whole page.
  void build(std::uint32_t state) {
    for (std::uint32_t s = m_built + 1; s <= state; ++s) {
      for (std::uint64_t page : changedIn(s)) {
        Page next = image(page, s - 1);
        std::mt19937_64 rng(mix(page, s));
        if (rng() % 8 == 0) {
          for (auto& b : next) b = std::byte(rng());
        } else {
          const int runs = 1 + static_cast<int>(rng() % 4);
          for (int r = 0; r < runs; ++r) {
            const std::size_t at = rng() % m_page_size;
            const std::size_t n = std::min<std::size_t>(m_page_size - at, 1 + rng() % 48);
            for (std::size_t i = 0; i < n; ++i) next[at + i] = std::byte(rng());
          }
        }
        m_images[{page, s}] = std::move(next);
      }
      m_built = s;
    }
  }

  std::uint32_t m_page_size;
  std::uint64_t m_pages;
  std::uint64_t m_seed;
  std::uint32_t m_built = 0;
  std::map<std::pair<std::uint64_t, std::uint32_t>, Page> m_images;
  Page m_zeros;
};

}  // namespace kvl::test
