// The load-time steps of the library, in their order (a LoadTimeSequence
// table, core/utils/LoadTime.hpp):
//   1 workspace holder          made empty; an interpreter started when the
//                               process has none (the module's)
//   2 object initializer list   empty; its destructor registered
//   3 object-id overflow        constant: the object-id reader throws
//                               "Invalid UUID" itself
//   4 MemoExpiredRef            its tp_new slot (the type's hook)
//   5 Settings failure handler  constant
//   6 DictView                  its tp_alloc and tp_free slots (the type's
//                               hook)
//   7 safe_buf_t overflow       the default callable made (never destroyed)
//   8 storage-class mapper      its three tables filled
//   9 ansi_char_table           constant identity column; the case columns
//                               are filled by its own load-time initialiser
// At unload the workspace still open is closed first (closeAtUnload), then
// the objects go in the reverse order: the mapper's tables, the initializer
// list, and last the holder's references.
//
// The sequence itself is the static object of LoadTime.cpp, which the module
// entry links in; test programs use the table without it.
#pragma once

#include <span>

#include "core/utils/LoadTime.hpp"

namespace kvl::python {

std::span<const LoadTimeStep> loadTimeSteps();

// Hooks of the module's types not readied by the module entry: the types
// set their slots here when they land (nothing to set before).
void prepareMemoExpiredRefType();
void prepareDictViewType();

// The process's sequence (LoadTime.cpp); the module entry asks for it so
// that it is linked in.
const LoadTimeSequence& loadTimeSequence();

}  // namespace kvl::python
