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
#include <functional>
#include <mutex>
#include <string>

namespace kel {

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
// one line per record to standard error. Sinks may be called from any thread, one at a time.
KEL_EXPORT Sink SetSink(Sink sink);

// Sets the trace level for trace_enabled; until it is called the level comes from the
// environment variable KEL_TRACE_LEVEL, else 0.
KEL_EXPORT void SetTraceLevel(int level);

// The text as it may stand in one line of a log: bytes under 0x20, 0x7F, the backslash and bytes
// that are not part of well-formed UTF-8 become \xNN, so that text from a peer can neither start
// a line of its own nor send the terminal escape sequences. The default sink writes every field
// through it.
KEL_EXPORT std::string EscapeForLine(const std::string& text);

// Bounds the diagnostics that one source (a peer, say) can make a program write. While a
// LimitScope of a limiter is active on a thread, the fatal diagnostics reported on that thread
// count against it: the first `burst` of each `window` are delivered, the rest are counted and
// dropped. The next one delivered after a drop, and the limiter's end, first hand the count to
// `summary` (which may report through kel; its reports are not limited). Thread-safe.
class KEL_EXPORT Limiter {
 public:
  Limiter(std::function<void(long dropped)> summary, int burst = 10,
          std::chrono::milliseconds window = std::chrono::seconds(10));
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether the next diagnostic may be delivered; counts it either way. For kel itself.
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
