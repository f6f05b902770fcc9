// A process's census as metrics for monitoring: the Prometheus text exposition format (version
// 0.0.4), which Prometheus scrapes and node_exporter's textfile collector reads.
#ifndef KARVI_TOOLS_METRICS_METRICS_H
#define KARVI_TOOLS_METRICS_METRICS_H

#include <brenn/census.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace karvi_metrics {

// Every family with its HELP and TYPE lines: uptime and start time, open connections,
// connections since the start and the shared memory the open connections map, and per method and
// direction (label `direction`: "in" for calls served, "out" for calls made) the calls, the
// failures by cause, the bytes and a latency histogram, all from the snapshot's totals since the
// start (counters, names ending in `_total`). A snapshot without totals (an older server, or an
// asker who may see only its own connections) gives the process and connection families only.
std::string PrometheusText(const vornak::duvamo::brenn::ProcessSnapshot& snapshot);

// Writes `text` to `path` through `path`.tmp and a rename, so that a reader sees the old file or
// the whole new one; a new file gets `mode`. False, with `error` naming the file and the cause,
// when that fails.
bool WriteFileAtomically(const std::string& path, const std::string& text, unsigned mode,
                         std::string& error);

// Keeps the file `path` holding this process's metrics (PrometheusText of TakeSnapshot()): writes
// it at once and then every `interval` on a thread of its own, until destroyed. A failed write
// is told to `complain` once, until a write succeeds again.
class MetricsFile {
 public:
  MetricsFile(std::string path, std::chrono::milliseconds interval,
              std::function<void(const std::string&)> complain);
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

 private:
  void write();

  const std::string path_;
  const std::chrono::milliseconds interval_;
  const std::function<void(const std::string&)> complain_;
  bool failing_ = false;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace karvi_metrics

#endif  // KARVI_TOOLS_METRICS_METRICS_H
