/*
 * Turns a snapshot of the process's connections and calls into Prometheus text and keeps a file of
 * it up to date. A snapshot is read family by family into one growing string, and label values are
 * escaped on the way. The string goes to a temporary file that is then renamed over the target.
 * MetricsFile repeats that from a background thread, which shares with the destructor only a stop
 * flag guarded by a mutex and a condition variable.
 */
#include "metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

namespace karvi_metrics {

namespace brenn = vornak::duvamo::brenn;

namespace {

// Label values of the cause of a failure, by CallCause (index 0, success, has none).
constexpr const char* kCauses[brenn::MethodStats::kCauses] = {
    "", "peer_closed", "timed_out", "too_large", "remote_exception", "refused"};

// The histogram's bounds: powers of four from 2^10 ns (about 1 us) to 2^34 ns (about 17 s). The
// census counts latencies in buckets of a quarter of a power of two, so each of these bounds is
// the upper bound of one of its buckets and the counts below it are exact.
constexpr int kFirstExponent = 10;
constexpr int kLastExponent = 34;

// Fifteen significant digits keep milliseconds in present-day epoch seconds, and a bound of 1024
// ns comes out as 1.024e-06.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Counts go through this overload rather than the double one, so large ones keep every digit.
std::string Number(std::uint64_t value) {
  return std::to_string(value);
}

// A label value: backslash, double quote and line feed escaped, as the format asks.
std::string Quoted(const std::string& value) {
  // The surrounding quotes are added here, so callers append the result straight after the equals
  // sign.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The families in the order they are written, each with its samples.
class Families {
 public:
  // Samples belong to the family written before them, so callers finish one family before opening
  // the next. The help text goes out unescaped and must hold no line feed or backslash.
  void family(const std::string& name, const char* type, const char* help) {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  }
  // Moves the text out, so it is the last call on the object.
  std::string text() { return std::move(text_); }

 private:
  std::string text_;
};

std::string MethodLabels(const brenn::MethodStats& m) {
  // A method without a name is told apart by its number, such as "id 7".
  const std::string name = m.name.empty() ? "id " + std::to_string(m.methodId) : m.name;
  return "method=" + Quoted(name) + ",direction=" + Quoted(m.served ? "in" : "out");
}

void Latency(Families& out, const std::vector<brenn::MethodStats>& totals) {
  const std::string name = "karvi_call_duration_seconds";
  out.family(name, "histogram",
             "Time of a call: the serving for calls served, the whole call for calls made.");
  for (const brenn::MethodStats& m : totals) {
    const std::string labels = MethodLabels(m);
    std::uint64_t all = 0;
    // The total is taken over every bucket, so it includes calls slower than the last finite
    // bound.
    for (const brenn::LatencyBucket& bucket : m.buckets) {
      all += bucket.calls;
    }
    // Steps of two in the exponent make each bound four times the one before: 1024 ns, 4096 ns and
    // so on, 13 bounds in all.
    for (int exponent = kFirstExponent; exponent <= kLastExponent; exponent += 2) {
      // The 64-bit one matters: a shift by 34 does not fit a 32-bit int.
      const std::uint64_t bound = std::uint64_t{1} << exponent;
      std::uint64_t below = 0;
      for (const brenn::LatencyBucket& bucket : m.buckets) {
        // Histogram buckets are cumulative, so each bound counts anew all buckets that end at or
        // below it, whatever their order. A bucket with upperNs 4096 is left out at 1024 and
        // counted at 4096 and every later bound.
        below += bucket.upperNs <= bound ? bucket.calls : 0;
      }
      out.sample(name + "_bucket", labels + ",le=" + Quoted(Number(bound / 1e9)), Number(below));
    }
    // The format requires this bucket and wants it equal to the count, hence the same total for
    // both.
    out.sample(name + "_bucket", labels + ",le=\"+Inf\"", Number(all));
    // The census keeps no sum of the latencies, so the histogram has none; its count is there.
    out.sample(name + "_count", labels, Number(all));
  }
}

}  // namespace

std::string PrometheusText(const brenn::ProcessSnapshot& snapshot) {
  Families out;
  out.family("karvi_process_start_time_seconds", "gauge",
             "When the process started, in seconds since the Unix epoch.");
  out.sample("karvi_process_start_time_seconds", "", Number(snapshot.startedAtMs / 1e3));
  out.family("karvi_process_uptime_seconds", "gauge", "How long the process has been running.");
  out.sample("karvi_process_uptime_seconds", "", Number(snapshot.uptimeMs / 1e3));

  // Both sides are entered beforehand, so a side with no connections is still reported as 0.
  std::map<std::string, std::uint64_t> open{{"client", 0}, {"server", 0}};
  std::uint64_t sharedBytes = 0;
  for (const brenn::ConnectionInfo& connection : snapshot.connections) {
    ++open[connection.isServer ? "server" : "client"];
    sharedBytes += connection.shmBytes;
  }
  out.family("karvi_connections", "gauge",
             "Open connections, by side (server: the serving end of a client's connection).");
  for (const auto& [side, count] : open) {
    out.sample("karvi_connections", "side=" + Quoted(side), Number(count));
  }
  out.family("karvi_shared_memory_bytes", "gauge",
             "Shared memory the open connections map, over all of them.");
  out.sample("karvi_shared_memory_bytes", "", Number(sharedBytes));
  out.family("karvi_connections_total", "counter", "Connections made since the start.");
  out.sample("karvi_connections_total", "", Number(snapshot.connectionsSinceStart));
  // Without totals the text ends here, before the headers of the call families are written.
  if (snapshot.totals.empty()) {
    return out.text();
  }

  const std::vector<brenn::MethodStats>& totals = snapshot.totals;
  out.family("karvi_calls_total", "counter", "Calls since the start, by method and direction.");
  for (const brenn::MethodStats& m : totals) {
    out.sample("karvi_calls_total", MethodLabels(m), Number(m.calls));
  }
  out.family("karvi_call_failures_total", "counter",
             "Calls that failed since the start, by method, direction and cause.");
  for (const brenn::MethodStats& m : totals) {
    // Starts at 1 because index 0 stands for success. Causes with no failures are left out, so
    // such a series first appears with its first failure.
    for (std::size_t cause = 1; cause < brenn::MethodStats::kCauses; ++cause) {
      if (m.failures[cause] != 0) {
        out.sample("karvi_call_failures_total",
                   MethodLabels(m) + ",cause=" + Quoted(kCauses[cause]), Number(m.failures[cause]));
      }
    }
  }
  out.family("karvi_call_received_bytes_total", "counter",
             "Bytes received since the start: requests of calls served, replies of calls made.");
  for (const brenn::MethodStats& m : totals) {
    out.sample("karvi_call_received_bytes_total", MethodLabels(m), Number(m.bytesIn));
  }
  out.family("karvi_call_sent_bytes_total", "counter",
             "Bytes sent since the start: replies of calls served, requests of calls made.");
  for (const brenn::MethodStats& m : totals) {
    out.sample("karvi_call_sent_bytes_total", MethodLabels(m), Number(m.bytesOut));
  }
  Latency(out, totals);
  return out.text();
}

bool WriteFileAtomically(const std::string& path, const std::string& text, unsigned mode,
                         std::string& error) {
  // The temporary file sits in the target's directory, which keeps the rename within one file
  // system.
  const std::string temporary = path + ".tmp";
  // A temporary file left by an earlier writer may have another mode: it is made anew.
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if something has taken the name since the unlink, so an existing
  // file or link is never written through.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so each round continues from what is done.
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      // The message is built before the clean-up calls, which may change errno.
      error = "cannot write " + temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // The close comes first because it can still report a write error; the rename is then skipped
  // and the old file stays.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

MetricsFile::MetricsFile(std::string path, std::chrono::milliseconds interval,
                         std::function<void(const std::string&)> complain)
    : path_(std::move(path)), interval_(interval), complain_(std::move(complain)) {
  // The first write runs on the constructing thread, so complain may be called before the
  // constructor returns; later calls come from the background thread. Whatever complain uses must
  // outlive this object.
  write();
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait yields false when the interval runs out, which leads to a write, and true once
    // stopping_ is set, which ends the thread. The flag is also tested before sleeping, so a stop
    // requested during a write is noticed at once.
    while (!stop_.wait_for(lock, interval_, [this] { return stopping_; })) {
      // The mutex is free during the write, so the destructor can set the flag without waiting for
      // the disk.
      lock.unlock();
      write();
      lock.lock();
    }
  });
}

MetricsFile::~MetricsFile() {
  {
    // Setting the flag under the mutex keeps it from falling between the thread's test and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // Waits for a write in progress to finish. The file itself stays behind with its last contents.
  thread_.join();
}

// Runs first in the constructor and afterwards only on the thread, never on both at once, so
// failing_ needs no lock.
void MetricsFile::write() {
  std::string error;
  // Counts and method names only: readable by the collector, which runs as another user.
  const bool written =
      WriteFileAtomically(path_, PrometheusText(brenn::TakeSnapshot()), 0644, error);
  // Three failures in a row give one complaint; a success clears failing_, and the next failure is
  // told again.
  if (!written && !failing_) {
    complain_("cannot write the metrics file: " + error);
  }
  failing_ = !written;
}

}  // namespace karvi_metrics
