// The call engine of a connection: calls and their replies over whatever channel carries the
// frames, the reader role that the callers and the reader threads pass among themselves, and
// the reader threads. docs/threading.md explains the role, the wake rules and the channel's
// part.
//
// `Channel` carries the frames (docs/threading.md lists what it offers). `Host` is the
// connection around the engine:
//   void Dispatch(Frame&)     serves a request or a census request, or disposes of a late reply,
//                             on the calling thread, with the role released;
//   void Lost()               the channel failed or the peer broke the protocol: end, or close;
//   void EndTransport()       ends the connection (it calls End, once);
//   bool Handshake()          run by the first reader of a served connection; false: end quietly;
//   void Close()              closes the connection, which nobody holds any more;
//   static std::int64_t WatchBegin(Clock::time_point), static void WatchDone(std::int64_t),
//   static void WatchWake(), static constexpr Clock::duration kReaderReturnDelay
//                             the watchdog that looks at long requests and reaps readers.
// Both are template parameters, so that the tiny call makes no indirect call.
#ifndef BRENN_SRC_ENGINE_CALLENGINE_H
#define BRENN_SRC_ENGINE_CALLENGINE_H

#include <brenn/bytestream.h>
#include <brenn/calls.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/frame.h"
#include "engine/watchdog.h"
#include "socket/fdio.h"
#include "socket/report.h"
#include "spin.h"

namespace vornak::duvamo::brenn::engine {

using sock::Clock;
using sock::IsRequest;
using sock::RuntimeThread;

// Readers beyond the first of each connection, over the whole process.
inline std::atomic<int> spareReaders{0};

struct EnginePolicy {
  // Client side: callers are the common readers there, and the background reader parks on the
  // channel so that they can take the role from it. A server's readers read at once.
  bool callersRead = false;
  detail::SpinMode spin = detail::SpinMode::kByAffinity;
  unsigned int callTimeoutMs = 0;  // 0: a call waits for ever
};

template <class Channel, class Host>
class CallEngine final : public Watched {
 public:
  // How long a follower watches for its answer before it sleeps (SpinBeforeSleeping). Waking a
  // sleeping thread costs tens of microseconds on a virtual machine; replies of calls in flight
  // together come within that, so the spin pays for itself in processor time too.
  static constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);
  // Replies read behind the role holder's own before it hands them over and goes.
  static constexpr std::size_t kMaxBehind = 16;
  // Reader threads of one connection: a few stay idle for the next long request, more end; the
  // cap bounds what a peer can make the server spend with requests that never return.
  static constexpr int kMaxIdleReaders = 4;
  static constexpr int kMaxReaders = 16;
  static constexpr int kMaxSpareReaders = 256;
  // How long a spare reader waits idle before it ends.
  static constexpr auto kSpareIdleTime = std::chrono::milliseconds(200);
  // Readers started at once for requests that queue up behind each other.
  static constexpr int kParallelReaders = 4;
  // Timed-out calls whose late replies are kept a handler for; beyond, they are dropped.
  static constexpr std::size_t kMaxLateReplies = 1024;

  // One call waiting for its reply; lives on the caller's stack, listed in pending_ from before
  // its request goes out until the caller returns.
  struct Slot {
    std::uint32_t id = 0;
    // Made when the caller first waits as a follower, under the engine's mutex like every use
    // of it: most calls never wait, and making and destroying one costs some 30 instructions.
    std::optional<std::condition_variable> cv;
    std::shared_ptr<ByteStream> reply;  // the answer's payload, of whichever kind
    FrameKind kind = FrameKind::kNoReply;
    // Answered. Written under the engine's mutex; atomic for a follower that spins before it
    // sleeps and looks without the mutex.
    std::atomic<bool> done{false};
    bool waiting = false;  // blocked on cv as a follower
    bool timedOut = false;
    const LateReply* late = nullptr;  // the binding's, for a reply after the timeout

