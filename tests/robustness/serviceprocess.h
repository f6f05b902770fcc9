// The fault tests' server: the benchmark service in a process of its own, in a runtime directory
// of its own, so that tests running side by side never meet.
#ifndef KARVI_TESTS_ROBUSTNESS_SERVICEPROCESS_H
#define KARVI_TESTS_ROBUSTNESS_SERVICEPROCESS_H

#include <kel/kel.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "procstats.h"

namespace karvitest {

// Counts scaled down under the sanitizers, or by KARVI_ROBUSTNESS_SCALE (a factor, e.g. 0.1),
// never below `minimum`.
int Scaled(int full, int minimum = 1);
// Whether memory figures mean anything in this build (not under a sanitizer's allocator).
bool MemoryIsMeasurable();

struct ServiceStats {
  long live = -1;  // service objects alive in the server
  karvibench::ProcessStats process;
};

class ServiceProcess {
 public:
  // `env`: extra "NAME=value" settings for the server, such as limits.
  explicit ServiceProcess(std::vector<std::string> env = {});
  ~ServiceProcess();

  // Points this process's connections at this server (the runtime reads its settings from the
  // environment at each connect).
  void PointClientsHere() const;
  // Settings that point a client process here.
  std::vector<std::string> ClientEnvironment() const;
  // A client process (the load client) connected here and ready for commands.
  std::unique_ptr<karvibench::ChildProcess> StartClient() const;
  ServiceStats Query();
  void Kill();
  // The service's socket, for clients that speak raw bytes.
  std::string SocketPath() const { return dir_ + "/KARVI"; }

 private:
  std::string dir_;
  std::unique_ptr<karvibench::ChildProcess> process_;
};

// Counts the fatal reports of this process while it lives (a call on a lost connection makes
// one); the previous sink comes back when it goes.
class FatalCounter {
 public:
  FatalCounter();
  ~FatalCounter();
  long count() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<long>> count_;
  kel::Sink previous_;
};

}  // namespace karvitest

#endif  // KARVI_TESTS_ROBUSTNESS_SERVICEPROCESS_H
