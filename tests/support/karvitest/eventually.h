// Waiting in tests for what other threads and processes do: a "does it happen at all" bound,
// never a measure of how fast.
#ifndef KARVITEST_EVENTUALLY_H
#define KARVITEST_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

namespace karvitest {

// Polls `condition` until it holds (true) or 20 s have passed (false).
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace karvitest

#endif  // KARVITEST_EVENTUALLY_H
