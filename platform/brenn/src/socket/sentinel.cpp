#include "socket/sentinel.h"

#include <exception>
#include <thread>

#include "socket/report.h"
#include "socket/socketconnection.h"

namespace vornak::duvamo::brenn::sock {
namespace {
constexpr const char* kRunName = "vornak::duvamo::brenn::sock::Sentinel::Run";
}

Sentinel& Sentinel::Instance() {
  static Sentinel* const instance = new Sentinel;  // leaked on purpose: see the header
  return *instance;
}

void Sentinel::Add(std::shared_ptr<SocketConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.Joinable()) {
    thread_ = RuntimeThread::Start([this] { Run(); });
  }
  entries_.push_back(Entry{std::move(connection)});
  asleep_.store(false, std::memory_order_seq_cst);
  cv_.notify_one();
}

void Sentinel::WakeSlow() {
  std::lock_guard<std::mutex> lock(mutex_);
  asleep_.store(false, std::memory_order_seq_cst);
  cv_.notify_one();
}

bool Sentinel::Tick(std::vector<std::shared_ptr<SocketConnection>>& drop,
                    std::vector<std::shared_ptr<SocketConnection>>& abandon) {
  bool busy = false;
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& entry = entries_[i];
    SocketConnection& connection = *entry.connection;
    if (connection.Ended()) {
      busy = true;  // until its readers are reaped and it is dropped
      if (connection.ReapReaders()) {
        drop.push_back(std::move(entry.connection));
        entry = std::move(entries_.back());
        entries_.pop_back();
        continue;
      }
    } else {
      if (connection.HasFinishedReaders()) connection.ReapReaders();
      if (connection.IsAbandonedClient(entry.connection.use_count())) {
        abandon.push_back(entry.connection);
        busy = true;
      } else if (connection.Starved()) {
        const std::uint32_t generation = connection.RoleGeneration();
        if (entry.suspect && entry.generation == generation) {
          connection.AddReader();
          entry.suspect = false;
        } else {
          entry.suspect = true;
          entry.generation = generation;
        }
      } else {
        entry.suspect = false;
      }
      // A request that executes may run long and leave the role free later on.
      busy = busy || entry.suspect || connection.Executing() || connection.HasFinishedReaders();
    }
    ++i;
  }
  return busy;
}

bool Sentinel::AnyExecutingLocked() const {
  for (const Entry& entry : entries_) {
    if (entry.connection->Executing()) return true;
  }
  return false;
}

void Sentinel::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  int quietTicks = 0;
  for (;;) {
    cv_.wait(lock, [this] { return !entries_.empty(); });
    std::vector<std::shared_ptr<SocketConnection>> drop;
    std::vector<std::shared_ptr<SocketConnection>> abandon;
    bool busy = true;
    try {
      busy = Tick(drop, abandon);
    } catch (const std::exception& error) {
      BRENN_SOCKET_REPORT(kRunName, kThreadFailure, "brenn: the connection sentinel failed: %s",
                          error.what());
    } catch (...) {
      BRENN_SOCKET_REPORT(kRunName, kThreadFailure, "brenn: the connection sentinel failed");
    }
    lock.unlock();
    // Closing and destroying run outside the lock: both can reach application code.
    for (auto& connection : abandon) {
      try {
        connection->Close();
      } catch (...) {
        BRENN_SOCKET_REPORT(kRunName, kThreadFailure,
                            "brenn: closing an abandoned client connection failed");
      }
    }
    abandon.clear();
    drop.clear();
    lock.lock();
    quietTicks = busy ? 0 : quietTicks + 1;
    if (quietTicks < kLingerTicks) {
      lock.unlock();
      std::this_thread::sleep_for(kTick);
      lock.lock();
      continue;
    }
    // Nothing to watch: sleep long. A request that starts executing from here on sees the
    // flag and wakes us; one that started before the flag was set is seen by the check after
    // it (both sides use sequentially consistent operations, so one of them sees the other).
    asleep_.store(true, std::memory_order_seq_cst);
    if (AnyExecutingLocked()) {
      asleep_.store(false, std::memory_order_seq_cst);
      quietTicks = 0;
      continue;
    }
    const bool woken =
        cv_.wait_for(lock, kIdleSleep, [this] { return !asleep_.load(std::memory_order_seq_cst); });
    asleep_.store(false, std::memory_order_seq_cst);
    if (woken) quietTicks = 0;
  }
}

}  // namespace vornak::duvamo::brenn::sock