    void Wake() {
      if (!cv) return;
      cv->notify_one();
      if (waiting) detail::NoteWokeAThread();
    }
  };

  CallEngine(Channel& channel, Host& host, EnginePolicy policy)
      : channel_(channel), host_(host), policy_(policy) {}
  ~CallEngine();
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;

  // Writes the request as a frame of `kind` and returns once `slot` is answered (done), timed
  // out or the connection ended (neither). Nothing goes out on an ended connection.
  void Call(Slot& slot, FrameKind kind, const ByteStream& request);

  bool Ended() const override { return ended_.load(std::memory_order_acquire); }
  // Marks the engine ended, wakes every waiter and shuts the channel down; false when it had
  // ended before.
  bool End();
  // Makes a reader find the end of the channel; writing still works.
  void StopReading();

  // Reader threads: the first one of a served connection does the host's handshake first.
  void StartServing();
  // Client: starts the background reader, once the peer may send requests.
  void WantReaders();

  // For the watchdog (Watched).
  bool Starved() const override;
  // A request of the peer's is executing here (it may run long).
  bool Executing() const { return executing_.load(std::memory_order_seq_cst) > 0; }
  bool OldestRequestStart(Clock::time_point& started) const override;
  Clock::time_point ReturnIdleReader(Clock::time_point now) override;
  void AddReader() override;
  bool ReapReaders() override;
  bool HasFinishedReaders() const override {
    return finishedReaders_.load(std::memory_order_acquire) > 0;
  }
  bool Client() const override { return policy_.callersRead; }
  bool Abandoned(long useCount) const override {
    return policy_.callersRead && useCount == 1 && !Executing() && !Ended();
  }
  void Abandon() override { host_.Close(); }

