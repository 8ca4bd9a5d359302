// Kill tests: a child process writes records and commits batch after batch
// and is killed with SIGKILL at a random moment (at a random time, inside a
// commit, or right after one). The parent then opens the prefix read/write:
// its state must be the last commit the child reported as done (or the one it
// had begun, when the kill came after that commit ended but before the child
// said so), every record must read exactly as at that state, nothing of an
// interrupted commit may show, and the prefix must take new commits. The file
// goes on from round to round, so recovery is tested on recovered files too.
//
// With a follower, a reader opened once follows the file across the rounds:
// after each kill it may stand at no state beyond the one recovered and must
// read exactly as that state was committed (a state whose commit was cut
// short is discarded and its number taken again by the next writer: the
// reader must never have taken it), and after the next commit it must reach
// it and read it exactly.
//
// Rounds: KVL_TEST_ROUNDS (make test-long), else a bounded default.
// KVL_KILL_TRACE prints each round; KVL_KILL_KEEP names a path where the
// file is copied when the follower reads wrong.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

constexpr unsigned kBatchesPerChild = 8;

struct Report {
  unsigned done = 0;   // batches whose commit the child reported done
  unsigned begun = 0;  // batches whose commit it had begun
  std::vector<std::uint32_t> states;  // state reported per done batch
  bool finished = false;
};

void parse(const std::string& line, Report& report) {
  std::istringstream in(line);
  char tag = 0;
  unsigned batch = 0;
  in >> tag >> batch;
  if (tag == 'B') report.begun = batch;
  if (tag == 'D') {
    std::uint32_t state = 0;
    in >> state;
    report.done = batch;
    report.states.push_back(state);
  }
  if (tag == 'E') report.finished = true;
}

class KillTest : public ::testing::Test {
protected:
  KillTest() {
    m_options.cache_bytes = 256 << 10;  // dirty pages reach the file before commits
    m_options.page_io_step_size = m_ext ? std::optional<std::uint64_t>(4 * 16384) : std::nullopt;
  }

  // What else reads wrong when the follower does: its snapshot view (the
  // storage's pages, past the follower's page cache) and a reader opened
  // now, to tell stale cached pages from a stale index.
  std::string diagnose(FilePrefix& follower, const RecordModel& model) {
    const std::string snapshot = follower.compareAt(follower.committedState(), model);
    std::string text;
    {
      FilePrefix fresh(m_dir.file("killed.kvl"), AccessType::READ_ONLY, m_options);
      text = "; snapshot view: \"" + snapshot + "\"; a reader opened now at state " +
             std::to_string(fresh.committedState()) + ": \"" + fresh.compare(model) + "\"";
    }
    if (const char* keep = std::getenv("KVL_KILL_KEEP")) {
      std::filesystem::copy_file(m_dir.file("killed.kvl"), keep, std::filesystem::copy_options::overwrite_existing);
    }
    const std::string copy = m_dir.file("diagnosed.kvl");
    std::filesystem::copy_file(m_dir.file("killed.kvl"), copy, std::filesystem::copy_options::overwrite_existing);
    FilePrefix writer(copy, AccessType::READ_WRITE, m_options);
    return text + "; a writer opened now at state " + std::to_string(writer.committedState()) + ": \"" +
           writer.compare(model) + "\"";
  }

