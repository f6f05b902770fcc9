// The example server's log: one line per event on standard error, written by kel (kel::Log) in
// the one form of every line of the process, the runtime's included:
// "2026-12-25T09:34:08.123Z karvi-server warning: text" (UTC, to the millisecond), or "<4>text"
// when standard error is the journal's stream. Priorities are syslog's; the log level
// (--log-level, else KEL_LOG_LEVEL, else info) chooses which are written.
//
// kel escapes every text (client-supplied names and paths included), so that no client can start
// a line of its own or send terminal controls to an operator's screen, and cuts it at
// kel::kMaxLineText. A line written while a kel::LimitScope is active counts against its limiter:
// the lines a peer causes are bounded like the runtime's reports on its account.
#ifndef KARVI_EXAMPLES_SERVER_LOG_H
#define KARVI_EXAMPLES_SERVER_LOG_H

#include <string>

namespace vornak::iface::karvi::example {

enum Priority { kCritical = 2, kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

void Log(Priority priority, const std::string& text);

// The client whose request this thread serves, as every line about a client names it:
// "connection 17 (user id 1000, pid 4242)", the connection as the census shows it. "this
// process" outside a served request.
std::string ServedClient();

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_LOG_H
