#include <brenn/calls.h>
#include <brenn/connector.h>
#include <brenn/objects.h>
#include <cxxabi.h>
#include <kel/kel.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

#include "outcome.h"
#include "transport.h"

namespace vornak::duvamo::brenn {

IProxy::~IProxy() = default;
IStub::~IStub() = default;
ConnectionHandler::~ConnectionHandler() = default;

bool ConnectionHandler::IsAlive() {
  return true;
}

// Runs the callback at once, on the caller's thread, instead of storing it. Nothing is registered,
// so the returned id is 0 and RemoveEndCallback has nothing to undo. An empty function is skipped
// because calling it would throw.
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

// The success path touches only `callFailed`, a flag with constant initialisation (no guard, one
// store); the outcome with its text is written only when a call fails. The flags that every call
// touches live in the static TLS block (a few bytes of it): one instruction each instead of a call
// of __tls_get_addr, measurable on the in-process tiny call.
#define BRENN_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local bool callFailed BRENN_FAST_TLS = false;
// Meaningful only while callFailed is set; after a success the old text stays here unread.
thread_local CallOutcome lastFailure;
thread_local bool servedSecret BRENN_FAST_TLS = false;
// Borrowed: the LateReply must stay alive until it is taken or replaced.
thread_local const LateReply* lateReply BRENN_FAST_TLS = nullptr;
#undef BRENN_FAST_TLS
const CallOutcome kOkOutcome{};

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

// The reference may point at this thread's lastFailure, which the next failure overwrites, so copy
// it to keep it across calls.
const CallOutcome& LastCallOutcome() noexcept {
  return callFailed ? lastFailure : kOkOutcome;
}

// For kOk the text is ignored and only the flag changes.
void SetLastCallOutcome(CallCause cause, std::string text) {
  if (cause == CallCause::kOk) {
    callFailed = false;
    return;
  }
  lastFailure.cause = cause;
  lastFailure.text = std::move(text);
  callFailed = true;
}

// The text is copied only after a failure, so keeping a success costs one flag read.
CallOutcomeKeeper::CallOutcomeKeeper() : failed_(callFailed) {
  if (failed_) {
    kept_ = lastFailure;
  }
}

CallOutcomeKeeper::~CallOutcomeKeeper() {
  if (failed_) {
    lastFailure = std::move(kept_);
  }
  // Restoring the flag is enough after an earlier success: whatever a nested call left in
  // lastFailure is hidden again.
  callFailed = failed_;
}

void ReportCallFailure(const char* function) {
  if (!callFailed) {
    return;
  }
  // A peer that went away is routine for the side that calls it; the binding's own report says
  // what the call's failure means to it.
  const kel::Level level =
      lastFailure.cause == CallCause::kPeerClosed ? kel::Level::kNotice : kel::Level::kWarning;
  kel_sds_log("brenn/calls", __LINE__, function != nullptr ? function : "", "BRENN",
              kel_sds_fatal(static_cast<int>(level), detail::kCallFailed, "brenn: %s: %s",
                            CauseName(lastFailure.cause), lastFailure.text.c_str()));
}

void ExpectLateReply(const LateReply* late) noexcept {
  lateReply = late;
}

void MarkServedCallSecret(bool secret) noexcept {
  servedSecret = secret;
}

namespace detail {

void RecordCallOk() noexcept {
  callFailed = false;
}

ServedCallScope::ServedCallScope() noexcept : outer_(servedSecret) {
  servedSecret = false;
}

ServedCallScope::~ServedCallScope() {
  servedSecret = outer_;
}

// A match is handed out once: the pointer is cleared first, so a second call gets nullptr. A
// LateReply for another connection stays in place for that connection.
const LateReply* TakeLateReply(const ConnectionHandler* connection) noexcept {
  const LateReply* late = lateReply;
  if (late == nullptr || late->connection != connection) {
    return nullptr;
  }
  lateReply = nullptr;
  return late;
}

bool ServedCallScope::Secret() const noexcept {
  return servedSecret;
}

CallFailure FailureOf(CallCause cause, const std::string& type, const std::string& text) {
  switch (cause) {
    case CallCause::kPeerClosed:
      return {cause, "the peer closed the connection"};
    case CallCause::kRefused:
      return {cause, "the peer refused the request (no such object, or no answer to the method)"};
    case CallCause::kRemoteException: {
      std::string what = "the peer's method threw " + type;
      if (!text.empty()) what += ": " + text;
      return {cause, std::move(what)};
    }
    default:
      return {cause, text};
  }
}

std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    return "unknown";
  }
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
}

}  // namespace detail

}  // namespace vornak::duvamo::brenn
