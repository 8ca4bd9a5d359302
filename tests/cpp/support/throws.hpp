// Test helper: the message of the exception of type E that f throws.
// Records a test failure (and returns "") when f returns normally; an
// exception of another type passes through and fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kvl::test {

template <typename E, typename F>
std::string messageOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.getMessage();
  }
  ADD_FAILURE() << "no exception was thrown";
  return {};
}

}  // namespace kvl::test
