// karvictl's pieces: the command table, the context every command runs in, and the shapes of
// its output.
//
// Exit codes: 0 success, 1 the resource or attribute asked for does not exist (or a watched
// resource went away), 2 usage error or malformed setting, 3 the service refused the change
// (read-only, already there, secret without --secret or --show-secret), 4 the service is not
// running, not answering or the connection was lost.
#ifndef KARVI_TOOLS_KARVICTL_KARVICTL_H
#define KARVI_TOOLS_KARVICTL_KARVICTL_H

#include <karvi/interfaces.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base64.h"

namespace karvictl {

// JSON objects keep their members in the order they were written.
using Json = nlohmann::ordered_json;

enum ExitCode { kOk = 0, kNotFound = 1, kUsage = 2, kRefused = 3, kUnreachable = 4 };

// Ends a command: its code and the one line karvictl prints on standard error.
struct Failure {
  int code;
  std::string message;
};

struct Options {
  bool json = false;
  bool pretty = false;  // --json=pretty: indented, one member per line
  bool showSecret = false;
  long long timeoutMs = -1;  // -1: the command's default
};

// A duration as the options take it: a number with a unit (500ms, 5s, 2m, 1h; fractions such as
// 1.5s allowed), or a bare number in `bareUnitMs` milliseconds. Nothing, for any other text or
// for more than a day.
std::optional<long long> DurationMs(const std::string& text, long long bareUnitMs);
// The check of a duration option, with a one-line error that says what is accepted.
CLI::Validator DurationCheck(long long bareUnitMs, bool zeroAllowed);
// JSON as karvictl prints it: one line, or indented under --json=pretty.
std::string JsonText(const Json& json, bool pretty);

// A connected session of the service "KARVI" and karvictl's output. The connection is made on
// first use; every call on it goes through check().
class Context {
 public:
  explicit Context(const Options& options) : options_(options) {}

  const Options& options() const { return options_; }
  vornak::iface::karvi::IServerSession& session();
  // `count` sessions, each on a connection of its own, session() the first: more calls in
  // flight than one connection serves at once.
  std::vector<std::shared_ptr<vornak::iface::karvi::IServerSession>> sessions(int count);
  // The resource at an absolute path, or a Failure (usage for a malformed path, not found).
  std::shared_ptr<vornak::iface::karvi::IResource> resource(const std::string& path);
  // After every call: a Failure if the call got no reply (lost connection, timeout); otherwise
  // it counts as progress for --timeout.
  void check();
  // One result: its JSON object under --json, else its text (nothing when empty).
  void print(const Json& json, const std::string& text) const;

 private:
  std::shared_ptr<vornak::iface::karvi::IServerSession> connect(
      std::shared_ptr<vornak::iface::karvi::IPersist>& persist);

  Options options_;
  std::shared_ptr<vornak::iface::karvi::IPersist> persist_;
  std::shared_ptr<vornak::iface::karvi::IServerSession> session_;
  std::mutex sessionsMutex_;
  std::vector<std::pair<std::shared_ptr<vornak::iface::karvi::IPersist>,
                        std::shared_ptr<vornak::iface::karvi::IServerSession>>>
      more_;
};

// One row of the command table: its name, its one-line summary, and `define`, which adds the
// command's arguments and options to its CLI11 subcommand and returns what runs it. A command
// whose `waitsForEver` is set (watch) has no timeout unless --timeout gives one.
using Runner = std::function<void(Context&)>;
struct Command {
  const char* name;
  const char* summary;
  Runner (*define)(CLI::App& command);
  bool waitsForEver = false;
};
const std::vector<Command>& CommandTable();

Runner DefineWatch(CLI::App& command);
Runner DefineCensus(CLI::App& command);
Runner DefineDump(CLI::App& command);
Runner DefineLoad(CLI::App& command);

// --- shared by the commands ---

// "/1:5", and "/:5" for an attribute of the root.
std::string AttributeName(const std::string& path, int id);
// The path of the child `id` of the resource at `parent`.
std::string ChildPath(const std::string& parent, int id);

// What a command made or removed, in the one shape every command prints it in:
// {"action":"created"|"removed","kind":"resource","path":...,"id":...,"uid":...} and
// {"action":...,"kind":"attribute","attribute":"/1:5","path":"/1","id":5}, with the line of text
// that goes with it.
struct Made {
  Json json;
  std::string text;
};
Made ResourceMade(const char* action, const std::string& path, int id, std::optional<int> uid);
Made AttributeMade(const char* action, const std::string& path, int id);

// An attribute named by "PATH ATTR" or "PATH:ATTR": resolves `words` (the command's positional
// arguments) into the path and the id and returns the words after them.
struct Target {
  std::string path;
  int id = 0;
  std::vector<std::string> rest;
};
Target ParseAttributeTarget(const std::vector<std::string>& words);
int ParseId(const std::string& text, const char* what);

// A value in JSON: "value" when it is valid UTF-8, "value_base64" otherwise, "value": null
// (and "secret": true) when it is not shown.
void PutValue(Json& json, const std::optional<std::string>& value);
// A value in a line of text: itself, "<secret>", or "<N bytes>" when long or not printable
// (not UTF-8, or holding a C0 or C1 control character other than tab, or DEL).
constexpr std::size_t kLongestShown = 256;
std::string Shown(const std::optional<std::string>& value);
bool IsUtf8(const std::string& text);

Json AttributePropertiesJson(const vornak::iface::karvi::AttributeProperties& p);
// " [notify, read-only, ...]", or "" for none.
std::string AttributeFlags(const vornak::iface::karvi::AttributeProperties& p);

// The timestamp of an event: UTC, milliseconds, ISO 8601.
std::string Now();

// --- the process around the commands (main.cpp) ---

// Counts as progress for the --timeout watchdog.
void Progress();
// Whether SIGINT or SIGTERM arrived during a command that waits for ever.
bool StopRequested();
// Makes the running command one that waits for ever from now on, as its row's `waitsForEver`
// would: no default timeout, and a signal asks it to stop (StopRequested) instead of ending it.
void WaitsForEver();
// Prints a line to standard output, whole, under the lock that every output line takes.
void PrintLine(const std::string& line);

}  // namespace karvictl

#endif  // KARVI_TOOLS_KARVICTL_KARVICTL_H
