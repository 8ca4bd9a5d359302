/*
 * Copies the C++ ABI demangler's text into a string, or the raw type name when demangling fails.
 */
#include "core/utils/Demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kvl {

std::string demangledName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so std::free must release it, not delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace kvl
