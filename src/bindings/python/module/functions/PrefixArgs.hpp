// getPrefixFromArgs: the optional `prefix` argument of the statistics
// functions and of Snapshot.get_state_num, read into a fixture of a snapshot
// (the workspace itself for the module functions, a view for a Snapshot).
//
// The argument is an optional str, positional or keyword (format "|s"); any
// other form is the input error "Invalid argument type" (the parser's own
// error is dropped). With a name the result is the fixture of that name
// already open in the snapshot (Snapshot::findFixture: "Prefix with name
// <name> not found"); without one, the snapshot's current fixture ("kovrel:
// no default prefix exists" for a workspace with none).
//
// Runs inside an entry's try-function: API lock and GIL held.
#pragma once

#include <Python.h>

#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
class Snapshot;
}  // namespace kvl

namespace kvl::python {

swine_ptr<Fixture> getPrefixFromArgs(Snapshot& snapshot, PyObject* args, PyObject* kwargs, const char* keyword);
// The same, for a name already parsed (null: not given).
swine_ptr<Fixture> getPrefixFromArgs(Snapshot& snapshot, const char* prefixName);

}  // namespace kvl::python
