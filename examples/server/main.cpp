// karvi-server: the example persistence service. One command starts it:
//
//   karvi-server [--db PATH]
//
// It serves the service "KARVI" in the runtime directory of the environment (BRENN_RUNTIME_DIR),
// logs to standard error and stops cleanly on SIGINT or SIGTERM; SIGHUP is logged and otherwise
// ignored (there is no configuration file to reload, and standard error is not reopened). Under
// a service manager (NOTIFY_SOCKET) it says READY=1 once clients can connect and STOPPING=1 when
// it begins to stop. `--backup FILE` copies the database instead, safely while a server is
// running. Exit codes: 0 done, 1 a runtime failure (the database, the service name), 2 a
// usage error.
#include <brenn/settings.h>
#include <kel/kel.h>
#include <malloc.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "metrics.h"
#include "objects.h"

namespace {

using namespace vornak::iface::karvi::example;

constexpr const char* kVersion = "0.1.0";
constexpr int kRuntimeFailure = 1;
constexpr int kUsageError = 2;
// However clients behave, the server is gone this long after SIGINT or SIGTERM.
constexpr auto kStopLimit = std::chrono::milliseconds(1800);

// Creates the missing directories of `path` owner-only.
void MakeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

// $XDG_DATA_HOME/karvi/karvi.db, or ~/.local/share/karvi/karvi.db; its directory is created.
std::string DefaultDatabase() {
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/share";
  } else {
    throw std::runtime_error("no database given (--db) and neither XDG_DATA_HOME nor HOME is set");
  }
  MakeDirectories(base + "/karvi");
  return base + "/karvi/karvi.db";
}

// Creates the missing directories above the file `path`, as for the default database.
void MakeParentDirectories(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    MakeDirectories(path.substr(0, slash));
  }
}

// Set before the server withdraws its socket, which is then no news.
std::atomic<bool> stopping{false};
// Set once the service has stopped: the stop limit no longer applies to what the process does
// after that (its own exit), which a loaded machine or a sanitizer's report at exit may slow.
std::atomic<bool> stopped{false};

