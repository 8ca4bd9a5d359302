// Fuzz target: the readers of serialized queries over a small view (one
// in-memory prefix with its tag index, indexes of both key types
// with trees of small blocks and null keys, one index without a tree). The
// first byte picks the reader (query stream, sorted iterator, iterator
// factory), the rest is the input, copied into a buffer of exactly its size
// so that a read past it is a sanitizer report. What is read is then used:
// walked both ways (bounded), signed, written again and read back, which
// must give the same stream. Any outcome is fine but a crash, a hang, a
// sanitizer report, an exception outside the engine's own family, or a
// query that reads back from its own bytes as another one (abort).
//
// The prefix is found under the UUID kViewUUID whatever its own is, so that
// the seeds (kvlFuzzMakeCorpus: one query of each kind, written over this
// view) stay valid from run to run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/range_query_support.hpp"
#include "core/utils/Exception.hpp"

namespace {

using namespace kvl;
using test::ua;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t kViewUUID = 0x5EED;
constexpr std::size_t kMaxKeys = 4096;

struct SmallView {
  SmallView() : fixture(view.addFixture()) {
    view.addAlias(kViewUUID, fixture);
    tags = &test::addObjectModel(fixture);
    test::tagObjects(*tags, 1, {3, 5, 8, 13, 21});
    test::tagObjects(*tags, 2, {5, 8, 34});
    test::IndexContent<std::int64_t> s;
    test::IndexContent<std::uint64_t> u;
    for (std::uint64_t i = 0; i < 40; ++i) {
      s.pairs.push_back({static_cast<std::int64_t>(i % 9) - 4, ua(1 + (i * 7) % 40)});
      u.pairs.push_back({i % 3 == 0 ? ~i : i, ua(1 + (i * 11) % 40)});
    }
    s.nulls = {2, 9};
    u.nulls = {4};
    signedIndex = test::makeIndex(*fixture, s, 4);
    unsignedIndex = test::makeIndex(*fixture, u, 3);
    noTree = test::makeIndex<std::int64_t>(*fixture, {});
  }

  // The fixture's own UUID replaced by kViewUUID.
  Bytes portable(Bytes bytes) const {
    const std::uint64_t own = fixture->getUUID();
    for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
      if (std::memcmp(bytes.data() + i, &own, 8) == 0) std::memcpy(bytes.data() + i, &kViewUUID, 8);
    }
    return bytes;
  }

  test::MemoryView view;
  swine_ptr<Fixture> fixture;
  object_model::TagIndex* tags = nullptr;
  IndexHandle signedIndex, unsignedIndex, noTree;
};

SmallView& smallView() {
  static SmallView* view = new SmallView();  // kept for the process
  return *view;
}

// At most kMaxKeys keys of a stream.
template <typename Iterator>
std::vector<std::uint64_t> walk(Iterator& it) {
  std::vector<std::uint64_t> out;
  while (!it.isEnd() && out.size() < kMaxKeys) {
    UniqueAddress key;
    it.next(&key);
    out.push_back(key.getValue());
  }
  return out;
}

void useQuery(FT_Iterator& query) {
  std::vector<std::uint8_t> signature;
  query.getSignature(signature);
  auto down = query.beginTyped(-1);
  auto up = query.beginTyped(1);
  const auto keys = walk(*down);
  walk(*up);
  Bytes again;
  query.serialize(again);
  const std::byte* at = again.data();
  auto back = deserializeFT_Iterator(smallView().view, at, again.data() + again.size());
  if (at != again.data() + again.size() || !back) std::abort();
  auto backDown = back->beginTyped(-1);
  if (walk(*backDown) != keys) std::abort();
}

void useSorted(SortedIterator& sorted) {
  std::vector<std::uint8_t> signature;
  sorted.getSignature(signature);
  auto copy = sorted.beginSorted();
  const auto keys = walk(*copy);
  Bytes again;
  sorted.serialize(again);
  const std::byte* at = again.data();
  auto back = deserializeSortedIterator(smallView().view, at, again.data() + again.size());
  if (at != again.data() + again.size() || walk(*back) != keys) std::abort();
}

void useFactory(IteratorFactory& factory) {
  auto join = factory.createFTIterator();
  useQuery(*join);
  auto range = factory.createRangeIterator();
  walk(*range);
}

void writeSeed(const char* directory, const char* name, std::uint8_t reader, const Bytes& bytes) {
  std::ofstream out(std::string(directory) + "/" + name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(reader));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  SmallView& small = smallView();
  const Bytes input(reinterpret_cast<const std::byte*>(data) + 1, reinterpret_cast<const std::byte*>(data) + size);
  const std::byte* at = input.data();
  const std::byte* end = at + input.size();
  try {
    switch (data[0] % 3) {
      case 0:
        if (auto query = deserializeFT_Iterator(small.view, at, end)) useQuery(*query);
        break;
      case 1:
        if (auto sorted = deserializeSortedIterator(small.view, at, end)) useSorted(*sorted);
        break;
      default:
        if (auto factory = deserializeIteratorFactory(small.view, at, end)) useFactory(*factory);
        break;
    }
  } catch (const AbstractException&) {
  }
  return 0;
}

extern "C" int kvlFuzzMakeCorpus(const char* directory) {
  SmallView& small = smallView();
  auto bytesOf = [&](const serial::Serializable& object) {
    Bytes out;
    object.serialize(out);
    return small.portable(out);
  };
  auto signedTree = openIndexTree<std::int64_t>(small.signedIndex);
  auto unsignedTree = openIndexTree<std::uint64_t>(small.unsignedIndex);
  RangeIteratorFactory<std::int64_t> signedRange(small.signedIndex, signedTree,
                                                 KeyRange<std::int64_t>{-2, true, 3, false}, false);
  RangeIteratorFactory<std::uint64_t> unsignedRange(small.unsignedIndex, unsignedTree, KeyRange<std::uint64_t>{},
                                                    true);
  FT_IteratorList orChildren;
  orChildren.push_back(small.tags->getIndexIterator({2}, -1));
  orChildren.push_back(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(1), ua(40)}, -1));
  FT_IteratorList notChildren;
  notChildren.push_back(unsignedRange.createFTIterator());
  notChildren.push_back(std::make_unique<FT_JoinORXIterator>(std::move(orChildren), -1, true));
  FT_JoinANDIterator<true> query(std::make_unique<FT_ANDNOTIterator>(std::move(notChildren), -1),
                                 small.tags->getIndexIterator({1}, -1), -1);
  writeSeed(directory, "query", 0, bytesOf(query));
  writeSeed(directory, "range-join", 0, bytesOf(*signedRange.createFTIterator()));
  auto inner = std::make_unique<RT_SortIterator<std::uint64_t>>(small.unsignedIndex, unsignedTree,
                                                                 signedRange.createFTIterator(), false, true);
  RT_SortIterator<std::int64_t> nested(small.signedIndex, signedTree, std::move(inner), true, false);
  writeSeed(directory, "nested-sort", 1, bytesOf(nested));
  writeSeed(directory, "whole-sort", 1, bytesOf(RT_SortIterator<std::int64_t>(small.noTree, nullptr, true, true)));
  writeSeed(directory, "signed-range", 2, bytesOf(signedRange));
  writeSeed(directory, "unsigned-range", 2, bytesOf(unsignedRange));
  return 0;
}
