// The socket's side of a connection: frames over a Unix stream socket, with the framing, the
// read buffer, write combining, backpressure and the bounds a hostile peer meets (the frame
// deadline, payloads grown as their bytes arrive, the request budget). It knows nothing of
// calls; docs/threading.md says what it offers the call engine.
#ifndef BRENN_SRC_SOCKET_SOCKETCHANNEL_H
#define BRENN_SRC_SOCKET_SOCKETCHANNEL_H

#include <brenn/connection.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/frame.h"
#include "socket/fdio.h"
#include "socket/wire.h"

namespace vornak::duvamo::brenn::sock {

using engine::Frame;
using engine::Got;

class SocketChannel {
 public:
  struct Options {
    UniqueFd fd;
    std::uint32_t maxFrameBytes = 0;  // the largest frame length this side reads
    // A frame begun must be finished, and a frame being written must move, within this; else
    // the channel ends. 0: no bound.
    unsigned int frameTimeoutMs = 0;
    // Bytes of large requests that this process may hold at once, over all connections.
    std::size_t requestBudgetBytes = 0;
    PeerCredentials peer;   // for the reports
    bool parkable = false;  // Park and Unpark are used (an eventfd is made for them)
  };
  // `streams` makes the payloads' streams.
  SocketChannel(Options options, Connection& streams);

  int Fd() const { return fd_.Get(); }

  // Reading: only the engine's reader-role holder calls these, one thread at a time.
  // The next frame, waiting until `deadline` (time_point::max(): for ever) for its first bytes
  // and for the frame's own deadline once its bytes stop coming. kEnded: the peer is gone or broke
  // the protocol (reported); the channel is not read again.
  Got Read(Clock::time_point deadline, Frame& out);
  // The next frame is a reply whose bytes are all buffered: reading it makes no syscall.
  bool WholeReplyNext() const;
  // Some bytes are buffered that the socket's readiness no longer shows.
  bool HasBuffered() const { return end_ != begin_; }
  // Nothing buffered and no frame half read.
  bool Idle() const { return begin_ == end_ && !inFrame_; }
  // The header of the next frame is buffered, or a frame is half read; `request` says whether
  // that frame is a request (false for one half read).
  bool FrameBegunNext(bool& request) const;
  // Nothing buffered: waits until the socket is readable (or hung up) or Unpark is called,
  // consuming nothing. Needs `parkable`.
  void Park();

  // Any thread.
  void Unpark();
  // Writes one frame (concurrent writers combine theirs into one sendmsg); false when the
  // socket failed or the peer stopped reading for the frame timeout (reported).
  bool Write(FrameKind kind, std::uint32_t correlationId, const ByteStream* payload);
  // A write waits for the peer to make room: the peer is not reading.
  bool WriterBlocked() const { return blockedWriters_.load(std::memory_order_acquire) > 0; }
  // Takes `bytes` from the request budget into `charge`, waiting while it has no room; false
  // when the channel was shut down meanwhile.
  bool Charge(std::size_t bytes, engine::Charge& charge);
  // Ends reading and writing; a thread blocked in either returns. The caller keeps every other
  // thread off the descriptors between this and Close.
  void Shutdown();
  // Makes a reader find the end of the stream; writing still works.
  void StopReading();
  // Closes the descriptors once no thread can use them.
  void Close();

  // Frames written and read on the socket so far, for the census. Any thread.
  struct Counts {
    std::uint64_t out = 0, in = 0;
  };
  Counts FrameCounts() const {
    return Counts{framesOut_.load(std::memory_order_relaxed),
                  framesIn_.load(std::memory_order_relaxed)};
  }

 private:
  // A frame that a writer found the write mutex taken for: the holder writes it with its own.
  struct Outgoing {
    unsigned char header[kFrameHeaderBytes];
    const unsigned char* payload = nullptr;  // the payload's bytes, `payloadBytes` of them
    std::uint32_t payloadBytes = 0;
    Outgoing* next = nullptr;  // the frame queued before this one
    bool done = false;         // written (or failed), under writeMutex_
    bool sent = false;
  };

  Got ReadPart(Clock::time_point deadline, Frame& out);  // Read's reading
  Got Fill(Clock::time_point deadline);
  // Reads what the socket has, up to `room` bytes; waits until the caller's deadline and, within
  // a frame, the frame's. 0 with `why` set when nothing came.
  std::size_t Receive(unsigned char* into, std::size_t room, Clock::time_point deadline,
                      bool inFrame, Got& why);
  // Where the next payload bytes of the frame being read go, and how many fit there. The frame's
  // storage grows by one step at a time, as bytes arrive, never on the word of its length.
  void Room(unsigned char*& at, std::size_t& room);
  // Takes a large request's bytes from the budget, waiting while it has no room; false when the
  // channel was shut down meanwhile.
  bool TakeBudget(std::size_t bytes);
  void FinishPayload();
  // Under writeMutex_: writes `first` (may be null) and every queued frame, in as few sendmsg
  // calls as they fit in; returns whether `first` went out.
  bool WriteQueuedLocked(Outgoing* first);
  bool CountedOut(bool sent);  // counts a frame written; returns `sent`
  bool SendFrames(Outgoing* const* frames, int count);

  UniqueFd fd_;
  UniqueFd wakeFd_;  // parkable only: ends Park
  const std::uint32_t maxFrameBytes_;
  const unsigned int frameTimeoutMs_;
  const std::size_t requestBudgetBytes_;
  const PeerCredentials peer_;
  Connection& streams_;
  std::atomic<bool> shut_{false};

  std::mutex writeMutex_;
  // Frames left by writers that found writeMutex_ taken, newest first; the holder sends them.
  std::atomic<Outgoing*> writeQueue_{nullptr};
  std::atomic<int> blockedWriters_{0};
  std::atomic<std::uint64_t> framesOut_{0}, framesIn_{0};

  // Read state, owned by the role holder: a buffer and the frame being read.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool inFrame_ = false;
  Frame partial_;
  unsigned char* partialData_ = nullptr;  // a small frame's payload, allocated at once
  std::vector<std::unique_ptr<unsigned char[]>> chunks_;  // a large frame's, step by step
  std::uint32_t partialFilled_ = 0;
  Clock::time_point frameDeadline_ = Clock::time_point::max();  // none until a frame stalls
};

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SOCKETCHANNEL_H
