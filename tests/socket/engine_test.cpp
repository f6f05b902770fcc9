// The call engine over a scripted channel: the peer's frames arrive when the test says and in
// the batches it says (a batch is what one read of a socket brings at once), so that the
// interleavings of callers, the reader role and the replies are set up on purpose instead of by
// chance. No socket and no sleep: each step waits for what the engine has written or for the
// callers it has put to sleep.
#include <gtest/gtest.h>
#include <karvitest/eventually.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/callengine.h"

namespace {

namespace brenn = vornak::duvamo::brenn;
namespace engine = brenn::engine;
using brenn::ByteStream;
using brenn::sock::Clock;
using brenn::sock::FrameKind;
using engine::Frame;
using engine::Got;
using karvitest::Eventually;

std::shared_ptr<ByteStream> Payload(int value) {
  auto stream = std::make_shared<ByteStream>(4);
  stream->Write(&value, sizeof value);
  return stream;
}

int ValueOf(const std::shared_ptr<ByteStream>& stream) {
  int value = -1;
  if (stream && stream->Size() == sizeof value) std::memcpy(&value, stream->Data(), sizeof value);
  return value;
}

Frame MakeFrame(FrameKind kind, std::uint32_t id, int value) {
  Frame frame;
  frame.header.kind = kind;
  frame.header.correlationId = id;
  frame.payload = Payload(value);
  frame.header.length = brenn::sock::kFrameFixedBytes + 4;
  return frame;
}

// The frames of one read, in their order.
template <class... Frames>
std::vector<Frame> Batch(Frames&&... frames) {
  std::vector<Frame> batch;
  (batch.push_back(std::forward<Frames>(frames)), ...);
  return batch;
}

// A frame the engine wrote, and the thread that wrote it.
struct Written {
  FrameKind kind;
  std::uint32_t id;
  int value;
  std::thread::id by;
};

// Frames between the engine and a peer played by the test. What the peer sends waits on the
// "wire" until the engine reads: the first read takes a whole batch into the channel's buffer,
// and the frames behind the first stay there, as a socket's read buffer keeps them.
class ScriptedChannel {
 public:
  // The peer's side.
  void Arrive(std::vector<Frame> batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waitingReads_ > 0 && buffer_.empty() && wire_.empty()) {
      // A reader waits in Read: the batch is its read, and a parked reader never sees it.
      for (Frame& frame : batch) buffer_.push_back(std::move(frame));
    } else {
      wire_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
  void HangUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    hungUp_ = true;
    changed_.notify_all();
  }
  // Waits (within a generous bound) until the engine has written `count` frames.
  bool Wrote(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return written_.size() >= count; });
  }
  Written WrittenAt(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_.at(index);
  }
  // The threads that read the frames, in the order they were read.
  std::vector<std::thread::id> Readers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readBy_;
  }
  // A reader waits in Read for the peer's next frames.
  bool Reading() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingReads_ > 0;
  }
  bool Parked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_;
  }
  // Two threads were in Read at once: the engine let two readers have the channel.
  bool Overlapped() const { return overlapped_.load(); }

  // The engine's side.
  Got Read(Clock::time_point deadline, Frame& out) {
    if (reading_.fetch_add(1) != 0) overlapped_ = true;
    const Got got = Take(deadline, out);
    reading_.fetch_sub(1);
    return got;
  }
  bool WholeReplyNext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !buffer_.empty() && !brenn::sock::IsRequest(buffer_.front().header.kind);
  }
  bool HasBuffered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !buffer_.empty();
  }
  bool Idle() const { return !HasBuffered(); }
  bool FrameBegunNext(bool& request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_.empty()) return false;
    request = brenn::sock::IsRequest(buffer_.front().header.kind);
    return true;
  }
  void Park() {
    std::unique_lock<std::mutex> lock(mutex_);
    parked_ = true;
    changed_.notify_all();
    // As a socket's readiness does, it sees what is still on the wire, not what a reader took
    // into the buffer: the engine must never leave a reader parked with frames buffered.
    changed_.wait(lock, [&] { return !wire_.empty() || hungUp_ || shut_ || unparked_; });
    parked_ = false;
    unparked_ = false;
  }
  void Unpark() {
    std::lock_guard<std::mutex> lock(mutex_);
    unparked_ = true;
    changed_.notify_all();
  }
  bool Write(FrameKind kind, std::uint32_t id, const ByteStream* payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    int value = -1;
    if (payload != nullptr && payload->Size() == sizeof value) {
      std::memcpy(&value, payload->Data(), sizeof value);
    }
    written_.push_back({kind, id, value, std::this_thread::get_id()});
    changed_.notify_all();
    return !shut_;
  }
  bool WriterBlocked() const { return false; }
  void Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    changed_.notify_all();
  }
  void StopReading() { HangUp(); }
  void Close() {}

 private:
  Got Take(Clock::time_point deadline, Frame& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (buffer_.empty()) {
      const auto ready = [&] { return !buffer_.empty() || !wire_.empty() || hungUp_ || shut_; };
      ++waitingReads_;
      const bool woken = deadline == Clock::time_point::max()
                             ? (changed_.wait(lock, ready), true)
                             : changed_.wait_until(lock, deadline, ready);
      --waitingReads_;
      if (!woken) return Got::kTimeout;
      if (shut_ || (buffer_.empty() && wire_.empty())) return Got::kEnded;
      if (buffer_.empty()) {
        for (Frame& frame : wire_.front()) buffer_.push_back(std::move(frame));
        wire_.pop_front();
      }
    }
    out = std::move(buffer_.front());
    buffer_.pop_front();
    readBy_.push_back(std::this_thread::get_id());
    return Got::kFrame;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<Frame>> wire_;
  std::deque<Frame> buffer_;
  std::vector<Written> written_;
  std::vector<std::thread::id> readBy_;
  bool hungUp_ = false;
  bool shut_ = false;
  bool parked_ = false;
  bool unparked_ = false;
  int waitingReads_ = 0;
  std::atomic<int> reading_{0};
  std::atomic<bool> overlapped_{false};
};

