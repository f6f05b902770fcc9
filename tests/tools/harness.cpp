/*
 * Runs programs as child processes for tests and collects their exit codes and output. A Child
 * forks and execs with its output going to files named after a prefix, and its running() is the
 * one place that reaps; wait() polls it through WaitFor. Server keeps a Child together with a
 * temporary directory holding its runtime directory, database and logs, and finds out from the log
 * when the process serves. The one-shot functions make a TempDir, run a Child in it and read the
 * files back before both are destroyed. Constructing a Server changes this process's environment,
 * which children started afterwards inherit.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace karvi_tools_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "karvi-tools-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, hence the writable buffer, and creates the
  // directory with mode 0700.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, so a log can be polled before the child
  // has created it.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    // The condition is tested before the deadline, so it runs at least once even when seconds is
    // 0.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& outputPrefix, const std::string& inputPath)
    : outPath_(outputPrefix + ".out"), errPath_(outputPrefix + ".err") {
  // The array is built before the fork and points into the caller's strings; execv needs the null
  // pointer at its end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (!inputPath.empty()) {
      const int in = open(inputPath.c_str(), O_RDONLY);
      dup2(in, 0);
    }
    // The test process may have blocked signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and wait() reports 127.
    _exit(127);
  }
}

Child::~Child() {
  if (running()) {
    signal(SIGKILL);
    wait(10);
  }
}

bool Child::running() {
  if (reaped_) {
    return false;
  }
  // WNOHANG returns 0 while the child lives. Once it is reaped the system may reuse its pid, so
  // reaped_ stops further waitpid and kill calls, and status_ keeps the result.
  const pid_t done = waitpid(pid_, &status_, WNOHANG);
  reaped_ = done == pid_;
  return !reaped_;
}

void Child::signal(int number) {
  if (!reaped_) {
    ::kill(pid_, number);
  }
}

int Child::wait(double seconds) {
  if (!WaitFor([this] { return !running(); }, seconds)) {
    signal(SIGKILL);
    WaitFor([this] { return !running(); }, 10);
    return -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

Server::Server() {
  runtimeDir_ = dir_.path() + "/run";
  database_ = dir_.path() + "/db/karvi.db";
  fs::create_directories(runtimeDir_);
  fs::create_directories(dir_.path() + "/db");
  chmod(runtimeDir_.c_str(), 0700);
  setenv("BRENN_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  // The thread sanitizer sleeps a second at every exit; the tests time the server's stop.
  if (const char* tsan = std::getenv("TSAN_OPTIONS");
      tsan && std::string(tsan).find("atexit_sleep_ms") == std::string::npos) {
    setenv("TSAN_OPTIONS", (std::string(tsan) + " atexit_sleep_ms=0").c_str(), 1);
  }
}

Server::~Server() {
  if (process_ && process_->running()) {
    process_->signal(SIGTERM);
    process_->wait();
  }
}

void Server::start(const std::vector<std::string>& options) {
  // The number in the prefix gives each start its own log; otherwise the line awaited below could
  // be one left by an earlier run.
  const std::string prefix = dir_.path() + "/server" + std::to_string(++starts_);
  std::vector<std::string> args{"--db", database_};
  args.insert(args.end(), options.begin(), options.end());
  process_ = std::make_unique<Child>(KARVI_SERVER_PATH, args, prefix);
  if (!WaitFor([&] { return log().find("serving KARVI") != std::string::npos; }) ||
      !process_->running()) {
    throw std::runtime_error("karvi-server did not start: " + log());
  }
}

void Server::stop() {
  process_->signal(SIGTERM);
  const int code = process_->wait();
  if (code != 0) {
    throw std::runtime_error("karvi-server did not stop cleanly (" + std::to_string(code) +
                             "): " + log());
  }
}

void Server::kill() {
  process_->signal(SIGKILL);
  process_->wait();
}

pid_t Server::pid() const {
  return process_ ? process_->pid() : -1;
}

void Server::signal(int number) {
  process_->signal(number);
}

std::string Server::log() const {
  return process_ ? process_->err() : "";
}

std::string Server::bytesOnDisk() const {
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(dir_.path() + "/db")) {
    bytes += ReadFile(entry.path().string());
  }
  return bytes;
}

namespace {
int runs = 0;
}

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

int Scaled(int full, int minimum) {
  double factor = Sanitized() ? 0.1 : 1.0;
  if (const char* value = std::getenv("KARVI_ROBUSTNESS_SCALE")) {
    factor = std::atof(value);
  }
  // With full 1000 and a factor of 0.1 this gives 100. The variable replaces the sanitizer factor
  // instead of multiplying it, and text that atof cannot read counts as 0, which leaves the
  // minimum.
  return std::max(minimum, static_cast<int>(full * factor));
}

Outcome KarviServer(const std::vector<std::string>& args) {
  TempDir dir;
  Child child(KARVI_SERVER_PATH, args, dir.path() + "/server");
  const int code = child.wait(20);
  return {code, child.out(), child.err()};
}

Outcome Karvictl(const std::vector<std::string>& args) {
  TempDir dir;
  // Standard input is empty, not the test's: a command that reads it must not wait on a terminal.
  Child child(KARVICTL_PATH, args, dir.path() + "/run" + std::to_string(++runs), "/dev/null");
  const int code = child.wait(20);
  return {code, child.out(), child.err()};
}

Outcome KarvictlWithInput(const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  const std::string inputPath = dir.path() + "/input";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the child opens it.
  std::ofstream(inputPath, std::ios::binary) << input;
  Child child(KARVICTL_PATH, args, dir.path() + "/run" + std::to_string(++runs), inputPath);
  const int code = child.wait(20);
  return {code, child.out(), child.err()};
}

std::unique_ptr<Child> StartKarvictl(const std::vector<std::string>& args,
                                     const std::string& outputPrefix) {
  return std::make_unique<Child>(KARVICTL_PATH, args, outputPrefix);
}

}  // namespace karvi_tools_test
