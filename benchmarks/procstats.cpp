/*
 * Takes a snapshot of a process from /proc and converts it to a text line and back, so that it can
 * cross a pipe. A figure that cannot be read is -1, which keeps it apart from a real zero.
 */
#include "procstats.h"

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
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // An error midway also gives -1, not the partial count.
  return error ? -1 : count;
}

}  // namespace

ProcessStats ProcessStats::Of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessStats stats;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips "VmRSS:"; strtol passes over blanks and stops at the unit, so "VmRSS:  1234 kB"
    // gives 1234.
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
  // Unknown keys are skipped with their number; a value that is not a number ends the loop.
  while (in >> key >> value) {
    if (key == "rss") stats.residentKib = value;
    if (key == "fds") stats.descriptors = value;
    if (key == "threads") stats.threads = value;
  }
  return stats;
}

}  // namespace karvibench
