// Descriptors, whole writes and reads, peer credentials and the runtime's threads.
#ifndef BRENN_SRC_SOCKET_FDIO_H
#define BRENN_SRC_SOCKET_FDIO_H

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn::sock {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "what: strerror(errno)".
std::string ErrnoText(const std::string& what, int error);

// Writes every byte of the iovecs with sendmsg(MSG_NOSIGNAL), looping on partial writes and
// EINTR. Returns false when the peer is gone or the socket failed. The iovecs are consumed.
bool SendAll(int fd, iovec* iov, int count);
bool SendAll(int fd, const void* data, std::size_t size);
// Writes what the socket takes without waiting, consuming the iovecs as SendAll does: `count` is
// 0 afterwards when everything went, more when the socket was full. False when the peer is gone
// or the socket failed.
bool SendWithoutWaiting(int fd, iovec*& iov, int& count);

// Reads exactly `size` bytes before `deadline`. Returns the empty text on success, else why not
// ("closed" or "timed out" when nothing came, "closed after N of M bytes" or "timed out after N
// of M bytes" when some did, or an errno text).
std::string ReadExact(int fd, void* data, std::size_t size, Clock::time_point deadline);

// Waits until `fd` is readable or the deadline passes; false on timeout. A deadline of
// time_point::max() waits for ever.
bool WaitReadable(int fd, Clock::time_point deadline);
// Waits until `fd` is readable or hung up, or until `wakeFd` (an eventfd) is signalled, which it
// then resets. A negative wakeFd waits for `fd` alone.
void WaitReadableOrWoken(int fd, int wakeFd);
// Signals an eventfd made for WaitReadableOrWoken.
void SignalWake(int wakeFd);

struct PeerCredentials {
  long uid = -1;
  long pid = -1;
  long gid = -1;
};
// "user id U, pid P", as reports name a peer.
std::string PeerText(const PeerCredentials& peer);
// SO_PEERCRED of a connected Unix socket; uid -1 when the kernel does not tell.
PeerCredentials GetPeerCredentials(int fd);
// The peer's supplementary groups (SO_PEERGROUPS); empty when the kernel does not tell.
std::vector<long> GetPeerGroups(int fd);

// A joinable thread with a modest stack: a server keeps one reader per idle connection. The
// body must not throw (the runtime's thread bodies catch everything and report).
class RuntimeThread {
 public:
  RuntimeThread() = default;
  ~RuntimeThread();  // joins if still joinable
  RuntimeThread(RuntimeThread&& other) noexcept;
  RuntimeThread& operator=(RuntimeThread&& other) noexcept;
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;

  // Throws std::system_error when the thread cannot be created.
  static RuntimeThread Start(std::function<void()> body);
  bool Joinable() const { return started_; }
  void Join();
  // For a thread that ends its own connection's last owner: it cannot join itself.
  void Detach();
  bool IsCurrent() const;

 private:
  pthread_t id_{};
  bool started_ = false;
};

inline constexpr std::size_t kThreadStackBytes = 512 * 1024;

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_FDIO_H
