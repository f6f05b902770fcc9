/*
 * Runs the benchmark server in a child process and speaks to it in lines of text. The constructor
 * adds the runtime directory to the server's settings and returns only after the server has
 * written "ready". Clients, whether in this process or started by StartClient, reach it through
 * that same directory. Query then sends a command and parses the one line that answers it, so its
 * calls must not overlap.
 */
#include "serviceprocess.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace karvitest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The __has_feature test sits in a nested #if because a compiler without that operator could not
// parse the call.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kAnswerMs = 20000;

}  // namespace

int Scaled(int full, int minimum) {
  double factor = kSanitized ? 0.1 : 1.0;
  // The variable replaces the sanitizer factor and is not multiplied with it. At 0.1, Scaled(200,
  // 50) computes 20 and returns 50; text that is not a number counts as 0 and gives the minimum.
  if (const char* value = std::getenv("KARVI_ROBUSTNESS_SCALE")) factor = std::atof(value);
  return std::max(minimum, static_cast<int>(full * factor));
}

bool MemoryIsMeasurable() {
  return !kSanitized;
}

ServiceProcess::ServiceProcess(std::vector<std::string> env)
    : dir_(karvibench::MakeTempDirectory("karvi-robustness")) {
  env.push_back("BRENN_RUNTIME_DIR=" + dir_);
  process_ = std::make_unique<karvibench::ChildProcess>(
      std::vector<std::string>{KARVI_BENCH_SERVER, "--service"}, env);
  if (process_->ReadLine(kAnswerMs) != "ready") throw std::runtime_error("service did not start");
}

ServiceProcess::~ServiceProcess() {
  // The child object goes before the directory that its process works in.
  process_.reset();
  karvibench::RemoveTree(dir_);
}

void ServiceProcess::PointClientsHere() const {
  ::setenv("BRENN_RUNTIME_DIR", dir_.c_str(), 1);
}

std::vector<std::string> ServiceProcess::ClientEnvironment() const {
  return {"BRENN_RUNTIME_DIR=" + dir_};
}

std::unique_ptr<karvibench::ChildProcess> ServiceProcess::StartClient() const {
  auto client = std::make_unique<karvibench::ChildProcess>(
      std::vector<std::string>{KARVI_BENCH_CLIENT, "service"}, ClientEnvironment());
  if (client->ReadLine(kAnswerMs) != "ready") throw std::runtime_error("client did not connect");
  return client;
}

ServiceStats ServiceProcess::Query() {
  process_->WriteLine("stats");
  std::string line = process_->ReadLine(kAnswerMs);
  ServiceStats stats;
  // For "live 12 rest", the number starts at offset 5, the next space is at 7 and "rest" goes to
  // FromLine. An answer without the prefix leaves live at -1.
  if (line.rfind("live ", 0) == 0) {
    std::size_t end = line.find(' ', 5);
    stats.live = std::strtol(line.c_str() + 5, nullptr, 10);
    if (end != std::string::npos) {
      stats.process = karvibench::ProcessStats::FromLine(line.substr(end + 1));
    }
  }
  return stats;
}

void ServiceProcess::Kill() {
  process_->Signal(SIGKILL);
}

FatalCounter::FatalCounter() : count_(std::make_shared<std::atomic<long>>(0)) {
  // The sink shares the counter and does not capture this, so a copy of the sink that outlives the
  // object still has a valid counter.
  auto count = count_;
  previous_ = kel::SetSink([count](const kel::Record& record) {
    if (record.fatal) count->fetch_add(1);
  });
}

FatalCounter::~FatalCounter() {
  kel::SetSink(previous_);
}

}  // namespace karvitest
