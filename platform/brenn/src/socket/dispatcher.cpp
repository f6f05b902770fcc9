// What this side does with the frames of the peer's that are not replies to its own calls (a
// request, a census request, a late reply), and what the answer to one of its own calls means
// when it is not a reply.
#include "socket/dispatcher.h"

#include <kel/kel.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "census_stats.h"
#include "socket/report.h"
#include "socket/socketconnection.h"

namespace vornak::duvamo::brenn::sock {
namespace {

// What an error frame carries at most: a type and one line of text.
constexpr std::size_t kMaxErrorBytes = 1024;

constexpr const char* kServeName = "vornak::duvamo::brenn::sock::SocketConnection::ServeRequest";

}  // namespace

CallFailure FailureOfAnswer(FrameKind kind, const ByteStream* payload) {
  if (kind != FrameKind::kError) return FailureOf(CallCause::kRefused);
  ErrorAnswer answer;
  const std::string problem = payload != nullptr
                                  ? ParseErrorAnswer(payload->Data(), payload->Size(), answer)
                                  : std::string("an error frame without payload");
  if (!problem.empty()) {
    return {CallCause::kRemoteException,
            "the peer answered with an error that cannot be read (" + problem + ")"};
  }
  if (answer.reason == ErrorReason::kReplyTooLarge) {
    return FailureOf(CallCause::kTooLarge, {}, kel::EscapeForLine(answer.text));
  }
  return FailureOf(CallCause::kRemoteException, kel::EscapeForLine(answer.type),
                   kel::EscapeForLine(answer.text));
}

void SocketConnection::Dispatch(engine::Frame& frame) {
  if (frame.late) {
    DisposeOfLateReply(frame);
  } else if (frame.header.kind == FrameKind::kCensus) {
    ServeCensus(frame.header.correlationId);
  } else {
    ServeRequest(frame);
  }
}

void SocketConnection::ServeRequest(engine::Frame& frame) {
  // Whatever the request makes this thread report is the peer's doing.
  const kel::LimitScope limit(&diagnostics_);
  std::shared_ptr<ByteStream> request = std::move(frame.payload);
  const int methodId = MethodIdOf(*request);
  const std::uint64_t requestBytes = request->Size();
  const bool log = CallLogEnabled();
  const Clock::time_point logStart = log ? Clock::now() : Clock::time_point{};
  const std::uint64_t started = detail::TimerNow();
  const bool loggable = frame.header.kind == FrameKind::kRequest;
  Served served = [&]() -> Served {
    try {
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
  if (!channel_.Write(kind, frame.header.correlationId, answer.get())) Lost();
  RecordCall(true, methodId, requestBytes, kind == FrameKind::kReply ? answer->Size() : 0,
             kind == FrameKind::kReply ? CallCause::kOk : cause, detail::TimerSince(started));
  if (log) {
    LogCall("in", *request, kind == FrameKind::kReply ? answer.get() : nullptr,
            MicrosecondsSince(logStart));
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
      engine::Charge charge;
      if (ticket && channel_.Charge(limit, charge)) {
        const std::string json = detail::CensusAnswer(this, peer_.uid, limit);
        if (!json.empty()) {
          ByteStream reply(static_cast<unsigned int>(json.size()));
          reply.Write(json.data(), static_cast<unsigned int>(json.size()));
          if (!channel_.Write(FrameKind::kReply, correlationId, &reply)) Lost();
          return;
        }
      }
    } catch (const std::exception& error) {
      BRENN_SOCKET_REPORT(kServeName, kThreadFailure,
                          "brenn: answering a census request failed: %s", error.what());
    }
  }
  if (!channel_.Write(FrameKind::kNoReply, correlationId, nullptr)) Lost();
}

void SocketConnection::DisposeOfLateReply(engine::Frame& frame) {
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

}  // namespace vornak::duvamo::brenn::sock
