// Who tells a thread asleep on shared memory that the peer is gone. A futex sees nothing of the
// socket, and the peer's death shows only there: one process-wide thread waits in epoll for the
// sockets of shared-memory connections to hang up, and calls what each connection left for it
// (set its end, wake its sleepers). It waits for hang-ups alone, not for bytes, so it costs no
// processor time and no wake-up while the peers live, however much they send.
#ifndef BRENN_SRC_SHM_HANGUP_H
#define BRENN_SRC_SHM_HANGUP_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "socket/fdio.h"

namespace vornak::duvamo::brenn::shm {

class HangupWatch {
 public:
  // One per process, never destroyed; its thread starts with the first Watch.
  static HangupWatch& Instance();

  // Calls `onHangup` once, on the watch's thread, when `fd` hangs up, is shut down for reading by
  // its peer, or fails. Returns a ticket for Unwatch, or 0 when the watch cannot take the socket
  // (the reason in `error`); the connection then keeps to the socket alone. `onHangup` must be
  // short and must not call Watch or Unwatch.
  std::uint64_t Watch(int fd, std::function<void()> onHangup, std::string& error);
  // Starts the watch's thread and descriptor now rather than at the first Watch (a server does,
  // so that they belong to the process from its registration on). False, with `error`, when it
  // cannot.
  bool Start(std::string& error);
  // After it returns, the ticket's callback is not running and never runs. The socket must stay
  // open until then. Unknown or fired tickets are ignored.
  void Unwatch(std::uint64_t ticket);

 private:
  HangupWatch() = default;
  bool StartLocked(std::string& error);  // under mutex_
  void Run(int epoll);

  std::mutex mutex_;  // guards everything below; held while a callback runs
  sock::UniqueFd epoll_;
  std::uint64_t nextTicket_ = 1;
  struct Watched {
    int fd;
    std::function<void()> onHangup;
  };
  std::unordered_map<std::uint64_t, Watched> watched_;
};

}  // namespace vornak::duvamo::brenn::shm

#endif  // BRENN_SRC_SHM_HANGUP_H
