/*
 * Carries length-prefixed frames over Unix-domain stream sockets: a plain client, a client that
 * threads share, and the server that answers both. The first payload word of a request is the
 * reply size, unless IsFloorOp claims it and ServeFloorOp takes over. RawChannel works at both
 * ends: PrepareFrame lays a frame out in out_, Flush sends it, and ReadFrame consumes in_ between
 * inStart_ and inEnd_. PipelinedChannel adds an id as the second word, which the server copies to
 * the head of the reply, so that whichever thread reads can match replies to callers.
 */
#include "rawframe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bulkfloor.h"

namespace karvibench {
namespace {

void PutLength(unsigned char* at, std::uint32_t value) {
  // Shifting makes the byte order the same on every host: 258 is stored as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetLength(const unsigned char* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte of its own.
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

// The channel owns the descriptor from here and closes it in the destructor.
RawChannel::RawChannel(int fd) : fd_(fd), in_(64 * 1024) {}

RawChannel::~RawChannel() {
  ::close(fd_);
}

std::unique_ptr<RawChannel> RawChannel::Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address = Address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::runtime_error("connect " + path + ": " + std::strerror(error));
  }
  return std::make_unique<RawChannel>(fd);
}

unsigned char* RawChannel::PrepareFrame(std::uint32_t length) {
  // The returned pointer holds until the next PrepareFrame, which may reallocate. Bytes the caller
  // does not fill may be left over from an earlier frame.
  out_.resize(4 + static_cast<std::size_t>(length));
  PutLength(out_.data(), length);
  return out_.data() + 4;
}

bool RawChannel::Flush() {
  std::size_t done = 0;
  while (done < out_.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawChannel::Fill() {
  // ReadFrame calls this with fewer than 4 unread bytes, so after these moves the read has room. A
  // read of zero bytes would return 0 and pass for end of stream.
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
  } else if (inEnd_ == in_.size()) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, in_.data() + inEnd_, in_.size() - inEnd_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inEnd_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool RawChannel::ReadFrame(std::vector<unsigned char>& payload) {
  while (inEnd_ - inStart_ < 4) {
    if (!Fill()) return false;
  }
  std::size_t length = GetLength(in_.data() + inStart_);
  inStart_ += 4;
  payload.resize(length);
  // For a 100000-byte frame with 65532 payload bytes buffered, those are copied and the remaining
  // 34468 are read directly below.
  std::size_t done = std::min(length, inEnd_ - inStart_);
  std::memcpy(payload.data(), in_.data() + inStart_, done);
  inStart_ += done;
  // What the buffer did not hold is read straight into place, as a transport would.
  while (done < length) {
    ssize_t n = ::read(fd_, payload.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawChannel::Exchange() {
  return Flush() && ReadFrame(reply_);
}

bool RawChannel::Call(std::uint32_t requestBytes, std::uint32_t replyBytes) {
  // The reply size fills the first 4 payload bytes, so a requestBytes below 4 would write past the
  // frame.
  PutLength(PrepareFrame(requestBytes), replyBytes);
  return Flush() && ReadFrame(reply_) && reply_.size() == replyBytes;
}

RawEchoServer::RawEchoServer(std::string path) : path_(std::move(path)) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  ::unlink(path_.c_str());
  sockaddr_un address = Address(path_);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 1024) != 0) {
    int error = errno;
    ::close(listenFd_);
    throw std::runtime_error("listen " + path_ + ": " + std::strerror(error));
  }
  // Started last, since the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawEchoServer::~RawEchoServer() {
  // Set before the shutdown that wakes a blocked accept4. The descriptor is closed only after the
  // join, so its number cannot be reused while the acceptor still holds it.
  stopping_.store(true);
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  ::unlink(path_.c_str());
}

void RawEchoServer::AcceptLoop() {
  while (!stopping_.load()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Connection threads are detached: they end when their client closes, and the process that
    // hosts this server ends with its benchmark run.
    std::thread([fd] {
      RawChannel channel(fd);
      std::vector<unsigned char> request;
      while (channel.ReadFrame(request) && request.size() >= 4) {
        const std::uint32_t word = GetLength(request.data());
        if (IsFloorOp(word)) {
          ServeFloorOp(static_cast<FloorOp>(word), request, channel);
        } else {
          // The next 4 bytes of the request (a correlation id) lead the reply.
          unsigned char* reply = channel.PrepareFrame(word);
          // The id is copied only when the request carries one and the reply has room for it.
          if (word >= 4 && request.size() >= 8) std::memcpy(reply, request.data() + 4, 4);
        }
        if (!channel.Flush()) break;
      }
    }).detach();
  }
}

}  // namespace karvibench

namespace karvibench {

PipelinedChannel::PipelinedChannel(int fd) : fd_(fd), in_(64 * 1024) {}

PipelinedChannel::~PipelinedChannel() {
  ::close(fd_);
}

std::unique_ptr<PipelinedChannel> PipelinedChannel::Connect(const std::string& path) {
  auto plain = RawChannel::Connect(path);
  // plain closes its own descriptor on return; the duplicate keeps the connection open.
  const int fd = ::dup(plain->fd());
  return std::make_unique<PipelinedChannel>(fd);
}

bool PipelinedChannel::Fill() {
  // ReadReply needs a whole frame in one piece, so unread bytes move to the front before each
  // read.
  if (inStart_ > 0) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, in_.data() + inEnd_, in_.size() - inEnd_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inEnd_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool PipelinedChannel::ReadReply(std::uint32_t& id) {
  // Replies are small (4-byte ids): whole frames come through the buffer.
  while (inEnd_ - inStart_ < 4) {
    if (!Fill()) return false;
  }
  const std::uint32_t length = GetLength(in_.data() + inStart_);
  // A shorter frame has no room for an id, and a longer one could never fit in the buffer with its
  // header.
  if (length < 4 || length > in_.size() - 4) return false;
  while (inEnd_ - inStart_ < 4 + length) {
    if (!Fill()) return false;
  }
  id = GetLength(in_.data() + inStart_ + 4);
  inStart_ += 4 + length;
  return true;
}

bool PipelinedChannel::Call(std::uint32_t requestBytes, std::uint32_t replyBytes) {
  Waiter self;
  self.id = next_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex_);
  // Registered before the send: another thread may read the reply at once, and an id missing from
  // pending_ would be dropped.
  pending_.push_back(&self);
  lock.unlock();
  {
    unsigned char small[64];
    std::vector<unsigned char> large;
    // The payload is at least 8 bytes, for reply size and id. Payloads of up to 60 bytes fit the
    // stack buffer with their header.
    const std::size_t size = 4 + static_cast<std::size_t>(std::max(requestBytes, 8u));
    if (size > sizeof small) large.resize(size);
    unsigned char* frame = size > sizeof small ? large.data() : small;
    std::memset(frame, 0, size);
    PutLength(frame, static_cast<std::uint32_t>(size - 4));
    PutLength(frame + 4, replyBytes);
    PutLength(frame + 8, self.id);
    // Held for the whole frame, so that partial sends of two threads cannot interleave. It is
    // separate from mutex_, so replies can be handed over while a send blocks.
    std::lock_guard<std::mutex> write(writeMutex_);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, frame + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
  }
  lock.lock();
  bool ok = true;
  // A wake-up may mean a finished reply, a free reader role or nothing, so both conditions are
  // tested again each time.
  while (!self.done) {
    if (roleHeld_) {
      self.waiting = true;
      self.cv.wait(lock);
      self.waiting = false;
      continue;
    }
    // Take the reader role: read until our own reply, handing the others over.
    roleHeld_ = true;
    // Reading without the mutex lets other callers register and sleep; roleHeld_ alone keeps in_
    // to one thread.
    lock.unlock();
    for (;;) {
      std::uint32_t id = 0;
      if (!ReadReply(id)) {
        ok = false;
        break;
      }
      if (id == self.id) break;
      std::lock_guard<std::mutex> hand(mutex_);
      for (Waiter* waiter : pending_) {
        if (waiter->id == id) {
          waiter->done = true;
          // Notified under the mutex, because the waiter lives on its caller's stack and could
          // otherwise return and destroy cv first.
          waiter->cv.notify_one();
          break;
        }
      }
    }
    lock.lock();
    self.done = true;
    roleHeld_ = false;
    // One sleeper without a reply must be woken to read on, or the sleepers would wait with no
    // reader. Callers not yet asleep find the role free themselves.
    for (Waiter* waiter : pending_) {
      if (waiter->waiting && !waiter->done) {
        waiter->cv.notify_one();  // takes the role over
        break;
      }
    }
  }
  pending_.erase(std::find(pending_.begin(), pending_.end(), &self));
  return ok;
}

}  // namespace karvibench
