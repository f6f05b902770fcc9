#include "socket/socketconnection.h"

#include <kel/kel.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "census_stats.h"
#include "outcome.h"
#include "socket/report.h"
#include "socket/sentinel.h"

namespace vornak::duvamo::brenn::sock {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// How long a follower watches for its answer before it sleeps (SpinBeforeSleeping). Waking a
// sleeping thread costs tens of microseconds on a virtual machine; replies of calls in flight
// together come within that, so the spin pays for itself in processor time too.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);
// Spinning takes a processor: only a thread that may run on this many does it, so that it
// never takes the time of the thread it waits for.
constexpr int kSpinProcessors = 4;
// Replies read behind the role holder's own before it hands them over and goes.
constexpr std::size_t kMaxBehind = 16;
// Reader threads of one connection: a few stay idle for the next long request, more end; the
// cap bounds what a peer can make the server spend with requests that never return.
constexpr int kMaxIdleReaders = 4;
constexpr int kMaxReaders = 16;
// Readers beyond the first of each connection, over the whole process.
constexpr int kMaxSpareReaders = 256;
// How long a spare reader waits idle before it ends.
constexpr auto kSpareIdleTime = std::chrono::milliseconds(200);
// Readers started at once for requests that queue up behind each other.
constexpr int kParallelReaders = 4;
// A frame's payload up to this size is allocated when its header has been read; a larger one
// grows by this much at a time as its bytes arrive.
constexpr std::uint32_t kFrameStepBytes = 1u << 20;
// Requests up to this size are not charged to the process-wide budget: what they can hold is
// bounded by the readers of a connection.
constexpr std::uint32_t kUnchargedRequestBytes = 64u << 10;
// Reports caused by one peer: this many in each window, then one line with how many were left out.
constexpr int kReportBurst = 10;
constexpr auto kReportWindow = std::chrono::seconds(10);

// What an error frame carries at most: a type and one line of text.
constexpr std::size_t kMaxErrorBytes = 1024;
// Timed-out calls whose late replies a connection keeps a handler for; beyond, they are dropped.
constexpr std::size_t kMaxLateReplies = 1024;

constexpr const char* kReaderName = "vornak::duvamo::brenn::sock::SocketConnection::ReaderMain";
constexpr const char* kReadName = "vornak::duvamo::brenn::sock::SocketConnection::ReadFrame";
constexpr const char* kServeName = "vornak::duvamo::brenn::sock::SocketConnection::ServeRequest";

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
constexpr const char* kWriteName = "vornak::duvamo::brenn::sock::SocketConnection::WriteFrame";

std::atomic<int> spareReaders{0};

// The bytes of large requests held at once by every connection of the process. A reader that
// would take them past a connection's budget waits (and so stops reading its socket) until
// others give back; a request alone is always let through, so that one larger than the budget
// still goes.
class RequestBudget {
 public:
  static RequestBudget& Instance() {
    static RequestBudget* const budget = new RequestBudget();  // readers may run at exit
    return *budget;
  }

  // False when `ended` became true while waiting.
  bool Take(std::size_t bytes, std::size_t limit, const std::atomic<bool>& ended) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (inFlight_ != 0 && inFlight_ + bytes > limit) {
      if (ended.load(std::memory_order_acquire)) return false;
      // A connection that ends does not know who waits here: look again now and then.
      given_.wait_for(lock, std::chrono::milliseconds(50));
    }
    inFlight_ += bytes;
    return true;
  }
  void Give(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_ -= bytes;
    }
    given_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::size_t inFlight_ = 0;
};

std::string PeerText(const PeerCredentials& peer) {
  return "user id " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid);
}

}  // namespace

SocketConnection::Charge& SocketConnection::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void SocketConnection::Charge::Release() {
  if (bytes_ > 0) RequestBudget::Instance().Give(std::exchange(bytes_, 0));
}

// One call waiting for its reply; lives on the caller's stack, listed in pending_ from before
// its request goes out until the caller returns.
struct SocketConnection::Slot {
  std::uint32_t id = 0;
  // Made when the caller first waits as a follower, under the connection's mutex like every
  // use of it: most calls never wait, and making and destroying one costs some 30 instructions.
  std::optional<std::condition_variable> cv;
  std::shared_ptr<ByteStream> reply;  // the answer's payload, of whichever kind
  FrameKind kind = FrameKind::kNoReply;
  // Answered. Written under the connection's mutex; atomic for a follower that spins before
  // it sleeps and looks without the mutex.
  std::atomic<bool> done{false};
  bool waiting = false;  // blocked on cv as a follower
  bool timedOut = false;
  const LateReply* late = nullptr;  // the binding's, for a reply after the timeout

  void Wake() {
    if (cv) cv->notify_one();
  }
};

// Takes the slot out of pending_ on every way out of Send, exceptions included.
struct SocketConnection::PendingGuard {
  SocketConnection& connection;
  Slot& slot;
  std::unique_lock<std::mutex>& lock;
  ~PendingGuard() {
    if (!lock.owns_lock()) lock.lock();
    connection.RemovePending(&slot);
    connection.CallerLeftLocked();
    connection.ReleaseDescriptorsLocked();
  }
};

