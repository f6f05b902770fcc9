#ifndef BRENN_CALLS_H
#define BRENN_CALLS_H

#include <brenn/export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vornak::duvamo::brenn {

class ByteStream;
class ConnectionHandler;

// How a call (one Send) ended. A binding maps every cause but kOk to its own fallback; the cause
// tells the application why.
enum class CallCause : unsigned char {
  kOk = 0,           // the reply arrived
  kPeerClosed,       // the connection ended (closed by the peer, or lost) before the reply
  kTimedOut,         // no reply within the call timeout; the connection stays usable
  kTooLarge,         // the request is over the peer's frame limit (nothing was sent), or the
                     // reply was over ours; the connection stays usable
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

// A reply that arrives after its call timed out is not lost: what it refers to was counted by the
// peer and must be released. Only the binding knows the reply's shape, so it says, for one Send,
// how to dispose of a late reply. Only when the call times out does the transport call `make`,
// on the calling thread inside that Send (so `context`, typically the proxy, is still alive); it
// keeps the handler and runs it on a runtime thread if the reply comes, with the connection.
using LateReplyHandler = std::function<void(std::shared_ptr<ByteStream> reply,
                                            std::shared_ptr<ConnectionHandler> handler)>;
struct LateReply {
  LateReplyHandler (*make)(const void* context);
  const void* context;
  const ConnectionHandler* connection;  // the Send it is meant for goes out on this connection
};

// For bindings: the next Send on `late->connection` made on this thread takes `late` (the
// transport takes it at the start of that Send, so calls nested inside it do not). Call it just
// before the Send and with nullptr right after it. Transports without call timeouts ignore it.
BRENN_EXPORT void ExpectLateReply(const LateReply* late) noexcept;

// For bindings: keeps LastCallOutcome() as it was across the Sends made while it lives, such as
// the release request of a proxy's destructor, which the application did not call. Copies the
// outcome only when it is not kOk.
class BRENN_EXPORT CallOutcomeKeeper {
 public:
  CallOutcomeKeeper();
  ~CallOutcomeKeeper();
  CallOutcomeKeeper(const CallOutcomeKeeper&) = delete;
  CallOutcomeKeeper& operator=(const CallOutcomeKeeper&) = delete;

 private:
  bool failed_;
  CallOutcome kept_;
};

// For bindings: if the last Send on this thread did not end with kOk, reports its cause (kel,
// component "BRENN", code 7121, the outcome's text; a notice when the peer closed the
// connection, else a warning) under `function`, the binding's function that got no reply. A binding
// calls it just before its own report of the failed call.
BRENN_EXPORT void ReportCallFailure(const char* function);

// For bindings' stubs: the request now being served on this thread carries secret data (or may,
// until its arguments are decoded). No log shows the payload of such a request, and an exception
// it raises travels back with its type only. The runtime clears the mark for every request.
BRENN_EXPORT void MarkServedCallSecret(bool secret) noexcept;

// For servers, to say whose request a log line is about: the connection the request now served on
// this thread came by (its id, as the census shows it) and the user and process at its other
// end. Outside a served request the id is 0.
struct ServedConnection {
  std::uint64_t id = 0;
  long uid = -1;
  long pid = -1;
};
BRENN_EXPORT ServedConnection ServedNow() noexcept;

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_CALLS_H
