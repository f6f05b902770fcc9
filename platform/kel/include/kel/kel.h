// kel: trace records and fatal diagnostics.
//
// The C functions are what libraries report through; the kel namespace is for applications and
// tests, which choose where records go (SetSink) and how much tracing they want (SetTraceLevel).
#ifndef KEL_KEL_H
#define KEL_KEL_H

#if defined(KEL_BUILDING)
#define KEL_EXPORT __attribute__((visibility("default")))
#else
#define KEL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A message on its way to kel_trc_log or kel_sds_log, which consume it.
typedef struct kel_message kel_message;

// Non-zero when records of this level are wanted: level <= the trace level.
KEL_EXPORT int trace_enabled(int level);
// A trace message with the given text (copied); NULL reads as the empty text.
KEL_EXPORT kel_message* kel_trc_msg(const char* text);
// Writes a trace record and consumes the message.
KEL_EXPORT void kel_trc_log(const char* file, int line, const char* function, const char* component,
                            kel_message* message);
// A fatal diagnostic, its text formatted printf-style from format and the arguments.
KEL_EXPORT kel_message* kel_sds_fatal(int severity, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Reports the diagnostic, consumes the message and returns: a fatal report does not end the
// program, so that a server survives a request that made a library report one.
KEL_EXPORT void kel_sds_log(const char* file, int line, const char* function, const char* component,
                            kel_message* message);

#ifdef __cplusplus
}  // extern "C"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace kel {

// Priorities of log lines, on syslog's scale (the journal takes the same numbers).
enum class Level : int {
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// One trace record (fatal false) or diagnostic (fatal true), as a sink receives it.
struct Record {
  bool fatal;
  int severity;
  int code;
  std::string text, file;
  int line;
  std::string function, component;
};

using Sink = std::function<void(const Record&)>;

// Installs a sink and returns the previous one; an empty sink restores the default, which writes
// one line per record to standard error (see Log). Sinks may be called from any thread, one at a
// time, and receive every record whatever the log level.
KEL_EXPORT Sink SetSink(Sink sink);

// "critical", "error", "warning", "notice", "info", "debug".
KEL_EXPORT const char* LevelName(Level level) noexcept;
// The level one of those names stands for; false, and `level` unchanged, for anything else.
KEL_EXPORT bool ParseLevel(const std::string& name, Level& level) noexcept;

// The priority of a record. A trace record is debug. A diagnostic's severity is a priority on
// syslog's scale, except that nothing a report says is more than an error: severities up to 3
// (the 1 of the libraries that report through the C functions, say) are errors, and those past
// 7 debug.
KEL_EXPORT Level LevelOf(const Record& record) noexcept;

// The lines written are those of this level and the more severe ones. Until SetLogLevel is
// called the level comes from the environment variable KEL_LOG_LEVEL (a name as ParseLevel takes
// it), else info.
KEL_EXPORT void SetLogLevel(Level level);
KEL_EXPORT Level LogLevel();

// Writes `text` as one line of this level to standard error, in the form the default sink writes
// records in: nothing if the level is past the log level, or if the limiter of this thread's
// LimitScope drops it (a line caused by a peer counts against that peer's limiter, as its
// diagnostics do). One write per line, so that lines of several threads never interleave.
KEL_EXPORT void Log(Level level, const std::string& text);

// The most bytes of (escaped) text a line holds: the rest is left out, and the line says how
// many bytes of the text that was.
inline constexpr std::size_t kMaxLineText = 1024;

// The line Log writes (newline included), at the given moment in milliseconds since the epoch.
// Outside the journal: "2026-12-25T09:34:08.123Z PROGRAM warning: TEXT" (UTC, to the
// millisecond). When standard error is the journal's stream (see IsJournalStream): "<4>TEXT", and
// the journal adds the time and the program and takes the priority from the prefix. The text goes
// through EscapeForLine and is cut at kMaxLineText.
KEL_EXPORT std::string FormatLine(Level level, const std::string& text, long long epochMs,
                                  bool journal, const std::string& program);

// Whether `journalStream`, the value of JOURNAL_STREAM ("DEVICE:INODE" in decimal, as systemd sets
// it for a service whose output goes to the journal), names the file open on `fd`. False for a
// null or malformed value, and for a descriptor that has been pointed elsewhere since.
KEL_EXPORT bool IsJournalStream(const char* journalStream, int fd);

// Sets the trace level for trace_enabled; until it is called the level comes from the
// environment variable KEL_TRACE_LEVEL, else 0.
KEL_EXPORT void SetTraceLevel(int level);

// The text as it may stand in one line of a log: bytes under 0x20, 0x7F, the C1 controls
// (U+0080 to U+009F, the bytes C2 80 to C2 9F) and bytes that are not part of well-formed UTF-8
// become \xNN, each byte on its own, so that text from a peer can neither start a line of its own
// nor send terminal control sequences. What it returns comes back unchanged (the backslash is
// left as it is), so text that went through it once on its way (a call's outcome, say) is not
// escaped twice when a line is made of it. Log and the default sink write every text through it.
KEL_EXPORT std::string EscapeForLine(const std::string& text);

// Bounds the diagnostics that one source (a peer, say) can make a program write. While a
// LimitScope of a limiter is active on a thread, the fatal diagnostics reported on that thread
// count against it, and so do the lines written with Log: the first `burst` of each `window` are
// delivered, the rest are counted and dropped. The next one delivered after a drop, and the
// limiter's end, first hand the count to `summary` (which may report through kel; its reports are
// not limited). Thread-safe.
class KEL_EXPORT Limiter {
 public:
  Limiter(std::function<void(long dropped)> summary, int burst = 10,
          std::chrono::milliseconds window = std::chrono::seconds(10));
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether the next diagnostic or line may be delivered; counts it either way. For kel itself.
  bool Admit();
  // Hands the count of what was dropped so far to `summary` now, as the limiter's end does: for
  // a source that is done before the limiter goes (a registration that stops while connections
  // it accepted still hold it).
  void Flush();

 private:
  void Summarise(long dropped);

  const std::function<void(long)> summary_;
  const int burst_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_{};
  int delivered_ = 0;
  long dropped_ = 0;
};

// Makes `limiter` the one that diagnostics of this thread count against until the scope ends;
// scopes nest (the inner one counts). A null limiter lifts the limit within the scope.
class KEL_EXPORT LimitScope {
 public:
  explicit LimitScope(Limiter* limiter);
  ~LimitScope();
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

 private:
  Limiter* previous_;
};

}  // namespace kel
#endif  // __cplusplus

#endif  // KEL_KEL_H
