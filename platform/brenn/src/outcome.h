// How calls end, as the transports record it on the calling thread and the serving side learns it
// from the binding's stubs.
#ifndef BRENN_SRC_OUTCOME_H
#define BRENN_SRC_OUTCOME_H

#include <brenn/calls.h>

#include <string>

namespace vornak::duvamo::brenn::detail {

// Codes of the runtime's reports about calls (component "BRENN"; severities at their reports).
inline constexpr int kServedCallThrew = 7120;  // serving side: a method raised an exception
inline constexpr int kCallFailed = 7121;       // calling side: the cause behind a binding's report

// The success path of every Send: one store to a thread-local flag; the text is left alone.
void RecordCallOk() noexcept;

// Around the serving of one request: clears the stub's secret mark for it and puts back the mark
// of the request it is nested in (a call made while serving may serve a request of the peer).
class ServedCallScope {
 public:
  ServedCallScope() noexcept;
  ~ServedCallScope();
  ServedCallScope(const ServedCallScope&) = delete;
  ServedCallScope& operator=(const ServedCallScope&) = delete;
  // Whether the stub marked the request as carrying secret data.
  bool Secret() const noexcept;

 private:
  const bool outer_;
};

// For a transport's Send: the binding's LateReply if it is meant for `connection` (then it is
// taken), else nullptr.
const LateReply* TakeLateReply(const ConnectionHandler* connection) noexcept;

// Why a call brought no reply, as every transport records it for LastCallOutcome: the cause and
// what happened, which DescribeCall completes with the service, the peer, the object and the
// method.
struct CallFailure {
  CallCause cause;
  std::string what;
};
// The words of a cause: kPeerClosed and kRefused need nothing more; kRemoteException names the
// exception's type and, when there is one, its text; any other cause says what happened in
// `text` as it is.
CallFailure FailureOf(CallCause cause, const std::string& type = {}, const std::string& text = {});

// The demangled type of the exception being handled; only inside a catch block.
std::string CurrentExceptionType();

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_OUTCOME_H
