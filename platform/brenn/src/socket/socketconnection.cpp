#include "socket/socketconnection.h"

#include <kel/kel.h>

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
#include "socket/dispatcher.h"
#include "socket/report.h"
#include "socket/sentinel.h"
#include "spin.h"

namespace vornak::duvamo::brenn::sock {
namespace {

// How long a follower watches for its answer before it sleeps (SpinBeforeSleeping). Waking a
// sleeping thread costs tens of microseconds on a virtual machine; replies of calls in flight
// together come within that, so the spin pays for itself in processor time too.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);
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
// Reports caused by one peer: this many in each window, then one line with how many were left out.
constexpr int kReportBurst = 10;
constexpr auto kReportWindow = std::chrono::seconds(10);

// Timed-out calls whose late replies a connection keeps a handler for; beyond, they are dropped.
constexpr std::size_t kMaxLateReplies = 1024;

constexpr const char* kReaderName = "vornak::duvamo::brenn::sock::SocketConnection::ReaderMain";

std::atomic<int> spareReaders{0};

}  // namespace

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
      channel_({std::move(options.fd), options.maxFrameBytes, options.frameTimeoutMs,
                options.requestBudgetBytes, options.peer, !options.isServer},
               *this),
      peerMaxFrameBytes_(options.peerMaxFrameBytes),
      callTimeoutMs_(options.callTimeoutMs),
      peer_(options.peer),
      isServer_(options.isServer),
      onEnd_(std::move(options.onEnd)),
      yieldsToCallers_(!options.isServer),
      spinMode_(detail::SpinModeFromEnvironment()),
      serving_(!options.isServer),
      diagnostics_(
          [peer = options.peer](long dropped) {
            BRENN_SOCKET_REPORT(kReaderName, kReportsSuppressed,
                                "brenn: left out %ld more reports caused by the peer (%s)", dropped,
                                PeerText(peer).c_str());
          },
          kReportBurst, kReportWindow) {
  Identify({std::move(options.service), options.peer.pid});
}

SocketConnection::~SocketConnection() {
  // The sentinel keeps a connection with readers until they have finished, so normally none is
  // left here; any that is gets the socket shut under it and is joined.
  channel_.Shutdown();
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
      if (pollingReader_ && readerInPoll_) channel_.Unpark();
      const PendingGuard guard{*this, slot, lock};
      lock.unlock();
      const FrameKind kind = loggable ? FrameKind::kRequest : FrameKind::kSecretRequest;
      if (channel_.Write(kind, slot.id, request.get())) {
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
  const CallFailure failure =
      slot.timedOut ? FailureOf(CallCause::kTimedOut, {},
                                "the call timed out after " + std::to_string(callTimeoutMs_) +
                                    " ms; the connection goes on")
      : !slot.done  ? FailureOf(CallCause::kPeerClosed)
                    : FailureOfAnswer(slot.kind, slot.reply.get());
  SetLastCallOutcome(failure.cause, DescribeCall(failure.what, request));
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
  if (!detail::ThreadMaySpin(spinMode_)) return;
  const auto until = Clock::now() + kSpinBeforeSleeping;
  for (int i = 0;; ++i) {
    if (slot.done.load(std::memory_order_acquire) || !roleHeld_.load(std::memory_order_acquire) ||
        Ended()) {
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
  roleHeld_.store(true, std::memory_order_relaxed);
}

void SocketConnection::ReleaseRole(Release reason) {
  roleHeld_.store(false, std::memory_order_release);
  Summon(reason);
}

void SocketConnection::Summon(Release reason) {
  if (reason == Release::kForServe) {
    // The thread about to execute serves the request inline and comes back for the role: waking
    // anyone now would be a handoff for nothing. Only a reply already buffered behind this one,
    // or a caller waiting for one, is worth another thread at once. Requests buffered behind it
    // are served by this thread in turn, which costs less than a wake-up each while they are
    // short; when one runs long, the sentinel adds a reader for the rest.
    bool request = false;
    if (channel_.FrameBegunNext(request) && (!request || FollowerWaiting())) {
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
  if (readerInPoll_ && channel_.HasBuffered()) channel_.Unpark();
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
    if (channel_.HasBuffered()) {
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
  } else if (readerInPoll_ && channel_.HasBuffered()) {
    channel_.Unpark();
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
    const Got got = channel_.Read(deadline, out);
    if (got == Got::kEnded) return Step::kEnded;
    if (got == Got::kTimeout) return Step::kTimeout;
    if (IsRequest(out.header.kind)) return Step::kRequest;
    if (own != nullptr && out.header.correlationId == own->id) {
      while (behind_.size() < kMaxBehind && channel_.WholeReplyNext()) {
        behind_.emplace_back();
        if (channel_.Read(deadline, behind_.back()) != Got::kFrame) {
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

void SocketConnection::ServeUnlocked(Frame& request, std::unique_lock<std::mutex>& lock) {
  // Listed oldest first, for the sentinel's look at a request that runs long.
  Running running{Clock::now(), 0, runningTail_, nullptr};
  (runningTail_ != nullptr ? runningTail_->next : runningHead_) = &running;
  runningTail_ = &running;
  executing_.fetch_add(1, std::memory_order_seq_cst);
  lock.unlock();
  running.window = Sentinel::Instance().Begin(running.started);
  Dispatch(request);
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
    channel_.Shutdown();
    ReleaseDescriptorsLocked();
  }
  Sentinel::Instance().Wake();  // to reap the readers and drop the connection soon
  if (onEnd) onEnd();
}

void SocketConnection::StopReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ended()) channel_.StopReading();
}

void SocketConnection::ReleaseDescriptorsLocked() {
  // Closed only once no thread can use them: no reader left, no caller in Send (Send checks the
  // end under this lock before it enters), so a number the kernel reuses is never touched. The
  // connection object may live on long after (a proxy holds it); its descriptors do not.
  if (!Ended() || liveReaders_ > 0 || !pending_.empty() || roleHeld_) return;
  channel_.Close();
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
  return !Ended() && Executing() && !roleHeld_.load(std::memory_order_acquire) &&
         !channel_.WriterBlocked();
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
      if (yieldsToCallers_ && channel_.Idle()) {
        // Nothing buffered: wait for data without taking any, so that a caller may take the role
        // over meanwhile.
        pollingReader_ = true;
        readerInPoll_ = true;
        lock.unlock();
        channel_.Park();
        lock.lock();
        readerInPoll_ = false;
        if (!pollingReader_) continue;  // a caller has the role now
        pollingReader_ = false;
        if (!pending_.empty() && !channel_.HasBuffered()) {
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
