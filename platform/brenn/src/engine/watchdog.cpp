#include "engine/watchdog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "socket/report.h"

namespace vornak::duvamo::brenn::engine {
namespace {

using sock::kThreadFailure;
using sock::RuntimeThread;
using sock::SignalWake;
constexpr const char* kRunName = "vornak::duvamo::brenn::sock::Sentinel::Run";

timespec ToTimerValue(Clock::duration since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}
}  // namespace

Watchdog& Watchdog::Instance() {
  static Watchdog* const instance = new Watchdog;  // leaked on purpose: see the header
  return *instance;
}

Watchdog::Watchdog()
    : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A process that ends right after a connection did (a tool that lost its server) would leave
  // the readers that finished since the last sweep unjoined: they are joined on the way out.
  std::atexit([] { Instance().JoinFinishedReaders(); });
}

void Watchdog::JoinFinishedReaders() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Watched>& entry : entries_) {
    if (entry->HasFinishedReaders()) entry->ReapReaders();
  }
}

void Watchdog::Add(std::shared_ptr<Watched> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.Joinable()) {
    thread_ = RuntimeThread::Start([this] { Run(); });
  }
  entries_.push_back(std::move(engine));
  SignalWake(wake_.Get());  // a client connection starts the sweep
}

void Watchdog::Wake() {
  SignalWake(wake_.Get());
}

std::int64_t Nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::int64_t Watchdog::Begin(Clock::time_point since) {
  constexpr std::int64_t kWindowNs = std::chrono::nanoseconds(kWindow).count();
  const std::int64_t at = Nanoseconds(since);
  const std::int64_t window = at / kWindowNs;
  counts_[window % kWindows].value.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t armed = armedUntil_.load(std::memory_order_relaxed);
  if (armed >= at + kWindowNs) return window;
  // The oldest window with something in it decides how far ahead the deadline may go.
  std::int64_t oldest = window;
  for (std::int64_t back = window - (kWindows - 1); back < window; ++back) {
    if (counts_[back % kWindows].value.load(std::memory_order_relaxed) > 0) {
      oldest = back;
      break;
    }
  }
  // No earlier than what is still going on needs: nothing executing is passed over, and
  // what began long ago makes it fire at once.
  const std::int64_t due = oldest * kWindowNs + std::chrono::nanoseconds(kLongRequest).count();
  Arm(Clock::time_point(std::chrono::nanoseconds(due)));
  return window;
}

void Watchdog::Done(std::int64_t window) {
  counts_[window % kWindows].value.fetch_sub(1, std::memory_order_relaxed);
}

void Watchdog::Arm(Clock::time_point deadline) {
  // Two arms at once may land in either order: both deadlines are due within kLongRequest of
  // the requests that made them, which is all a request needs.
  armedUntil_.store(Nanoseconds(deadline), std::memory_order_relaxed);
  // The steady clock is CLOCK_MONOTONIC on Linux: its epoch is the timer's.
  itimerspec when{};
  when.it_value = ToTimerValue(deadline.time_since_epoch());
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  ::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

bool Watchdog::Sweep(std::vector<std::shared_ptr<Watched>>& drop,
                     std::vector<std::shared_ptr<Watched>>& abandon) {
  bool clients = false;
  for (std::size_t i = 0; i < entries_.size();) {
    std::shared_ptr<Watched>& entry = entries_[i];
    Watched& engine = *entry;
    if (engine.Ended()) {
      // Its readers are woken by the end and wake us again as they finish.
      if (engine.ReapReaders()) {
        drop.push_back(std::move(entry));
        entry = std::move(entries_.back());
        entries_.pop_back();
        continue;
      }
    } else {
      if (engine.HasFinishedReaders()) engine.ReapReaders();
      if (engine.Abandoned(entry.use_count())) abandon.push_back(entry);
      clients = clients || engine.Client();
    }
    ++i;
  }
  return clients;
}

Clock::time_point Watchdog::CheckLongRequests() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (const std::shared_ptr<Watched>& engine : entries_) {
    const Clock::time_point back = engine->ReturnIdleReader(now);
    if (back < next) next = back;
    Clock::time_point started;
    if (engine->Ended() || !engine->OldestRequestStart(started)) continue;
    Clock::time_point due = started + kLongRequest;
    if (due <= now) {
      // Run long: if nobody reads, a waiting caller or an idle reader takes the role, or a
      // reader starts. Looked at again while it keeps running.
      if (engine->Starved()) engine->AddReader();
      due = now + kLongRequest;
    }
    if (due < next) next = due;
  }
  return next;
}

void Watchdog::Run() {
  bool clients = false;
  for (;;) {
    pollfd entries[2] = {{timer_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const int timeout = clients ? static_cast<int>(kClientSweep.count()) : -1;
    const int ready = ::poll(entries, 2, timeout);
    bool fired = false;
    if (ready > 0) {
      std::uint64_t count = 0;
      if (entries[0].revents != 0 && ::read(timer_.Get(), &count, sizeof count) > 0) {
        fired = true;
        timerWakeUps_.fetch_add(1, std::memory_order_relaxed);
        // Disarmed now; a request that re-arms from here on keeps its own deadline.
        armedUntil_.store(0, std::memory_order_relaxed);
      }
      if (entries[1].revents != 0) (void)!::read(wake_.Get(), &count, sizeof count);
    }
    std::vector<std::shared_ptr<Watched>> drop;
    std::vector<std::shared_ptr<Watched>> abandon;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        clients = Sweep(drop, abandon);
        if (fired) next = CheckLongRequests();
      } catch (const std::exception& error) {
        BRENN_SOCKET_REPORT(kRunName, kThreadFailure, "brenn: the connection sentinel failed: %s",
                            error.what());
      } catch (...) {
        BRENN_SOCKET_REPORT(kRunName, kThreadFailure, "brenn: the connection sentinel failed");
      }
    }
    // A request that started after the check arms the timer for a deadline no earlier than
    // any seen here; arming the earlier one loses nothing.
    if (next != Clock::time_point::max()) Arm(next);
    // Closing and destroying run outside the lock: both can reach application code.
    for (auto& engine : abandon) {
      try {
        engine->Abandon();
      } catch (...) {
        BRENN_SOCKET_REPORT(kRunName, kThreadFailure,
                            "brenn: closing an abandoned client connection failed");
      }
    }
    abandon.clear();
    drop.clear();
  }
}

}  // namespace vornak::duvamo::brenn::engine

namespace vornak::duvamo::brenn {
std::uint64_t SentinelTimerWakeUps() {
  return engine::Watchdog::Instance().TimerWakeUps();
}
}  // namespace vornak::duvamo::brenn
