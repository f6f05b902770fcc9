// Helper processes of the benchmarks: a server started from its executable, and pools of client
// processes (the benchmark binary re-run in a child mode) driven through pipes.
#ifndef KARVI_BENCH_PROCESS_H
#define KARVI_BENCH_PROCESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace karvibench {

// A child process with a pipe to its stdin and one from its stdout. The child is killed and
// reaped when this object goes; closing its stdin is the polite way to ask it to end.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to this process's environment for the child,
  // replacing entries of the same names.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line from the child's stdout, without its newline; throws when the child ends first
  // or, with a timeout, when none arrives in time.
  std::string ReadLine(int timeoutMs = -1);
  void WriteLine(const std::string& line);
  // Closes the child's stdin and waits for it to end.
  void Finish();
  // Waits up to `timeoutMs` for the child to end; its wait status, or -1 if it is still running.
  int Wait(int timeoutMs);
  // Sends the signal to the child (SIGKILL: it dies where it stands).
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
};

// The path of the running executable.
std::string SelfExecutable();
// The directory the benchmark executables sit in.
std::string ExecutableDirectory();
// A fresh private directory under /tmp, removed with its contents by RemoveTree.
std::string MakeTempDirectory(const char* stem);
void RemoveTree(const std::string& path);

}  // namespace karvibench

#endif  // KARVI_BENCH_PROCESS_H
