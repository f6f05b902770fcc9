// What a process holds, read from /proc: resident memory, open descriptors and threads.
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

}  // namespace karvibench

#endif  // KARVI_BENCH_PROCSTATS_H