  void runRounds(unsigned rounds, std::uint64_t seed) {
    const std::string path = m_dir.file("killed.kvl");
    FilePrefix::create(path, m_options);
    RecordModel model;
    std::uint32_t state = 0;
    {
      FilePrefix prefix(path, AccessType::READ_WRITE, m_options);
      state = prefix.committedState();
    }
    std::unique_ptr<FilePrefix> follower;
    if (m_follow) follower = std::make_unique<FilePrefix>(path, AccessType::READ_ONLY, m_options);
    std::mt19937_64 rng(seed);
    for (unsigned round = 0; round < rounds; ++round) {
      const std::uint64_t child_seed = rng();
      const unsigned mode = rng() % 3;
      const unsigned at_batch = 1 + rng() % 6;
      const unsigned delay_us = rng() % (mode == 0 ? 60000 : 3000);
      SCOPED_TRACE("round " + std::to_string(round) + " mode " + std::to_string(mode) + " batch " +
                   std::to_string(at_batch) + " delay " + std::to_string(delay_us) + "us");

      Report report;
      {
        PyChildProcess child([&](const PyChildProcess::Channel& channel) {
          FilePrefix prefix(path, AccessType::READ_WRITE, m_options);
          RecordWorkload workload(child_seed);
          RecordModel mine = model;
          for (unsigned batch = 1; batch <= kBatchesPerChild; ++batch) {
            const auto ops = workload.nextBatch(mine);
            prefix.apply(ops);
            mine.apply(ops);
            channel.send("B " + std::to_string(batch));
            const std::uint32_t committed = prefix.commit();
            channel.send("D " + std::to_string(batch) + " " + std::to_string(committed));
          }
          prefix.close();
          channel.send("E");
          return 0;
        });
        if (mode == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        } else {
          // Inside the commit of a batch (mode 1) or right after it (mode 2).
          for (std::string line; !(line = child.receive()).empty();) {
            parse(line, report);
            if (report.finished) break;
            if (mode == 1 && report.begun == at_batch && report.done < at_batch) break;
            if (mode == 2 && report.done == at_batch) break;
          }
          if (mode == 1) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        }
        child.kill();
        for (std::string line; !(line = child.receive()).empty();) parse(line, report);
        const int status = child.wait();
        ASSERT_TRUE(status == 128 + SIGKILL || (status == 0 && report.finished)) << "child status " << status;
      }

      // What each batch made of the records, drawn again.
      std::vector<RecordModel> models{model};
      RecordWorkload workload(child_seed);
      for (unsigned batch = 1; batch <= report.begun; ++batch) {
        models.push_back(models.back());
        models.back().apply(workload.nextBatch(models.back()));
      }
      for (unsigned batch = 1; batch <= report.done; ++batch) ASSERT_EQ(state + batch, report.states[batch - 1]);

      // The follower looks before the next writer recovers the file.
      std::uint32_t followed = state;
      if (follower) {
        follower->refresh();
        followed = follower->committedState();
      }
      FilePrefix prefix(path, AccessType::READ_WRITE, m_options);
      const std::uint32_t recovered = prefix.committedState();
      const bool in_flight_done = report.begun == report.done + 1 && recovered == state + report.begun;
      ASSERT_TRUE(recovered == state + report.done || in_flight_done)
          << "recovered state " << recovered << ", last reported " << state + report.done << ", begun "
          << state + report.begun;
      const unsigned batches = recovered - state;
      if (std::getenv("KVL_KILL_TRACE")) {
        std::printf("round %u mode %u: begun %u done %u recovered +%u%s\n", round, mode, report.begun, report.done,
                    batches, report.finished ? " (finished)" : "");
      }
      ASSERT_EQ("", prefix.compare(models[batches])) << "at recovered state " << recovered;
      if (follower) {
        ASSERT_GE(followed, state);
        ASSERT_LE(followed, recovered) << "the follower took a state that the recovery discarded";
        if (const std::string diff = follower->compare(models[followed - state]); !diff.empty()) {
          FAIL() << "follower at state " << followed << ": " << diff << diagnose(*follower, models[followed - state]);
        }
      }
      if (batches > 1) {
        const unsigned earlier = 1 + rng() % (batches - 1);
        ASSERT_EQ("", prefix.compareAt(state + earlier, models[earlier])) << "at state " << state + earlier;
      }
      // The prefix takes new commits.
      model = models[batches];
      RecordWorkload own(rng());
      const auto ops = own.nextBatch(model);
      prefix.apply(ops);
      model.apply(ops);
      state = prefix.commit();
      ASSERT_EQ(recovered + 1, state);
      prefix.close();
      if (follower) {
        // Nothing writes now: a few refreshes at most reach the last state.
        for (int pass = 0; pass < 5 && follower->committedState() != state; ++pass) follower->refresh();
        ASSERT_EQ(state, follower->committedState()) << "the follower stopped following";
        if (const std::string diff = follower->compare(model); !diff.empty()) {
          FAIL() << "follower at state " << state << " (at " << followed << " after the kill): " << diff
                 << diagnose(*follower, model);
        }
        for (std::uint32_t earlier = followed + 1; earlier < state; ++earlier) {
          ASSERT_EQ("", follower->compareAt(earlier, models[earlier - (state - batches - 1)]))
              << "follower at skipped state " << earlier;
        }
      }
    }
    FilePrefix reader(path, AccessType::READ_ONLY, m_options);
    EXPECT_EQ(state, reader.committedState());
    EXPECT_EQ("", reader.compare(model));
  }

  bool m_ext = false;
  bool m_follow = false;
  FilePrefixOptions m_options;
  test::TempDir m_dir;
};

TEST_F(KillTest, RecoversTheLastReportedCommit) { runRounds(test::roundCount(40), 1); }

class KillTestExtSpace : public KillTest {
protected:
  KillTestExtSpace() {
    m_ext = true;
    m_options.page_io_step_size = 4 * 16384;
  }
};

TEST_F(KillTestExtSpace, RecoversTheLastReportedCommit) { runRounds(test::roundCount(40), 2); }

class KillTestFollowed : public KillTest {
protected:
  KillTestFollowed() { m_follow = true; }
};

// A killed writer's recovery once lost the DP change log's records (it cut
// the log at its start after a torn block), and the follower, left in a
// block no longer chained, took the killed commit's DP record for the new
// state's (and so kept pages the state changed) or stopped following.
TEST_F(KillTestFollowed, AFollowerNeverTakesADiscardedState) { runRounds(test::roundCount(60), 3); }

class KillTestFollowedExtSpace : public KillTest {
protected:
  KillTestFollowedExtSpace() {
    m_ext = true;
    m_follow = true;
    m_options.page_io_step_size = 4 * 16384;
  }
};

TEST_F(KillTestFollowedExtSpace, AFollowerNeverTakesADiscardedState) {
  runRounds(test::roundCount(60), 4);
}

}  // namespace
}  // namespace kvl