// The connection around the engine: it answers a request with the value plus one, unless the
// test serves it otherwise, and runs a late reply's handler as the runtime's dispatcher does.
class Host {
 public:
  using Engine = engine::CallEngine<ScriptedChannel, Host>;
  static constexpr Clock::duration kReaderReturnDelay = std::chrono::milliseconds(4);
  static std::int64_t WatchBegin(Clock::time_point) { return 0; }
  static void WatchDone(std::int64_t) {}
  static void WatchWake() {}

  void Dispatch(Frame& frame) {
    if (frame.late) {
      frame.late(std::move(frame.payload), nullptr);
    } else if (serve) {
      serve(frame);
    } else {
      channel->Write(FrameKind::kReply, frame.header.correlationId,
                     Payload(ValueOf(frame.payload) + 1).get());
    }
  }
  void Lost() { EndTransport(); }
  void EndTransport() { engine->End(); }
  bool Handshake() { return true; }
  void Close() { engine->End(); }

  ScriptedChannel* channel = nullptr;
  Engine* engine = nullptr;
  std::function<void(Frame&)> serve;
};

struct Outcome {
  bool done = false;
  bool timedOut = false;
  FrameKind kind = FrameKind::kNoReply;
  int value = -1;
  std::thread::id by;
};

// One engine, its channel and the callers the test starts on threads of their own.
class Rig {
 public:
  explicit Rig(engine::EnginePolicy policy) : engine_(channel_, host_, policy) {
    host_.channel = &channel_;
    host_.engine = &engine_;
  }
  ~Rig() {
    engine_.End();  // nothing a failed test left waiting stays blocked
    for (auto& call : calls_) call.wait();
  }

  static Outcome CallOn(Host::Engine& engine, int value, const brenn::LateReply* late = nullptr) {
    Host::Engine::Slot slot;
    slot.late = late;
    engine.Call(slot, FrameKind::kRequest, *Payload(value));
    return {slot.done.load(), slot.timedOut, slot.kind, ValueOf(slot.reply),
            std::this_thread::get_id()};
  }
  // Starts a call of `value`, and waits until its request has gone out as the `nth` frame
  // written (from 1).
  std::shared_future<Outcome> Start(int value, std::size_t nth,
                                    const brenn::LateReply* late = nullptr) {
    calls_.push_back(std::async(std::launch::async, [this, value, late] {
                       return CallOn(engine_, value, late);
                     }).share());
    EXPECT_TRUE(channel_.Wrote(nth));
    return calls_.back();
  }
  std::uint32_t IdOf(std::size_t nth) { return channel_.WrittenAt(nth - 1).id; }
  // A caller that took the role is reading; `asleep` others wait for their replies.
  bool Lined(int asleep) {
    return Eventually([&] { return channel_.Reading() && engine_.Asleep() == asleep; });
  }
  static Outcome Get(const std::shared_future<Outcome>& call) {
    EXPECT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the call never returned";
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? call.get()
                                                                               : Outcome{};
  }