SocketConnection::SocketConnection(Options options)
    : Connection(options.isServer, std::move(options.moduleNames), options.receiver,
                 options.limits),
      fd_(std::move(options.fd)),
      maxFrameBytes_(options.maxFrameBytes),
      peerMaxFrameBytes_(options.peerMaxFrameBytes),
      callTimeoutMs_(options.callTimeoutMs),
      frameTimeoutMs_(options.frameTimeoutMs),
      requestBudgetBytes_(options.requestBudgetBytes),
      censusMaxBytes_(options.censusMaxBytes),
      peer_(options.peer),
      isServer_(options.isServer),
      onEnd_(std::move(options.onEnd)),
      yieldsToCallers_(!options.isServer),
      wakeFd_(options.isServer ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      serving_(!options.isServer),
      diagnostics_(
          [peer = options.peer](long dropped) {
            BRENN_SOCKET_REPORT(kReaderName, kReportsSuppressed,
                                "brenn: left out %ld more reports caused by the peer (%s)", dropped,
                                PeerText(peer).c_str());
          },
          kReportBurst, kReportWindow),
      buffer_(new unsigned char[kReadBufferBytes]) {
  Identify({std::move(options.service), options.peer.pid});
  if (frameTimeoutMs_ > 0) {
    // A write that moves nothing for this long fails: a peer that stops reading cannot hold a
    // writer (and the write mutex) for ever.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(frameTimeoutMs_ / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((frameTimeoutMs_ % 1000) * 1000);
    (void)::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
}

SocketConnection::~SocketConnection() {
  // The sentinel keeps a connection with readers until they have finished, so normally none is
  // left here; any that is gets the socket shut under it and is joined.
  ::shutdown(fd_.Get(), SHUT_RDWR);
  std::list<Reader> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(readers_);
    WantReaderReturnLocked(false);
  }
  for (Reader& reader : left) {
    if (reader.thread.IsCurrent()) reader.thread.Detach();
  }
}

std::shared_ptr<ByteStream> SocketConnection::Send(std::shared_ptr<ByteStream> request,
                                                   bool loggable) {
  if (!request) {
    SetLastCallOutcome(CallCause::kRefused, "brenn: Send without a request");
    return {};
  }
  if (Ended()) {
    SetLastCallOutcome(CallCause::kPeerClosed,
                       DescribeCall("the peer closed the connection", *request));
    return {};
  }
  const std::uint64_t frameBytes = std::uint64_t{request->Size()} + kFrameFixedBytes;
  if (frameBytes > peerMaxFrameBytes_) {
    // Nothing goes out: the peer would disconnect. The connection stays usable.
    SetLastCallOutcome(CallCause::kTooLarge,
                       DescribeCall("the request of " + std::to_string(request->Size()) +
                                        " bytes is over the peer's frame limit of " +
                                        std::to_string(peerMaxFrameBytes_) + " bytes",
                                    *request));
    return {};
  }
  const bool log = CallLogEnabled();
  const Clock::time_point logStart = log ? Clock::now() : Clock::time_point{};
  const std::uint64_t started = detail::TimerNow();

  Slot slot;
  slot.id = nextId_.fetch_add(1, std::memory_order_relaxed);
  slot.late = detail::TakeLateReply(this);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Ended()) {
      pending_.push_back(&slot);  // before the request goes out: the reply may come at once
      // The last caller to leave sends the background reader back; until then it stays idle.
      WantReaderReturnLocked(false);
      // A client's background reader stands down while callers are in Send: left in its poll,
      // it would wake for every reply that the callers read themselves.
      if (pollingReader_ && readerInPoll_) SignalWake(wakeFd_.Get());
      const PendingGuard guard{*this, slot, lock};
      lock.unlock();
      const FrameKind kind = loggable ? FrameKind::kRequest : FrameKind::kSecretRequest;
      if (WriteFrame(kind, slot.id, request.get())) {
        const Clock::time_point deadline =
            callTimeoutMs_ == 0 ? Clock::time_point::max()
                                : Clock::now() + std::chrono::milliseconds(callTimeoutMs_);
        lock.lock();
        AwaitReply(slot, deadline, lock);
      } else {
        Lost();
      }
    }
  }
  std::shared_ptr<ByteStream> reply;
  if (slot.done && slot.kind == FrameKind::kReply) {
    reply = std::move(slot.reply);
    detail::RecordCallOk();
  } else {
    RecordFailure(slot, *request);
  }
  RecordCall(false, MethodIdOf(*request), request->Size(), reply ? reply->Size() : 0,
             reply ? CallCause::kOk : LastCallOutcome().cause, detail::TimerSince(started));
  if (log) LogCall("out", *request, reply.get(), MicrosecondsSince(logStart), loggable);
  return reply;
}

