/*
 * Stores a memo class as a member by counting a reference on its class record and keeping the
 * class's unique address as the word. createClassMember takes the reference; the two other calls
 * find the class again from the word, and releaseClassMember must run once for each created word
 * to keep the count balanced.
 */
#include "object_model/value/ClassMember.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

// The shift drops the 14 low bits set in a unique address: record address 5 is stored as 5 * 16384
// + 16383 = 98303, and 98303 >> 14 gives 5 again.
ClassTypeEntry classOfWord(const swine_ptr<Fixture>& fixture, std::uint64_t word) {
  return getClassFactory(*fixture).getTypeByPtr(word >> 14);
}

}  // namespace

std::uint64_t createClassMember(const swine_ptr<Fixture>& fixture, PyObject* type) {
  auto* memoType = reinterpret_cast<PyTypeObject*>(type);
  const python::MemoTypeDecoration* decoration = python::PyTypeManager::get().tryGetMemoTypeDecoration(memoType);
  // A type with no decoration, or with no prefix of its own, passes this test and may be stored in
  // the prefix of whichever fixture is given.
  if (decoration && decoration->hasPrefix() && decoration->m_prefixName != fixture->getPrefixName()) {
    THROWF(InputException) << "Unable to create a reference to a scoped type from a different prefix: "
                           << python::PyTypeManager::getTypeName(memoType);
  }
  ClassFactory& factory = getClassFactory(*fixture);
  std::shared_ptr<Class> cls = factory.tryGetExistingType(memoType);
  if (!cls) cls = factory.getOrCreateType(memoType);
  cls->incRef();
  return cls->getUniqueAddress();
}

PyObject* unloadClassMember(const swine_ptr<Fixture>& fixture, std::uint64_t word) {
  const ClassTypeEntry entry = classOfWord(fixture, word);
  PyObject* type = getClassFactory(*fixture).getLangType(entry);
  if (!type) THROWF(InputException) << "Memo type not found for class " << entry.m_class->getName();
  return type;
}

void releaseClassMember(const swine_ptr<Fixture>& fixture, std::uint64_t word) {
  classOfWord(fixture, word).m_class->decRef();
}

}  // namespace kvl::object_model
