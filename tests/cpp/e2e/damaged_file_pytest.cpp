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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Each byte of a small prefix file XOR-ed in turn with a few masks (the
// bytes of every 64-byte line that holds any nonzero byte, and the header's
// fields: the rest is space never written). A reader opens it and reads
// every record through the allocator, as the workspace's readers do (slab
// trees, allocation sizes, the records' bytes): refused with an engine
// exception, or it opens at a committed state. Damage in the streams'
// blocks must then read exactly as that state was committed (it may cost
// the last commit: a damaged last record reads as the torn write of a
// crash); damage in data pages (the slabs' own trees among them) carries no
// checksum and may read otherwise, but never ends the process or hangs:
// sizes, counts and links read from the file are divisors, shifts and loop
// bounds on these paths.
TEST_P(DamagedFileTest, EachByteFlippedReadsAsCommittedOrFails) {
  // Small: blocks of one page, small slabs, a few small records.
  m_options.dram_page_size = 64;
  m_options.slab_size = 256 * 1024;
  if (GetParam()) m_options.page_io_step_size = 2 * 4096;
  test::WorkloadOptions workload_options;
  workload_options.max_ops = 6;
  workload_options.max_size = 6000;
  FilePrefix::create(m_path, m_options);
  {
    FilePrefix prefix(m_path, AccessType::READ_WRITE, m_options);
    RecordWorkload workload(23, workload_options);
    RecordModel model;
    for (int i = 0; i < 4; ++i) {
      const auto ops = workload.nextBatch(model);
      prefix.apply(ops);
      model.apply(ops);
      m_states[prefix.commit()] = model;
    }
    prefix.close();
  }
  const test::PrefixLayout layout(m_path);
  std::vector<std::uint8_t> original;
  {
    std::ifstream in(m_path, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  constexpr std::uint64_t kLine = 64;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t line = 0; line < original.size(); line += kLine) {
    const auto begin = original.begin() + static_cast<std::ptrdiff_t>(line);
    const auto end = original.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(line + kLine, original.size()));
    if (line < 128 || std::any_of(begin, end, [](std::uint8_t b) { return b != 0; })) {
      for (std::uint64_t at = line; at < line + kLine && at < original.size(); ++at) offsets.push_back(at);
    }
  }
  // KVL_DAMAGE_AT=<offset> repeats the cases of one byte.
  if (const char* only = std::getenv("KVL_DAMAGE_AT")) offsets = {std::strtoull(only, nullptr, 10)};
  // Each byte with one of the masks in turn; every mask with KVL_TEST_ROUNDS
  // (make test-long). Under the sanitizers, every 5th byte.
  const std::vector<std::uint8_t> masks = {0x01, 0x19, 0x80};
  const bool one_mask = std::getenv("KVL_TEST_ROUNDS") == nullptr;
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kStride = 5;
#else
  constexpr std::size_t kStride = 1;
#endif
  const std::string damaged = m_dir.file("damaged.kvl");
  Watchdog watchdog(std::chrono::seconds(120));
  for (std::size_t k = 0; k < offsets.size(); k += kStride) {
    const std::uint64_t at = offsets[k];
    for (std::size_t m = 0; m < masks.size(); ++m) {
      if (one_mask && m != k % masks.size()) continue;
      const std::string what = "byte " + std::to_string(at) + " ^ " + std::to_string(masks[m]);
      watchdog.start(what);
      std::vector<std::uint8_t> bytes = original;
      bytes[at] ^= masks[m];
      {
        std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      const bool checked = at >= PrefixConfig::kHeaderSize && layout.onlyStructures(at, 1);
      try {
        FilePrefix reader(damaged, AccessType::READ_ONLY, m_options);
        const std::uint32_t state = reader.committedState();
        // The states before the first batch hold an empty directory.
        const RecordModel empty;
        const auto model = m_states.find(state);
        if (model == m_states.end() && state >= m_states.begin()->first) {
          // A state no commit made: only damage the format cannot see.
          EXPECT_FALSE(checked) << what << ": opened at state " << state;
          continue;
        }
        const std::string difference =
            reader.compareThroughAllocator(model == m_states.end() ? empty : model->second);
        if (checked) {
          EXPECT_EQ(difference, "") << what;
        }
      } catch (const AbstractException& e) {
        EXPECT_FALSE(e.getMessage().empty() || e.getMessage() == "\n") << what << ": empty message";
      }
    }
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

// A file cut inside the blocks its creation wrote (a copy cut short, or a
// creation that never completed) would load as empty streams: a prefix with
// nothing committed. Both modes refuse it, saying so.
TEST_P(DamagedFileTest, CutInsideTheFirstBlocksIsRefusedInBothModes) {
  makeFile();
  const PrefixConfig config = BDevStorage(m_path, AccessType::READ_ONLY).getConfig();
  // Creation writes the DRAM stream's and its change log's first blocks
  // (and the ext ones'); the data-page change log and the meta stream get
  // theirs at the first commit.
  const std::uint64_t made_end =
      config.hasExtSpace() ? config.getFirstBlocksEnd() : PrefixConfig::kHeaderSize + 2 * config.getBlockSize();
  const std::string damaged = m_dir.file("damaged.kvl");
  for (const std::uint64_t size : {PrefixConfig::kHeaderSize, PrefixConfig::kHeaderSize + 4096,
                                   PrefixConfig::kHeaderSize + config.getBlockSize(), made_end - 8}) {
    SCOPED_TRACE(size);
    test::copyFile(m_path, damaged);
    FileDamage{FileDamage::Kind::Truncate, size, 0, 0}.applyTo(damaged);
    for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
      EXPECT_EQ("Damaged prefix file: " + damaged + ": truncated (" + std::to_string(size) +
                    " bytes, inside the blocks made at its creation)\n",
                test::messageOf<IOException>([&] { BDevStorage storage(damaged, access); }));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ExtSpace" : "NoExtSpace"; });

}  // namespace
}  // namespace kvl
