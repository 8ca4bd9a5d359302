// Fuzz target: the reader of serialized query results
// (ObjectIterable::deserialize) over a small view (one in-memory prefix with
// its tag index and two tag lists), fed random bytes, truncated forms and
// bit flips of its seeds. The input is copied into a buffer of exactly its
// size, so that a read past it is a sanitizer report. What is read is then
// used: counted, tested, signed, named by its query UUID, written again and
// read back, and that second form must be a fixed point (the same bytes and
// the same count once more). Any outcome is fine but a crash, a hang, a
// sanitizer report, an exception outside the engine's own family, or a form
// that reads back as another one (abort).
//
// The prefix is found under the UUID kViewUUID whatever its own is, so that
// the seeds (kvlFuzzMakeCorpus) stay valid from run to run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/range_tree/range_query_support.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/tags/ObjectIterable.hpp"

namespace {

using namespace kvl;
using object_model::ObjectIterable;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t kViewUUID = 0x5EED;

struct SmallView {
  SmallView() : fixture(view.addFixture()) {
    view.addAlias(kViewUUID, fixture);
    tags = &test::addObjectModel(fixture);
    test::tagObjects(*tags, 1, {3, 5, 8, 13, 21, 34});
    test::tagObjects(*tags, 2, {5, 8, 55});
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
};

SmallView& smallView() {
  static SmallView* view = new SmallView();  // kept for the process
  return *view;
}

Bytes writeOf(const ObjectIterable& iterable) {
  Bytes bytes;
  iterable.serialize(bytes);
  return bytes;
}

std::unique_ptr<ObjectIterable> readOf(const Bytes& bytes) {
  const std::byte* at = bytes.data();
  auto result = ObjectIterable::deserialize(smallView().fixture, at, bytes.data() + bytes.size());
  if (at != bytes.data() + bytes.size()) std::abort();
  return result;
}

void use(const ObjectIterable& iterable) {
  const std::uint64_t size = iterable.getSize();
  if (iterable.isEmpty() != (size == 0)) std::abort();
  if (iterable.hasSource()) iterable.getSignature();
  if (iterable.getUUID().size() != 52) std::abort();
  // The form written of what was read may differ from the input (a default
  // slice given with its flag set, a stream that matches nothing), but it
  // is a fixed point from there on.
  const Bytes again = writeOf(iterable);
  std::unique_ptr<ObjectIterable> back = readOf(again);
  if (writeOf(*back) != again || back->getSize() != size) std::abort();
}

void writeSeed(const char* directory, const char* name, const Bytes& bytes) {
  std::ofstream out(std::string(directory) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SmallView& small = smallView();
  (void)small;
  const Bytes input(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  const std::byte* at = input.data();
  try {
    std::unique_ptr<ObjectIterable> iterable =
        ObjectIterable::deserialize(smallView().fixture, at, input.data() + input.size());
    if (at > input.data() + input.size()) std::abort();
    use(*iterable);
  } catch (const AbstractException&) {
  }
  return 0;
}

extern "C" int kvlFuzzMakeCorpus(const char* directory) {
  SmallView& small = smallView();
  auto seed = [&](const char* name, std::unique_ptr<FT_Iterator> query, bool predicate,
                  object_model::SliceDef slice) {
    ObjectIterable plain(small.fixture, std::move(query), nullptr, nullptr, {}, predicate);
    ObjectIterable sliced(plain, slice);
    writeSeed(directory, name, small.portable(writeOf(slice.isDefault() ? plain : sliced)));
  };
  seed("empty", nullptr, false, {});
  seed("empty-predicate", nullptr, true, {});
  seed("one-list", small.tags->getIndexIterator({1}, -1), false, {});
  object_model::SliceDef slice;
  slice.m_start = 1;
  slice.m_stop = 5;
  slice.m_step = 2;
  seed("sliced-predicate", small.tags->getIndexIterator({2}, -1), true, slice);
  FT_IteratorList children;
  children.push_back(small.tags->getIndexIterator({1}, -1));
  children.push_back(small.tags->getIndexIterator({2}, -1));
  seed("or", std::make_unique<FT_JoinORXIterator>(std::move(children), -1, true), false, {});
  seed("and", std::make_unique<FT_JoinANDIterator<true>>(small.tags->getIndexIterator({1}, -1),
                                                         small.tags->getIndexIterator({2}, -1), -1),
       false, {});
  return 0;
}
