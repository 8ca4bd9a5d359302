/*
 * Builds an OR join from tagged branches and later maps the branch on top of that join back to its
 * tag. The link is the branch's unique id, which is why a rebound observer can reuse the same map.
 */
#include "object_model/tags/OR_QueryObserver.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::object_model {

PyObject* OR_QueryObserver::getDecoration() const {
  const FT_Iterator* branch = m_join ? m_join->topChild() : nullptr;
  const auto found = branch ? m_decorations.find(branch->getUID()) : m_decorations.end();
  if (found == m_decorations.end()) THROWF(InternalException) << "Split query decoration not found";
  return found->second.get();
}

std::unique_ptr<QueryObserver> OR_QueryObserver::rebind(FT_Iterator& top) const {
  FT_JoinORXIterator* join = nullptr;
  // A join missing from the new tree leaves the observer unbound, and getDecoration then throws.
  if (m_join) join = dynamic_cast<FT_JoinORXIterator*>(top.find(m_join->getUID()));
  return std::make_unique<OR_QueryObserver>(join, m_decorations);
}

void OR_QueryObserver::Builder::add(std::unique_ptr<FT_Iterator> branch, PyObject* tag) {
  if (!branch) return;
  // The id must be read before the branch is moved into the factory.
  m_decorations[branch->getUID()] = python::shared_py_object::borrow(tag);
  m_factory.add(std::move(branch));
}

std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<OR_QueryObserver>> OR_QueryObserver::Builder::release(
    int direction) {
  FT_JoinORXIterator* join = nullptr;
  std::unique_ptr<FT_Iterator> top = m_factory.releaseWithObserver(direction, join);
  return {std::move(top), std::make_unique<OR_QueryObserver>(join, std::move(m_decorations))};
}

}  // namespace kvl::object_model
