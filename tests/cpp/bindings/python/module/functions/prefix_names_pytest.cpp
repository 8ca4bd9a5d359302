// extractPrefixNames: the reader of prefix-list arguments, over a table of
// arguments with the names or the refusal each gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/module/functions/PrefixNames.hpp"

namespace kvl::python {
namespace {

using test::PyScope;

// Refusals are compared whole with these texts, so a change of wording in the reader has to be
// made here too. This one is for an argument that is neither a name nor iterable, such as 1 or
// None; kBadItem is for an element inside a sequence.
constexpr const char* kNotAList = "prefix must be a string, PrefixMetaData, or a sequence of those values";
constexpr const char* kBadItem = "prefix sequence items must be strings or PrefixMetaData values";

TEST(ExtractPrefixNames, TableOfArguments) {
  PyScope py;
  py.exec(
      "def gen():\n"
      "    yield 'g1'\n"
      "    yield ('g2', 7)\n");
  // A tuple of a string and an integer is one prefix, so ('p', 1) gives p, while ('p', 'q') is a
  // sequence of two. Repeats and order are kept. The doubled backslash leaves the escape to
  // Python, which makes a lone surrogate: a str with no UTF-8 form, refused with the same
  // TypeError as a wrong type.
  const struct {
    const char* argument;
    std::vector<std::string> names;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"'p'", {"p"}, nullptr},
      {"('p', 1)", {"p"}, nullptr},
      {"['p', 'q']", {"p", "q"}, nullptr},
      {"('p', 'q')", {"p", "q"}, nullptr},
      {"['p', ('q', 2), 'p']", {"p", "q", "p"}, nullptr},
      {"[]", {}, nullptr},
      {"gen()", {"g1", "g2"}, nullptr},
      {"'ünïcode'", {"ünïcode"}, nullptr},
      {"[1]", {}, kBadItem},
      {"['p', None]", {}, kBadItem},
      {"[('p', 'q', 1)]", {}, kBadItem},
      {"[('p', 1.0)]", {}, kBadItem},
      {"['\\ud800']", {}, kBadItem},
      {"1", {}, kNotAList},
      {"None", {}, kNotAList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    shared_py_object argument = py.eval(c.argument);
    ASSERT_TRUE(argument);
    std::vector<std::string> names;
    const bool ok = extractPrefixNames(argument.get(), names);
    if (!c.refusal) {
      EXPECT_TRUE(ok);
      // An accepted argument must leave no Python error pending, even after a generator has run to
      // its end.
      EXPECT_FALSE(PyErr_Occurred());
      EXPECT_EQ(names, c.names);
      continue;
    }
    EXPECT_FALSE(ok);
    const test::PendingError error = test::takePendingError();
    EXPECT_EQ(error.type, PyExc_TypeError);
    EXPECT_EQ(error.text, c.refusal);
  }
}

// The generator yields one good name before it raises, so the failure comes mid-iteration; its
// KeyError must reach the caller, not be replaced by the reader's own TypeError.
TEST(ExtractPrefixNames, AnErrorOfTheIterationStands) {
  PyScope py;
  py.exec(
      "def failing():\n"
      "    yield 'f1'\n"
      "    raise KeyError('boom')\n");
  shared_py_object argument = py.eval("failing()");
  std::vector<std::string> names;
  EXPECT_FALSE(extractPrefixNames(argument.get(), names));
  const test::PendingError error = test::takePendingError();
  EXPECT_EQ(error.type, PyExc_KeyError);
}

}  // namespace
}  // namespace kvl::python
