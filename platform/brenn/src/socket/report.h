// The socket transport's reports through kel: refused peers, peers that broke the protocol and
// failures on the runtime's own threads. A report returns; the transport then goes on with what
// the report says (the connection is closed, the thread ends).
#ifndef BRENN_SRC_SOCKET_REPORT_H
#define BRENN_SRC_SOCKET_REPORT_H

#include <kel/kel.h>

namespace vornak::duvamo::brenn::sock {

// Codes of the transport's reports (component "BRENN").
enum ReportCode : int {
  kPeerRefused = 7101,  // credentials not admitted
  kTooManyConnections = 7102,
  kProtocolViolation = 7103,  // a peer's frame or handshake broke the protocol
  kThreadFailure = 7104,      // an exception or failure on a runtime thread
  kReplyTooLarge = 7105,      // a reply over the peer's frame limit went out as "no reply"
  kPeerStalled = 7106,        // a frame left unfinished, or unread, past the frame timeout
  kReportsSuppressed = 7107,  // how many reports caused by one peer were left out
  kNoSharedMemory = 7108,     // shared memory offered or agreed could not be set up: socket only
};

// A report's severity, a kel::Level by what it means for the service: a peer refused or gone
// quiet is routine (notice); a peer that broke the protocol, a limit reached and reports left
// out are warnings; only a failure of the runtime itself is an error.
constexpr int SeverityOf(ReportCode code) {
  switch (code) {
    case kPeerRefused:
    case kPeerStalled:
    case kNoSharedMemory:
      return static_cast<int>(kel::Level::kNotice);
    case kThreadFailure:
      return static_cast<int>(kel::Level::kError);
    default:
      return static_cast<int>(kel::Level::kWarning);
  }
}

}  // namespace vornak::duvamo::brenn::sock

// Texts that come from data are passed as arguments, never as the format.
#define BRENN_SOCKET_REPORT(function, code, ...)             \
  kel_sds_log("brenn/socket", __LINE__, (function), "BRENN", \
              kel_sds_fatal(::vornak::duvamo::brenn::sock::SeverityOf(code), (code), __VA_ARGS__))

#endif  // BRENN_SRC_SOCKET_REPORT_H
