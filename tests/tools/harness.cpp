#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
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
}

Server::~Server() {
  if (process_ && process_->running()) {
    process_->signal(SIGTERM);
    process_->wait();
  }
}

void Server::start() {
  const std::string prefix = dir_.path() + "/server" + std::to_string(++starts_);
  process_ = std::make_unique<Child>(KARVI_SERVER_PATH, std::vector<std::string>{"--db", database_},
                                     prefix);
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

Outcome Karvictl(const std::vector<std::string>& args) {
  TempDir dir;
  Child child(KARVICTL_PATH, args, dir.path() + "/run" + std::to_string(++runs));
  const int code = child.wait(20);
  return {code, child.out(), child.err()};
}

Outcome KarvictlWithInput(const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  const std::string inputPath = dir.path() + "/input";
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
