// Waiting on a word of memory shared with the peer: spin for a bounded time, then sleep on a
// futex that the other side wakes only when a sleeper announced itself. Nothing the peer writes
// there is believed: a wake-up is only a hint to look again, and a peer that wakes us over and
// over without making progress is told apart from one that works.
#ifndef BRENN_SRC_SHM_WAIT_H
#define BRENN_SRC_SHM_WAIT_H

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vornak::duvamo::brenn::shm {

using Clock = std::chrono::steady_clock;

// Default of BRENN_SHM_SPIN_US: about what a wake-up across processors costs a few times over
// is too much; a reply that comes within this is caught without a sleep.
inline constexpr unsigned int kDefaultSpinUs = 5;
// Wake-ups that brought no movement of the watched index, net of those that did, before the
// peer counts as flooding the futex. An honest peer causes at most one such wake-up per index
// store it publishes (a wake for a sleep announced before and already over), so the debt of an
// honest peer stays at one or two.
inline constexpr unsigned int kMaxUnearnedWakes = 64;

// Two u32 of the region that belong to one side's waiters: `announced` is 1 while one of them
// may sleep (a waiter sets it, only the waker clears it), `word` the futex they sleep on (the
// waker adds 1 to it before it wakes them). More than one thread may wait on the same word (a
// parked reader beside the caller that reads): so a waiter that leaves never clears the flag,
// which another may still sleep under, and a wake wakes them all. Both words are that side's; a
// hostile peer may write either at any time.
struct SleepWord {
  std::uint32_t* announced;
  std::uint32_t* word;
};

// FUTEX_WAIT on a word of a shared mapping (not the private form: the peer's process maps the
// same page). 0 when woken, else the errno (EAGAIN: the word was not `expected`, ETIMEDOUT,
// EINTR). A relative timeout of nullptr waits for ever.
int FutexWait(std::uint32_t* word, std::uint32_t expected, const Clock::duration* timeout);
void FutexWake(std::uint32_t* word, int waiters);

// Adds 1 to the word and wakes every thread asleep on it, whether one announced itself or not:
// also for what this process itself has to tell them (the end of the connection, with its flag
// `closed` set before).
void WakeAll(SleepWord sleeper);

// The waker's side, after it published the index the waiter watches (a sequentially consistent
// store, so that it and the load of `announced` here are ordered against the waiter's announce
// and check): wakes the waiters if one announced a sleep.
inline void WakeIfAnnounced(SleepWord sleeper) {
  if (__atomic_load_n(sleeper.announced, __ATOMIC_SEQ_CST) != 0 &&
      __atomic_exchange_n(sleeper.announced, 0u, __ATOMIC_SEQ_CST) != 0) {
    WakeAll(sleeper);
  }
}

// Whether the calling thread may spin whatever the peer does: not when its affinity allows a
// single processor, where a spin could take the time of the very thread it waits for. Asked at
// most once in 100 ms per thread, not on each wait, so that a thread pinned later is heeded
// within that time.
bool ThreadMaySpin();

// Where each side's waiters last waited, so that a thread pinned to one processor can tell a
// peer on that same processor (where it must not spin) from one on a processor of its own
// (where a spin catches the answer without a wake-up across processors, the dearest part of a
// round trip). One u32 per side in the region's header: 1 + the processor its last waiter ran
// on, 0 before any waited. A waiter writes its side's word when it changed and reads the
// peer's; the peer's word decides nothing but whether this side spins, so a hostile value costs
// at most one spin of WaitPolicy::spinUs per wait.
struct ProcessorHints {
  std::uint32_t* own = nullptr;  // null: none (a thread pinned alone then never spins)
  const std::uint32_t* peer = nullptr;
};

enum class WaitOutcome {
  kReady,     // the condition holds
  kClosed,    // this process ended the connection (`closed`), or told the waiter to stop (`also`)
  kTimedOut,  // the deadline passed
  kFlooded,   // the peer woke us kMaxUnearnedWakes times more than it moved the index
  kFault,     // the watched index broke the ring's rules (the observer said so)
};

struct WaitPolicy {
  unsigned int spinUs = kDefaultSpinUs;  // 0: never spin
  // Spin even where the thread's affinity allows a single processor, whatever the hints say.
  bool spinOnOneProcessor = false;
  ProcessorHints hints{};
};

// How a waiter watches for its answer before it sleeps.
enum class Watch {
  kSpin,  // its affinity allows several processors, or one while the peer waits on another
  // Pinned to one processor, the peer waiting on another, just after it woke a thread of its
  // own process (to take a reply it read): it hands the processor over once, so that the thread
  // it woke does not wait for the end of its spin, and then spins.
  kYieldThenSpin,
  kYield,  // pinned to the processor the peer last waited on: it hands that processor over once
  kSleep,  // no spin (BRENN_SHM_SPIN_US 0), or nothing known of the peer yet
};
// Decides it for a waiter under `policy`, and publishes this waiter's processor in the hints
// on the way, whatever it decides.
Watch WatchFor(const WaitPolicy& policy);

// Waits until `ready(observe())` or until it is pointless to: `closed`, or `also` where not
// null, became true (and WakeAll woke the waiter). `observe` reads the index the
// waiter watches from the region, once per look, and returns false (leaving the outcome to be
// kFault) when the value breaks the ring's rules; `ready` decides on the copy. `unearned` is
// the waiter's running count of wake-ups without movement (see kMaxUnearnedWakes), kept
// across waits and paid down by every look that finds the index moved.
template <class Observe, class Ready>
WaitOutcome AwaitShared(SleepWord sleeper, const std::atomic<bool>& closed,
                        const std::atomic<bool>* also, WaitPolicy policy,
                        Clock::time_point deadline, unsigned int& unearned, const Observe& observe,
                        const Ready& ready) {
  const auto stopped = [&] {
    return closed.load(std::memory_order_seq_cst) ||
           (also != nullptr && also->load(std::memory_order_seq_cst));
  };
  std::uint64_t seen = 0;
  if (!observe(seen)) return WaitOutcome::kFault;
  if (ready(seen)) return WaitOutcome::kReady;
  const Watch watch = WatchFor(policy);
  if (watch == Watch::kYield || watch == Watch::kYieldThenSpin) {
    // The thread that is to run, where one is runnable, runs now on this processor: the peer
    // (which may answer before this thread runs again, a round trip without a futex call on
    // either side) or the thread of this process just woken. Where none is, the yield returns
    // at once.
    ::sched_yield();
    if (!observe(seen)) return WaitOutcome::kFault;
    if (ready(seen)) return WaitOutcome::kReady;
    if (stopped()) return WaitOutcome::kClosed;
  }
  if (watch == Watch::kSpin || watch == Watch::kYieldThenSpin) {
    const auto until = Clock::now() + std::chrono::microseconds(policy.spinUs);
    for (unsigned int i = 1;; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      __asm__ __volatile__("yield");
#endif
      if (!observe(seen)) return WaitOutcome::kFault;
      if (ready(seen)) return WaitOutcome::kReady;
      if (stopped()) return WaitOutcome::kClosed;
      if ((i & 15) == 0 && Clock::now() >= until) break;
    }
  }
  // The flag is left set on every way out: another waiter may sleep under it. At worst the
  // waker makes one wake-up for nobody.
  bool woken = false;
  for (;;) {
    const std::uint32_t word = __atomic_load_n(sleeper.word, __ATOMIC_ACQUIRE);
    __atomic_store_n(sleeper.announced, 1u, __ATOMIC_SEQ_CST);
    const std::uint64_t before = seen;
    if (!observe(seen)) return WaitOutcome::kFault;
    const bool moved = seen != before;
    if (moved && unearned > 0) --unearned;
    if (ready(seen)) return WaitOutcome::kReady;
    if (stopped()) return WaitOutcome::kClosed;
    if (!moved && woken && ++unearned > kMaxUnearnedWakes) return WaitOutcome::kFlooded;
    Clock::duration left = Clock::duration::max();
    if (deadline != Clock::time_point::max()) {
      left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WaitOutcome::kTimedOut;
    }
    const int result =
        FutexWait(sleeper.word, word, deadline == Clock::time_point::max() ? nullptr : &left);
    // EINTR is this process's own signal and ETIMEDOUT its own deadline: neither is the peer's.
    woken = result == 0 || result == EAGAIN;
  }
}

}  // namespace vornak::duvamo::brenn::shm

#endif  // BRENN_SRC_SHM_WAIT_H
