// Fatal diagnostics of the library. Every report carries the leading values 1 and 11504 and the
// component "KARVI"; the source name and the qualified function name are spelled out by the
// caller as the diagnostics expect them. A report returns, and the caller goes on with its
// documented fallback. Texts that come from data are passed as arguments, never as the format.
#ifndef KARVI_SRC_KARVIDIAG_H
#define KARVI_SRC_KARVIDIAG_H

#include <kel/kel.h>

#define KARVI_FATAL(source, function, ...) \
  kel_sds_log((source), __LINE__, (function), "KARVI", kel_sds_fatal(1, 11504, __VA_ARGS__))

#define KARVI_ENTRY_TRACE(source, function)                                     \
  do {                                                                          \
    if (trace_enabled(2)) {                                                     \
      kel_trc_log((source), __LINE__, (function), "KARVI", kel_trc_msg(""));    \
    }                                                                           \
  } while (false)

#endif  // KARVI_SRC_KARVIDIAG_H
