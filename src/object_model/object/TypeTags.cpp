/*
 * Type tags are applied or withdrawn one class at a time: both entry points walk the base chain
 * from the given class up to its root and pass each class's address to the fixture's tag index.
 */
#include "object_model/object/TypeTags.hpp"

#include "object_model/class/Class.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

TagIndex& tagIndexOf(Fixture& fixture) { return fixture.getResourceManager().select<TagIndex>(); }

template <typename Visit>
void forChain(const Class& cls, Visit&& visit) {
  for (const Class* at = &cls; at != nullptr; at = at->getBaseClass().get()) visit(*at);
}

}  // namespace

void addTypeTags(Fixture& fixture, PyObject* instance, const Class& cls) {
  // Returning before onUpdated leaves the fixture unmarked when there is no tag to queue.
  if (!cls.hasDefaultTags()) return;
  fixture.onUpdated();
  TagIndex& tags = tagIndexOf(fixture);
  forChain(cls, [&](const Class& each) { tags.addTypeTag(instance, each.getAddress(), true); });
}

void removeTypeTags(Fixture& fixture, std::uint64_t uniqueAddress, const Class& cls) {
  TagIndex& tags = tagIndexOf(fixture);
  forChain(cls, [&](const Class& each) { tags.removeTypeTag(uniqueAddress, each.getAddress()); });
}

}  // namespace kvl::object_model
