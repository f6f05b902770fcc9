/*
 * Starts a process with a merged environment, reads its standard output through a pipe, and ends
 * it by signal or by waiting. The constructor fills pid_ and output_, which the other methods
 * share. A pid_ of -1 means there is no process left to signal or reap, so killing or waiting
 * again does no harm.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sockettest {

Child::Child(const std::vector<std::string>& arguments,
             const std::map<std::string, std::optional<std::string>>& environment,
             const std::string& stderrPath, const Launch& launch) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Set before the overrides, so `environment` can still replace or unset it.
  if (!launch.libraryPath.empty()) merged["LD_LIBRARY_PATH"] = launch.libraryPath;
  for (const auto& [name, value] : environment) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers go into envText, which must not grow or change from here until the spawn.
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = launch.prefix;
  argText.push_back(launch.program.empty() ? PROBE_MAIN : launch.program);
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  int pipeEnds[2];
  // Close-on-exec keeps both original ends out of the started program; the copy dup2 makes as
  // descriptor 1 stays open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  if (launch.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, launch.passFd, 3);
  // Returns the error number itself. The parent must then close its write end, or reading would
  // never see the end of output.
  const int error = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  output_ = pipeEnds[0];
  if (error != 0) {
    ::close(output_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argText[0]);
  }
}

Child::~Child() {
  Kill();
  if (output_ >= 0) ::close(output_);
}

// Lines before the match are dropped, while later ones and an unfinished one stay in pending_ for
// the next call.
bool Child::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string::size_type end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string got = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (got == line) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd entry{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void Child::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may be reused, so it must not be signalled again.
    pid_ = -1;
  }
}

std::optional<int> Child::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // Death by a signal has no exit code and gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
  return std::nullopt;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sockettest
