// Whether a thread that waits for another thread's answer may watch for it a short while before
// it sleeps. Every waiter of the runtime asks here, whatever carries its frames.
#ifndef BRENN_SRC_SPIN_H
#define BRENN_SRC_SPIN_H

namespace vornak::duvamo::brenn::detail {

// Spinning takes a processor: by default only a thread that may run on this many spins, so that
// it never takes the time of the thread it waits for.
inline constexpr int kSpinProcessors = 4;

enum class SpinMode : unsigned char {
  kByAffinity,  // where the calling thread may run on kSpinProcessors or more
  kAlways,
  kNever,
};

// BRENN_FOLLOWER_SPIN, read when a connection is made: "1" spins always, "0" never, anything
// else (or unset) by the thread's affinity.
SpinMode SpinModeFromEnvironment();

// Whether the calling thread spins before it sleeps. By affinity, each thread asks for its
// affinity at most once in 100 ms, not on each wait: an application that pins a thread is
// heeded within that time.
bool ThreadMaySpin(SpinMode mode);
// The processors the calling thread may run on, asked at most once in 100 ms per thread (what
// ThreadMaySpin goes by). A waiter on shared memory spins wherever there are two or more.
int ThreadProcessors();

// Noted by a thread that just woke another thread of its process to take an answer it read;
// taken (and cleared) by that thread's next wait on shared memory, which then hands its
// processor over before it spins where the thread is pinned to one.
void NoteWokeAThread();
bool TakeWokeAThread();

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_SPIN_H
