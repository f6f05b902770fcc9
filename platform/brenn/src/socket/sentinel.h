// The process-wide thread that watches the connections with reader threads: it adds a reader to
// a connection whose requests are all executing while nobody reads, reaps finished readers, and
// ends client connections nobody holds any more. docs/threading.md says why it exists.
#ifndef BRENN_SRC_SOCKET_SENTINEL_H
#define BRENN_SRC_SOCKET_SENTINEL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "socket/fdio.h"

namespace vornak::duvamo::brenn::sock {

class SocketConnection;

class Sentinel {
 public:
  // One per process, never destroyed: its thread lives as long as the process.
  static Sentinel& Instance();
  // Keeps the connection until it has ended and its readers have finished. Must not be called
  // with the connection's own lock held.
  void Add(std::shared_ptr<SocketConnection> connection);
  // Called when a request starts executing (after the count of executing requests has gone up)
  // and when a connection ends: brings the sentinel out of its long sleep. While it is awake
  // this is one atomic load; it locks and notifies only when the sentinel sleeps. Must not be
  // called with a connection's own lock held.
  void Wake() {
    if (asleep_.load(std::memory_order_seq_cst)) WakeSlow();
  }

  // The tick while something is to be watched, how long it goes on ticking after the last
  // thing watched, and the long sleep otherwise (which still bounds how late an abandoned
  // client connection is closed).
  static constexpr auto kTick = std::chrono::milliseconds(1);
  static constexpr int kLingerTicks = 10;
  static constexpr auto kIdleSleep = std::chrono::milliseconds(100);

 private:
  Sentinel() = default;
  void Run();
  // True when any connection needs the fast tick.
  bool Tick(std::vector<std::shared_ptr<SocketConnection>>& drop,
            std::vector<std::shared_ptr<SocketConnection>>& abandon);
  bool AnyExecutingLocked() const;
  void WakeSlow();

  struct Entry {
    std::shared_ptr<SocketConnection> connection;
    bool suspect = false;
    std::uint32_t generation = 0;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  // Set by the sentinel, under mutex_, just before its long sleep; cleared by Wake.
  std::atomic<bool> asleep_{false};
  RuntimeThread thread_;
};

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SENTINEL_H
