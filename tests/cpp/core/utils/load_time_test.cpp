// Load-time sequences: steps start in table order; at unload the close runs
// first (also when it fails), then the explicit teardowns last step first,
// and the objects the steps built go after the sequence, in reverse order
// (seen from a child process that exits).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/utils/LoadTime.hpp"

namespace kvl {
namespace {

std::vector<std::string> g_log;

template <int N>
void start() {
  g_log.push_back("start " + std::to_string(N));
}
template <int N>
void teardown() {
  g_log.push_back("teardown " + std::to_string(N));
}
void closeRecorded() { g_log.push_back("close"); }
void closeFailing() {
  g_log.push_back("close");
  throw std::runtime_error("close failed");
}

TEST(LoadTime, StepsStartInOrderAndTearDownAfterTheCloseInReverse) {
  const LoadTimeStep steps[] = {{"one", &start<1>, &teardown<1>},
                                {"two", &start<2>},
                                {"three"},
                                {"four", &start<4>, &teardown<4>}};
  for (void (*close)() : {&closeRecorded, &closeFailing}) {
    g_log.clear();
    {
      const LoadTimeSequence sequence(steps, close);
      EXPECT_EQ(g_log, (std::vector<std::string>{"start 1", "start 2", "start 4"}));
      EXPECT_EQ(sequence.getSteps().size(), 4u);
      g_log.clear();
    }
    EXPECT_EQ(g_log, (std::vector<std::string>{"close", "teardown 4", "teardown 1"}));
  }
}

// Objects built on first use by the steps, as the process-wide objects are.
int g_pipe = -1;
void say(const char* text) {
  const std::string line = std::string(text) + "\n";
  if (::write(g_pipe, line.data(), line.size()) < 0) std::abort();
}
template <int N>
struct Built {
  Built() { say(("built " + std::to_string(N)).c_str()); }
  ~Built() { say(("gone " + std::to_string(N)).c_str()); }
};
template <int N>
void build() {
  static Built<N> object;
}
void closeSaid() { say("close"); }

TEST(LoadTime, ObjectsBuiltByTheStepsGoAfterTheCloseInReverse) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    g_pipe = fds[1];
    static const LoadTimeStep steps[] = {{"first", &build<1>}, {"second", &build<2>}, {"third", &build<3>}};
    static const LoadTimeSequence sequence(steps, &closeSaid);
    std::exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "built 1\nbuilt 2\nbuilt 3\nclose\ngone 3\ngone 2\ngone 1\n");
}

}  // namespace
}  // namespace kvl
