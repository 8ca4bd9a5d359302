// A reader process follows a writer process that commits in a loop: at every
// refresh the reader's state must read exactly as the writer committed it,
// and so must every state it skipped (through views); it must follow to the
// writer's last state. The reader takes no lock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/FilePrefix.hpp"
#include "support/PyChildProcess.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using test::FilePrefix;
using test::FilePrefixOptions;
using test::PyChildProcess;
using test::RecordModel;
using test::RecordWorkload;

class ReaderTest : public ::testing::TestWithParam<bool> {
protected:
  test::TempDir m_dir;
};

TEST_P(ReaderTest, FollowsTheWriterToItsLastState) {
  // Past 360 commits the DRAM change log runs into its second block.
  const unsigned commits = test::roundCount(400);
  constexpr std::uint64_t kSeed = 31;
  FilePrefixOptions options;
  if (GetParam()) options.page_io_step_size = 4 * 16384;
  test::WorkloadOptions workload_options;
  workload_options.max_ops = 12;
  const std::string path = m_dir.file("followed.kvl");
  FilePrefix::create(path, options);
  std::uint32_t first = 0;
  {
    FilePrefix reader(path, AccessType::READ_ONLY, options);
    first = reader.committedState();
  }

  // The states the writer makes, drawn again: models[k] is state first + k.
  std::vector<RecordModel> models{RecordModel()};
  {
    RecordWorkload workload(kSeed, workload_options);
    for (unsigned k = 0; k < commits; ++k) {
      models.push_back(models.back());
      models.back().apply(workload.nextBatch(models.back()));
    }
  }

  FilePrefix reader(path, AccessType::READ_ONLY, options);
  PyChildProcess writer([&](const PyChildProcess::Channel& channel) {
    FilePrefix prefix(path, AccessType::READ_WRITE, options);
    RecordWorkload workload(kSeed, workload_options);
    RecordModel model;
    channel.send("open");
    for (unsigned k = 0; k < commits; ++k) {
      const auto ops = workload.nextBatch(model);
      prefix.apply(ops);
      model.apply(ops);
      prefix.commit();
    }
    prefix.close();
    return 0;
  });
  ASSERT_EQ("open", writer.receive());

  const std::uint32_t last = first + commits;
  std::uint32_t checked = first;
  unsigned refreshes = 0;
  // The reader must keep following: a minute without a new state is a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (checked < last) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader stopped following at state " << checked;
    if (!reader.refresh()) continue;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ++refreshes;
    const std::uint32_t state = reader.committedState();
    ASSERT_GE(state, checked);
    ASSERT_LE(state, last);
    ASSERT_EQ("", reader.compare(models[state - first])) << "at state " << state;
    for (std::uint32_t skipped = checked + 1; skipped < state; ++skipped) {
      ASSERT_EQ("", reader.compareAt(skipped, models[skipped - first])) << "at skipped state " << skipped;
    }
    checked = state;
  }
  EXPECT_EQ(0, writer.wait());
  EXPECT_GT(refreshes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ExtSpace" : "NoExtSpace"; });

}  // namespace
}  // namespace kvl
