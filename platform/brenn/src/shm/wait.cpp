#include "shm/wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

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
  __atomic_fetch_add(sleeper.word, 1u, __ATOMIC_SEQ_CST);
  FutexWake(sleeper.word, INT_MAX);
}

bool ThreadMaySpin() {
  // Asked once: a thread pinned later keeps the answer it got (a wait that spins where it should
  // not costs its spin, at most BRENN_SHM_SPIN_US, not a hang).
  thread_local const bool maySpin = [] {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    return ::sched_getaffinity(0, sizeof processors, &processors) == 0 &&
           CPU_COUNT(&processors) > 1;
  }();
  return maySpin;
}

}  // namespace vornak::duvamo::brenn::shm
