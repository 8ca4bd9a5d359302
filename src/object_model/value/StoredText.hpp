// decodeStoredText: a new Python str from the UTF-8 bytes of a stored str
// (memo attributes, dict and set keys and values).
//
// Stored text is mostly short ASCII (names, ids, codes, hex digests). For
// that the interpreter's general decoder spends more on its set-up than on
// the bytes; here ASCII text is found by a word-at-a-time test and copied
// straight into a new compact ASCII str, and anything else (a byte of 0x80
// or more anywhere) goes to PyUnicode_DecodeUTF8, which decodes and refuses
// it exactly as before. Both give an equal str of the same kind. The empty
// and one-character texts also go to the decoder, which hands out the
// interpreter's shared objects for them: a read gives those as it always
// did.
//
// Returns a new reference, or null with the Python error set (no memory, or
// bytes that are not UTF-8). Requires the GIL; `data` holds `size` bytes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvl::object_model {

// Whether every byte is below 0x80.
inline bool isAsciiText(const char* data, std::size_t size) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    seen |= word;
  }
  for (; at < size; ++at) seen |= static_cast<std::uint8_t>(data[at]);
  return (seen & kHighBits) == 0;
}

inline PyObject* decodeStoredText(const char* data, std::size_t size) {
  if (size <= 1 || !isAsciiText(data, size)) {
    return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
  }
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (!text) return nullptr;
  std::memcpy(PyUnicode_1BYTE_DATA(text), data, size);
  return text;
}

}  // namespace kvl::object_model
