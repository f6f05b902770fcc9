// One end of a connection over a Unix stream socket. docs/threading.md explains the reader role
// that the callers and the runtime's reader threads pass among themselves.
#ifndef BRENN_SRC_SOCKET_SOCKETCONNECTION_H
#define BRENN_SRC_SOCKET_SOCKETCONNECTION_H

#include <brenn/connection.h>
#include <kel/kel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "socket/fdio.h"
#include "socket/wire.h"

namespace vornak::duvamo::brenn::sock {

class SocketConnection : public Connection {
 public:
  struct Options {
    bool isServer = false;
    std::vector<std::string> moduleNames;  // index + 1 is the module id
    std::weak_ptr<IReceiver> receiver;
    Connection::Limits limits{};
    UniqueFd fd;
    std::uint32_t maxFrameBytes = 0;      // the largest frame length this side reads
    std::uint32_t peerMaxFrameBytes = 0;  // the largest the peer reads; set by the handshake
    unsigned int callTimeoutMs = 0;
    // A frame begun must be finished, and a frame being written must move, within this; else
    // the connection ends. 0: no bound.
    unsigned int frameTimeoutMs = 0;
    // Bytes of large requests that this process may hold at once, over all connections.
    std::size_t requestBudgetBytes = 0;
    std::size_t censusMaxBytes = 0;  // a census answer at most, besides the peer's frame limit
    PeerCredentials peer;
    std::string service;          // the service's name, for texts and reports
    std::function<void()> onEnd;  // runs once, when the transport ends
  };

  explicit SocketConnection(Options options);
  ~SocketConnection() override;

  // Blocks until the reply; an empty pointer for "no reply", an error answer, a lost connection,
  // a timeout or a request over the peer's frame limit (which is not sent), with the cause left
  // in LastCallOutcome().
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool loggable) override;

  // Server side: the accept thread hands the connection over; its first reader does `handshake`
  // (which returns false to end the connection quietly, having reported what it must) and then
  // reads and serves until the connection ends.
  void StartServing(std::function<bool(SocketConnection&)> handshake);

  int Fd() const { return fd_.Get(); }
  const PeerCredentials& Peer() const { return peer_; }
  void SetPeerMaxFrameBytes(std::uint32_t bytes) { peerMaxFrameBytes_ = bytes; }

  // Ends the transport: readers and waiting callers return, the socket is shut down, later
  // Sends return at once. Idempotent; does not drop the tables (Close does, and calls this).
  void EndTransport();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // Makes a reader waiting for data find the end of the stream; writing still works. Safe from
  // any thread: the descriptor is touched under the connection's mutex, while it is open.
  void StopReading();

  // For the sentinel: a request is executing while nobody holds the reader role. When the
  // oldest request executing has run long, the sentinel adds a reader.
  bool Starved() const;
  // A request of the peer's is executing here (it may run long).
  bool Executing() const { return executing_.load(std::memory_order_seq_cst) > 0; }
  // The start of the oldest request executing here; false when none is.
  bool OldestRequestStart(Clock::time_point& started) const;
  // Client side: sends an idle background reader back to its poll once the last caller has
  // been gone for a while; returns when to look again (time_point::max() for never).
  Clock::time_point ReturnIdleReader(Clock::time_point now);
  std::uint32_t RoleGeneration() const { return roleGeneration_.load(std::memory_order_acquire); }
  void AddReader();
  // Joins reader threads that have finished; true when none is left.
  bool ReapReaders();
  bool HasFinishedReaders() const { return finishedReaders_.load(std::memory_order_acquire) > 0; }
  // A client connection with readers that nobody but the sentinel holds: no proxy, stub or
  // application handle can send on it again.
  bool IsAbandonedClient(long useCount) const;

 protected:
  void OnFirstStub() override;
  void OnClose() override;
  void OnEndCallbackAdded() override;

 private:
  struct Slot;
  struct PendingGuard;
  // A frame that a writer found the write mutex taken for: the holder writes it with its own.
  struct Outgoing {
    unsigned char header[kFrameHeaderBytes];
    const unsigned char* payload = nullptr;  // the payload's bytes, `payloadBytes` of them
    std::uint32_t payloadBytes = 0;
    Outgoing* next = nullptr;  // the frame queued before this one
    bool done = false;         // written (or failed), under writeMutex_
    bool sent = false;
  };
  // Bytes taken from the process-wide request budget; given back when it goes.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { Release(); }
    void Add(std::size_t bytes) { bytes_ += bytes; }
    void Release();

