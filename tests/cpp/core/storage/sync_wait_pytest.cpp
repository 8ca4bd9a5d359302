// The committing thread's SyncWaitHook hears of the flush of a commit: one
// pair around every step of it, syncs included; nothing for a flush that
// writes nothing, for a thread without a hook or after the hook's scope has
// ended.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "core/storage/SyncWait.hpp"
#include "support/PageHistory.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kDramPage = 16128;

class RecordingHook final : public SyncWaitHook {
public:
  explicit RecordingHook(std::vector<std::string>& events) : m_events(events) {}
  void beforeWait() override { m_events.push_back("("); }
  void afterWait() noexcept override { m_events.push_back(")"); }

private:
  std::vector<std::string>& m_events;
};

class SyncWaitTest : public ::testing::Test {
protected:
  void SetUp() override {
    BDevStorage::create(m_path, kPage, kDramPage);
    m_storage.emplace(m_path, AccessType::READ_WRITE);
    m_storage->setFlushHook([this](BDevStorage::FlushStep step) {
      switch (step) {
        case BDevStorage::FlushStep::first_sync:
          m_events.push_back("first_sync");
          break;
        case BDevStorage::FlushStep::second_sync:
          m_events.push_back("second_sync");
          break;
        default:
          m_events.push_back("step");
      }
    });
  }
  void TearDown() override { m_storage->close(); }

  // The events of the commit of `state`, the steps before the first sync
  // (their number varies with what the state writes) as one "steps".
  std::vector<std::string> commit(std::uint32_t state) {
    m_events.clear();
    EXPECT_TRUE(m_history.commit(*m_storage, state));
    std::vector<std::string> events;
    bool synced = false;
    for (const std::string& event : m_events) {
      synced = synced || event == "first_sync";
      if (event == "step" && !synced) {
        if (events.empty() || events.back() != "steps") events.push_back("steps");
      } else {
        events.push_back(event);
      }
    }
    return events;
  }

  test::TempDir m_dir;
  std::string m_path = m_dir.file("p.kvl");
  test::PageHistory m_history{kPage, 8, 3};
  std::optional<BDevStorage> m_storage;
  std::vector<std::string> m_events;
};

const std::vector<std::string> kUnhooked{"steps", "first_sync", "step", "second_sync"};

TEST_F(SyncWaitTest, HookWrapsTheWholeFlushOfACommit) {
  RecordingHook hook(m_events);
  const SyncWaitHookScope scope(&hook);
  for (std::uint32_t state = 1; state <= 3; ++state) {
    EXPECT_EQ(commit(state), (std::vector<std::string>{"(", "steps", "first_sync", "step", "second_sync", ")"}));
    EXPECT_EQ(currentSyncWaitHook(), &hook);
  }
  // Nothing to write: no sync, no call.
  m_events.clear();
  EXPECT_FALSE(m_storage->flush());
  EXPECT_TRUE(m_events.empty());
}

TEST_F(SyncWaitTest, HookIsTheInstallingThreadsForTheScopeOnly) {
  std::vector<std::string> other_events;
  RecordingHook hook(m_events);
  RecordingHook other(other_events);
  {
    const SyncWaitHookScope scope(&hook);
    {
      const SyncWaitHookScope inner(&other);
      EXPECT_EQ(commit(1), kUnhooked);
      EXPECT_EQ(other_events, (std::vector<std::string>{"(", ")"}));
    }
    EXPECT_EQ(currentSyncWaitHook(), &hook);
    // Another thread's commit: that thread installed no hook.
    std::vector<std::string> events;
    std::thread([&] { events = commit(2); }).join();
    EXPECT_EQ(events, kUnhooked);
  }
  EXPECT_EQ(currentSyncWaitHook(), nullptr);
  EXPECT_EQ(commit(3), kUnhooked);
}

}  // namespace
}  // namespace kvl
