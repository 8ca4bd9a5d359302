/*
 * Parses the optional name when given Python arguments, then picks the snapshot's fixture through
 * the overload that takes a plain name.
 */
#include "bindings/python/module/functions/PrefixArgs.hpp"

#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::python {

swine_ptr<Fixture> getPrefixFromArgs(Snapshot& snapshot, PyObject* args, PyObject* kwargs, const char* keyword) {
  char* keywords[] = {const_cast<char*>(keyword), nullptr};
  const char* name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s", keywords, &name)) {
    // A None is refused here too, since "s" takes only a str; only the C++ exception carries the
    // failure on.
    PyErr_Clear();
    THROWF(InputException) << "Invalid argument type";
  }
  return getPrefixFromArgs(snapshot, name);
}

swine_ptr<Fixture> getPrefixFromArgs(Snapshot& snapshot, const char* prefixName) {
  if (prefixName) return snapshot.findFixture(PrefixName(prefixName));
  return snapshot.getCurrentFixture();
}

}  // namespace kvl::python
