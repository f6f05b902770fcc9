/*
 * Decides whether a waiting thread spins before it sleeps: a mode of always or never settles it,
 * otherwise the thread's cached processor count is compared with kSpinProcessors. The cache and
 * the woke-a-thread flag are thread-local, so they need no lock.
 */
#include "spin.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vornak::duvamo::brenn::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long a thread's answer stands before its affinity is asked again.
constexpr auto kSpinAffinityRefresh = std::chrono::milliseconds(100);

struct Answer {
  Clock::time_point askedAt;
  bool asked = false;
  int processors = 1;
};
thread_local Answer answer __attribute__((tls_model("initial-exec")));
thread_local bool wokeAThread __attribute__((tls_model("initial-exec"))) = false;

int AffinityProcessors() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  // A failed query counts as 1 processor, below kSpinProcessors, so by affinity the thread sleeps
  // without spinning.
  return ::sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
}

}  // namespace

SpinMode SpinModeFromEnvironment() {
  const char* value = std::getenv("BRENN_FOLLOWER_SPIN");
  if (value != nullptr && std::strcmp(value, "1") == 0) return SpinMode::kAlways;
  if (value != nullptr && std::strcmp(value, "0") == 0) return SpinMode::kNever;
  return SpinMode::kByAffinity;
}

int ThreadProcessors() {
  const Clock::time_point now = Clock::now();
  // The flag forces the first query, whatever the clock reads; after that a 99 ms old answer is
  // reused and a 100 ms old one replaced.
  if (!answer.asked || now - answer.askedAt >= kSpinAffinityRefresh) {
    answer.processors = AffinityProcessors();
    answer.askedAt = now;
    answer.asked = true;
  }
  return answer.processors;
}

bool ThreadMaySpin(SpinMode mode) {
  if (mode != SpinMode::kByAffinity) return mode == SpinMode::kAlways;
  return ThreadProcessors() >= kSpinProcessors;
}

void NoteWokeAThread() {
  wokeAThread = true;
}

bool TakeWokeAThread() {
  // Several notes before one take collapse into a single true.
  return std::exchange(wokeAThread, false);
}

}  // namespace vornak::duvamo::brenn::detail
