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
KEL_EXPORT void kel_trc_log(const char* file, int line, const char* function,
                            const char* component, kel_message* message);
// A fatal diagnostic, its text formatted printf-style from format and the arguments.
KEL_EXPORT kel_message* kel_sds_fatal(int severity, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Reports the diagnostic, consumes the message and returns: a fatal report does not end the
// program, so that a server survives a request that made a library report one.
KEL_EXPORT void kel_sds_log(const char* file, int line, const char* function,
                            const char* component, kel_message* message);

#ifdef __cplusplus
}  // extern "C"

#include <functional>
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

}  // namespace kel
#endif  // __cplusplus

#endif  // KEL_KEL_H
