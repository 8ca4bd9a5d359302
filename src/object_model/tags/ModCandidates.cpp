/*
 * Reads the change logs of a span of commits, gathers the pages they name into a set, and turns
 * that set into a page filter joined with the caller's query. The log is fetched before the query
 * is tested, so its errors surface even when the query is null.
 */
#include "object_model/tags/ModCandidates.hpp"

#include <unordered_set>
#include <vector>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/ChangeLog.hpp"

namespace kvl::object_model {

std::unique_ptr<FT_Iterator> selectModCandidates(std::unique_ptr<FT_Iterator> query, BaseStorage& storage,
                                                 std::uint32_t pageShift, std::uint32_t from, std::uint32_t to) {
  std::unordered_set<std::uint64_t> pages;
  // The fetch takes an exclusive end, hence to + 1 for the inclusive range.
  storage.fetchDP_ChangeLogs(from, to + 1, [&](const o_change_log<o_dp_changelog_header>& log) {
    for (const auto page : log) pages.insert(page);
  });
  if (!query || pages.empty()) return nullptr;
  // Per written page the largest key inside it: the span iterator matches
  // every key whose address lies in the same page.
  std::vector<UniqueAddress> keys;
  keys.reserve(pages.size());
  for (const std::uint64_t page : pages) {
    // With pageShift 12, page 3 ends at address 16383, giving the key 268435455 once the low 14
    // bits are filled.
    const std::uint64_t last = ((page + 1) << pageShift) - 1;
    keys.push_back(UniqueAddress::fromValue((last << 14) | 0x3fff));
  }
  auto fixed = std::make_unique<FT_FixedKeyIterator>(std::span<const UniqueAddress>(keys), -1);
  auto span = std::make_unique<FT_SpanIterator>(std::move(fixed), static_cast<int>(pageShift), -1);
  FT_ANDIteratorFactory<true> factory;
  factory.add(std::move(span));
  factory.add(std::move(query));
  return factory.release(-1);
}

}  // namespace kvl::object_model