  // Callers asleep as followers, waiting for their replies: what a test of an interleaving waits
  // for before it goes on.
  int Asleep() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(pending_.begin(), pending_.end(), [](const Slot* slot) {
      return slot->waiting && !slot->done;
    }));
  }

 private:
  enum class Step { kOwnReply, kRequest, kEnded, kTimeout };
  enum class Release { kIdle, kForServe };
  // What may need another thread to take the reader role (WakeNext).
  enum class Turn {
    kReleased,         // the role was released idle: own reply read, timeout, end
    kReleasedToServe,  // released by a thread that serves a request inline and comes back
    kStarved,          // the watchdog: a request has run long while nobody reads
    kLastCallerLeft,   // client: the last caller left Call
    kReaderDue,        // client: the idle background reader's return is due
  };
  struct Reader {
    RuntimeThread thread;
    bool finished = false;
    bool spare = false;  // counted among the process's spare readers
  };
  // The requests executing, oldest first (nodes on the serving threads' stacks), under mutex_.
  struct Running {
    Clock::time_point started;
    std::int64_t window;  // the watchdog counts it there
    Running* prev;
    Running* next;
  };
  // Takes the slot out of pending_ on every way out of Call, exceptions included.
  struct PendingGuard {
    CallEngine& engine;
    Slot& slot;
    std::unique_lock<std::mutex>& lock;
    ~PendingGuard() {
      if (!lock.owns_lock()) lock.lock();
      engine.RemovePending(&slot);
      if (engine.pending_.empty()) engine.WakeNext(Turn::kLastCallerLeft);
      engine.ReleaseChannelLocked();
    }
  };

  // The reading side; only the holder of the reader role calls these. With `own`, the replies
  // already whole in the channel behind its reply are read too, into behind_.
  Step ReadAsLeader(const Slot* own, Clock::time_point deadline, Frame& out);
  // Hands a reply to its waiting caller; true for a late reply that `frame.late` now disposes of.
  bool Deliver(Frame& frame);
  bool DeliverLocked(Frame& frame);  // the same, under mutex_
  // Before a follower sleeps: with processors to spare, it watches for its answer or the role
  // for a short while, since waking a sleeping thread costs more.
  void SpinBeforeSleeping(const Slot& slot);

  // Under mutex_.
  void TakeRole() { roleHeld_.store(true, std::memory_order_relaxed); }
  void ReleaseRole(Release reason);
  // The one rule of who reads next: wakes a caller waiting as a follower, an idle reader or
  // nobody, or starts a reader, for what happened (`turn`).
  void WakeNext(Turn turn);
  bool SummonFollower();
  bool FollowerWaiting() const;
  void RemovePending(const Slot* slot);
  // Closes the channel of an ended engine that no thread uses.
  void ReleaseChannelLocked();
  // Whether the idle background reader is to go back to its park at readerReturnAt_; the
  // watchdog counts a wanted return as something going on.
  void WantReaderReturnLocked(bool wanted);
  // Returns when the slot is answered (done), timed out or the connection ended.
  void AwaitReply(Slot& slot, Clock::time_point deadline, std::unique_lock<std::mutex>& lock);
  // The call timed out; keeps the binding's handler for its late reply.
  void AwaitLateReply(Slot& slot);
  // Runs one incoming request with the role released; takes and gives back the lock.
  void ServeUnlocked(Frame& request, std::unique_lock<std::mutex>& lock);
  void LostUnlocked(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    host_.Lost();
    lock.lock();
  }
  void StartReaderLocked(bool withHandshake, bool spare = false);
  void ReaderMain(Reader* self, bool withHandshake);

  static constexpr const char* kReaderName =
      "vornak::duvamo::brenn::sock::SocketConnection::ReaderMain";

  Channel& channel_;
  Host& host_;
  const EnginePolicy policy_;
  std::atomic<bool> ended_{false};
  std::atomic<std::uint32_t> nextId_{1};

  // Role, waiting callers and reader threads.
  mutable std::mutex mutex_;
  // Written under mutex_; read without it by the watchdog and by a follower spinning before it
  // sleeps.
  std::atomic<bool> roleHeld_{false};
  // The role holder is a reader parked on the channel, nothing consumed. It parked with nothing
  // buffered, and whoever takes the role from it unparks it first: so no frame is ever left in
  // the channel's buffer while a reader sleeps in its park.
  bool pollingReader_ = false;
  std::vector<Slot*> pending_;
  std::unordered_map<std::uint32_t, LateReplyHandler> lateReplies_;  // by correlation id
  std::condition_variable readerCv_;
  int idleReaders_ = 0;
  int liveReaders_ = 0;
  bool readersWanted_ = false;  // server, or client with stubs: in the watchdog's keeping
  std::list<Reader> readers_;
  std::atomic<int> executing_{0};
  Running* runningHead_ = nullptr;
  Running* runningTail_ = nullptr;
  // The background reader waits idle after the last caller left, until readerReturnAt_.
  bool readerReturnWanted_ = false;      // set through WantReaderReturnLocked
  std::int64_t readerReturnWindow_ = 0;  // where the watchdog counts the wanted return
  Clock::time_point readerReturnAt_;
  std::atomic<int> finishedReaders_{0};

  // Replies read right behind the role holder's own, handed to their callers before the role
  // goes (so that they need not wait for the next holder to read them); at most kMaxBehind.
  std::vector<Frame> behind_;
  bool behindEnded_ = false;  // reading them found the protocol broken
};

