/*
 * Binds the decode-error callback to a function that reports corrupt data by throwing, so calling
 * it never returns normally.
 */
#include "core/memory/address/Settings.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

void throwDecodeError() {
  THROWF(IOException) << "Data decoding error: corrupt data detected";
}

}  // namespace

constinit const Settings::Handler Settings::m_decode_error_callback = &throwDecodeError;

}  // namespace kvl
