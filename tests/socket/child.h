// A child process of a socket test: the probe executable with arguments and environment of the
// test's choosing, its standard output read line by line, its standard error kept in a file.
// The destructor kills it, so that no test leaves a process behind.
#ifndef KARVI_TESTS_SOCKET_CHILD_H
#define KARVI_TESTS_SOCKET_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sockettest {

// How a child is started besides its arguments: a command that runs the probe (such as setpriv
// with its options, or a shell), and a descriptor of the test's to hand over as descriptor 3.
// A child of another user runs a copy of the probe that user can read (karvitest/other_user.h):
// `program` and `libraryPath` name it.
struct Launch {
  std::vector<std::string> prefix;
  int passFd = -1;
  std::string program;  // empty: the probe of the build
  std::string libraryPath;
};

class Child {
 public:
  // `environment` overrides the test's own; a value of nullopt unsets the variable.
  Child(const std::vector<std::string>& arguments,
        const std::map<std::string, std::optional<std::string>>& environment,
        const std::string& stderrPath, const Launch& launch = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads lines until `line` came (true) or the process closed its output or time ran out.
  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill();
  // The exit code, or nullopt if it did not exit in time (it is then killed).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// The text of a file, or "" when there is none.
std::string ReadFile(const std::string& path);

}  // namespace sockettest

#endif  // KARVI_TESTS_SOCKET_CHILD_H
