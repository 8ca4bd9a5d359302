// The library's load-time sequence (LoadTimeSteps.hpp): constructed when the
// library is loaded, destroyed when it is unloaded.
#include "bindings/python/module/LoadTimeSteps.hpp"
#include "bindings/python/module/PyWorkspace.hpp"

namespace kvl::python {

namespace {

const LoadTimeSequence g_sequence(loadTimeSteps(), &PyWorkspace::closeAtUnload);

}  // namespace

const LoadTimeSequence& loadTimeSequence() { return g_sequence; }

}  // namespace kvl::python
