// The library's load-time steps: their order, and the close at unload of a
// workspace still open, which commits what was left uncommitted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/module/LoadTimeSteps.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

TEST(LoadTimeSteps, InTheirOrder) {
  std::vector<std::string> names;
  for (const LoadTimeStep& step : loadTimeSteps()) names.emplace_back(step.m_name);
  EXPECT_EQ(names, (std::vector<std::string>{"workspace holder", "object initializer list", "object-id overflow",
                                              "MemoExpiredRef", "Settings failure handler", "DictView",
                                              "safe_buf_t overflow", "storage-class mapper", "ansi_char_table"}));
  // None tears down by itself: the objects' own destructors do, after the
  // close.
  for (const LoadTimeStep& step : loadTimeSteps()) EXPECT_EQ(step.m_teardown, nullptr) << step.m_name;
}

TEST(LoadTimeSteps, TheCloseAtUnloadCommitsAndEmptiesTheHolder) {
  test::PyScope py;
  test::TempDir dir;
  PyWorkspace::closeAtUnload();  // nothing open: nothing happens
  PyWorkspace::initWorkspace(dir.path().string(), nullptr, nullptr);
  std::uint64_t stateBefore = 0;
  {
    swine_ptr<Fixture> fixture =
        PyWorkspace::getFixture(PrefixName("unload"), AccessType::READ_WRITE, false, std::nullopt, nullptr,
                                std::nullopt, std::nullopt);
    stateBefore = fixture->getPrefix().getStateNum(true);
    FixtureLock lock(fixture);
    fixture->getStringPool().add("left uncommitted");
  }
  PyWorkspace::closeAtUnload();
  EXPECT_FALSE(PyWorkspace::isInitialized());

  // The change reached the file.
  PyWorkspace::initWorkspace(dir.path().string(), nullptr, nullptr);
  swine_ptr<Fixture> fixture = PyWorkspace::getFixture(PrefixName("unload"), AccessType::READ_ONLY, false,
                                                       std::nullopt, nullptr, std::nullopt, std::nullopt);
  EXPECT_GT(fixture->getPrefix().getStateNum(true), stateBefore);
  EXPECT_NE(fixture->getStringPool().find("left uncommitted"), 0u);
  fixture = nullptr;
  PyWorkspace::close();
}

}  // namespace
}  // namespace kvl::python
