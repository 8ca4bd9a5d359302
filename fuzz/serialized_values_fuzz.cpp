// Fuzz target: the byte form that deserialize reads (a u16 TypeId,
// little-endian, then the body: 13 a query result, 111 an enum value, 114 an
// enum value representation) over a small view (one in-memory prefix with
// its tag index, two tag lists and one enum), fed random bytes, truncated
// forms and bit flips of its seeds. The input is copied into a buffer of
// exactly its size, so that a read past it is a sanitizer report. A query
// read is then used (counted, tested, written again and read back to the
// same bytes). Without the Python layer the enum readers stop where they
// would hand out a Python object (their language services are not
// installed): everything they parse before that is exercised. Any outcome
// is fine but a crash, a hang, a sanitizer report, an exception outside the
// engine's own family, or a query that reads back as another one (abort).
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

#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/range_tree/range_query_support.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumSerialization.hpp"
#include "object_model/tags/ObjectIterable.hpp"

namespace {

using namespace kvl;
using object_model::ObjectIterable;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t kViewUUID = 0x5EED;
constexpr std::uint16_t kQuery = 13;
constexpr std::uint16_t kEnumValue = 111;
constexpr std::uint16_t kEnumValueRepr = 114;

struct SmallView {
  SmallView() : fixture(view.addFixture()) {
    view.addAlias(kViewUUID, fixture);
    tags = &test::addObjectModel(fixture);
    test::tagObjects(*tags, 1, {3, 5, 8, 13, 21, 34});
    test::tagObjects(*tags, 2, {5, 8, 55});
    colours = object_model::getEnumFactory(*fixture).getOrCreateEnum(
        object_model::EnumDef("Colour", "fuzz", {"RED", "GREEN"}, nullptr));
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
  std::shared_ptr<object_model::Enum> colours;
};

SmallView& smallView() {
  static SmallView* view = new SmallView();  // kept for the process
  return *view;
}

Bytes typed(std::uint16_t typeId, const Bytes& body) {
  Bytes out(2 + body.size());
  out[0] = static_cast<std::byte>(typeId & 0xFF);
  out[1] = static_cast<std::byte>(typeId >> 8);
  if (!body.empty()) std::memcpy(out.data() + 2, body.data(), body.size());
  return out;
}

Bytes writeOf(const ObjectIterable& iterable) {
  Bytes bytes;
  iterable.serialize(bytes);
  return bytes;
}

void useQuery(const ObjectIterable& iterable) {
  const std::uint64_t size = iterable.getSize();
  if (iterable.isEmpty() != (size == 0)) std::abort();
  const Bytes again = writeOf(iterable);
  const std::byte* at = again.data();
  std::unique_ptr<ObjectIterable> back =
      ObjectIterable::deserialize(smallView().fixture, at, again.data() + again.size());
  if (at != again.data() + again.size()) std::abort();
  if (writeOf(*back) != again || back->getSize() != size) std::abort();
}

void writeSeed(const char* directory, const char* name, const Bytes& bytes) {
  std::ofstream out(std::string(directory) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SmallView& small = smallView();
  const Bytes input(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  const std::byte* const end = input.data() + input.size();
  if (input.size() < 2) return 0;  // "Not enough bytes to read" before any body
  std::uint16_t typeId = 0;
  std::memcpy(&typeId, input.data(), 2);
  const std::byte* at = input.data() + 2;
  try {
    switch (typeId) {
      case kQuery: {
        std::unique_ptr<ObjectIterable> iterable = ObjectIterable::deserialize(small.fixture, at, end);
        if (at > end) std::abort();
        useQuery(*iterable);
        break;
      }
      case kEnumValue:
        (void)object_model::deserializeEnumValue(small.fixture, at, end);
        break;
      case kEnumValueRepr:
        (void)object_model::deserializeEnumValueRepr(small.fixture, at, end);
        break;
      default:
        break;
    }
  } catch (const AbstractException&) {
  }
  return 0;
}

extern "C" int kvlFuzzMakeCorpus(const char* directory) {
  SmallView& small = smallView();
  const auto query = [&](const char* name, std::unique_ptr<FT_Iterator> stream) {
    ObjectIterable iterable(small.fixture, std::move(stream), nullptr, nullptr, {}, false);
    writeSeed(directory, name, small.portable(typed(kQuery, writeOf(iterable))));
  };
  query("query-empty", nullptr);
  query("query-one-list", small.tags->getIndexIterator({1}, -1));
  FT_IteratorList children;
  children.push_back(small.tags->getIndexIterator({1}, -1));
  children.push_back(small.tags->getIndexIterator({2}, -1));
  query("query-or", std::make_unique<FT_JoinORXIterator>(std::move(children), -1, true));

  object_model::EnumValue green;
  green.m_fixture = small.fixture;
  green.m_enum_uid = small.colours->getUID();
  green.m_value_uid = 1;
  green.m_value = "GREEN";
  Bytes value;
  object_model::serializeEnumValue(green, value);
  writeSeed(directory, "enum-value", small.portable(typed(kEnumValue, value)));

  object_model::EnumValueRepr repr;
  repr.m_type_def = std::make_shared<object_model::EnumTypeDef>(
      object_model::EnumDef("Colour", "fuzz", {"RED", "GREEN"}, nullptr), "somewhere");
  repr.m_value = "RED";
  Bytes reprBody;
  object_model::serializeEnumValueRepr(repr, reprBody);
  writeSeed(directory, "enum-value-repr", typed(kEnumValueRepr, reprBody));
  return 0;
}
