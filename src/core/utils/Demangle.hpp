// Readable names of C++ types for messages and registry keys.
//
// demangledName turns the compiler's run-time type name into source form
// ("kvl::InternalException"); a name the demangler cannot read is returned
// as the compiler gave it. Thread-safe.
#pragma once

#include <string>
#include <typeinfo>

namespace kvl {

std::string demangledName(const std::type_info& type);

}  // namespace kvl