   private:
    std::size_t bytes_ = 0;
  };
  struct Frame {
    FrameHeader header;
    std::shared_ptr<ByteStream> payload;
    LateReplyHandler late;  // set: a late reply to dispose of, not a request to serve
    Charge charge;          // held until the request has been served
  };
  enum class Step { kOwnReply, kRequest, kEnded, kTimeout };
  enum class Got { kFrame, kEnded, kTimeout };
  enum class Release { kIdle, kForServe };
  struct Reader {
    RuntimeThread thread;
    bool finished = false;
    bool spare = false;  // counted among the process's spare readers
  };

  // The reading side; only the holder of the reader role calls these.
  // With `own`, the replies already whole in the buffer behind its reply are read too, into
  // behind_.
  Step ReadAsLeader(const Slot* own, Clock::time_point deadline, Frame& out);
  // The next frame in the buffer is a reply that is there whole: reading it makes no syscall.
  bool WholeReplyBufferedNext() const;
  Got ReadFrame(Clock::time_point deadline, Frame& out);
  Got ReadFramePart(Clock::time_point deadline, Frame& out);  // ReadFrame's reading
  Got Fill(Clock::time_point deadline);
  // Reads what the socket has, up to `room` bytes; waits until the caller's deadline and, within
  // a frame, the frame's. 0 with `why` set when nothing came.
  std::size_t Receive(unsigned char* into, std::size_t room, Clock::time_point deadline,
                      bool inFrame, Got& why);
  // Where the next payload bytes of the frame being read go, and how many fit there. The frame's
  // storage grows by one step at a time, as bytes arrive, never on the word of its length.
  void Room(unsigned char*& at, std::size_t& room);
  // Takes a large request's bytes from the budget, waiting while it has no room; false when the
  // connection ended meanwhile.
  bool TakeBudget(std::size_t bytes);
  void FinishPayload();
  // Hands a reply to its waiting caller; true for a late reply that `frame.late` now disposes of.
  bool Deliver(Frame& frame);
  // Before a follower sleeps: with processors to spare, it watches for its answer or the
  // role for a short while, since waking a sleeping thread costs more.
  void SpinBeforeSleeping(const Slot& slot);
  bool DeliverLocked(Frame& frame);  // the same, under mutex_

  // Under mutex_.
  void TakeRole();
  void ReleaseRole(Release reason);
  void Summon(Release reason);
  bool SummonFollower();
  // The next frame in the read buffer (whose header is there) is a request.
  bool RequestBufferedNext() const;
  bool FollowerWaiting() const;
  void AddReaderLocked(bool mayStart);
  void RemovePending(const Slot* slot);
  // Closes the socket and the wake descriptor of an ended connection that no thread uses.
  void ReleaseDescriptorsLocked();
  // Client: starts the background reader (and puts the connection in the sentinel's keeping).
  void WantReaders();
  // A caller left Send: the last one wakes a client's background reader to read again.
  void CallerLeftLocked();
  // Whether the idle background reader is to go back to its poll at readerReturnAt_; the
  // sentinel counts a wanted return as something going on.
  void WantReaderReturnLocked(bool wanted);

  // Returns when the slot is answered (done), timed out or the connection ended.
  void AwaitReply(Slot& slot, Clock::time_point deadline, std::unique_lock<std::mutex>& lock);
  void RecordFailure(const Slot& slot, const ByteStream& request);
  // Under mutex_: the call timed out; keeps the binding's handler for its late reply.
  void AwaitLateReply(Slot& slot);
  void DisposeOfLateReply(Frame& frame);
  std::shared_ptr<ByteStream> ErrorFrame(const ErrorAnswer& error);
  // Runs one incoming request with the role released; takes and gives back the lock.
  void ServeUnlocked(Frame& request, std::unique_lock<std::mutex>& lock);
  void ServeRequest(Frame& request);
  void ServeCensus(std::uint32_t correlationId);
  bool WriteFrame(FrameKind kind, std::uint32_t correlationId, const ByteStream* payload);
  // Under writeMutex_: writes `first` (may be null) and every queued frame, in as few sendmsg
  // calls as they fit in; returns whether `first` went out.
  bool WriteQueuedLocked(Outgoing* first);
  bool SendFrames(Outgoing* const* frames, int count);
  void Lost();  // the socket failed or the peer broke the protocol: Close, or end quietly
  void StartReaderLocked(bool withHandshake, bool spare = false);
  void ReaderMain(Reader* self, const std::function<bool(SocketConnection&)>* handshake);

  UniqueFd fd_;  // closed under mutex_ by ReleaseDescriptorsLocked, or by the destructor
  const std::uint32_t maxFrameBytes_;
  std::uint32_t peerMaxFrameBytes_;  // written by the handshake before any other thread reads it
  const unsigned int callTimeoutMs_;
  const unsigned int frameTimeoutMs_;
  const std::size_t requestBudgetBytes_;
  const std::size_t censusMaxBytes_;
  const PeerCredentials peer_;
  const bool isServer_;
  std::function<void()> onEnd_;
  // Client side: callers are the common readers there, and the background reader waits in poll
  // so that they can take the role from it. A server's readers block in recv: one syscall less
  // for every request.
  const bool yieldsToCallers_;
  UniqueFd wakeFd_;  // client only: ends the background reader's poll; closed with fd_

  std::atomic<bool> ended_{false};
  std::atomic<bool> serving_{false};  // handshake done (server) or connected (client)
  std::atomic<std::uint32_t> nextId_{1};
  std::mutex writeMutex_;
  // Frames left by writers that found writeMutex_ taken, newest first; the holder sends them.
  std::atomic<Outgoing*> writeQueue_{nullptr};

  // Role, waiting callers and reader threads.
  mutable std::mutex mutex_;
  bool roleHeld_ = false;
  bool pollingReader_ = false;  // the role holder is a reader waiting in poll, nothing consumed
  // A reader is in poll (it may have lost the role to a caller meanwhile). Bytes that a caller
  // left in the buffer are invisible to that poll: releasing the role then signals wakeFd_.
  bool readerInPoll_ = false;
  std::vector<Slot*> pending_;
  std::unordered_map<std::uint32_t, LateReplyHandler> lateReplies_;  // by correlation id
  std::condition_variable readerCv_;
  int idleReaders_ = 0;
  int liveReaders_ = 0;
  bool readersWanted_ = false;  // server, or client with stubs: in the sentinel's keeping
  std::list<Reader> readers_;
  std::function<bool(SocketConnection&)> handshake_;
  std::atomic<bool> roleHeldFlag_{false};  // mirrors roleHeld_ for the sentinel
  std::atomic<std::uint32_t> roleGeneration_{0};
  std::atomic<int> executing_{0};
  // The requests executing, oldest first (nodes on the serving threads' stacks), under mutex_.
  struct Running {
    Clock::time_point started;
    std::int64_t window;  // the sentinel counts it there
    Running* prev;
    Running* next;
  };
  Running* runningHead_ = nullptr;
  Running* runningTail_ = nullptr;
  // The background reader waits idle after the last caller left, until readerReturnAt_.
  bool readerReturnWanted_ = false;      // set through WantReaderReturnLocked
  std::int64_t readerReturnWindow_ = 0;  // where the sentinel counts the wanted return
  Clock::time_point readerReturnAt_;
  std::atomic<int> finishedReaders_{0};
  // A write waits for the peer to make room: it is not reading, and gets no more readers for
  // requests that run long (backpressure).
  std::atomic<int> blockedWriters_{0};
  // The first reports a peer causes in each window are written, the rest counted.
  kel::Limiter diagnostics_;

  // Read state, owned by the role holder: a buffer and the frame being read.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool inFrame_ = false;
  Frame partial_;
  // Replies read right behind the role holder's own, handed to their callers before the role
  // goes (so that they need not wait for the next holder to read them); at most kMaxBehind.
  std::vector<Frame> behind_;
  bool behindEnded_ = false;              // reading them found the protocol broken
  unsigned char* partialData_ = nullptr;  // a small frame's payload, allocated at once
  std::vector<std::unique_ptr<unsigned char[]>> chunks_;  // a large frame's, step by step
  std::uint32_t partialFilled_ = 0;
  Clock::time_point frameDeadline_ = Clock::time_point::max();  // none until a frame stalls
};

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SOCKETCONNECTION_H
