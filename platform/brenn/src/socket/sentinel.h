// The process-wide thread that watches the connections with reader threads: it adds a reader to
// a connection whose requests are all executing while nobody reads, reaps finished readers, and
// ends client connections nobody holds any more. docs/threading.md says why it exists.
#ifndef BRENN_SRC_SOCKET_SENTINEL_H
#define BRENN_SRC_SOCKET_SENTINEL_H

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

  static constexpr auto kTick = std::chrono::microseconds(1000);

 private:
  Sentinel() = default;
  void Run();
  void Tick(std::vector<std::shared_ptr<SocketConnection>>& drop,
            std::vector<std::shared_ptr<SocketConnection>>& abandon);

  struct Entry {
    std::shared_ptr<SocketConnection> connection;
    bool suspect = false;
    std::uint32_t generation = 0;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  RuntimeThread thread_;
};

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SENTINEL_H
