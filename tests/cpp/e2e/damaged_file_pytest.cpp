// Damaged prefix files: bytes flipped, the file truncated, ranges zeroed at
// random offsets of a committed prefix file. Opening it (read-only, then
// read/write), reading every record at every state, committing and copying it
// must either work or fail with an exception of the engine's family that says
// what went wrong; never a crash, a hang, another kind of exception or (under
// the sanitizers) an access out of bounds.
//
// Damage that lies only inside the streams' blocks (not in the header or in
// data pages, which carry no checksum by format) must moreover never read
// wrong: every record at every state the file opens at compares equal with
// the model of that state, or the use fails.
//
// Damage whose outcome is certain is checked as such: a header that is not
// one, or a file cut inside its header, is "Not a kovrel file".
//
// Rounds: KVL_TEST_ROUNDS (make test-long), else a bounded default.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/storage/BDevStorage.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/Exception.hpp"
#include "support/FileDamage.hpp"
#include "support/FilePrefix.hpp"
#include "support/PrefixLayout.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::FileDamage;
using test::FilePrefix;
using test::FilePrefixOptions;
using test::RecordModel;
using test::RecordWorkload;

// Ends the process when one case runs for longer than a bound: a hang.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds bound) : m_thread([this, bound] { watch(bound); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  void start(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_case = what;
    ++m_generation;
    m_wake.notify_all();
  }

private:
  void watch(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
      const auto generation = m_generation;
      if (!m_wake.wait_for(lock, bound, [&] { return m_stop || m_generation != generation; }) && !m_case.empty()) {
        std::fprintf(stderr, "hang: %s did not end within %lld s\n", m_case.c_str(),
                     static_cast<long long>(bound.count()));
        std::abort();
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::string m_case;
  std::uint64_t m_generation = 0;
  bool m_stop = false;
  std::thread m_thread;
};

class DamagedFileTest : public ::testing::TestWithParam<bool> {
protected:
  // A prefix of a few commits; the states' contents.
  void makeFile() {
    if (GetParam()) m_options.page_io_step_size = 4 * 16384;
    FilePrefix::create(m_path, m_options);
    FilePrefix prefix(m_path, AccessType::READ_WRITE, m_options);
    RecordWorkload workload(17);
    RecordModel model;
    for (int i = 0; i < 6; ++i) {
      const auto ops = workload.nextBatch(model);
      prefix.apply(ops);
      model.apply(ops);
      m_states[prefix.commit()] = model;
    }
    prefix.close();
  }

  // Runs one use of the damaged file: done, or failed with an engine
  // exception with a message.
  template <typename F>
  void attempt(const std::string& what, F&& use) {
    try {
      use();
    } catch (const AbstractException& e) {
      EXPECT_FALSE(e.getMessage().empty() || e.getMessage() == "\n") << what << ": empty message";
    }
  }

  test::TempDir m_dir;
  std::string m_path = m_dir.file("good.kvl");
  FilePrefixOptions m_options;
  std::map<std::uint32_t, RecordModel> m_states;
};

TEST_P(DamagedFileTest, OpeningAndReadingFailsCleanly) {
  makeFile();
  const std::uint64_t size = fs::file_size(m_path);
  const test::PrefixLayout layout(m_path);
  const std::string damaged = m_dir.file("damaged.kvl");
  const std::string copy = m_dir.file("copy.kvl");
  std::mt19937_64 rng(GetParam() ? 2 : 1);
  Watchdog watchdog(std::chrono::seconds(120));
  const unsigned rounds = test::roundCount(100);
  for (unsigned round = 0; round < rounds; ++round) {
    const FileDamage damage = FileDamage::random(rng, size, 16384);
    const std::string what = "round " + std::to_string(round) + ", " + damage.describe();
    SCOPED_TRACE(what);
    watchdog.start(what);
    test::copyFile(m_path, damaged);
    fs::remove(damaged + ".lock");
    damage.applyTo(damaged);
    // Detectable damage: the file opens at its last state, reading right.
    const bool checked = damage.kind != FileDamage::Kind::Truncate && damage.offset >= PrefixConfig::kHeaderSize &&
                         layout.onlyStructures(damage.offset, damage.length);
    const std::uint32_t last = m_states.rbegin()->first;

    attempt(what, [&] {
      FilePrefix reader(damaged, AccessType::READ_ONLY, m_options);
      if (checked) {
        EXPECT_EQ(reader.committedState(), last) << "reader";
      }
      for (const auto& [state, model] : m_states) {
        if (state > reader.committedState()) continue;
        attempt(what, [&] {
          const std::string difference = reader.compareAt(state, model);
          if (checked) {
            EXPECT_EQ(difference, "") << "reader, state " << state;
          }
        });
      }
    });
    attempt(what, [&] {
      BDevStorage source(damaged, AccessType::READ_ONLY, LockFlags(), std::nullopt,
                         StorageFlags(StorageOptions::NO_LOAD));
      fs::remove(copy);
      copyPrefix(source, copy);
      FilePrefix reader(copy, AccessType::READ_ONLY, m_options);
      reader.compare(m_states.rbegin()->second);
    });
    attempt(what, [&] {
      FilePrefix writer(damaged, AccessType::READ_WRITE, m_options);
      if (checked) {
        EXPECT_EQ(writer.committedState(), last) << "writer";
        EXPECT_EQ(writer.compare(m_states.rbegin()->second), "") << "writer";
      }
      RecordWorkload workload(round);
      RecordModel model = m_states.rbegin()->second;
      const auto ops = workload.nextBatch(model);
      writer.apply(ops);
      model.apply(ops);
      const std::uint32_t committed = writer.commit();
      writer.close();
      if (checked) {
        // What the writer committed on top reads back whole.
        FilePrefix reader(damaged, AccessType::READ_ONLY, m_options);
        EXPECT_EQ(reader.compareAt(committed, model), "") << "after the writer's commit";
      }
    });
  }
  watchdog.start("");
}

TEST_P(DamagedFileTest, HeaderDamageIsNoPrefixFile) {
  makeFile();
  const std::string damaged = m_dir.file("damaged.kvl");
  const FileDamage cases[] = {
      {FileDamage::Kind::ZeroRange, 2, 8, 0},    // the magic
      {FileDamage::Kind::FlipBytes, 5, 1, 3},    // one byte of it
      {FileDamage::Kind::Truncate, 4000, 0, 0},  // inside the header
      {FileDamage::Kind::Truncate, 0, 0, 0},     // empty
  };
  for (const FileDamage& damage : cases) {
    SCOPED_TRACE(damage.describe());
    test::copyFile(m_path, damaged);
    damage.applyTo(damaged);
    for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
      EXPECT_EQ("Not a kovrel file: " + damaged + "\n",
                test::messageOf<IOException>([&] { BDevStorage storage(damaged, access); }));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ExtSpace" : "NoExtSpace"; });

}  // namespace
}  // namespace kvl
