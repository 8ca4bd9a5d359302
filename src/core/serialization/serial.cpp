/*
 * Builds, on first use, the one callable that pop's cursors share.
 */
#include "core/serialization/serial.hpp"

namespace kvl::serial {

const safe_buf_t::OnOverflow& bufferUnderflow() {
  // Never deleted, so static destructors may still pop.
  static const safe_buf_t::OnOverflow* const callable =
      new safe_buf_t::OnOverflow([] { THROWF(InputException) << "Buffer underflow"; });
  return *callable;
}

}  // namespace kvl::serial
