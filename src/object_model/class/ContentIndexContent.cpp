// The content operations of ContentIndex (ContentIndex.hpp): keys computed
// from contents (InternContent.hpp), which read Python values; built with
// the object model's Python-facing sources.
#include "object_model/class/ContentIndex.hpp"
#include "object_model/object/InternContent.hpp"

namespace kvl::object_model {

// Stored contents get their key here and initializers in findExisting; both pass through
// hookedKey, so a test hook affects them alike. Keys given directly to addKey or removeKey bypass
// it.
std::uint64_t ContentIndex::keyOf(const std::byte* fieldMap, const std::byte* limit) const {
  return hookedKey(getInternContentKey(&m_memspace, fieldMap, limit));
}

void ContentIndex::addContent(const std::byte* fieldMap, const std::byte* limit, UniqueAddress object) {
  // The key is computed now and only the key and object are queued, so the field map needn't
  // outlive the call.
  addKey(keyOf(fieldMap, limit), object);
}

void ContentIndex::removeContent(const std::byte* fieldMap, const std::byte* limit, UniqueAddress object) {
  removeKey(keyOf(fieldMap, limit), object);
}

bool ContentIndex::containsContent(const std::byte* fieldMap, const std::byte* limit, UniqueAddress object) {
  return contains(keyOf(fieldMap, limit), object);
}

std::optional<UniqueAddress> ContentIndex::findExisting(ImmutableObjectInitializer& initializer) {
  flush();
  const std::uint64_t key = hookedKey(getInternContentKey(&m_memspace, initializer));
  // An equal key doesn't prove equal content, so each candidate's stored fields are opened and
  // compared; 0 means equal and ends the search.
  return find(key, [&](UniqueAddress candidate) {
    const StoredFieldMap stored = openStoredFieldMap(m_memspace, candidate);
    return compareInternContent(&m_memspace, initializer, stored.fieldMap, stored.limit) == 0;
  });
}

}  // namespace kvl::object_model
