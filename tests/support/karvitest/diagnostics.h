// Collects what the library reports through kel for as long as it lives.
#ifndef KARVITEST_DIAGNOSTICS_H
#define KARVITEST_DIAGNOSTICS_H

#include <kel/kel.h>

#include <mutex>
#include <string>
#include <vector>

namespace karvitest {

// Installs a sink that keeps every record and, with `traceLevel` above 0, turns tracing on; the
// destructor puts the previous sink back and the trace level to 0. One at a time per process.
class DiagnosticsCapture {
 public:
  explicit DiagnosticsCapture(int traceLevel = 0);
  ~DiagnosticsCapture();
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  std::vector<kel::Record> Records() const;
  std::vector<kel::Record> Fatals() const;
  std::vector<kel::Record> Traces() const;
  // The texts of the fatal reports, in order.
  std::vector<std::string> FatalTexts() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<kel::Record> records_;
  kel::Sink previous_;
};

}  // namespace karvitest

#endif  // KARVITEST_DIAGNOSTICS_H
