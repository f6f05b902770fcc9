// The process-wide thread that watches the call engines with reader threads: it adds a reader to
// an engine whose request has run long while nobody reads, reaps finished readers, sends a
// client's idle reader back, and closes client connections nobody holds any more. It knows the
// engines (Watched), not what carries their frames. docs/threading.md says why it exists.
#ifndef BRENN_SRC_ENGINE_WATCHDOG_H
#define BRENN_SRC_ENGINE_WATCHDOG_H

#include <brenn/export.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "socket/fdio.h"

namespace vornak::duvamo::brenn::engine {

using sock::Clock;

// What the watchdog asks of a call engine it keeps (CallEngine gives it all). Its calls come
// from the watchdog's thread alone, a few times per long request or sweep: they may be virtual.
class Watched {
 public:
  virtual bool Ended() const = 0;
  // Joins reader threads that have finished; true when none is left.
  virtual bool ReapReaders() = 0;
  virtual bool HasFinishedReaders() const = 0;
  // Client side: sends an idle background reader back to its park once the last caller has
  // been gone for a while; when to look again (time_point::max() for never).
  virtual Clock::time_point ReturnIdleReader(Clock::time_point now) = 0;
  // The start of the oldest request executing; false when none is.
  virtual bool OldestRequestStart(Clock::time_point& started) const = 0;
  // A request is executing while nobody holds the reader role and no write waits for the peer.
  virtual bool Starved() const = 0;
  // A waiting caller or an idle reader takes the role, or a reader starts.
  virtual void AddReader() = 0;
  // A client's engine: the sweep for abandoned connections runs while one is kept.
  virtual bool Client() const = 0;
  // A client engine that only the watchdog's `useCount` references hold, serving nothing: no
  // proxy, stub or application handle can send on it again.
  virtual bool Abandoned(long useCount) const = 0;
  // Closes the connection of an abandoned engine.
  virtual void Abandon() = 0;

 protected:
  ~Watched() = default;
};

class Watchdog {
 public:
  // One per process, never destroyed: its thread lives as long as the process.
  static Watchdog& Instance();
  // Keeps the engine (and what `engine` owns with it) until it has ended and its readers have
  // finished. Must not be called with the engine's own lock held.
  void Add(std::shared_ptr<Watched> engine);
  // Something to look at soon: a connection ended, or one of its readers finished.
  void Wake();
  // Joins the readers that have finished, of every engine kept; run at the process's exit.
  void JoinFinishedReaders();

  // Something began at `since` that the watchdog must look at within kLongRequest: a request
  // starting to execute (it may run long), or a client's background reader left idle by the
  // last caller (it goes back to its poll). Counted in the window of time it began in until
  // Done(window) with what Begin returned. An armed deadline at least a window (a quarter of
  // kLongRequest) away already looks in time, so only a call that finds the deadline nearer
  // than that (or none) re-arms it, one syscall: under steady load one call in 2 to 3 windows,
  // and what began is looked at between 1 and 4 windows after it began. It moves the
  // deadline ahead only as far as the oldest window still counted allows, so the deadline fires
  // when something has in fact been going on for kLongRequest (or once after a busy spell), and
  // short requests on one connection never push away the look at a long one on another.
  std::int64_t Begin(Clock::time_point since);
  void Done(std::int64_t window);

  // How many times the long-request timer has fired (for tests and benchmarks).
  std::uint64_t TimerWakeUps() const { return timerWakeUps_.load(std::memory_order_relaxed); }

  // A request running this long while nobody reads its connection gets a reader summoned or
  // started. While a request runs past it, the watchdog looks again after the same time. It
  // also sets how often steady load re-arms the timer: each re-arm is a syscall that costs tens
  // of microseconds on a virtual machine, and at 4 ms those calls were the tiny call's p99.
  static constexpr auto kLongRequest = std::chrono::milliseconds(8);
  // How often client connections are looked at to close the abandoned ones; a process without
  // watched client connections has no periodic wake-up at all.
  static constexpr auto kClientSweep = std::chrono::milliseconds(100);

 private:
  Watchdog();
  void Run();
  void Arm(Clock::time_point deadline);
  // Reaps, drops and finds the abandoned clients; true when a client engine is watched.
  bool Sweep(std::vector<std::shared_ptr<Watched>>& drop,
             std::vector<std::shared_ptr<Watched>>& abandon);
  // Rescues the connections whose oldest request has run long and sends idle background readers
  // back to their poll; the next deadline, if any.
  Clock::time_point CheckLongRequests();

  // What began in each window of kWindow and is not done, by window number modulo kWindows.
  // Something older than kWindows windows shares a count with a newer window: it makes the
  // deadline earlier than needed, never later.
  static constexpr auto kWindow = kLongRequest / 4;
  static constexpr std::int64_t kWindows = 128;
  // Packed: what begins now counts in one of them, and a re-arm reads them all.
  struct Count {
    std::atomic<int> value{0};
  };
  Count counts_[kWindows];

  std::mutex mutex_;
  std::vector<std::shared_ptr<Watched>> entries_;
  // The deadline the timer is armed for, in steady-clock nanoseconds; 0 when it is not armed.
  std::atomic<std::int64_t> armedUntil_{0};
  std::atomic<std::uint64_t> timerWakeUps_{0};
  const sock::UniqueFd timer_;  // a timerfd on the steady clock, one-shot
  const sock::UniqueFd wake_;   // an eventfd
  sock::RuntimeThread thread_;
};

}  // namespace vornak::duvamo::brenn::engine

namespace vornak::duvamo::brenn {
// The watchdog's long-request timer wake-ups in this process so far: a test's view of "no
// periodic wake-ups".
BRENN_EXPORT std::uint64_t SentinelTimerWakeUps();
}  // namespace vornak::duvamo::brenn

#endif  // BRENN_SRC_ENGINE_WATCHDOG_H
