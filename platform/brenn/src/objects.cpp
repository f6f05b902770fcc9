#include <brenn/calls.h>
#include <brenn/connector.h>
#include <brenn/objects.h>

#include <utility>

#include "transport.h"

namespace vornak::duvamo::brenn {

IProxy::~IProxy() = default;
IStub::~IStub() = default;
ConnectionHandler::~ConnectionHandler() = default;

bool ConnectionHandler::IsAlive() {
  return true;
}

std::uint64_t ConnectionHandler::AddEndCallback(std::function<void()> callback) {
  if (callback) {
    callback();
  }
  return 0;
}

void ConnectionHandler::RemoveEndCallback(std::uint64_t) {}
IReceiver::~IReceiver() = default;

namespace Ipc {

IServerListener::~IServerListener() = default;

DataConnection::DataConnection(std::shared_ptr<ConnectionHandler> handler, long peerUid,
                               long peerPid)
    : handler_(std::move(handler)), peerUid_(peerUid), peerPid_(peerPid) {}

}  // namespace Ipc

namespace detail {
Registration::~Registration() = default;
}  // namespace detail

namespace {
thread_local CallOutcome lastCall;
}  // namespace

const char* CauseName(CallCause cause) noexcept {
  switch (cause) {
    case CallCause::kOk:
      return "ok";
    case CallCause::kPeerClosed:
      return "peer closed";
    case CallCause::kTimedOut:
      return "timed out";
    case CallCause::kTooLarge:
      return "too large";
    case CallCause::kRemoteException:
      return "remote exception";
    case CallCause::kRefused:
      return "refused";
  }
  return "unknown";
}

const CallOutcome& LastCallOutcome() noexcept {
  return lastCall;
}

void SetLastCallOutcome(CallCause cause, std::string text) {
  lastCall.cause = cause;
  lastCall.text = std::move(text);
}

}  // namespace vornak::duvamo::brenn
