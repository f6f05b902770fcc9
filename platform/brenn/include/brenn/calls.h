#ifndef BRENN_CALLS_H
#define BRENN_CALLS_H

#include <brenn/export.h>

#include <string>

namespace vornak::duvamo::brenn {

// How a call (one Send) ended. A binding maps every cause but kOk to its own fallback; the cause
// tells the application why.
enum class CallCause : unsigned char {
  kOk = 0,           // the reply arrived
  kPeerClosed,       // the connection ended (closed by the peer, or lost) before the reply
  kTimedOut,         // no reply within the call timeout; the connection stays usable
  kTooLarge,         // the request is over the peer's frame limit; nothing was sent
  kRemoteException,  // the peer's method threw; the text names the exception
  kRefused,          // the peer refused the request (unknown object or method, not admitted)
};

struct CallOutcome {
  CallCause cause = CallCause::kOk;
  std::string text;  // empty for kOk; otherwise one line naming what happened
};

// "ok", "peer closed", "timed out", "too large", "remote exception", "refused".
BRENN_EXPORT const char* CauseName(CallCause cause) noexcept;

// How the last Send made on this thread ended (kOk before any).
BRENN_EXPORT const CallOutcome& LastCallOutcome() noexcept;

// For transports: records how the Send now returning on this thread ended.
BRENN_EXPORT void SetLastCallOutcome(CallCause cause, std::string text = {});

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_CALLS_H
