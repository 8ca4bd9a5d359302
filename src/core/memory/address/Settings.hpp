// Settings: process-wide handlers of the engine.
//
// The storage engine's decoders (change-log chunks, diff pages, diff buffers)
// call Settings::m_decode_error_callback when they meet truncated or
// inconsistent encoded data. The handler throws IOException "Data decoding
// error: corrupt data detected"; it is a plain function pointer, constant-
// initialised, so it is usable from the first instruction on and nothing
// replaces it.
#pragma once

namespace kvl {

struct Settings {
  using Handler = void (*)();
  static const Handler m_decode_error_callback;
};

}  // namespace kvl
