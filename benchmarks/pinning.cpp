#include "pinning.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace karvibench {
namespace {

// The CPUs this process may use, as it started (taken on first use, before any pinning).
const cpu_set_t& StartingCpus() {
  static const cpu_set_t cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
    return set;
  }();
  return cpus;
}

std::vector<int> Usable() {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &StartingCpus())) cpus.push_back(cpu);
  }
  return cpus;
}

// The hyperthreads that share `cpu`'s core, as the kernel lists them ("0,8" or "0-1").
std::set<int> Siblings(int cpu) {
  std::set<int> out{cpu};
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                   "/topology/thread_siblings_list");
  std::string list;
  if (!std::getline(in, list)) return out;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const std::size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) out.insert(c);
    at = end + 1;
  }
  return out;
}

// Every thread of `pid` (0: this process).
void PinAll(pid_t pid, const cpu_set_t& set) {
  const std::string dir =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return;
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
    if (tid > 0) ::sched_setaffinity(tid, sizeof set, &set);
  }
  ::closedir(tasks);
}

cpu_set_t Only(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

}  // namespace

const char* PlacementName(Placement placement) {
  return placement == Placement::kOneCpu ? "one_cpu" : "two_cpus";
}

Pinned::Pinned(pid_t server, Placement placement) : server_(server) {
  const std::vector<int> cpus = Usable();
  const int client = cpus.back();
  int other = client;
  if (placement == Placement::kTwoCpus) {
    const std::set<int> siblings = Siblings(client);
    for (int cpu : cpus) {
      if (cpu != client && (other == client || siblings.count(other) != 0)) other = cpu;
      if (other != client && siblings.count(other) == 0) break;
    }
    if (other == client) note_ = "one usable CPU: both processes on it";
  }
  PinAll(0, Only(client));
  PinAll(server_, Only(other));
}

Pinned::~Pinned() {
  PinAll(0, StartingCpus());
  PinAll(server_, StartingCpus());
}

}  // namespace karvibench
