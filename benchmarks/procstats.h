// What a process holds, read from /proc: resident memory, open descriptors and threads; and
// what it has done: processor time and wake-ups.
#ifndef KARVI_BENCH_PROCSTATS_H
#define KARVI_BENCH_PROCSTATS_H

#include <sys/types.h>

#include <string>

namespace karvibench {

struct ProcessStats {
  long residentKib = -1;  // VmRSS
  long descriptors = -1;  // entries of /proc/<pid>/fd
  long threads = -1;      // entries of /proc/<pid>/task

  static ProcessStats Of(pid_t pid);
  static ProcessStats OfSelf();
  // "rss <kib> fds <n> threads <n>", and its inverse (fields left at -1 when absent).
  std::string ToLine() const;
  static ProcessStats FromLine(const std::string& line);
};

// What a process has done so far: the processor time of all its threads (ended ones too, from
// its CPU clock), and the voluntary context switches (wake-ups from a wait) of the threads it has
// now. -1 when it cannot be read.
double ProcessCpuUs(pid_t pid);
long ProcessWakeups(pid_t pid);

}  // namespace karvibench

#endif  // KARVI_BENCH_PROCSTATS_H
