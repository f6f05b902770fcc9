/*
 * Reads a process's figures from its /proc directory and its CPU clock, using -1 for what can't be
 * read. One helper counts directory entries and another picks a number out of a status file;
 * ProcessStats and the wake-up count build on them. ToLine and FromLine carry the stats as one
 * line of text. Nothing is cached, so two calls can differ while the process runs.
 */
#include "procstats.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace karvibench {
namespace {

long CountEntries(const std::string& directory) {
  std::error_code error;
  long count = 0;
  // The error_code overloads keep a vanished process from throwing. A failed step also ends the
  // loop, so the error is checked again afterwards to tell a partial count from a full one.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// A "Name:  value" line's value from a /proc status file, or -1.
long StatusField(const std::string& path, const std::string& name) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

double ProcessCpuUs(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

long ProcessWakeups(pid_t pid) {
  std::error_code error;
  long wakeups = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    const long switches = StatusField(it->path().string() + "/status", "voluntary_ctxt_switches:");
    // A thread that ended after it was listed yields -1, which must not be subtracted from the
    // sum.
    if (switches > 0) wakeups += switches;
  }
  return error ? -1 : wakeups;
}

ProcessStats ProcessStats::Of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessStats stats;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      stats.residentKib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // A listing of this process's own fd directory shows the descriptor the listing holds open;
  // that one is not counted.
  stats.descriptors = CountEntries(base + "/fd");
  if (pid == ::getpid() && stats.descriptors > 0) --stats.descriptors;
  stats.threads = CountEntries(base + "/task");
  return stats;
}

ProcessStats ProcessStats::OfSelf() {
  return Of(::getpid());
}

std::string ProcessStats::ToLine() const {
  return "rss " + std::to_string(residentKib) + " fds " + std::to_string(descriptors) +
         " threads " + std::to_string(threads);
}

ProcessStats ProcessStats::FromLine(const std::string& line) {
  ProcessStats stats;
  std::istringstream in(line);
  std::string key;
  long value;
  // Unknown keys are skipped with their number; a value that isn't a number ends the parsing and
  // keeps what was read so far.
  while (in >> key >> value) {
    if (key == "rss") stats.residentKib = value;
    if (key == "fds") stats.descriptors = value;
    if (key == "threads") stats.threads = value;
  }
  return stats;
}

}  // namespace karvibench