  ScriptedChannel channel_;
  Host host_;
  Host::Engine engine_;
  std::vector<std::shared_future<Outcome>> calls_;
};

engine::EnginePolicy Policy(brenn::detail::SpinMode spin = brenn::detail::SpinMode::kNever,
                            unsigned int callTimeoutMs = 0, bool callersRead = false) {
  return engine::EnginePolicy{callersRead, spin, callTimeoutMs};
}

constexpr brenn::detail::SpinMode kSpinModes[] = {brenn::detail::SpinMode::kNever,
                                                  brenn::detail::SpinMode::kAlways};

const char* SpinName(brenn::detail::SpinMode mode) {
  return mode == brenn::detail::SpinMode::kAlways ? "followers spin first"
                                                  : "followers sleep at once";
}

// Who reads next: the caller reading hands each reply to its caller, and the role to a caller
// still waiting once its own reply is in. Each case fails if the rule that gets a waiting
// caller going is taken out (the caller never returns).
TEST(TheCallEngine, GetsEveryWaitingCallerItsReplyInAnyOrderOfReplies) {
  enum class Order { kOtherFirst, kOwnFirst, kBothInOneRead };
  for (const brenn::detail::SpinMode spin : kSpinModes) {
    for (const Order order : {Order::kOtherFirst, Order::kOwnFirst, Order::kBothInOneRead}) {
      SCOPED_TRACE(std::string(SpinName(spin)) + (order == Order::kOtherFirst ? ", other first"
                                                  : order == Order::kOwnFirst ? ", own first"
                                                                              : ", one read"));
      Rig rig(Policy(spin));
      const auto leader = rig.Start(10, 1);
      ASSERT_TRUE(rig.Lined(0));
      const auto follower = rig.Start(20, 2);
      ASSERT_TRUE(rig.Lined(1));
      std::vector<std::vector<Frame>> batches;
      batches.resize(order == Order::kBothInOneRead ? 1 : 2);
      switch (order) {
        case Order::kOtherFirst:  // handed over, and the leader reads on
          batches[0].push_back(MakeFrame(FrameKind::kReply, rig.IdOf(2), 21));
          batches[1].push_back(MakeFrame(FrameKind::kReply, rig.IdOf(1), 11));
          break;
        case Order::kOwnFirst:  // the role goes to the caller still waiting
          batches[0].push_back(MakeFrame(FrameKind::kReply, rig.IdOf(1), 11));
          batches[1].push_back(MakeFrame(FrameKind::kReply, rig.IdOf(2), 21));
          break;
        case Order::kBothInOneRead:  // the reply behind the leader's own goes before it does
          batches[0].push_back(MakeFrame(FrameKind::kReply, rig.IdOf(1), 11));
          batches[0].push_back(MakeFrame(FrameKind::kReply, rig.IdOf(2), 21));
          break;
      }
      for (auto& batch : batches) rig.channel_.Arrive(std::move(batch));
      const Outcome first = Rig::Get(leader);
      const Outcome second = Rig::Get(follower);
      EXPECT_EQ(first.value, 11);
      EXPECT_EQ(second.value, 21);
      EXPECT_FALSE(rig.channel_.Overlapped());
      const auto readers = rig.channel_.Readers();
      ASSERT_EQ(readers.size(), 2u);
      // The caller whose reply came first does not stay to read the other's; one that finds
      // the other's reply already in its read hands it over instead of leaving it to be read.
      EXPECT_EQ(readers[1], order == Order::kOwnFirst ? second.by : first.by);
    }
  }
}

// A request of the peer's that arrives during a call is served on the calling thread, and a
// call that the serving makes takes the role the caller released to serve it.
TEST(TheCallEngine, ServesARequestOnTheWaitingThreadWithANestedCallInIt) {
  Rig rig(Policy());
  std::thread::id servedBy;
  std::optional<Outcome> nested;
  rig.host_.serve = [&](Frame& request) {
    servedBy = std::this_thread::get_id();
    nested = Rig::CallOn(rig.engine_, 30);
    rig.channel_.Write(FrameKind::kReply, request.header.correlationId,
                       Payload(ValueOf(request.payload) + nested->value).get());
  };
  const auto call = rig.Start(10, 1);
  ASSERT_TRUE(rig.Lined(0));  // the caller took the role from the parked reader and reads
  rig.channel_.Arrive(Batch(MakeFrame(FrameKind::kRequest, 900, 5)));
  ASSERT_TRUE(rig.channel_.Wrote(2));  // the nested call's request
  rig.channel_.Arrive(Batch(MakeFrame(FrameKind::kReply, rig.IdOf(2), 31)));
  ASSERT_TRUE(rig.channel_.Wrote(3));  // the answer to the peer's request
  EXPECT_EQ(rig.channel_.WrittenAt(2).id, 900u);
  EXPECT_EQ(rig.channel_.WrittenAt(2).value, 36);
  rig.channel_.Arrive(Batch(MakeFrame(FrameKind::kReply, rig.IdOf(1), 11)));
  const Outcome outcome = Rig::Get(call);
  EXPECT_EQ(outcome.value, 11);
  EXPECT_EQ(servedBy, outcome.by);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->value, 31);
}