template <class Channel, class Host>
CallEngine<Channel, Host>::~CallEngine() {
  // The watchdog keeps a connection with readers until they have finished, so normally none is
  // left here; any that is gets the channel shut under it and is joined.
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

template <class Channel, class Host>
void CallEngine<Channel, Host>::Call(Slot& slot, FrameKind kind, const ByteStream& request) {
  slot.id = nextId_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex_);
  if (Ended()) return;
  pending_.push_back(&slot);  // before the request goes out: the reply may come at once
  // The last caller to leave sends the background reader back; until then it stays idle.
  WantReaderReturnLocked(false);
  // A client's background reader stands down while callers are in Call: left parked, it would
  // wake for every reply that the callers read themselves.
  if (pollingReader_) channel_.Unpark();
  const PendingGuard guard{*this, slot, lock};
  lock.unlock();
  if (!channel_.Write(kind, slot.id, &request)) {
    host_.Lost();
    return;
  }
  const Clock::time_point deadline =
      policy_.callTimeoutMs == 0 ? Clock::time_point::max()
                                 : Clock::now() + std::chrono::milliseconds(policy_.callTimeoutMs);
  lock.lock();
  AwaitReply(slot, deadline, lock);
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::AwaitReply(Slot& slot, Clock::time_point deadline,
                                           std::unique_lock<std::mutex>& lock) {
  bool spun = false;
  for (;;) {
    if (slot.done || Ended()) return;
    if (!roleHeld_ || pollingReader_) {
      // A reader that is only parked has consumed nothing: we take the role over and read our
      // reply ourselves rather than have it handed over.
      pollingReader_ = false;
      TakeRole();
      lock.unlock();
      Frame frame;
      Step step = Step::kEnded;
      try {
        step = ReadAsLeader(&slot, deadline, frame);
      } catch (...) {
        // The read state may be half way through a frame: nobody can go on reading.
        host_.EndTransport();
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
          if (ended) LostUnlocked(lock);
          // Another caller may have waited for the role while ours was kept for serving.
          if (!roleHeld_) WakeNext(Turn::kReleased);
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
          LostUnlocked(lock);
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
      if (!roleHeld_) WakeNext(Turn::kReleased);
      return;
    }
  }
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::SpinBeforeSleeping(const Slot& slot) {
  if (!detail::ThreadMaySpin(policy_.spin)) return;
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

template <class Channel, class Host>
void CallEngine<Channel, Host>::AwaitLateReply(Slot& slot) {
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

template <class Channel, class Host>
void CallEngine<Channel, Host>::ReleaseRole(Release reason) {
  roleHeld_.store(false, std::memory_order_release);
  WakeNext(reason == Release::kIdle ? Turn::kReleased : Turn::kReleasedToServe);
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::WakeNext(Turn turn) {
  bool mayStart = true;  // a reader thread may be started when nobody else can take the role
  switch (turn) {
    case Turn::kReleased:
      // A waiting caller comes first: it needs the replies. Callers still in Call read for
      // themselves; the last one to leave wakes the background reader.
      if (SummonFollower() || (policy_.callersRead && !pending_.empty())) return;
      if (idleReaders_ > 0) readerCv_.notify_one();
      return;
    case Turn::kReleasedToServe: {
      // The thread about to execute serves the request inline and comes back for the role:
      // waking anyone now would be a handoff for nothing. Only a reply already buffered behind
      // this one, or a caller waiting for one, is worth another thread at once. Requests
      // buffered behind it are served by this thread in turn, which costs less than a wake-up
      // each while they are short; when one runs long, the watchdog adds a reader for the rest.
      bool request = false;
      if (!channel_.FrameBegunNext(request) || (request && !FollowerWaiting())) return;
      mayStart = liveReaders_ < kParallelReaders;
      break;
    }
    case Turn::kStarved:
      break;
    case Turn::kLastCallerLeft:
      if (!policy_.callersRead || roleHeld_ || idleReaders_ == 0) return;
      if (channel_.HasBuffered()) {
        readerCv_.notify_one();  // a frame is already buffered: now
        return;
      }
      // The background reader goes back to its park a few milliseconds from now, when the
      // watchdog looks (ReturnIdleReader), not at once: an application calling again and again
      // would otherwise wake it twice per call, once to stand down and once to come back. A
      // request of the peer's that comes meanwhile is read by the next caller, or by the reader
      // once it is back.
      readerReturnAt_ = Clock::now() + Host::kReaderReturnDelay;
      WantReaderReturnLocked(true);
      return;
    case Turn::kReaderDue:
      readerCv_.notify_one();
      return;
  }
  // A reader is wanted: a waiting caller, an idle reader, or a new thread.
  if (Ended() || roleHeld_ || SummonFollower()) return;
  if (idleReaders_ > 0) {
    readerCv_.notify_one();
    return;
  }
  // Only connections the watchdog keeps get threads: it reaps them.
  if (!mayStart || !readersWanted_ || liveReaders_ >= kMaxReaders) return;
  const bool spare = liveReaders_ > 0;
  if (spare && spareReaders.fetch_add(1, std::memory_order_acq_rel) >= kMaxSpareReaders) {
    spareReaders.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  try {
    StartReaderLocked(false, spare);
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kReaderName, sock::kThreadFailure, "brenn: cannot start a spare reader: %s",
                        error.what());
  }
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::FollowerWaiting() const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [](const Slot* slot) { return slot->waiting && !slot->done; });
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::SummonFollower() {
  // A waiting caller comes first: it needs the replies.
  for (Slot* slot : pending_) {
    if (slot->waiting && !slot->done) {
      slot->Wake();
      return true;
    }
  }
  return false;
}

template <class Channel, class Host>
Clock::time_point CallEngine<Channel, Host>::ReturnIdleReader(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!readerReturnWanted_) return Clock::time_point::max();
  if (!pending_.empty() || roleHeld_ || Ended()) {
    WantReaderReturnLocked(false);  // a caller is in Call: it sends the reader back as it leaves
    return Clock::time_point::max();
  }
  if (now < readerReturnAt_) return readerReturnAt_;
  WantReaderReturnLocked(false);
  WakeNext(Turn::kReaderDue);
  return Clock::time_point::max();
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::WantReaderReturnLocked(bool wanted) {
  if (wanted == readerReturnWanted_) return;
  readerReturnWanted_ = wanted;
  if (wanted) {
    readerReturnWindow_ = Host::WatchBegin(Clock::now());
  } else {
    Host::WatchDone(readerReturnWindow_);
  }
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::RemovePending(const Slot* slot) {
  const auto found = std::find(pending_.begin(), pending_.end(), slot);
  if (found != pending_.end()) {
    *found = pending_.back();
    pending_.pop_back();
  }
}

template <class Channel, class Host>
typename CallEngine<Channel, Host>::Step CallEngine<Channel, Host>::ReadAsLeader(
    const Slot* own, Clock::time_point deadline, Frame& out) {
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

template <class Channel, class Host>
bool CallEngine<Channel, Host>::Deliver(Frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeliverLocked(frame);
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::DeliverLocked(Frame& frame) {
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

template <class Channel, class Host>
void CallEngine<Channel, Host>::ServeUnlocked(Frame& request, std::unique_lock<std::mutex>& lock) {
  // Listed oldest first, for the watchdog's look at a request that runs long.
  Running running{Clock::now(), 0, runningTail_, nullptr};
  (runningTail_ != nullptr ? runningTail_->next : runningHead_) = &running;
  runningTail_ = &running;
  executing_.fetch_add(1, std::memory_order_seq_cst);
  lock.unlock();
  running.window = Host::WatchBegin(running.started);
  host_.Dispatch(request);
  Host::WatchDone(running.window);
  lock.lock();
  executing_.fetch_sub(1, std::memory_order_acq_rel);
  (running.prev != nullptr ? running.prev->next : runningHead_) = running.next;
  (running.next != nullptr ? running.next->prev : runningTail_) = running.prev;
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::OldestRequestStart(Clock::time_point& started) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (runningHead_ == nullptr) return false;
  started = runningHead_->started;
  return true;
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load(std::memory_order_acquire)) return false;
  ended_.store(true, std::memory_order_release);
  for (Slot* slot : pending_) slot->Wake();
  readerCv_.notify_all();
  // Wakes a reader blocked in the channel. Under the lock: the channel is closed under it too.
  channel_.Shutdown();
  ReleaseChannelLocked();
  return true;
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::StopReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ended()) channel_.StopReading();
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::ReleaseChannelLocked() {
  // Closed only once no thread can use it: no reader left, no caller in Call (Call checks the
  // end under this lock before it enters), so a descriptor number the kernel reuses is never
  // touched. The connection may live on long after (a proxy holds it); its channel does not.
  if (!Ended() || liveReaders_ > 0 || !pending_.empty() || roleHeld_) return;
  channel_.Close();
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::StartServing() {
  std::lock_guard<std::mutex> lock(mutex_);
  readersWanted_ = true;
  StartReaderLocked(true);
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::WantReaders() {
  std::lock_guard<std::mutex> lock(mutex_);
  readersWanted_ = true;
  if (!Ended() && liveReaders_ == 0) StartReaderLocked(false);
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::StartReaderLocked(bool withHandshake, bool spare) {
  if (Ended()) return;
  readers_.emplace_back();
  Reader* reader = &readers_.back();
  reader->spare = spare;
  ++liveReaders_;
  try {
    reader->thread =
        RuntimeThread::Start([this, reader, withHandshake] { ReaderMain(reader, withHandshake); });
  } catch (...) {
    readers_.pop_back();
    --liveReaders_;
    if (spare) spareReaders.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::AddReader() {
  std::lock_guard<std::mutex> lock(mutex_);
  WakeNext(Turn::kStarved);
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::Starved() const {
  return !Ended() && Executing() && !roleHeld_.load(std::memory_order_acquire) &&
         !channel_.WriterBlocked();
}

template <class Channel, class Host>
bool CallEngine<Channel, Host>::ReapReaders() {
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
    if (empty) ReleaseChannelLocked();
  }
  for (RuntimeThread& thread : finished) thread.Join();
  return empty;
}

template <class Channel, class Host>
void CallEngine<Channel, Host>::ReaderMain(Reader* self, bool withHandshake) {
  // A reader that decides to end counts itself out at once, under the lock of that decision:
  // two spares timing out together must not both see the other as the one that stays.
  bool counted = true;
  try {
    if (withHandshake && !host_.Handshake()) host_.EndTransport();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!Ended()) {
      // A client's reader also waits while callers are in Call: they read for themselves. One
      // of them may already wait as a follower for a role that was released to serve a request:
      // it is summoned to take it.
      if (roleHeld_ || (policy_.callersRead && !pending_.empty())) {
        if (!roleHeld_) WakeNext(Turn::kReleased);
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
      if (policy_.callersRead && channel_.Idle()) {
        // Nothing buffered: wait for data without taking any, so that a caller may take the role
        // over meanwhile.
        pollingReader_ = true;
        lock.unlock();
        channel_.Park();
        lock.lock();
        if (!pollingReader_) continue;  // a caller has the role now
        pollingReader_ = false;
        if (!pending_.empty() && !channel_.HasBuffered()) {
          // Woken to stand down: a caller in Call will take the role and read.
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
        LostUnlocked(lock);
      }
    }
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kReaderName, sock::kThreadFailure,
                        "brenn: a connection reader failed; ending the connection: %s",
                        error.what());
    host_.EndTransport();
  } catch (...) {
    BRENN_SOCKET_REPORT(kReaderName, sock::kThreadFailure,
                        "brenn: a connection reader failed; ending the connection");
    host_.EndTransport();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counted) --liveReaders_;
    if (self->spare) spareReaders.fetch_sub(1, std::memory_order_acq_rel);
    self->finished = true;
    finishedReaders_.fetch_add(1, std::memory_order_acq_rel);
  }
  // To be joined: the watchdog may drop the connection from here on, so no member is touched.
  Host::WatchWake();
}

}  // namespace vornak::duvamo::brenn::engine

#endif  // BRENN_SRC_ENGINE_CALLENGINE_H
