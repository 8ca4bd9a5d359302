/*
 * Scans an open mode character by character; a later 'r' never undoes a 'w', so "wr" means the
 * same as "rw".
 */
#include "core/memory/address/AccessOptions.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

AccessType parseAccessType(std::string_view text) {
  AccessType result = AccessType::READ_ONLY;
  for (char c : text) {
    if (c == 'w') {
      result = AccessType::READ_WRITE;
    } else if (c != 'r') {
      THROWF(InternalException) << "Invalid access type: " << text;
    }
  }
  return result;
}

}  // namespace kvl
