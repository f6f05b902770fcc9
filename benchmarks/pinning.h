// Pinned placements for the two processes of a socket benchmark: both on one CPU, or each on a
// CPU of its own (not two hyperthreads of one core where the machine tells), the idlest ones.
// Every thread of both processes is moved, and threads they start later inherit the placement.
#ifndef KARVI_BENCH_PINNING_H
#define KARVI_BENCH_PINNING_H

#include <sys/types.h>

#include <string>

namespace karvibench {

enum class Placement { kOneCpu, kTwoCpus };

// The name benchmarks carry for it: "one_cpu" or "two_cpus".
const char* PlacementName(Placement placement);

// Pins this process and `server` while it lives, and gives both back the CPUs this process
// could use when the program started. With one usable CPU "two CPUs" falls back to one, and
// Note() says so.
class Pinned {
 public:
  Pinned(pid_t server, Placement placement);
  ~Pinned();
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  // Empty when the placement was made as asked; else what was done instead.
  const std::string& Note() const { return note_; }

 private:
  pid_t server_;
  std::string note_;
};

}  // namespace karvibench

#endif  // KARVI_BENCH_PINNING_H
