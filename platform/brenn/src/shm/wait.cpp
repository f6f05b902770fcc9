#include "shm/wait.h"

#include "spin.h"

#include <linux/futex.h>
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
  return detail::ThreadProcessors() > 1;
}

}  // namespace vornak::duvamo::brenn::shm
