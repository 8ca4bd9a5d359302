#include "core/serialization/safe_buf_t.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

const safe_buf_t::OnOverflow& safe_buf_t::defaultOnOverflow() {
  // Never destroyed: cursors may still be used by other static objects'
  // teardown at process exit.
  static const OnOverflow* const callable =
      new OnOverflow([] { THROWF(BadAddressException) << "Invalid address access"; });
  return *callable;
}

}  // namespace kvl
