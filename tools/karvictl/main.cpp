// karvictl: looks into and changes the tree of the service "KARVI".
//
//   karvictl [-j|--json[=pretty]] [--show-secret] [--runtime-dir DIR] [--timeout DURATION]
//            COMMAND ...
//
// Resources are named by their paths ("/", "/1/20"), attributes by their resource's path and
// their numeric id ("/1 5" or "/1:5"). The commands are the rows of CommandTable(); karvictl.h
// lists the exit codes.
#include <kel/kel.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "karvictl.h"

namespace karvictl {

namespace {

std::mutex outputMutex;
std::atomic<bool> stopRequested{false};
std::atomic<bool> waitsForEver{false};
bool timeoutGiven = false;
std::atomic<long long> lastProgressMs{0};
bool jsonErrors = false;

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PrintFailure(const Failure& failure) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << std::flush;
  if (jsonErrors) {
    std::cerr << JsonText({{"error", failure.message}, {"code", failure.code}}, false) << std::endl;
  } else {
    // A message may carry the service's own text: escaped, it stays one line without controls.
    std::cerr << "karvictl: " << kel::EscapeForLine(failure.message) << std::endl;
  }
}

// Ends the process when no call has made progress for `timeoutMs`: a service that accepted the
// connection but does not answer (stopped, hung) gets the one line and exit 4.
void StartWatchdog(long long timeoutMs) {
  Progress();
  std::thread([timeoutMs] {
    for (;;) {
      const long long idle = SteadyMs() - lastProgressMs.load();
      if (waitsForEver && !timeoutGiven) {
        return;
      }
      if (idle >= timeoutMs) {
        PrintFailure({kUnreachable, "the service KARVI is not answering (timed out after " +
                                        std::to_string(timeoutMs) + " ms)"});
        _exit(kUnreachable);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs - idle));
    }
  }).detach();
}

// SIGINT and SIGTERM are blocked in every thread (the runtime's threads inherit the mask) and
// taken here: a one-shot command ends at once; a watch is asked to stop and gets a moment to
// unregister its listeners, which a stopped server may never answer.
void StartSignalThread(const sigset_t& signals) {
  std::thread([signals] {
    int number = 0;
    sigwait(&signals, &number);
    if (!waitsForEver) {
      _exit(128 + number);
    }
    stopRequested = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << std::flush;
    _exit(kOk);
  }).detach();
}

std::string CommandList() {
  std::string names;
  for (const Command& command : CommandTable()) {
    names += std::string(names.empty() ? "" : ", ") + command.name;
  }
  return names;
}

// The command word: the first argument that is neither an option nor an option's value.
const Command* FindCommand(int argc, char** argv, bool& helpOrVersion) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runtime-dir" || arg == "--timeout") {  // their values are separate words
      ++i;
      continue;
    }
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      helpOrVersion = true;
    }
    if (!arg.empty() && arg[0] == '-') {
      continue;
    }
    for (const Command& command : CommandTable()) {
      if (arg == command.name) {
        return &command;
      }
    }
    throw Failure{kUsage, "unknown command " + arg + " (commands: " + CommandList() + ")"};
  }
  if (!helpOrVersion) {
    throw Failure{kUsage, "no command given (commands: " + CommandList() + ")"};
  }
  return nullptr;
}

// The arguments with --json=short and --json=pretty made the flag --json, which CLI11 then
// takes anywhere on the line; `pretty` says which it was.
std::vector<std::string> JsonForms(int argc, char** argv, bool& pretty) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    std::string& arg = args[i];
    if (arg.rfind("--json=", 0) == 0) {
      const std::string form = arg.substr(7);
      if (form != "short" && form != "pretty") {
        throw Failure{kUsage, "--json takes short or pretty, not '" + form + "'"};
      }
      pretty = pretty || form == "pretty";
      arg = "--json";
    }
    jsonErrors = jsonErrors || arg == "--json" || arg == "-j";
  }
  return args;
}

int Run(int argc, char** argv) {
  bool pretty = false;
  std::vector<std::string> args = JsonForms(argc, argv, pretty);
  std::vector<char*> pointers;
  for (std::string& arg : args) {
    pointers.push_back(arg.data());
  }
  argv = pointers.data();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{"Looks into and changes the tree of the karvi persistence service"};
  app.require_subcommand(1);
  app.footer(
      "Paths: / is the root, /1/20 the child 20 of the root's child 1; an attribute is named by "
      "its resource and its numeric id, as PATH ATTR or PATH:ATTR (/1:5).\n"
      "The service is found in the runtime directory: --runtime-dir, else the environment "
      "variable BRENN_RUNTIME_DIR, else $XDG_RUNTIME_DIR/brenn (man karvi-settings).\n"
      "Exit codes: 0 success, 1 not found (or the watched resource went away), 2 usage error or "
      "malformed setting, 3 refused by the service, 4 service not running, not answering or "
      "connection lost.");
  app.fallthrough();
  app.set_version_flag("--version", "karvictl " KARVI_VERSION);
  Options options;
  std::string runtimeDir;
  std::string timeout;
  app.add_flag("-j,--json", options.json,
               "Print JSON: one object per result (per line for watch), errors as JSON on "
               "stderr; --json=pretty indents it, --json=short is the default");
  app.add_flag("--show-secret", options.showSecret, "Show the values of secret attributes");
  app.add_option("--runtime-dir", runtimeDir,
                 "Runtime directory of the service (default: $BRENN_RUNTIME_DIR)");
  CLI::Option* timeoutOption =
      app.add_option("--timeout", timeout,
                     "Give up when the service does not answer within DURATION (500ms, 5s, 2m; a "
                     "bare number is milliseconds; default 10s; watch: none; 0: wait for ever)")
          ->check(DurationCheck(1, true));

  bool helpOrVersion = false;
  const Command* chosen = FindCommand(argc, argv, helpOrVersion);
  Runner run;
  for (const Command& command : CommandTable()) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    Runner runner = command.define(*sub);
    if (&command == chosen) {
      run = std::move(runner);
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      return app.exit(error);  // --help, --version
    }
    throw Failure{kUsage, error.what()};
  }
  if (!runtimeDir.empty()) {
    setenv("BRENN_RUNTIME_DIR", runtimeDir.c_str(), 1);
  }
  options.pretty = pretty;
  if (timeoutOption->count() > 0) {
    options.timeoutMs = DurationMs(timeout, 1).value_or(0);
  }
  waitsForEver = chosen->waitsForEver;
  timeoutGiven = options.timeoutMs >= 0;
  const long long timeoutMs = timeoutGiven ? options.timeoutMs : waitsForEver ? 0 : 10000;
  StartSignalThread(signals);
  if (timeoutMs > 0) {
    StartWatchdog(timeoutMs);
  }
  Context context(options);
  run(context);
  return kOk;
}

}  // namespace

void Progress() {
  lastProgressMs = SteadyMs();
}

bool StopRequested() {
  return stopRequested;
}

void WaitsForEver() {
  waitsForEver = true;
}

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << line << '\n' << std::flush;
}

}  // namespace karvictl

int main(int argc, char** argv) {
  try {
    return karvictl::Run(argc, argv);
  } catch (const karvictl::Failure& failure) {
    karvictl::PrintFailure(failure);
    return failure.code;
  } catch (const std::exception& error) {
    karvictl::PrintFailure({karvictl::kUnreachable, error.what()});
    return karvictl::kUnreachable;
  }
}
