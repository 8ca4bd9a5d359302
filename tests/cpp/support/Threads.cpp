/*
 * Each thread records its outcome and counts itself done under one mutex; the caller waits on that
 * count with a time limit before joining, so a stuck body cannot hang the join.
 */
#include "support/Threads.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvl::test {

void runThreads(std::size_t count, const std::function<void(std::size_t)>& body,
                std::chrono::milliseconds bound) {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t done = 0;
  std::vector<std::string> errors;

  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::string error;
      try {
        body(i);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown exception";
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (!error.empty()) errors.push_back("thread " + std::to_string(i) + ": " + error);
      ++done;
      ended.notify_all();
    });
  }

  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate reads the count under the lock, so threads that ended before this wait, or a
    // count of zero, pass at once.
    if (!ended.wait_for(lock, bound, [&] { return done == count; })) {
      const auto* test = testing::UnitTest::GetInstance()->current_test_info();
      std::cerr << "Threads still running after " << bound.count() << " ms (deadlock) in "
                << (test ? std::string(test->test_suite_name()) + "." + test->name() : "?") << std::endl;
      // Leaves without running destructors: destroying a vector of still joinable threads would
      // call std::terminate.
      std::_Exit(1);
    }
  }
  for (auto& thread : threads) thread.join();
  // After the joins no thread touches the list, so it needs no lock.
  for (const auto& error : errors) ADD_FAILURE() << error;
}

}  // namespace kvl::test
