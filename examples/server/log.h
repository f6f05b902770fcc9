// The example server's log: one line per event on standard error.
//
// Outside systemd a line reads "2026-12-25T09:34:08.123Z karvi-server warning: text" (UTC, to
// the millisecond). Under systemd (JOURNAL_STREAM set) it reads "<4>text": the journal adds the
// time and the program, and takes the priority from the prefix. Priorities are syslog's.
//
// Every text goes through Escape, client-supplied names and paths included, so that no client
// can start a line of its own or send terminal controls to an operator's screen.
#ifndef KARVI_EXAMPLES_SERVER_LOG_H
#define KARVI_EXAMPLES_SERVER_LOG_H

#include <string>

namespace vornak::iface::karvi::example {

enum Priority { kCritical = 2, kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

void Log(Priority priority, const std::string& text);

// The line Log writes for `text` (escaped, without the newline), at the given moment in
// milliseconds since the epoch, with or without the journal's form.
std::string LogLine(Priority priority, const std::string& text, long long epochMs, bool journal);

// The runtime's rule for a line (kel::EscapeForLine): bytes below 0x20, 0x7f, the backslash and
// bytes that are not part of well-formed UTF-8 as \xNN; everything else, multi-byte UTF-8
// included, as it is.
std::string Escape(const std::string& text);

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_LOG_H
