/*
 * Wraps the futex calls and decides how a waiter looks for its answer before it sleeps.
 * AwaitShared reads the futex word, announces itself, looks at the index once more and only then
 * calls FutexWait with the word it read. WakeAll changes that word before it wakes anybody, so a
 * wake that falls between the read and the sleep ends the sleep at once with EAGAIN instead of
 * being lost.
 */
#include "shm/wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "spin.h"

namespace vornak::duvamo::brenn::shm {

int FutexWait(std::uint32_t* word, std::uint32_t expected, const Clock::duration* timeout) {
  timespec relative{};
  if (timeout != nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
    relative.tv_sec = static_cast<time_t>(ns / 1000000000);
    relative.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  const long result = ::syscall(SYS_futex, word, FUTEX_WAIT, expected,
                                timeout != nullptr ? &relative : nullptr, nullptr, 0);
  return result == 0 ? 0 : errno;
}

void FutexWake(std::uint32_t* word, int waiters) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, waiters, nullptr, nullptr, 0);
}

void WakeAll(SleepWord sleeper) {
  // The count may wrap around, as waiters compare it only for equality.
  __atomic_fetch_add(sleeper.word, 1u, __ATOMIC_SEQ_CST);
  FutexWake(sleeper.word, INT_MAX);
}

bool ThreadMaySpin() {
  return detail::ThreadProcessors() > 1;
}

Watch WatchFor(const WaitPolicy& policy) {
  std::uint32_t here = 0;
  if (policy.hints.own != nullptr) {
    // A read of the rseq area (or the vDSO): a few nanoseconds, on the way to a wait.
    const int processor = ::sched_getcpu();
    if (processor >= 0) {
      here = static_cast<std::uint32_t>(processor) + 1;
      // Written only when it changed: the peer's copy of the line stays valid.
      if (__atomic_load_n(policy.hints.own, __ATOMIC_RELAXED) != here) {
        __atomic_store_n(policy.hints.own, here, __ATOMIC_RELAXED);
      }
    }
  }
  if (policy.spinUs == 0) return Watch::kSleep;
  const bool handOver = detail::TakeWokeAThread();
  if (policy.spinOnOneProcessor || ThreadMaySpin()) return Watch::kSpin;
  // Example: a thread pinned to processor 2 has `here` 3. A peer word of 3 means the same
  // processor, so it yields; 5 means processor 4, so it may spin.
  if (here == 0 || policy.hints.peer == nullptr) return Watch::kSleep;
  const std::uint32_t there = __atomic_load_n(policy.hints.peer, __ATOMIC_RELAXED);
  if (there == 0) return Watch::kSleep;
  if (there == here) return Watch::kYield;
  return handOver ? Watch::kYieldThenSpin : Watch::kSpin;
}

}  // namespace vornak::duvamo::brenn::shm
