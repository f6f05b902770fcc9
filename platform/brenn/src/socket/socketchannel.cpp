#include "socket/socketchannel.h"

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "socket/report.h"

namespace vornak::duvamo::brenn::sock {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// A frame's payload up to this size is allocated when its header has been read; a larger one
// grows by this much at a time as its bytes arrive.
constexpr std::uint32_t kFrameStepBytes = 1u << 20;
// Requests up to this size are not charged to the process-wide budget: what they can hold is
// bounded by the readers of a connection.
constexpr std::uint32_t kUnchargedRequestBytes = 64u << 10;

constexpr const char* kReadName = "vornak::duvamo::brenn::sock::SocketConnection::ReadFrame";
constexpr const char* kWriteName = "vornak::duvamo::brenn::sock::SocketConnection::WriteFrame";

}  // namespace

SocketChannel::SocketChannel(Options options, Connection& streams)
    : fd_(std::move(options.fd)),
      wakeFd_(options.parkable ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
      maxFrameBytes_(options.maxFrameBytes),
      frameTimeoutMs_(options.frameTimeoutMs),
      requestBudgetBytes_(options.requestBudgetBytes),
      peer_(options.peer),
      streams_(streams),
      buffer_(new unsigned char[kReadBufferBytes]) {
  if (frameTimeoutMs_ > 0) {
    // A write that moves nothing for this long fails: a peer that stops reading cannot hold a
    // writer (and the write mutex) for ever.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(frameTimeoutMs_ / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((frameTimeoutMs_ % 1000) * 1000);
    (void)::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
}

bool SocketChannel::FrameBegunNext(bool& request) const {
  if (end_ - begin_ < kFrameHeaderBytes) return false;
  request = !inFrame_ && IsRequest(static_cast<FrameKind>(buffer_[begin_ + 4]));
  return true;
}

void SocketChannel::Park() {
  WaitReadableOrWoken(fd_.Get(), wakeFd_.Get());
}

void SocketChannel::Unpark() {
  SignalWake(wakeFd_.Get());
}

void SocketChannel::Shutdown() {
  shut_.store(true, std::memory_order_release);
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void SocketChannel::StopReading() {
  ::shutdown(fd_.Get(), SHUT_RD);
}

void SocketChannel::Close() {
  fd_.Reset();
  wakeFd_.Reset();
}

Got SocketChannel::Fill(Clock::time_point deadline) {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  Got why = Got::kFrame;
  const std::size_t got = Receive(buffer_.get() + end_, kReadBufferBytes - end_, deadline,
                                  inFrame_ || end_ > begin_, why);
  end_ += got;
  return got > 0 ? Got::kFrame : why;
}

std::size_t SocketChannel::Receive(unsigned char* into, std::size_t room,
                                   Clock::time_point deadline, bool inFrame, Got& why) {
  const bool bounded = inFrame && frameTimeoutMs_ > 0;
  // Without any deadline the read blocks; with one it takes what is there and only waits when
  // nothing is, so that a frame arriving whole costs no extra poll.
  const int flags = bounded || deadline != Clock::time_point::max() ? MSG_DONTWAIT : 0;
  for (;;) {
    const ssize_t got = ::recv(fd_.Get(), into, room, flags);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      why = Got::kEnded;
      return 0;
    }
    Clock::time_point until = deadline;
    if (bounded) {
      // The frame's clock starts when its bytes first stop coming.
      if (frameDeadline_ == Clock::time_point::max()) {
        frameDeadline_ = Clock::now() + std::chrono::milliseconds(frameTimeoutMs_);
      }
      until = std::min(until, frameDeadline_);
    }
    if (!WaitReadable(fd_.Get(), until)) {
      if (bounded && frameDeadline_ <= deadline) {
        if (!shut_.load(std::memory_order_acquire)) {
          BRENN_SOCKET_REPORT(kReadName, kPeerStalled,
                              "brenn: disconnecting the peer (%s): it left a frame unfinished "
                              "for %u ms",
                              PeerText(peer_).c_str(), frameTimeoutMs_);
        }
        why = Got::kEnded;
      } else {
        why = Got::kTimeout;
      }
      return 0;
    }
  }
}

bool SocketChannel::Charge(std::size_t bytes, engine::Charge& charge) {
  if (!engine::RequestBudget::Instance().Take(bytes, requestBudgetBytes_, shut_)) return false;
  charge.Add(bytes);
  return true;
}

bool SocketChannel::TakeBudget(std::size_t bytes) {
  const Clock::time_point start = Clock::now();
  if (!Charge(bytes, partial_.charge)) return false;
  // Waiting for the budget is this side's doing, not the peer's: the frame's clock stops.
  if (frameDeadline_ != Clock::time_point::max()) frameDeadline_ += Clock::now() - start;
  return true;
}

void SocketChannel::Room(unsigned char*& at, std::size_t& room) {
  const std::uint32_t size = partial_.header.PayloadBytes();
  if (size <= kFrameStepBytes) {
    at = partialData_ + partialFilled_;
    room = size - partialFilled_;
    return;
  }
  const std::size_t index = partialFilled_ / kFrameStepBytes;
  const std::size_t offset = partialFilled_ % kFrameStepBytes;
  const std::size_t length = std::min<std::size_t>(kFrameStepBytes, size - index * kFrameStepBytes);
  if (index == chunks_.size()) chunks_.emplace_back(new unsigned char[length]);
  at = chunks_[index].get() + offset;
  room = length - offset;
}

void SocketChannel::FinishPayload() {
  if (chunks_.empty()) return;
  const std::uint32_t size = partial_.header.PayloadBytes();
  partial_.payload = streams_.Allocate(static_cast<int>(size));
  unsigned char* out = partial_.payload->Extend(size);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const std::size_t length =
        std::min<std::size_t>(kFrameStepBytes, size - i * std::size_t{kFrameStepBytes});
    std::memcpy(out + i * std::size_t{kFrameStepBytes}, chunks_[i].get(), length);
  }
  chunks_.clear();
}

Got SocketChannel::Read(Clock::time_point deadline, Frame& out) {
  const Got got = ReadPart(deadline, out);
  if (got == Got::kFrame) framesIn_.fetch_add(1, std::memory_order_relaxed);
  if (got == Got::kEnded) {
    // Nobody reads this connection again: what the unfinished frame holds goes now, not with
    // the connection's last owner.
    chunks_.clear();
    partial_ = Frame{};
    partialData_ = nullptr;
  }
  return got;
}

Got SocketChannel::ReadPart(Clock::time_point deadline, Frame& out) {
  if (!inFrame_) {
    while (end_ - begin_ < kFrameHeaderBytes) {
      const Got got = Fill(deadline);
      if (got != Got::kFrame) return got;
    }
    FrameHeader header;
    const unsigned char* const at = buffer_.get() + begin_;
    const FrameFault fault = CheckFrameHeader(at, maxFrameBytes_, header);
    if (fault != FrameFault::kNone) {
      if (!shut_.load(std::memory_order_acquire)) {
        BRENN_SOCKET_REPORT(kReadName, kProtocolViolation,
                            "brenn: disconnecting the peer (user id %ld, pid %ld): %s", peer_.uid,
                            peer_.pid, DescribeFrameFault(fault, at, maxFrameBytes_).c_str());
      }
      return Got::kEnded;
    }
    // The length is within our limit here. A small payload is allocated now; a large one grows
    // as its bytes come (Room), and a large request takes its bytes from the budget.
    const std::uint32_t size = header.PayloadBytes();
    if (size <= kUnchargedRequestBytes && end_ - begin_ - kFrameHeaderBytes >= size) {
      // The common frame, already whole in the buffer (one recv brought it): it goes to `out`
      // at once, without the bookkeeping of a frame read in parts.
      out.payload = streams_.Allocate(static_cast<int>(size));
      begin_ += kFrameHeaderBytes;
      if (size > 0) {
        std::memcpy(out.payload->Extend(size), buffer_.get() + begin_, size);
        begin_ += size;
      }
      out.header = header;
      out.late = nullptr;
      frameDeadline_ = Clock::time_point::max();
      return Got::kFrame;
    }
    partial_.header = header;
    begin_ += kFrameHeaderBytes;
    partialFilled_ = 0;
    inFrame_ = true;
    // The budget is taken for the whole request before any of its payload is read, so that
    // requests let in can always finish (or time out) and give it back: requests each holding
    // part of the budget while waiting for more could wait for ever.
    if (IsRequest(header.kind) && size > kUnchargedRequestBytes && !TakeBudget(size)) {
      return Got::kEnded;
    }
    if (size <= kFrameStepBytes) {
      partial_.payload = streams_.Allocate(static_cast<int>(size));
      partialData_ = size > 0 ? partial_.payload->Extend(size) : nullptr;
    }
  }
  const std::uint32_t size = partial_.header.PayloadBytes();
  while (partialFilled_ < size) {
    unsigned char* at = nullptr;
    std::size_t room = 0;
    Room(at, room);
    const std::size_t buffered = end_ - begin_;
    if (buffered > 0) {
      const std::size_t take = std::min(buffered, room);
      std::memcpy(at, buffer_.get() + begin_, take);
      begin_ += take;
      partialFilled_ += static_cast<std::uint32_t>(take);
      continue;
    }
    if (size - partialFilled_ < kReadBufferBytes) {
      const Got got = Fill(deadline);
      if (got != Got::kFrame) return got;
      continue;
    }
    // A large rest goes straight into the frame's storage.
    Got why = Got::kFrame;
    const std::size_t got = Receive(at, room, deadline, true, why);
    if (got == 0) return why;
    partialFilled_ += static_cast<std::uint32_t>(got);
  }
  FinishPayload();
  inFrame_ = false;
  frameDeadline_ = Clock::time_point::max();
  // Handed over field by field, which leaves partial_ as empty as a fresh Frame where it
  // counts: its header is written again when the next frame begins, and it never has a late
  // handler (only a frame handed out is given one, by DeliverLocked).
  out.header = partial_.header;
  out.payload = std::move(partial_.payload);
  out.late = nullptr;
  out.charge = std::move(partial_.charge);
  partialData_ = nullptr;
  return Got::kFrame;
}

bool SocketChannel::WholeReplyNext() const {
  const std::size_t buffered = end_ - begin_;
  if (inFrame_ || buffered < kFrameHeaderBytes) return false;
  const unsigned char* at = buffer_.get() + begin_;
  if (IsRequest(static_cast<FrameKind>(at[4]))) return false;
  const std::uint32_t length = GetU32(at);
  // A length too short is left to ReadFrame, which reports it.
  return length >= kFrameFixedBytes && buffered - kFrameHeaderBytes >= length - kFrameFixedBytes;
}

bool SocketChannel::Write(FrameKind kind, std::uint32_t correlationId, const ByteStream* payload) {
  Outgoing own;
  if (payload != nullptr) {
    own.payload = payload->Data();
    own.payloadBytes = payload->Size();
  }
  EncodeFrameHeader(kind, correlationId, own.payloadBytes, own.header);
  std::unique_lock<std::mutex> lock(writeMutex_, std::try_to_lock);
  if (lock.owns_lock()) return CountedOut(WriteQueuedLocked(&own));
  // Another thread is writing: the frame waits in the queue, and whoever holds the mutex next
  // sends it together with its own. Waiting for the mutex is waiting until it has been written,
  // or until this thread is the one to write the queue.
  own.next = writeQueue_.load(std::memory_order_relaxed);
  while (!writeQueue_.compare_exchange_weak(own.next, &own, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
  lock.lock();
  if (!own.done) WriteQueuedLocked(nullptr);  // the queue holds this frame
  return CountedOut(own.sent);
}

bool SocketChannel::CountedOut(bool sent) {
  if (sent) framesOut_.fetch_add(1, std::memory_order_relaxed);
  return sent;
}

bool SocketChannel::WriteQueuedLocked(Outgoing* first) {
  // Frames queued in one sendmsg; more go in the next one.
  constexpr int kBatchFrames = 32;
  Outgoing* queued = writeQueue_.load(std::memory_order_relaxed) != nullptr
                         ? writeQueue_.exchange(nullptr, std::memory_order_acquire)
                         : nullptr;
  if (queued == nullptr) return SendFrames(&first, 1);  // the common, uncontended write
  // Oldest first, as they came.
  Outgoing* ordered = nullptr;
  while (queued != nullptr) {
    Outgoing* next = queued->next;
    queued->next = ordered;
    ordered = queued;
    queued = next;
  }
  Outgoing* batch[kBatchFrames];
  int count = 0;
  bool firstSent = false;
  if (first != nullptr) batch[count++] = first;
  bool ok = true;
  while (count > 0 || ordered != nullptr) {
    while (count < kBatchFrames && ordered != nullptr) {
      batch[count++] = ordered;
      ordered = ordered->next;
    }
    // After a failure nothing more goes out: the connection ends.
    const bool sent = ok && SendFrames(batch, count);
    ok = sent;
    for (int i = 0; i < count; ++i) {
      if (batch[i] == first) {
        firstSent = sent;
      } else {
        batch[i]->sent = sent;
        batch[i]->done = true;
      }
    }
    count = 0;
  }
  return firstSent;
}

bool SocketChannel::SendFrames(Outgoing* const* frames, int count) {
  iovec iov[64];
  int used = 0;
  for (int i = 0; i < count; ++i) {
    iov[used++] = {frames[i]->header, kFrameHeaderBytes};
    if (frames[i]->payloadBytes > 0) {
      iov[used++] = {const_cast<unsigned char*>(frames[i]->payload), frames[i]->payloadBytes};
    }
  }
  iovec* rest = iov;
  bool sent = SendWithoutWaiting(fd_.Get(), rest, used);
  if (sent && used > 0) {
    // The socket is full: the peer is not reading. While we wait here, nothing more of its is
    // read by a reader added for it (Starved), so that it cannot grow our threads.
    blockedWriters_.fetch_add(1, std::memory_order_acq_rel);
    sent = SendAll(fd_.Get(), rest, used);
    blockedWriters_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (sent) return true;
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && !shut_.load(std::memory_order_acquire)) {
    BRENN_SOCKET_REPORT(kWriteName, kPeerStalled,
                        "brenn: disconnecting the peer (%s): it read nothing of a frame for %u ms",
                        PeerText(peer_).c_str(), frameTimeoutMs_);
  }
  return false;
}

}  // namespace vornak::duvamo::brenn::sock
