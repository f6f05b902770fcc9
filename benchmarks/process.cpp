/*
 * Starts child processes and talks to them in lines over two pipes. The constructor forks and
 * execs with the pipe ends as the child's stdin and stdout; WriteLine and ReadLine then carry
 * commands and answers, and bytes read past a newline wait in buffered_ for the next ReadLine.
 * Finish, and Wait when it succeeds, reap the child and set pid_ to -1, so that the destructor and
 * Signal leave a pid alone that the system may have given to another process.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace karvibench {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of every exec'd child; the dup2 copies below lack the flag
  // and survive. If another child inherited the write end, closing toChild_ would not give this
  // child end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  // The given entries replace this process's entries of the same names.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Comparing with the "=" included lets "A=1" replace "A=0" but leaves "AB=0" in place.
    for (const auto& given : env) replaced = replaced || given.rfind(name + "=", 0) == 0;
    if (!replaced) envStrings.push_back(std::move(entry));
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers reach into envStrings, which must not grow from here on.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal; the changed parent pid shows
    // that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::ReadLine(int timeoutMs) {
  for (;;) {
    std::size_t newline = buffered_.find('\n');
    // With "ready\nwat" buffered, "ready" is returned and "wat" stays for the next call.
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    pollfd ready{fromChild_, POLLIN, 0};
    int polled = ::poll(&ready, 1, timeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      throw std::runtime_error("helper process " + std::to_string(pid_) +
                               " did not answer in time");
    }
    char chunk[256];
    ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("helper process " + std::to_string(pid_) + " ended");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(toChild_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("helper process " + std::to_string(pid_) + " ended");
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::Finish() {
  // Stdin closes before the wait: a child that reads until end of file would otherwise never end,
  // and waitpid would block.
  if (toChild_ >= 0) {
    ::close(toChild_);
    toChild_ = -1;
  }
  if (pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int ChildProcess::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    // The deadline is tested after waitpid, so a timeout of 0 still checks once.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::string SelfExecutable() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string ExecutableDirectory() {
  return std::filesystem::path(SelfExecutable()).parent_path().string();
}

std::string MakeTempDirectory(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace karvibench