void SocketConnection::RecordFailure(const Slot& slot, const ByteStream& request) {
  if (slot.timedOut) {
    SetLastCallOutcome(CallCause::kTimedOut,
                       DescribeCall("the call timed out after " + std::to_string(callTimeoutMs_) +
                                        " ms; the connection goes on",
                                    request));
    return;
  }
  if (!slot.done) {
    SetLastCallOutcome(CallCause::kPeerClosed,
                       DescribeCall("the peer closed the connection", request));
    return;
  }
  if (slot.kind != FrameKind::kError) {
    SetLastCallOutcome(
        CallCause::kRefused,
        DescribeCall("the peer refused the request (no such object, or no answer to the method)",
                     request));
    return;
  }
  ErrorAnswer answer;
  const std::string problem = slot.reply
                                  ? ParseErrorAnswer(slot.reply->Data(), slot.reply->Size(), answer)
                                  : std::string("an error frame without payload");
  if (!problem.empty()) {
    SetLastCallOutcome(
        CallCause::kRemoteException,
        DescribeCall("the peer answered with an error that cannot be read (" + problem + ")",
                     request));
  } else if (answer.reason == ErrorReason::kReplyTooLarge) {
    SetLastCallOutcome(CallCause::kTooLarge,
                       DescribeCall(kel::EscapeForLine(answer.text), request));
  } else {
    std::string what = "the peer's method threw " + kel::EscapeForLine(answer.type);
    if (!answer.text.empty()) what += ": " + kel::EscapeForLine(answer.text);
    SetLastCallOutcome(CallCause::kRemoteException, DescribeCall(what, request));
  }
}

void SocketConnection::AwaitReply(Slot& slot, Clock::time_point deadline,
                                  std::unique_lock<std::mutex>& lock) {
  bool spun = false;
  for (;;) {
    if (slot.done || Ended()) return;
    if (!roleHeld_ || pollingReader_) {
      // A reader that only waits in poll has consumed nothing: we take the role over and read
      // our reply ourselves rather than have it handed over.
      pollingReader_ = false;
      TakeRole();
      lock.unlock();
      Frame frame;
      Step step = Step::kEnded;
      try {
        step = ReadAsLeader(&slot, deadline, frame);
      } catch (...) {
        // The read state may be half way through a frame: nobody can go on reading.
        EndTransport();
        lock.lock();
        behind_.clear();
        ReleaseRole(Release::kIdle);
        throw;
      }
      lock.lock();
      switch (step) {
        case Step::kOwnReply: {
          slot.kind = frame.header.kind;
          slot.reply = std::move(frame.payload);
          slot.done.store(true, std::memory_order_relaxed);
          // The replies behind ours go out in one go; late ones are disposed of like requests.
          std::vector<Frame> late;
          for (Frame& behind : behind_) {
            if (DeliverLocked(behind)) late.push_back(std::move(behind));
          }
          behind_.clear();
          const bool ended = std::exchange(behindEnded_, false);
          if (late.empty() && !ended) {
            ReleaseRole(Release::kIdle);
            return;
          }
          ReleaseRole(Release::kForServe);
          for (Frame& request : late) ServeUnlocked(request, lock);
          if (ended) {
            lock.unlock();
            Lost();
            lock.lock();
          }
          // Another caller may have waited for the role while ours was kept for serving.
          if (!roleHeld_) Summon(Release::kIdle);
          return;
        }
        case Step::kRequest:
          ReleaseRole(Release::kForServe);
          ServeUnlocked(frame, lock);
          break;
        case Step::kTimeout:
          AwaitLateReply(slot);
          ReleaseRole(Release::kIdle);
          return;
        case Step::kEnded:
          ReleaseRole(Release::kIdle);
          lock.unlock();
          Lost();
          lock.lock();
          break;
      }
      continue;
    }
    if (!spun) {
      spun = true;
      lock.unlock();
      SpinBeforeSleeping(slot);
      lock.lock();
      continue;
    }
    spun = false;
    slot.waiting = true;
    if (!slot.cv) slot.cv.emplace();
    bool timedOut = false;
    if (deadline == Clock::time_point::max()) {
      slot.cv->wait(lock);
    } else {
      timedOut = slot.cv->wait_until(lock, deadline) == std::cv_status::timeout;
    }
    slot.waiting = false;
    if (timedOut && !slot.done && !Ended()) {
      AwaitLateReply(slot);
      // We may have been summoned to take the role just now: pass that on.
      if (!roleHeld_) Summon(Release::kIdle);
      return;
    }
  }
}

