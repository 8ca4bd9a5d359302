// Prefix names, the files they map to under the root, and the folder walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/PrefixName.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

// An ofstream does not create folders and would merely set its fail bit, so the parents have to be
// made first.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The leading run of separators is dropped in any mix of / and \, while inner ones stay as typed:
// "a//b" keeps its double slash. A blank is an ordinary character, and dots matter only when they
// make up a whole component, so "..a" and "a/..b/c" pass.
TEST(PrefixName, LeadingSeparatorsAreSkippedAndInnerOnesKept) {
  const struct {
    const char* input;
    const char* name;
  } cases[] = {
      {"a", "a"},         {"/a", "a"},         {"\\a", "a"},       {"//\\\\a", "a"},
      {"a/b", "a/b"},     {"/a\\b", "a\\b"},   {"a//b", "a//b"},   {" a", " a"},
      {"a.b", "a.b"},     {"..a", "..a"},      {"a/..b/c", "a/..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const PrefixName name(c.input);
    EXPECT_TRUE(name.isValid());
    EXPECT_EQ(name.get(), c.name);
    EXPECT_STREQ(name.c_str(), c.name);
    // A name built from the cleaned text equals the first one, so normalising twice changes
    // nothing.
    EXPECT_EQ(name, PrefixName(std::string(c.name)));
  }
}

// What counts is the text left after skipping, as "/../x" shows, but the message quotes the input
// as it was passed. Leading separators are forgiven, trailing ones are not.
TEST(PrefixName, NamesThatCouldLeaveTheRootAreRefusedWithTheWholeInput) {
  // Empty or separators only, as the name rule has it; then every form that
  // could open another file than the text says.
  const std::string cases[] = {
      "",        "///",       "/\\",        "..",         ".",         "../x",      "..\\x",
      "a/../../x", "a/./b",   "a/..",       "/../x",      "a/",        "a\\",       "a/b/",
      std::string("a\0b", 3), "C:",         "c:x",        "C:\\x",     "z:/x",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    // The object needs a name here: PrefixName(input); would parse as the declaration of a new
    // variable called input, and the text would not be checked.
    EXPECT_EQ(messageOf<InternalException>([&] { PrefixName name(input); }),
              "Invalid prefix name: '" + input + "\n");
  }
}

// Equality works like that of NaN: a null name differs even from itself, so a search by == cannot
// find one.
TEST(PrefixName, TheNullNameIsUnequalToEveryNameAndCannotBeRead) {
  const PrefixName null_name(static_cast<const char*>(nullptr));
  const PrefixName other;
  EXPECT_FALSE(null_name.isValid());
  EXPECT_TRUE(null_name.isNull());
  EXPECT_NE(null_name, other);
  EXPECT_NE(null_name, null_name);
  EXPECT_NE(null_name, PrefixName("a"));
  EXPECT_NE(PrefixName("a"), PrefixName("b"));
  EXPECT_NE(PrefixName("a"), PrefixName("ab"));
  EXPECT_EQ(messageOf<InternalException>([&] { (void)null_name.get(); }), "Invalid prefx name object accessed\n");
  EXPECT_EQ(messageOf<InternalException>([&] { (void)null_name.c_str(); }), "Invalid prefx name object accessed\n");
  // Streaming reads the name as well, so the accessor's InternalException arrives while the
  // InputException's message is still being put together.
  EXPECT_EQ(messageOf<InternalException>([&] { THROWF(InputException) << null_name; }),
            "Invalid prefx name object accessed\n");
}

// Joining "//a/b" to the root with fs::path's operator/ as it stands would discard the root, since
// an absolute right side replaces the left. The leading separators must therefore be gone first.
TEST(PrefixCatalog, FileNamesLieUnderTheRoot) {
  test::TempDir dir;
  PrefixCatalog catalog(dir.path().string());
  EXPECT_EQ(catalog.getFileName(PrefixName("a")), (dir.path() / "a.kvl").string());
  EXPECT_EQ(catalog.getFileName(PrefixName("//a/b")), (dir.path() / "a" / "b.kvl").string());
  // A root with a trailing separator or relative forms gives the same files.
  PrefixCatalog trailing(dir.path().string() + "/");
  EXPECT_EQ(trailing.getFileName(PrefixName("a")), (dir.path() / "a.kvl").string());
}

TEST(PrefixCatalog, ABlankRootIsTheCurrentDirectoryAndOtherBlanksAreKept) {
  test::TempDir dir;
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is changed just for the constructors
  // and put back before the checks, which proves that a blank root is resolved once, at
  // construction.
  fs::current_path(dir.path());
  PrefixCatalog blank(" \t\n\v\f\r");
  PrefixCatalog empty("");
  PrefixCatalog relative(" x");
  PrefixCatalog dot(".");
  fs::current_path(before);
  EXPECT_EQ(blank.getRoot(), dir.path());
  EXPECT_EQ(empty.getRoot(), dir.path());
  EXPECT_EQ(relative.getRoot(), fs::path(" x"));
  EXPECT_EQ(relative.getFileName(PrefixName("a")), " x/a.kvl");
  // The dot disappears from the result: "a/b.kvl", not "./a/b.kvl".
  EXPECT_EQ(dot.getFileName(PrefixName("a/b")), "a/b.kvl");
}

// Three outcomes are told apart: true for a removed file, false for a missing one when the second
// argument is true, and PrefixNotFoundException for a missing one when it is false.
TEST(PrefixCatalog, DropRemovesOnlyThePrefixFileAndReportsWhatHappened) {
  test::TempDir dir;
  PrefixCatalog catalog(dir.path().string());
  touch(dir.path() / "a.kvl");
  touch(dir.path() / "a.kvl.lock");
  EXPECT_TRUE(catalog.exists(PrefixName("a")));
  EXPECT_TRUE(catalog.drop(PrefixName("a"), false));
  EXPECT_FALSE(fs::exists(dir.path() / "a.kvl"));
  EXPECT_TRUE(fs::exists(dir.path() / "a.kvl.lock"));

  EXPECT_FALSE(catalog.drop(PrefixName("a"), true));
  EXPECT_EQ(messageOf<PrefixNotFoundException>([&] { catalog.drop(PrefixName("a"), false); }),
            "Prefix does not exist: a\n");

  // A removal that fails is an error, not a success: here the "file" is a
  // folder with something in it.
  touch(dir.path() / "b.kvl" / "inside");
  // The argument true excuses only a missing file. A non-empty folder cannot be removed this way,
  // and that still raises.
  const std::string message = messageOf<IOException>([&] { catalog.drop(PrefixName("b"), true); });
  // rfind with position 0 asks whether the message starts with this text; the system's own wording
  // follows and is left open.
  EXPECT_EQ(message.rfind("Cannot remove prefix file: " + (dir.path() / "b.kvl").string() + ": ", 0), 0u) << message;
  EXPECT_TRUE(fs::exists(dir.path() / "b.kvl" / "inside"));
}

// Returning true settles a name in the catalog, so calling this again on the same catalog lists
// only what is new. Sorting is needed because folder listings come in no fixed order.
std::vector<std::string> walk(PrefixCatalog& catalog) {
  std::vector<std::string> names;
  catalog.forAll([&](const std::string& name) {
    names.push_back(name);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrefixCatalog, TheWalkReportsEachFileOnceAndDropsOnlyTheExtension) {
  test::TempDir dir;
  // The ending is cut as plain text: ".kvl" becomes the empty name, though fs::path::extension()
  // would find no extension there. "kvl" has no dot and "a.kvl.lock" ends otherwise, so both stay
  // whole.
  for (const char* file : {"a.kvl", "sub/b.kvl", "notes.txt", "a.kvl.lock", "sub/deeper/c.kvl", "kvl", ".kvl"}) {
    touch(dir.path() / file);
  }
  fs::create_directories(dir.path() / "empty");
  PrefixCatalog catalog(dir.path().string());
  EXPECT_EQ(walk(catalog), (std::vector<std::string>{"", "a", "a.kvl.lock", "kvl", "notes.txt", "sub/b",
                                                     "sub/deeper/c"}));
  EXPECT_TRUE(walk(catalog).empty());
  touch(dir.path() / "sub" / "new.kvl");
  EXPECT_EQ(walk(catalog), std::vector<std::string>{"sub/new"});
}

TEST(PrefixCatalog, ANameTheCallbackLeavesUnsettledIsReportedAgain) {
  test::TempDir dir;
  touch(dir.path() / "a.kvl");
  PrefixCatalog catalog(dir.path().string());
  int calls = 0;
  // False leaves the name open, so two walks over one file make two calls. The later walk()
  // settles it, and the one after that comes back empty.
  const auto unsettled = [&](const std::string&) {
    ++calls;
    return false;
  };
  catalog.forAll(unsettled);
  catalog.forAll(unsettled);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(walk(catalog), std::vector<std::string>{"a"});
  EXPECT_TRUE(walk(catalog).empty());
}

TEST(PrefixCatalog, TheWalkFollowsFolderLinksButEndsOnACycle) {
  test::TempDir dir;
  // Both real files can be reached by several paths, for example c.kvl through elsewhere/x and
  // through linked.
  touch(dir.path() / "sub" / "b.kvl");
  touch(dir.path() / "elsewhere" / "x" / "c.kvl");
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "loop");      // back to the root
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sub" / "me");  // to itself
  fs::create_directory_symlink(dir.path() / "elsewhere" / "x", dir.path() / "linked");
  // Neither this link nor the one to itself leads to a file. They must be passed over without
  // ending the walk.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.kvl");
  fs::create_symlink(dir.path() / "self.kvl", dir.path() / "self.kvl");
  PrefixCatalog catalog(dir.path().string());
  const auto names = walk(catalog);
  // Each folder is listed once, under the first path the walk reached it by
  // (the listing order decides which one).
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.size() >= 2 && n.substr(n.size() - 2) == "/b"; }),
            1);
  // The size test keeps n.size() - 2 from wrapping round on shorter names, where substr would
  // throw std::out_of_range.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.size() >= 2 && n.substr(n.size() - 2) == "/c"; }),
            1);
  EXPECT_EQ(names.size(), 2u);
}

TEST(PrefixCatalog, AnUnreadableRootIsAnError) {
  test::TempDir dir;
  PrefixCatalog catalog((dir.path() / "missing").string());
  // The null callback is enough, because the walk has to raise before it has a name to report.
  EXPECT_THROW(catalog.forAll(nullptr), fs::filesystem_error);
}

}  // namespace
}  // namespace kvl
