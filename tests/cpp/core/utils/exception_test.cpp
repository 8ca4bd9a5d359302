/*
 * Checks what a caller can read from exceptions raised through THROWF: text, message, details,
 * location, code and base class. Most tests throw inside a try block, catch by reference and
 * compare the accessors with text built by hand. The later tests cover a throw that meets another
 * exception, either one raised while the message is being streamed or one already unwinding, where
 * the output on stderr is captured and compared as well.
 */
#include "core/utils/Exception.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace kvl {
namespace {

struct Memspace {
  static void getUUID() { THROWF(InternalException) << "Memspace.UUID is not set"; }
};


TEST(Exception, WhatTextHasEveryPieceInOrder) {
  try {
    Memspace::getUUID();
    FAIL();
  } catch (const InternalException& e) {
    // File and line come from the exception itself, so the expected text holds wherever the source
    // is built or moved. The ending is the message with its added line feed, the separator, then
    // details that are a lone line feed.
    const std::string expected = std::string("Exception class kvl::InternalException thrown in function ") +
                                 "kvl::{anonymous}::Memspace::getUUID at " + e.getFile() + ", line " +
                                 std::to_string(e.getLine()) + ": Memspace.UUID is not set\n: \n";
    EXPECT_EQ(expected, e.what());
    EXPECT_EQ("Memspace.UUID is not set\n", e.getMessage());
    EXPECT_EQ("\n", e.getDetails());
    EXPECT_NE(std::string::npos, e.getFile().find("exception_test.cpp"));
    EXPECT_GT(e.getLine(), 0);
    EXPECT_EQ(1, e.getCode());
    // Built again on each call, same text.
    EXPECT_EQ(std::string(e.what()), std::string(e.what()));
  }
}

TEST(Exception, NothingStreamedGivesLineFeeds) {
  try {
    THROWF(InputException);
    ADD_FAILURE() << "nothing thrown";
  } catch (const InputException& e) {
    EXPECT_EQ("\n", e.getMessage());
    const std::string what = e.what();
    // The last six characters are two empty pieces, each a colon, a space and a line feed.
    EXPECT_EQ(": \n: \n", what.substr(what.size() - 6));
  }
}

TEST(Exception, ValuesStreamInOrderWithoutSeparators) {
  try {
    THROWF(BadAddressException) << "Invalid address: " << 4096u << '/' << -3 << "x" << std::string("y") << 1.5
                                << static_cast<unsigned long long>(1) << 2;
    ADD_FAILURE() << "nothing thrown";
  } catch (const BadAddressException& e) {
    // The final 1.512 is three values run together: 1.5, then 1, then 2.
    EXPECT_EQ("Invalid address: 4096/-3xy1.512\n", e.getMessage());
  }
}

TEST(Exception, CodesAndHierarchy) {
  struct Row {
    int code;
    bool critical;
    // Lambdas without captures convert to this plain function pointer, so each row can carry its
    // own throw statement.
    void (*thrower)();
  };
  const Row rows[] = {
      {1, true, [] { THROWF(InternalException); }},
      {2, false, [] { THROWF(IOException); }},
      {3, false, [] { THROWF(InputException); }},
      {11, true, [] { THROWF(ClassNotFoundException); }},
      {12, true, [] { THROWF(AccessTypeException); }},
      {13, true, [] { THROWF(BadAddressException); }},
      {14, true, [] { THROWF(IndexException); }},
      {16, false, [] { THROWF(PrefixNotFoundException); }},
  };
  for (const Row& row : rows) {
    try {
      row.thrower();
      ADD_FAILURE();
    } catch (const CriticalException& e) {
      // Which handler runs is itself the check: a critical type must land here, a recoverable one
      // in the handler below.
      EXPECT_TRUE(row.critical);
      EXPECT_EQ(row.code, e.getCode());
    } catch (const RecoverableException& e) {
      EXPECT_FALSE(row.critical);
      EXPECT_EQ(row.code, e.getCode());
    }
  }
}

TEST(Exception, DynamicTypeNamedWhenCaughtAsBase) {
  try {
    THROWF(IndexException) << "out of range";
    ADD_FAILURE() << "nothing thrown";
  } catch (const AbstractException& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Exception class kvl::IndexException thrown in function "));
  }
}

TEST(Exception, CopyKeepsEveryField) {
  try {
    THROWF(IOException) << "disk";
    ADD_FAILURE() << "nothing thrown";
  } catch (const IOException& e) {
    // Has the source build its text once before it is copied.
    e.what();
    IOException copy(e);
    EXPECT_EQ(e.getMessage(), copy.getMessage());
    EXPECT_EQ(e.getFunction(), copy.getFunction());
    EXPECT_EQ(e.getFile(), copy.getFile());
    EXPECT_EQ(e.getLine(), copy.getLine());
    EXPECT_STREQ(e.what(), copy.what());
  }
}

TEST(Exception, QualifiedFunctionNames) {
  const struct {
    const char* signature;
    const char* name;
  } rows[] = {
      {"void kvl::Memspace::getUUID() const", "kvl::Memspace::getUUID"},
      {"static std::vector<int> kvl::A<T>::f(int) [with T = std::map<int, int>]", "kvl::A<T>::f"},
      {"kvl::Memspace::Memspace(int)", "kvl::Memspace::Memspace"},
      {"bool kvl::X::operator()(int) const", "kvl::X::operator()"},
      {"std::ostream& kvl::operator<<(std::ostream&, const X&)", "kvl::operator<<"},
      {"plainName", "plainName"},
  };
  // Return type, parameters, trailing const and the template note are cut off, yet operator()
  // keeps its own parentheses and a name without any comes back whole.
  for (const auto& row : rows) EXPECT_EQ(row.name, qualifiedFunctionName(row.signature)) << row.signature;
}

struct FailsToFormat {};
std::ostream& operator<<(std::ostream&, const FailsToFormat&) { throw std::bad_alloc(); }

TEST(Exception, FormattingFailureDisarmsTheThrower) {
  // The formatting error must come out alone: a second exception leaving a destructor during its
  // unwinding would call std::terminate.
  EXPECT_THROW(THROWF(InputException) << "before " << FailsToFormat() << " after", std::bad_alloc);
}

TEST(Exception, NoReportWithoutExceptionInFlight) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(THROWF(InputException) << "plain", InputException);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Throws from a destructor that runs while another exception unwinds, inside
// the handler of a third: the new throw is reported with the handled one.
struct ThrowsWhileUnwinding {
  // The throw must be caught in here, since an exception escaping a destructor ends the process.
  ~ThrowsWhileUnwinding() {
    try {
      THROWF(InternalException) << "second";
    } catch (const InternalException&) {
    }
  }
};

TEST(Exception, ReportsWhenAnotherExceptionIsInFlight) {
  testing::internal::CaptureStderr();
  try {
    THROWF(InputException) << "first";
  } catch (const InputException&) {
    try {
      // Must be constructed before the throw of 7, so that its destructor runs during that
      // unwinding while "first" is still being handled.
      ThrowsWhileUnwinding guard;
      throw 7;
    } catch (int) {
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Position 0 also shows that throwing "first" printed nothing.
  EXPECT_EQ(0u, err.find("\n!!!!!!\n!!!!!!\nAbout to throw, when there is other uncaught exception:\n"
                         "Exception class kvl::InputException thrown in function "))
      << err;
  EXPECT_NE(std::string::npos, err.find(": first\n: \n\n\n!!!!!!\n!!!!!!\n"));
}

}  // namespace
}  // namespace kvl