void SocketConnection::SpinBeforeSleeping(const Slot& slot) {
  // Asked each time: the application may pin its threads whenever it likes.
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (::sched_getaffinity(0, sizeof processors, &processors) != 0 ||
      CPU_COUNT(&processors) < kSpinProcessors) {
    return;
  }
  const auto until = Clock::now() + kSpinBeforeSleeping;
  for (int i = 0;; ++i) {
    if (slot.done.load(std::memory_order_acquire) ||
        !roleHeldFlag_.load(std::memory_order_acquire) || Ended()) {
      return;
    }
    if ((i & 63) == 63 && Clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void SocketConnection::AwaitLateReply(Slot& slot) {
  RemovePending(&slot);  // a reply arriving from now on is late
  slot.timedOut = true;
  if (slot.late == nullptr || lateReplies_.size() >= kMaxLateReplies) return;
  try {
    LateReplyHandler handler = slot.late->make(slot.late->context);
    if (handler) lateReplies_.emplace(slot.id, std::move(handler));
  } catch (...) {
    // Without a handler the late reply is dropped: what it refers to stays until the end.
  }
}

void SocketConnection::TakeRole() {
  roleHeld_ = true;
  roleHeldFlag_.store(true, std::memory_order_release);
  roleGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

void SocketConnection::ReleaseRole(Release reason) {
  roleHeld_ = false;
  roleHeldFlag_.store(false, std::memory_order_release);
  Summon(reason);
}

void SocketConnection::Summon(Release reason) {
  if (reason == Release::kForServe) {
    // The thread about to execute serves the request inline and comes back for the role: waking
    // anyone now would be a handoff for nothing. Only a reply already buffered behind this one,
    // or a caller waiting for one, is worth another thread at once. Requests buffered behind it
    // are served by this thread in turn, which costs less than a wake-up each while they are
    // short; when one runs long, the sentinel adds a reader for the rest.
    if (end_ - begin_ >= kFrameHeaderBytes && (!RequestBufferedNext() || FollowerWaiting())) {
      AddReaderLocked(liveReaders_ < kParallelReaders);
    }
    return;
  }
  if (SummonFollower()) return;
  // Callers still in Send read for themselves; the last one to leave wakes the background reader.
  if (yieldsToCallers_ && !pending_.empty()) return;
  if (idleReaders_ > 0) {
    readerCv_.notify_one();
    return;
  }
  // The background reader waits in poll on the socket: frames that a caller has already read
  // into the buffer (a request that came in right behind its reply) would never wake it.
  if (readerInPoll_ && end_ != begin_) SignalWake(wakeFd_.Get());
}

bool SocketConnection::RequestBufferedNext() const {
  return !inFrame_ && end_ - begin_ >= kFrameHeaderBytes &&
         IsRequest(static_cast<FrameKind>(buffer_[begin_ + 4]));
}

bool SocketConnection::FollowerWaiting() const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [](const Slot* slot) { return slot->waiting && !slot->done; });
}

bool SocketConnection::SummonFollower() {
  // A waiting caller comes first: it needs the replies.
  for (Slot* slot : pending_) {
    if (slot->waiting && !slot->done) {
      slot->Wake();
      return true;
    }
  }
  return false;
}

void SocketConnection::CallerLeftLocked() {
  if (!yieldsToCallers_ || !pending_.empty() || roleHeld_) return;
  if (idleReaders_ > 0) {
    if (end_ != begin_) {
      readerCv_.notify_one();  // a frame is already buffered: now
      return;
    }
    // The background reader goes back to its poll a few milliseconds from now, when the
    // sentinel looks (ReturnIdleReader), not at once: an application calling again and again
    // would otherwise wake it twice per call, once to stand down and once to come back. A
    // request of the peer's that comes meanwhile is read by the next caller, or by the reader
    // once it is back.
    readerReturnAt_ = Clock::now() + Sentinel::kLongRequest / 2;
    WantReaderReturnLocked(true);
  } else if (readerInPoll_ && end_ != begin_) {
    SignalWake(wakeFd_.Get());
  }
}

Clock::time_point SocketConnection::ReturnIdleReader(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!readerReturnWanted_) return Clock::time_point::max();
  if (!pending_.empty() || roleHeld_ || Ended()) {
    WantReaderReturnLocked(false);  // a caller is in Send: it sends the reader back as it leaves
    return Clock::time_point::max();
  }
  if (now < readerReturnAt_) return readerReturnAt_;
  WantReaderReturnLocked(false);
  readerCv_.notify_one();
  return Clock::time_point::max();
}

void SocketConnection::WantReaderReturnLocked(bool wanted) {
  if (wanted == readerReturnWanted_) return;
  readerReturnWanted_ = wanted;
  if (wanted) {
    readerReturnWindow_ = Sentinel::Instance().Begin(Clock::now());
  } else {
    Sentinel::Instance().Done(readerReturnWindow_);
  }
}

void SocketConnection::RemovePending(const Slot* slot) {
  const auto found = std::find(pending_.begin(), pending_.end(), slot);
  if (found != pending_.end()) {
    *found = pending_.back();
    pending_.pop_back();
  }
}

SocketConnection::Step SocketConnection::ReadAsLeader(const Slot* own, Clock::time_point deadline,
                                                      Frame& out) {
  for (;;) {
    const Got got = ReadFrame(deadline, out);
    if (got == Got::kEnded) return Step::kEnded;
    if (got == Got::kTimeout) return Step::kTimeout;
    if (IsRequest(out.header.kind)) return Step::kRequest;
    if (own != nullptr && out.header.correlationId == own->id) {
      while (behind_.size() < kMaxBehind && WholeReplyBufferedNext()) {
        behind_.emplace_back();
        if (ReadFrame(deadline, behind_.back()) != Got::kFrame) {
          behind_.pop_back();
          behindEnded_ = true;
          break;
        }
      }
      return Step::kOwnReply;
    }
    if (Deliver(out)) return Step::kRequest;  // a late reply to dispose of: work like a request
  }
}

bool SocketConnection::WholeReplyBufferedNext() const {
  const std::size_t buffered = end_ - begin_;
  if (inFrame_ || buffered < kFrameHeaderBytes) return false;
  const unsigned char* at = buffer_.get() + begin_;
  if (IsRequest(static_cast<FrameKind>(at[4]))) return false;
  const std::uint32_t length = GetU32(at);
  // A length too short is left to ReadFrame, which reports it.
  return length >= kFrameFixedBytes && buffered - kFrameHeaderBytes >= length - kFrameFixedBytes;
}

bool SocketConnection::Deliver(Frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeliverLocked(frame);
}

bool SocketConnection::DeliverLocked(Frame& frame) {
  for (Slot* slot : pending_) {
    if (slot->id == frame.header.correlationId && !slot->done) {
      slot->kind = frame.header.kind;
      slot->reply = std::move(frame.payload);
      slot->done.store(true, std::memory_order_release);
      slot->Wake();
      return false;
    }
  }
  // No caller waits for it: the call timed out. A reply whose binding said how to dispose of it
  // goes to that handler; anything else is dropped.
  const auto late = lateReplies_.find(frame.header.correlationId);
  if (late == lateReplies_.end()) return false;
  if (frame.header.kind == FrameKind::kReply) frame.late = std::move(late->second);
  lateReplies_.erase(late);
  return static_cast<bool>(frame.late);
}

SocketConnection::Got SocketConnection::Fill(Clock::time_point deadline) {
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

std::size_t SocketConnection::Receive(unsigned char* into, std::size_t room,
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
        if (!Ended()) {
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

bool SocketConnection::TakeBudget(std::size_t bytes) {
  const Clock::time_point start = Clock::now();
  if (!RequestBudget::Instance().Take(bytes, requestBudgetBytes_, ended_)) return false;
  partial_.charge.Add(bytes);
  // Waiting for the budget is this side's doing, not the peer's: the frame's clock stops.
  if (frameDeadline_ != Clock::time_point::max()) frameDeadline_ += Clock::now() - start;
  return true;
}

void SocketConnection::Room(unsigned char*& at, std::size_t& room) {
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

void SocketConnection::FinishPayload() {
  if (chunks_.empty()) return;
  const std::uint32_t size = partial_.header.PayloadBytes();
  partial_.payload = Allocate(static_cast<int>(size));
  unsigned char* out = partial_.payload->Extend(size);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const std::size_t length =
        std::min<std::size_t>(kFrameStepBytes, size - i * std::size_t{kFrameStepBytes});
    std::memcpy(out + i * std::size_t{kFrameStepBytes}, chunks_[i].get(), length);
  }
  chunks_.clear();
}

SocketConnection::Got SocketConnection::ReadFrame(Clock::time_point deadline, Frame& out) {
  const Got got = ReadFramePart(deadline, out);
  if (got == Got::kEnded) {
    // Nobody reads this connection again: what the unfinished frame holds goes now, not with
    // the connection's last owner.
    chunks_.clear();
    partial_ = Frame{};
    partialData_ = nullptr;
  }
  return got;
}

SocketConnection::Got SocketConnection::ReadFramePart(Clock::time_point deadline, Frame& out) {
  if (!inFrame_) {
    while (end_ - begin_ < kFrameHeaderBytes) {
      const Got got = Fill(deadline);
      if (got != Got::kFrame) return got;
    }
    FrameHeader header;
    const unsigned char* const at = buffer_.get() + begin_;
    const FrameFault fault = CheckFrameHeader(at, maxFrameBytes_, header);
    if (fault != FrameFault::kNone) {
      if (!Ended()) {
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
      out.payload = Allocate(static_cast<int>(size));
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
      partial_.payload = Allocate(static_cast<int>(size));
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

void SocketConnection::ServeUnlocked(Frame& request, std::unique_lock<std::mutex>& lock) {
  // Listed oldest first, for the sentinel's look at a request that runs long.
  Running running{Clock::now(), 0, runningTail_, nullptr};
  (runningTail_ != nullptr ? runningTail_->next : runningHead_) = &running;
  runningTail_ = &running;
  executing_.fetch_add(1, std::memory_order_seq_cst);
  lock.unlock();
  running.window = Sentinel::Instance().Begin(running.started);
  ServeRequest(request);
  Sentinel::Instance().Done(running.window);
  lock.lock();
  executing_.fetch_sub(1, std::memory_order_acq_rel);
  (running.prev != nullptr ? running.prev->next : runningHead_) = running.next;
  (running.next != nullptr ? running.next->prev : runningTail_) = running.prev;
}

bool SocketConnection::OldestRequestStart(Clock::time_point& started) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (runningHead_ == nullptr) return false;
  started = runningHead_->started;
  return true;
}

void SocketConnection::ServeRequest(Frame& frame) {
  if (frame.late) {
    DisposeOfLateReply(frame);
    return;
  }
  if (frame.header.kind == FrameKind::kCensus) {
    ServeCensus(frame.header.correlationId);
    return;
  }
  // Whatever the request makes this thread report is the peer's doing.
  const kel::LimitScope limit(&diagnostics_);
  std::shared_ptr<ByteStream> request = std::move(frame.payload);
  const int methodId = MethodIdOf(*request);
  const std::uint64_t requestBytes = request->Size();
  const bool log = CallLogEnabled();
  const Clock::time_point logStart = log ? Clock::now() : Clock::time_point{};
  const std::uint64_t started = detail::TimerNow();
  const bool loggable = frame.header.kind == FrameKind::kRequest;
  bool showPayload = false;
  Served served = [&]() -> Served {
    try {
      // Asked before serving: a release request may drop the stub that answers.
      showPayload = log && loggable && PayloadLoggable(*request);
      // The call log shows the request after serving; otherwise the stub takes it over.
      return ServeCall(log ? request : std::move(request), loggable);
    } catch (const std::exception& error) {
      BRENN_SOCKET_REPORT(kServeName, kThreadFailure,
                          "brenn: serving a request failed, answering \"no reply\": %s",
                          error.what());
    } catch (...) {
      BRENN_SOCKET_REPORT(kServeName, kThreadFailure,
                          "brenn: serving a request failed, answering \"no reply\"");
    }
    return Served{};
  }();
  showPayload = showPayload && !served.secret;
  std::shared_ptr<ByteStream> answer;
  FrameKind kind = FrameKind::kNoReply;
  CallCause cause = CallCause::kRefused;  // unless a reply or an error goes back
  if (served.reply && std::uint64_t{served.reply->Size()} + kFrameFixedBytes > peerMaxFrameBytes_) {
    BRENN_SOCKET_REPORT(kServeName, kReplyTooLarge,
                        "brenn: a reply of %u bytes is over the peer's frame limit of %u bytes; "
                        "answering with an error",
                        served.reply->Size(), peerMaxFrameBytes_);
    kind = FrameKind::kError;
    answer = ErrorFrame({ErrorReason::kReplyTooLarge,
                         {},
                         "the reply of " + std::to_string(served.reply->Size()) +
                             " bytes was over this side's frame limit of " +
                             std::to_string(peerMaxFrameBytes_) + " bytes"});
    served.reply.reset();
    AbandonReply(served.references);
    cause = CallCause::kTooLarge;
  } else if (served.reply) {
    kind = FrameKind::kReply;
    answer = std::move(served.reply);
  } else if (served.cause == CallCause::kRemoteException) {
    cause = CallCause::kRemoteException;
    kind = FrameKind::kError;
    answer = ErrorFrame({ErrorReason::kMethodThrew, served.exceptionType, served.exceptionText});
  }
  if (!WriteFrame(kind, frame.header.correlationId, answer.get())) Lost();
  RecordCall(true, methodId, requestBytes, kind == FrameKind::kReply ? answer->Size() : 0,
             kind == FrameKind::kReply ? CallCause::kOk : cause, detail::TimerSince(started));
  if (log) {
    LogCall("in", *request, kind == FrameKind::kReply ? answer.get() : nullptr,
            MicrosecondsSince(logStart), showPayload);
  }
}

void SocketConnection::ServeCensus(std::uint32_t correlationId) {
  // Only a serving side answers, and never with anything of a call's payload: the snapshot
  // holds ids, names and counters. The asking connection itself is left out. One answer at a
  // time per connection, a few a second per user, each within its limit and charged to the
  // budget of requests; a request refused gets a no-reply.
  if (isServer_) {
    try {
      // Both held until the answer is written.
      const detail::CensusTicket ticket(this, peer_.uid);
      const std::size_t limit =
          std::min<std::size_t>(censusMaxBytes_, peerMaxFrameBytes_ - kFrameFixedBytes);
      Charge charge;
      if (ticket && RequestBudget::Instance().Take(limit, requestBudgetBytes_, ended_)) {
        charge.Add(limit);
        const std::string json = detail::CensusAnswer(this, peer_.uid, limit);
        if (!json.empty()) {
          ByteStream reply(static_cast<unsigned int>(json.size()));
          reply.Write(json.data(), static_cast<unsigned int>(json.size()));
          if (!WriteFrame(FrameKind::kReply, correlationId, &reply)) Lost();
          return;
        }
      }
    } catch (const std::exception& error) {
      BRENN_SOCKET_REPORT(kServeName, kThreadFailure,
                          "brenn: answering a census request failed: %s", error.what());
    }
  }
  if (!WriteFrame(FrameKind::kNoReply, correlationId, nullptr)) Lost();
}

void SocketConnection::DisposeOfLateReply(Frame& frame) {
  const LateReplyHandler late = std::move(frame.late);
  frame.late = nullptr;
  try {
    // Decoding it makes what it refers to known here; dropping that sends the releases.
    late(std::move(frame.payload), shared_from_this());
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kServeName, kThreadFailure, "brenn: disposing of a late reply failed: %s",
                        error.what());
  } catch (...) {
    BRENN_SOCKET_REPORT(kServeName, kThreadFailure, "brenn: disposing of a late reply failed");
  }
}

std::shared_ptr<ByteStream> SocketConnection::ErrorFrame(const ErrorAnswer& error) {
  const std::vector<unsigned char> bytes = EncodeErrorAnswer(
      error, std::min<std::size_t>(kMaxErrorBytes, peerMaxFrameBytes_ - kFrameFixedBytes));
  std::shared_ptr<ByteStream> payload = Allocate(static_cast<int>(bytes.size()));
  payload->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return payload;
}

bool SocketConnection::WriteFrame(FrameKind kind, std::uint32_t correlationId,
                                  const ByteStream* payload) {
  Outgoing own;
  if (payload != nullptr) {
    own.payload = payload->Data();
    own.payloadBytes = payload->Size();
  }
  EncodeFrameHeader(kind, correlationId, own.payloadBytes, own.header);
  std::unique_lock<std::mutex> lock(writeMutex_, std::try_to_lock);
  if (lock.owns_lock()) return WriteQueuedLocked(&own);
  // Another thread is writing: the frame waits in the queue, and whoever holds the mutex next
  // sends it together with its own. Waiting for the mutex is waiting until it has been written,
  // or until this thread is the one to write the queue.
  own.next = writeQueue_.load(std::memory_order_relaxed);
  while (!writeQueue_.compare_exchange_weak(own.next, &own, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
  lock.lock();
  if (own.done) return own.sent;
  WriteQueuedLocked(nullptr);  // the queue holds this frame
  return own.sent;
}

bool SocketConnection::WriteQueuedLocked(Outgoing* first) {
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

bool SocketConnection::SendFrames(Outgoing* const* frames, int count) {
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
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && !Ended()) {
    BRENN_SOCKET_REPORT(kWriteName, kPeerStalled,
                        "brenn: disconnecting the peer (%s): it read nothing of a frame for %u ms",
                        PeerText(peer_).c_str(), frameTimeoutMs_);
  }
  return false;
}

void SocketConnection::Lost() {
  if (!serving_.load(std::memory_order_acquire)) {
    EndTransport();
    return;
  }
  try {
    Close();
  } catch (const std::exception& error) {
    // Close reaches the receiver and the implementations that the stubs release.
    EndTransport();
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure, "brenn: closing a lost connection failed: %s",
                        error.what());
  } catch (...) {
    EndTransport();
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure, "brenn: closing a lost connection failed");
  }
}

void SocketConnection::OnClose() {
  EndTransport();
}

void SocketConnection::EndTransport() {
  std::function<void()> onEnd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_.load(std::memory_order_acquire)) return;
    ended_.store(true, std::memory_order_release);
    for (Slot* slot : pending_) slot->Wake();
    readerCv_.notify_all();
    onEnd.swap(onEnd_);
    // Wakes a reader blocked in recv. Under the lock: the descriptor is closed under it too.
    ::shutdown(fd_.Get(), SHUT_RDWR);
    ReleaseDescriptorsLocked();
  }
  Sentinel::Instance().Wake();  // to reap the readers and drop the connection soon
  if (onEnd) onEnd();
}

void SocketConnection::StopReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ended()) ::shutdown(fd_.Get(), SHUT_RD);
}

void SocketConnection::ReleaseDescriptorsLocked() {
  // Closed only once no thread can use them: no reader left, no caller in Send (Send checks the
  // end under this lock before it enters), so a number the kernel reuses is never touched. The
  // connection object may live on long after (a proxy holds it); its descriptors do not.
  if (!Ended() || liveReaders_ > 0 || !pending_.empty() || roleHeld_) return;
  fd_.Reset();
  wakeFd_.Reset();
}

void SocketConnection::StartServing(std::function<bool(SocketConnection&)> handshake) {
  handshake_ = std::move(handshake);
  Sentinel::Instance().Add(std::static_pointer_cast<SocketConnection>(shared_from_this()));
  std::lock_guard<std::mutex> lock(mutex_);
  readersWanted_ = true;
  StartReaderLocked(true);
}

void SocketConnection::OnFirstStub() {
  // From now on the server may call this client, also while no caller waits here: a reader
  // must be there to serve.
  WantReaders();
}

void SocketConnection::OnEndCallbackAdded() {
  // Somebody waits for this connection's end: a reader must be there to see the peer go.
  if (!isServer_) WantReaders();
}

void SocketConnection::WantReaders() {
  try {
    Sentinel::Instance().Add(std::static_pointer_cast<SocketConnection>(shared_from_this()));
    std::lock_guard<std::mutex> lock(mutex_);
    readersWanted_ = true;
    if (!Ended() && liveReaders_ == 0) StartReaderLocked(false);
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure,
                        "brenn: cannot start the reader of a client connection: %s", error.what());
  }
}

void SocketConnection::StartReaderLocked(bool withHandshake, bool spare) {
  if (Ended()) return;
  readers_.emplace_back();
  Reader* reader = &readers_.back();
  reader->spare = spare;
  ++liveReaders_;
  const std::function<bool(SocketConnection&)>* handshake = withHandshake ? &handshake_ : nullptr;
  try {
    reader->thread =
        RuntimeThread::Start([this, reader, handshake] { ReaderMain(reader, handshake); });
  } catch (...) {
    readers_.pop_back();
    --liveReaders_;
    if (spare) spareReaders.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

void SocketConnection::AddReader() {
  std::lock_guard<std::mutex> lock(mutex_);
  AddReaderLocked(true);
}

void SocketConnection::AddReaderLocked(bool mayStart) {
  if (Ended() || roleHeld_ || SummonFollower()) return;
  if (idleReaders_ > 0) {
    readerCv_.notify_one();
    return;
  }
  // Only connections the sentinel keeps get threads: it reaps them.
  if (!mayStart || !readersWanted_ || liveReaders_ >= kMaxReaders) return;
  const bool spare = liveReaders_ > 0;
  if (spare && spareReaders.fetch_add(1, std::memory_order_acq_rel) >= kMaxSpareReaders) {
    spareReaders.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  try {
    StartReaderLocked(false, spare);
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure, "brenn: cannot start a spare reader: %s",
                        error.what());
  }
}

bool SocketConnection::Starved() const {
  return !Ended() && Executing() && !roleHeldFlag_.load(std::memory_order_acquire) &&
         blockedWriters_.load(std::memory_order_acquire) == 0;
}

bool SocketConnection::IsAbandonedClient(long useCount) const {
  return !isServer_ && useCount == 1 && executing_.load(std::memory_order_acquire) == 0 && !Ended();
}

bool SocketConnection::ReapReaders() {
  std::vector<RuntimeThread> finished;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = readers_.begin(); it != readers_.end();) {
      if (it->finished) {
        finished.push_back(std::move(it->thread));
        it = readers_.erase(it);
        finishedReaders_.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        ++it;
      }
    }
    empty = readers_.empty();
    if (empty) ReleaseDescriptorsLocked();
  }
  for (RuntimeThread& thread : finished) thread.Join();
  return empty;
}

void SocketConnection::ReaderMain(Reader* self,
                                  const std::function<bool(SocketConnection&)>* handshake) {
  // A reader that decides to end counts itself out at once, under the lock of that decision:
  // two spares timing out together must not both see the other as the one that stays.
  bool counted = true;
  try {
    if (handshake != nullptr) {
      if (!(*handshake)(*this)) {
        EndTransport();
      } else {
        serving_.store(true, std::memory_order_release);
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!Ended()) {
      // A client's reader also waits while callers are in Send: they read for themselves. One
      // of them may already wait as a follower for a role that was released to serve a request:
      // it is summoned to take it.
      if (roleHeld_ || (yieldsToCallers_ && !pending_.empty())) {
        if (!roleHeld_) SummonFollower();
        bool leave = idleReaders_ >= kMaxIdleReaders;  // enough idle ones: this thread ends
        if (!leave) {
          ++idleReaders_;
          const bool timedOut = readerCv_.wait_for(lock, kSpareIdleTime) == std::cv_status::timeout;
          --idleReaders_;
          // A spare that found nothing to do for a while ends; one reader always stays.
          leave = timedOut && roleHeld_ && liveReaders_ > 1;
        }
        if (leave) {
          --liveReaders_;
          counted = false;
          break;
        }
        continue;
      }
      TakeRole();
      if (yieldsToCallers_ && begin_ == end_ && !inFrame_) {
        // Nothing buffered: wait for data without taking any, so that a caller may take the role
        // over meanwhile.
        pollingReader_ = true;
        readerInPoll_ = true;
        lock.unlock();
        WaitReadableOrWoken(fd_.Get(), wakeFd_.Get());
        lock.lock();
        readerInPoll_ = false;
        if (!pollingReader_) continue;  // a caller has the role now
        pollingReader_ = false;
        if (!pending_.empty() && begin_ == end_) {
          // Woken to stand down: a caller in Send will take the role and read.
          ReleaseRole(Release::kIdle);
          continue;
        }
      }
      lock.unlock();
      Frame frame;
      const Step step = ReadAsLeader(nullptr, Clock::time_point::max(), frame);
      lock.lock();
      if (step == Step::kRequest) {
        ReleaseRole(Release::kForServe);
        ServeUnlocked(frame, lock);
      } else {
        ReleaseRole(Release::kIdle);
        lock.unlock();
        Lost();
        lock.lock();
      }
    }
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure,
                        "brenn: a connection reader failed; ending the connection: %s",
                        error.what());
    EndTransport();
  } catch (...) {
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure,
                        "brenn: a connection reader failed; ending the connection");
    EndTransport();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counted) --liveReaders_;
    if (self->spare) spareReaders.fetch_sub(1, std::memory_order_acq_rel);
    self->finished = true;
    finishedReaders_.fetch_add(1, std::memory_order_acq_rel);
  }
  // To be joined: the sentinel may drop the connection from here on, so no member is touched.
  Sentinel::Instance().Wake();
}

}  // namespace vornak::duvamo::brenn::sock
