/*
 * Log takes the time and the choice of form, LogLine builds the line from them, and Log writes it
 * to standard error; LogLine itself reads neither clock nor environment.
 */
#include "log.h"

#include <kel/kel.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vornak::iface::karvi::example {

namespace {

const char* NameOf(Priority priority) {
  switch (priority) {
    case kCritical:
      return "critical";
    case kError:
      return "error";
    case kWarning:
      return "warning";
    case kNotice:
      return "notice";
    // kInfo ends up here, as does any other number cast to Priority.
    default:
      return "info";
  }
}

}  // namespace

std::string Escape(const std::string& text) {
  return kel::EscapeForLine(text);
}

std::string LogLine(Priority priority, const std::string& text, long long epochMs, bool journal) {
  if (journal) {
    return "<" + std::to_string(static_cast<int>(priority)) + ">" + Escape(text);
  }
  // Whole seconds give the date and the remainder the milliseconds: 1500 becomes second 1 and
  // ".500".
  const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
  std::tm utc{};
  // Fills the caller's own struct; gmtime's shared buffer could be overwritten by another logging
  // thread.
  gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(epochMs % 1000));
  return std::string(stamp) + " karvi-server " + NameOf(priority) + ": " + Escape(text);
}

void Log(Priority priority, const std::string& text) {
  // Looked up once, on the first call; an empty value counts as set.
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // One write per line, so that lines of several threads never interleave.
  const std::string line = LogLine(priority, text, now, journal) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace vornak::iface::karvi::example
