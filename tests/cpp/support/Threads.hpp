// Running test bodies on several threads with a bound on how long they take.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace kvl::test {

// Runs body(0) .. body(count - 1), each on its own thread, and joins them.
// When they have not all ended after `bound` (a deadlock, as the threads are
// expected to end far sooner), writes which test hung to standard error and
// ends the process with a failure: blocked threads cannot be stopped, and
// what they use lives on the caller's stack.
// An exception escaping a body is reported as a test failure.
void runThreads(std::size_t count, const std::function<void(std::size_t)>& body,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace kvl::test