// Says in the log when the runtime directory or the service's socket in it goes away while the
// server runs: clients can no longer find the server, although it still runs. The directory's
// removal is seen in its parent (the directory itself tells only once nothing holds it open).
void WatchRuntimeDirectory(const std::string& dir, const std::string& socketName) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  const int inside = fd < 0 ? -1 : ::inotify_add_watch(fd, dir.c_str(), IN_DELETE | IN_MOVED_FROM);
  if (inside < 0) {
    Log(kWarning, "cannot watch the runtime directory " + dir + ": " + std::strerror(errno));
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  const auto slash = dir.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
  const std::string name = dir.substr(slash + 1);
  const int above = ::inotify_add_watch(fd, parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  std::thread([fd, inside, above, dir, name, socketName] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const char* how = event->mask & IN_MOVED_FROM ? "moved" : "removed";
        if (stopping.load() || event->len == 0) {
          // The server withdraws its socket itself.
        } else if (event->wd == above && name == event->name) {
          Log(kError, "the runtime directory " + dir + " was " + how +
                          ": clients can no longer reach this server; restart it");
        } else if (event->wd == inside && socketName == event->name) {
          Log(kError, "the socket " + dir + "/" + socketName + " was " + how +
                          ": clients can no longer reach this server; restart it");
        }
      }
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Two allocator arenas for all threads: the runtime's and the deliveries' threads come and go
  // with clients, and an arena of its own per thread would keep what each once used.
  mallopt(M_ARENA_MAX, 2);
  CLI::App app{"The example karvi persistence server"};
  std::string database;
  std::string backup;
  long long deadlineMs = 5000;
  std::size_t clientQueueBytes = DeliveryLimits{}.clientBytes;
  std::size_t queueBytes = DeliveryLimits{}.totalBytes;
  int busyTimeoutMs = Store::kBusyTimeoutMs;
  int maxTreeDepth = ResourceTree::kDefaultMaxDepth;
  std::size_t clientListeners = ListenerLimits{}.perClient;
  std::size_t resourceListeners = ListenerLimits{}.perResource;
  app.add_option("--db", database,
                 "SQLite database file, created (mode 0600, in directories made 0700) if "
                 "missing; default $XDG_DATA_HOME/karvi/karvi.db, else "
                 "~/.local/share/karvi/karvi.db");
  app.add_option("--backup", backup,
                 "copy the database into the new file FILE and exit (safe while serving)");
  app.add_option("--listener-timeout-ms", deadlineMs,
                 "drop a client whose listener call takes longer (default 5000)")
      ->check(CLI::Range(1LL, 3600000LL));
  app.add_option("--client-queue-bytes", clientQueueBytes,
                 "drop a client whose queued notifications pass this size (default 4 MiB)")
      ->check(CLI::PositiveNumber);
  app.add_option("--queue-bytes", queueBytes,
                 "bound of all queued notifications together (default 64 MiB)")
      ->check(CLI::PositiveNumber);
  app.add_option("--client-listeners", clientListeners,
                 "refuse a client's listeners past this many (default 65536)")
      ->check(CLI::PositiveNumber);
  app.add_option("--resource-listeners", resourceListeners,
                 "refuse a resource's listeners past this many (default 4096)")
      ->check(CLI::PositiveNumber);
  app.add_option("--busy-timeout-ms", busyTimeoutMs,
                 "how long a write waits for another process's lock on the database (default "
                 "5000)")
      ->check(CLI::Range(0, 3600000));
  app.add_option("--max-tree-depth", maxTreeDepth,
                 "refuse a change that puts a resource deeper below the root (default 4096)")
      ->check(CLI::Range(1, 1000000));
  kel::Level logLevel = kel::LogLevel();
  app.add_option_function<std::string>(
         "--log-level", [&logLevel](const std::string& name) { kel::ParseLevel(name, logLevel); },
         "write the lines of this level and the more severe ones: critical, error, warning, "
         "notice, info or debug (default: KEL_LOG_LEVEL, else info)")
      ->check(
          [](const std::string& name) {
            kel::Level level;
            return kel::ParseLevel(name, level) ? std::string() : "not a log level: " + name;
          },
          "LEVEL");
  std::string metricsFile;
  long long metricsIntervalMs = 5000;
  app.add_option("--metrics-file", metricsFile,
                 "keep this file holding the server's metrics in the Prometheus text format, "
                 "rewritten atomically (for node_exporter's textfile collector)");
  app.add_option("--metrics-interval-ms", metricsIntervalMs,
                 "how often the metrics file is rewritten (default 5000)")
      ->check(CLI::Range(10LL, 3600000LL));
  app.set_version_flag("--version", std::string("karvi-server ") + kVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kUsageError;
  }
  kel::SetLogLevel(logLevel);

  try {
    if (database.empty()) {
      database = DefaultDatabase();
    }
    if (!backup.empty()) {
      Store::Backup(database, backup);
      Log(kInfo, "copied " + database + " into " + backup);
      return 0;
    }
  } catch (const std::exception& error) {
    Log(kError, error.what());
    return kRuntimeFailure;
  }

  // Signals are taken by sigwait below; blocking them first means every thread the runtime
  // starts inherits the mask and none of them is interrupted by one. SIGHUP among them: its
  // default action would end the server without a word and leave its socket file behind.
  sigset_t awaitedSignals;
  sigemptyset(&awaitedSignals);
  sigaddset(&awaitedSignals, SIGINT);
  sigaddset(&awaitedSignals, SIGTERM);
  sigaddset(&awaitedSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &awaitedSignals, nullptr);
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  ServiceOptions options;
  options.delivery.callDeadline = std::chrono::milliseconds(deadlineMs);
  options.delivery.clientBytes = clientQueueBytes;
  options.delivery.totalBytes = queueBytes;
  options.listeners.perClient = clientListeners;
  options.listeners.perResource = resourceListeners;
  options.busyTimeoutMs = busyTimeoutMs;
  options.maxTreeDepth = maxTreeDepth;

  std::string runtimeDir;
  std::shared_ptr<PersistServer> server;
  try {
    runtimeDir = vornak::duvamo::brenn::Settings::FromEnvironment().runtimeDir;
    MakeParentDirectories(database);
    server = std::make_shared<PersistServer>(database, options);
  } catch (const std::exception& error) {
    Log(kError, error.what());
    return kRuntimeFailure;
  }
  try {
    server->start();
  } catch (const std::exception& error) {
    Log(kError,
        std::string("cannot offer the service KARVI in ") + runtimeDir + ": " + error.what());
    return kRuntimeFailure;
  }
  Log(kNotice, "serving KARVI from " + database + " in " + runtimeDir);
  std::unique_ptr<karvi_metrics::MetricsFile> metrics;
  if (!metricsFile.empty()) {
    metrics = std::make_unique<karvi_metrics::MetricsFile>(
        metricsFile, std::chrono::milliseconds(metricsIntervalMs),
        [](const std::string& text) { Log(kWarning, text); });
  }
  // Without NOTIFY_SOCKET this does nothing.
  sd_notify(0, ("READY=1\nSTATUS=serving KARVI from " + kel::EscapeForLine(database)).c_str());
  WatchRuntimeDirectory(runtimeDir, "KARVI");

  int received = 0;
  while (sigwait(&awaitedSignals, &received) == 0 && received == SIGHUP) {
    Log(kNotice, "SIGHUP: nothing to reload or reopen; serving on");
  }
  sd_notify(0, "STOPPING=1");
  Log(kNotice, std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
  // Every answered change is committed already; what a stop that takes too long would lose is
  // notifications only.
  stopping = true;
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    if (stopped.load()) return;
    Log(kWarning, "stopping took too long; exiting now");
    std::_Exit(kRuntimeFailure);
  }).detach();
  metrics.reset();
  server->stop();
  server.reset();
  stopped = true;
  Log(kNotice, "stopped");
  return 0;
}
