// decodeStoredText (StoredText.hpp) against the interpreter's own strict
// UTF-8 decoder, which it must match exactly: the same text, the same kind,
// the same refusal. Texts of 0 to 25 bytes put a non-ASCII character (of 2,
// 3 and 4 UTF-8 bytes) at every position, so that it falls in the first,
// middle or last word of the word-at-a-time test and in the tail after the
// last whole word; damaged sequences are refused at every position too. The
// empty and one-character texts are the interpreter's shared objects, as
// the decoder gives them.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "object_model/value/StoredText.hpp"

namespace kvl::object_model {
namespace {

class StoredTextTest : public ::testing::Test {
protected:
  void SetUp() override { m_gil = PyGILState_Ensure(); }
  void TearDown() override { PyGILState_Release(m_gil); }

  // Decodes `text` both ways and compares the results (or the errors).
  static void expectAsDecoder(const std::string& text) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
    PyObject* expected = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    PyObject* expectedError = nullptr;
    if (!expected) {
      ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
      expectedError = PyErr_GetRaisedException();
    }
    PyObject* got = decodeStoredText(text.data(), text.size());
    if (!expected) {
      EXPECT_EQ(got, nullptr);
      ASSERT_NE(PyErr_Occurred(), nullptr);
      EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
      PyErr_Clear();
      Py_XDECREF(got);
      Py_DECREF(expectedError);
      return;
    }
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(PyUnicode_CheckExact(got));
    EXPECT_EQ(PyUnicode_KIND(got), PyUnicode_KIND(expected));
    EXPECT_EQ(PyUnicode_IS_ASCII(got), PyUnicode_IS_ASCII(expected));
    EXPECT_EQ(PyUnicode_Compare(got, expected), 0);
    // A str the decoder shares (the empty one, one Latin-1 character) is
    // that very object; any other is new each time.
    PyObject* again = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    ASSERT_NE(again, nullptr);
    if (again == expected) {
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_EQ(Py_REFCNT(got), 1);
    }
    Py_DECREF(again);
    Py_DECREF(got);
    Py_DECREF(expected);
  }

private:
  PyGILState_STATE m_gil;
};

std::string asciiOf(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

TEST_F(StoredTextTest, AsciiOfEveryLengthMatchesTheDecoder) {
  for (std::size_t size = 0; size <= 40; ++size) expectAsDecoder(asciiOf(size));
  // Every ASCII byte, NUL and DEL included, as a one-byte text and inside a
  // longer one.
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    expectAsDecoder(one);
    expectAsDecoder(asciiOf(9) + one + asciiOf(6));
  }
}

TEST_F(StoredTextTest, NonAsciiCharacterAtEveryPosition) {
  // 2, 3 and 4 bytes of UTF-8: é, €, 𝄞; and a byte 0x80 alone (refused),
  // a sequence cut short (refused) and an encoded surrogate (refused).
  const std::vector<std::string> inserts = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\x80", "\xE2\x82", "\xED\xA0\x80",
  };
  for (std::size_t size = 0; size <= 25; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const std::string& insert : inserts) {
        std::string text = asciiOf(size);
        text.insert(at, insert);
        expectAsDecoder(text);
      }
    }
  }
}

TEST_F(StoredTextTest, SharedEmptyAndOneCharacterTexts) {
  PyObject* empty = decodeStoredText("", 0);
  ASSERT_NE(empty, nullptr);
  PyObject* emptyAgain = decodeStoredText("x", 0);
  EXPECT_EQ(empty, emptyAgain);
  PyObject* a = decodeStoredText("a", 1);
  PyObject* aAgain = decodeStoredText("ab", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, aAgain);
  EXPECT_EQ(PyUnicode_READ_CHAR(a, 0), 'a');
  // Two characters are made anew.
  PyObject* ab = decodeStoredText("ab", 2);
  PyObject* abAgain = decodeStoredText("ab", 2);
  EXPECT_NE(ab, abAgain);
  for (PyObject* text : {empty, emptyAgain, a, aAgain, ab, abAgain}) Py_XDECREF(text);
}

}  // namespace
}  // namespace kvl::object_model
