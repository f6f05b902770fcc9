#include "pinning.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// Idle ticks of every CPU, from /proc/stat.
std::vector<long long> IdleTicks() {
  std::vector<long long> idle(CPU_SETSIZE, 0);
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    long long user = 0, nice = 0, system = 0, idleTicks = 0, iowait = 0;
    fields >> cpu >> user >> nice >> system >> idleTicks >> iowait;
    if (cpu >= 0 && cpu < CPU_SETSIZE) idle[static_cast<std::size_t>(cpu)] = idleTicks + iowait;
  }
  return idle;
}

// The CPUs this process may use, the idlest first: on a machine that others load too, the
// figures come from the CPUs they leave alone. Chosen once, over a quarter of a second.
const std::vector<int>& Usable() {
  static const std::vector<int> cpus = [] {
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &StartingCpus())) usable.push_back(cpu);
    }
    const std::vector<long long> before = IdleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::vector<long long> after = IdleTicks();
    std::stable_sort(usable.begin(), usable.end(), [&](int a, int b) {
      const auto ua = static_cast<std::size_t>(a);
      const auto ub = static_cast<std::size_t>(b);
      return after[ua] - before[ua] > after[ub] - before[ub];
    });
    return usable;
  }();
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
  const std::vector<int>& cpus = Usable();
  const int client = cpus.front();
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
