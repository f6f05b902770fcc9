// Child processes for the tools' tests: a karvi-server in a private runtime directory with its
// database in a temporary directory, and karvictl runs. Every wait is bounded; the destructors
// kill what is still running.
#ifndef KARVI_TESTS_TOOLS_HARNESS_H
#define KARVI_TESTS_TOOLS_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace karvi_tools_test {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Polls `condition` until it holds or `seconds` have passed; says which.
bool WaitFor(const std::function<bool()>& condition, double seconds = 10);

struct Outcome {
  int code;
  std::string out, err;
};

// A started program whose standard output and error go to files.
class Child {
 public:
  // `inputPath`, when given, is the child's standard input.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::string& outputPrefix, const std::string& inputPath = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }
  bool running();
  pid_t pid() const { return pid_; }
  void signal(int number);
  // The exit code (128 + signal when killed by one), or -1 when it did not end in time (it is
  // then killed).
  int wait(double seconds = 10);

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_, errPath_;
};

// The runtime directory and the database of one server, and the server while it runs.
// Constructing it points BRENN_RUNTIME_DIR of this process at the private directory, so that
// the library in the test connects to this server.
class Server {
 public:
  Server();
  ~Server();

  // Starts karvi-server (with these options besides --db) and waits until it serves.
  void start(const std::vector<std::string>& options = {});
  // SIGTERM and a clean exit, or SIGKILL.
  void stop();
  void kill();
  // Sends a signal to the running server (SIGSTOP and SIGCONT to make it stop answering).
  void signal(int number);

  const std::string& database() const { return database_; }
  // The running server's process id.
  pid_t pid() const;
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& dir() const { return dir_.path(); }
  std::string log() const;
  // Every byte of the database directory's files (database and journals).
  std::string bytesOnDisk() const;

 private:
  TempDir dir_;
  std::string runtimeDir_, database_;
  int starts_ = 0;
  std::unique_ptr<Child> process_;
};

// Counts scaled down under the sanitizers (a tenth), or by KARVI_ROBUSTNESS_SCALE (a factor).
int Scaled(int full, int minimum = 1);
bool Sanitized();

// Runs karvi-server with these arguments to its end (for its one-shot modes and its errors).
Outcome KarviServer(const std::vector<std::string>& args);

// Runs karvictl with these arguments against the current BRENN_RUNTIME_DIR, with an empty
// standard input.
Outcome Karvictl(const std::vector<std::string>& args);

// The same with these bytes on its standard input.
Outcome KarvictlWithInput(const std::vector<std::string>& args, const std::string& input);

// A karvictl run that keeps going (watch).
std::unique_ptr<Child> StartKarvictl(const std::vector<std::string>& args,
                                     const std::string& outputPrefix);

}  // namespace karvi_tools_test

#endif  // KARVI_TESTS_TOOLS_HARNESS_H