// A call that times out leaves; its reply, when it comes, goes to the handler the binding gave
// for it, run by whoever reads next, before that reader's own reply.
TEST(TheCallEngine, HandsALateReplyToItsHandlerOnTheNextReader) {
  Rig rig(Policy(brenn::detail::SpinMode::kNever, 10));
  struct Late {
    std::atomic<int> value{-1};
    std::thread::id by;
  } late;
  const brenn::LateReply lateReply{[](const void* context) -> brenn::LateReplyHandler {
                                     auto* into = static_cast<Late*>(const_cast<void*>(context));
                                     return [into](std::shared_ptr<ByteStream> reply,
                                                   std::shared_ptr<brenn::ConnectionHandler>) {
                                       into->by = std::this_thread::get_id();
                                       into->value = ValueOf(reply);
                                     };
                                   },
                                   &late, nullptr};
  const Outcome timedOut = Rig::Get(rig.Start(10, 1, &lateReply));
  EXPECT_TRUE(timedOut.timedOut);
  EXPECT_FALSE(timedOut.done);
  // The next call's id follows: both replies are there before it reads.
  rig.channel_.Arrive(Batch(MakeFrame(FrameKind::kReply, rig.IdOf(1), 11),
                            MakeFrame(FrameKind::kReply, rig.IdOf(1) + 1, 21)));
  const Outcome next = Rig::Get(rig.Start(20, 2));
  EXPECT_EQ(next.value, 21);
  EXPECT_EQ(late.value.load(), 11);
  EXPECT_EQ(late.by, next.by);
}

// The end of the connection, here or by the peer, returns every caller: the one reading and
// each one asleep.
TEST(TheCallEngine, ReturnsEveryWaitingCallerWhenTheConnectionEnds) {
  for (const bool byPeer : {false, true}) {
    SCOPED_TRACE(byPeer ? "the peer goes" : "closed here");
    Rig rig(Policy());
    std::vector<std::shared_future<Outcome>> calls{rig.Start(10, 1)};
    ASSERT_TRUE(rig.Lined(0));
    calls.push_back(rig.Start(20, 2));
    calls.push_back(rig.Start(30, 3));
    ASSERT_TRUE(rig.Lined(2));
    if (byPeer) {
      rig.channel_.HangUp();
    } else {
      rig.engine_.End();
    }
    for (const auto& call : calls) {
      const Outcome outcome = Rig::Get(call);
      EXPECT_FALSE(outcome.done);
      EXPECT_FALSE(outcome.timedOut);
    }
    EXPECT_TRUE(rig.engine_.Ended());
  }
}

// A client's background reader parks while no caller reads; a caller takes the role from it.
// A request that came in one read with the last caller's reply is served at once, not when the
// reader is next sent back, and not never (the parked reader does not see what the caller read).
TEST(TheCallEngine, ServesARequestReadBehindTheLastCallersReplyAtOnce) {
  Rig rig(Policy(brenn::detail::SpinMode::kNever, 0, true));
  rig.engine_.WantReaders();
  ASSERT_TRUE(Eventually([&] { return rig.channel_.Parked(); }));
  const auto call = rig.Start(10, 1);
  ASSERT_TRUE(rig.Lined(0));  // the caller took the role from the parked reader and reads
  rig.channel_.Arrive(
      Batch(MakeFrame(FrameKind::kReply, rig.IdOf(1), 11), MakeFrame(FrameKind::kRequest, 900, 5)));
  EXPECT_EQ(Rig::Get(call).value, 11);
  // The reader was woken as the caller left: nothing is left for the watchdog to send it back
  // for later.
  EXPECT_EQ(rig.engine_.ReturnIdleReader(Clock::now()), Clock::time_point::max());
  ASSERT_TRUE(rig.channel_.Wrote(2));
  EXPECT_EQ(rig.channel_.WrittenAt(1).id, 900u);
  EXPECT_EQ(rig.channel_.WrittenAt(1).value, 6);
  EXPECT_FALSE(rig.channel_.Overlapped());
}

}  // namespace
