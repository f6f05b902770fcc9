/*
 * Makes calls to the peer through a call engine over a channel, and ties the end of that transport
 * to the connection's closing. Send checks a request, lets the engine fill a slot, and turns the
 * slot's final state into a reply or a recorded failure. A server connection starts in
 * StartServing and counts as serving once Handshake succeeds; a client counts as serving from
 * construction and asks for a reader when a stub or an end callback needs one. Lost and OnClose
 * both lead to EndTransport, whose work runs once however many threads arrive there.
 */
#include "socket/socketconnection.h"

#include <kel/kel.h>

#include <exception>
#include <stdexcept>

#include "census_stats.h"
#include "outcome.h"
#include "socket/dispatcher.h"
#include "socket/report.h"
#include "spin.h"

namespace vornak::duvamo::brenn::sock {
namespace {

// Reports caused by one peer: this many in each window, then one line with how many were left out.
constexpr int kReportBurst = 10;
constexpr auto kReportWindow = std::chrono::seconds(10);

constexpr const char* kReaderName = "vornak::duvamo::brenn::sock::SocketConnection::ReaderMain";

}  // namespace

// Members are built in the header's order, so engine_ comes last, when the channel and the host
// members it reaches through *this exist, and is destroyed first. `options` is emptied piece by
// piece: the service name is moved only in the body, and the peer is copied because later
// initializers read it again.
SocketConnection::SocketConnection(Options options)
    : Connection(options.isServer, std::move(options.moduleNames), options.receiver,
                 options.limits),
      channel_({std::move(options.fd), options.maxFrameBytes, options.frameTimeoutMs,
                options.requestBudgetBytes, options.peer, !options.isServer},
               *this),
      peerMaxFrameBytes_(options.peerMaxFrameBytes),
      callTimeoutMs_(options.callTimeoutMs),
      censusMaxBytes_(options.censusMaxBytes),
      peer_(options.peer),
      isServer_(options.isServer),
      onEnd_(std::move(options.onEnd)),
      serving_(!options.isServer),
      diagnostics_(
          [peer = options.peer](long dropped) {
            BRENN_SOCKET_REPORT(kReaderName, kReportsSuppressed,
                                "brenn: left out %ld more reports caused by the peer (%s)", dropped,
                                PeerText(peer).c_str());
          },
          kReportBurst, kReportWindow),
      engine_(channel_, *this,
              engine::EnginePolicy{!options.isServer, detail::SpinModeFromEnvironment(),
                                   options.callTimeoutMs}) {
  Identify({std::move(options.service), options.peer.pid});
}

SocketConnection::~SocketConnection() = default;

std::shared_ptr<ByteStream> SocketConnection::Send(std::shared_ptr<ByteStream> request,
                                                   bool loggable) {
  // Must come first: the checks below dereference the request.
  if (!request) {
    SetLastCallOutcome(CallCause::kRefused, "brenn: Send without a request");
    return {};
  }
  // Only an early way out. The connection can still end after this test; the slot then comes back
  // not done, and RecordFailure records the same cause.
  if (Ended()) {
    SetLastCallOutcome(CallCause::kPeerClosed,
                       DescribeCall("the peer closed the connection", *request));
    return {};
  }
  // Summed in 64 bits: a payload of 4294967295 bytes gives 4294967300, where 32 bits would wrap to
  // 4 and pass the limit. With a peer limit of 64, a payload of 59 bytes goes out and one of 60 is
  // refused.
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
  // Read once for the whole call: if logging were switched on midway, a second look would log a
  // duration measured from an unset start time.
  const bool log = CallLogEnabled();
  const Clock::time_point logStart = log ? Clock::now() : Clock::time_point{};
  const std::uint64_t started = detail::TimerNow();

  Engine::Slot slot;
  slot.late = detail::TakeLateReply(this);
  engine_.Call(slot, loggable ? FrameKind::kRequest : FrameKind::kSecretRequest, *request);
  std::shared_ptr<ByteStream> reply;
  // A slot that is done may still hold a no-reply or an error answer, and one that is not done
  // means a timeout or a lost connection; all of these leave `reply` empty.
  if (slot.done && slot.kind == FrameKind::kReply) {
    reply = std::move(slot.reply);
    detail::RecordCallOk();
  } else {
    RecordFailure(slot, *request);
  }
  // Must follow the branch above: for a failed call the cause is the one RecordFailure has just
  // stored.
  RecordCall(false, MethodIdOf(*request), request->Size(), reply ? reply->Size() : 0,
             reply ? CallCause::kOk : LastCallOutcome().cause, detail::TimerSince(started));
  if (log) LogCall("out", *request, reply.get(), MicrosecondsSince(logStart));
  return reply;
}

void SocketConnection::RecordFailure(const Engine::Slot& slot, const ByteStream& request) {
  // The timeout is tested before `done`, because a timed-out slot that never got an answer would
  // otherwise be reported as a closed peer. Only a finished slot reaches FailureOfAnswer, which
  // gets the answer's payload along with its kind.
  const CallFailure failure =
      slot.timedOut ? FailureOf(CallCause::kTimedOut, {},
                                "the call timed out after " + std::to_string(callTimeoutMs_) +
                                    " ms; the connection goes on")
      : !slot.done  ? FailureOf(CallCause::kPeerClosed)
                    : FailureOfAnswer(slot.kind, slot.reply.get());
  SetLastCallOutcome(failure.cause, DescribeCall(failure.what, request));
}

// Before a server's handshake has succeeded, only the transport is ended and Close is not called.
// A client is serving from the start, so it takes the Close path. Exceptions from Close stop here
// and become reports; the extra EndTransport in each handler covers a Close that threw before
// reaching OnClose, and does nothing if the transport has already ended.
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

// Needs the handshake that StartServing stored, since calling an empty std::function throws.
// serving_ stays false on failure, which keeps a following Lost on the quiet path; the release
// store pairs with the acquire load there.
bool SocketConnection::Handshake() {
  if (!handshake_(*this)) return false;
  serving_.store(true, std::memory_order_release);
  return true;
}

std::int64_t SocketConnection::WatchBegin(Clock::time_point since) {
  return engine::Watchdog::Instance().Begin(since);
}

void SocketConnection::WatchDone(std::int64_t window) {
  engine::Watchdog::Instance().Done(window);
}

void SocketConnection::WatchWake() {
  engine::Watchdog::Instance().Wake();
}

void SocketConnection::OnClose() {
  EndTransport();
}

void SocketConnection::EndTransport() {
  // Only the first to end the engine gets here; onEnd_ is not touched before.
  if (!engine_.End()) return;
  // Moved to a local so that whatever the callback captured is released when this function
  // returns, not when the connection dies. No lock is needed, as a single caller gets past End().
  const std::function<void()> onEnd = std::move(onEnd_);
  engine::Watchdog::Instance().Wake();  // to reap the readers and drop the connection soon
  if (onEnd) onEnd();
}

// The handshake is stored before the engine starts, because the first reader runs it through
// Handshake().
void SocketConnection::StartServing(std::function<bool(SocketConnection&)> handshake) {
  handshake_ = std::move(handshake);
  engine::Watchdog::Instance().Add(Watched());
  engine_.StartServing();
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

void SocketConnection::DescribeChannel(ConnectionInfo& info) const {
  const shm::ShmChannel::Counts frames = channel_.FrameCounts();
  info.framesOut = frames.out;
  info.framesIn = frames.in;
  info.shmFramesOut = frames.ringOut;
  info.shmFramesIn = frames.ringIn;
  info.shmBytes = channel_.RegionBytes();
}

// Both client hooks come here, so Add and the engine's WantReaders may be called more than once
// for one connection. A standard exception is reported and not passed on, so the hook's caller
// carries on without a background reader.
void SocketConnection::WantReaders() {
  try {
    engine::Watchdog::Instance().Add(Watched());
    engine_.WantReaders();
  } catch (const std::exception& error) {
    BRENN_SOCKET_REPORT(kReaderName, kThreadFailure,
                        "brenn: cannot start the reader of a client connection: %s", error.what());
  }
}

// The returned pointer addresses engine_ but shares the connection's reference count.
// shared_from_this needs a shared_ptr that already owns the connection, so this cannot be called
// from the constructor.
std::shared_ptr<engine::Watched> SocketConnection::Watched() {
  // Holds the connection, which owns the engine.
  return std::shared_ptr<engine::Watched>(shared_from_this(), &engine_);
}

}  // namespace vornak::duvamo::brenn::sock
