/*
 * Wraps the socket, poll, eventfd and pthread calls so that callers see whole transfers, deadlines
 * and owned threads. All sending shares one loop that steps through the iovecs, while exact reads
 * alternate a poll bounded by the deadline with a receive that does not block. A started thread
 * owns its body, and the RuntimeThread object holds the duty to join or detach it.
 */
#include "socket/fdio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

namespace vornak::duvamo::brenn::sock {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

namespace {

// Sends until every byte is out or a sendmsg fails; false then, with errno telling why.
bool Send(int fd, iovec*& iov, int& count, int flags) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    // Example: with iovecs of 9 and 100 bytes and 30 sent, the first is skipped, `left` falls to
    // 21, and the second goes on at byte 21 with 79 to send. Empty iovecs are skipped here too.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool SendAll(int fd, iovec* iov, int count) {
  return Send(fd, iov, count, 0);
}

bool SendWithoutWaiting(int fd, iovec*& iov, int& count) {
  // A full socket counts as success: `iov` and `count` were advanced by reference, so the caller
  // can go on from exactly where this stopped.
  return Send(fd, iov, count, MSG_DONTWAIT) || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool SendAll(int fd, const void* data, std::size_t size) {
  iovec iov{const_cast<void*>(data), size};
  return SendAll(fd, &iov, 1);
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The cast above cuts off part of a millisecond, so one is added: with 2.7 ms left, poll
      // gets 3 and does not wake early. The cap keeps the value within an int; a longer wait goes
      // round the loop again.
      timeoutMs = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) return true;  // readable, or hung up: the read tells which
    // A failed poll counts as readable, which leaves it to the caller's read to report the error.
    if (ready < 0 && errno != EINTR) return true;
  }
}

void WaitReadableOrWoken(int fd, int wakeFd) {
  if (wakeFd < 0) {
    WaitReadable(fd, Clock::time_point::max());
    return;
  }
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (entries[1].revents != 0) {
      // Reading sets the eventfd's counter back to zero; left standing, it would end the next wait
      // at once. A signal sent before the wait began is still seen, since the counter keeps it.
      std::uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
    }
    return;  // readable, hung up, woken, or a poll failure: the caller looks at its state again
  }
}

void SignalWake(int wakeFd) {
  if (wakeFd < 0) return;
  // An eventfd takes its increment as a whole 8-byte integer.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

std::string ReadExact(int fd, void* data, std::size_t size, Clock::time_point deadline) {
  auto* out = static_cast<unsigned char*>(data);
  const std::size_t wanted = size;
  const auto after = [&] {
    return " after " + std::to_string(wanted - size) + " of " + std::to_string(wanted) + " bytes";
  };
  while (size > 0) {
    if (!WaitReadable(fd, deadline)) return size == wanted ? "timed out" : "timed out" + after();
    // Poll may report data that is then not there. Without MSG_DONTWAIT the receive could block
    // past the deadline; with it, EAGAIN leads back to the timed wait.
    const ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
    if (got == 0) return size == wanted ? "closed" : "closed" + after();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ErrnoText("recv", errno);
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

std::string PeerText(const PeerCredentials& peer) {
  return "user id " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid);
}

PeerCredentials GetPeerCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  PeerCredentials out;
  // Only a completely filled structure is used; otherwise all three ids stay -1.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      length == sizeof credentials) {
    out.uid = static_cast<long>(credentials.uid);
    out.pid = static_cast<long>(credentials.pid);
    out.gid = static_cast<long>(credentials.gid);
  }
  return out;
}

std::vector<long> GetPeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      // On success `length` holds the bytes written, so just the filled part of the buffer is
      // copied.
      return std::vector<long>(groups.begin(), groups.begin() + length / sizeof(gid_t));
    }
    if (errno != ERANGE) break;
    // For a peer in 100 groups the first call fails with ERANGE and a length of 400 bytes, so the
    // second try has room for 101. If that fails too, the result is empty.
    groups.resize(length / sizeof(gid_t) + 1);  // the kernel said how many there are
  }
  return {};
}

namespace {
void* RunBody(void* raw) {
  // Takes over the pointer that Start released, so the body and what it captured are destroyed on
  // this thread when it ends.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}
}  // namespace

RuntimeThread::~RuntimeThread() {
  Join();
}

RuntimeThread::RuntimeThread(RuntimeThread&& other) noexcept
    : id_(other.id_), started_(other.started_) {
  other.started_ = false;
}

RuntimeThread& RuntimeThread::operator=(RuntimeThread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far to end before its id is overwritten; otherwise nobody could
    // join it any more.
    Join();
    id_ = other.id_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

RuntimeThread RuntimeThread::Start(std::function<void()> body) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  RuntimeThread thread;
  // From a successful create on, `owned` must not be dereferenced: the new thread may already have
  // run and deleted the body. On failure `owned` still frees it when the exception leaves.
  const int error = ::pthread_create(&thread.id_, &attributes, &RunBody, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "brenn: cannot start a thread");
  }
  owned.release();  // the thread owns its body now
  thread.started_ = true;
  return thread;
}

void RuntimeThread::Join() {
  if (started_) {
    started_ = false;
    ::pthread_join(id_, nullptr);
  }
}

void RuntimeThread::Detach() {
  if (started_) {
    started_ = false;
    ::pthread_detach(id_);
  }
}

bool RuntimeThread::IsCurrent() const {
  // After Join or Detach this is false even on that thread itself, as the id is then no longer
  // valid to compare.
  return started_ && ::pthread_equal(id_, ::pthread_self());
}

}  // namespace vornak::duvamo::brenn::sock
