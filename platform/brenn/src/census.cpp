// Snapshots of the process: the counters of every connection, the registry of open connections,
// the names of method ids, and the text and JSON forms.
#include <brenn/census.h>
#include <brenn/connection.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <kel/kel.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "census_stats.h"
#include "transport.h"

namespace vornak::duvamo::brenn {

namespace detail {

// Flattens the per-direction counter tables into one row per method that has counters. The acquire
// loads make a table's or block's contents visible once its pointer is seen. The counters
// themselves are read relaxed and one by one, so a row taken while calls are running can mix
// values from slightly different moments.
std::vector<MethodStats> CallStats::Read(double nanosecondsPerTick) const {
  std::vector<MethodStats> out;
  for (std::size_t direction = 0; direction < tables_.size(); ++direction) {
    const Table* table = tables_[direction].load(std::memory_order_acquire);
    // A direction without a table has nothing to report and adds no rows.
    if (table == nullptr) continue;
    for (int index = 0; index < kSlots; ++index) {
      const MethodCounters* counters =
          table->slots[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
      if (counters == nullptr) continue;
      MethodStats stats;
      // The last slot is reported as id -1, which the text form prints as "(other ids)"; in the
      // other slots the index is the method id itself.
      stats.methodId = index == kSlots - 1 ? -1 : index;
      // Table 1 holds the calls this side served, table 0 the calls it made. The JSON form writes
      // them as "in" and "out".
      stats.served = direction == 1;
      for (std::size_t i = 0; i < MethodStats::kCauses; ++i) {
        stats.failures[i] = counters->failures[i].load(std::memory_order_relaxed);
      }
      stats.bytesIn = counters->bytesIn.load(std::memory_order_relaxed);
      stats.bytesOut = counters->bytesOut.load(std::memory_order_relaxed);
      const LatencyHistogram::Summary latency = counters->latency.Summarise(nanosecondsPerTick);
      stats.calls = latency.count;
      stats.p50Ns = latency.p50;
      stats.p99Ns = latency.p99;
      stats.maxNs = latency.max;
      out.push_back(std::move(stats));
    }
  }
  return out;
}

namespace {

// Keyed by address, holding a weak reference copied by the connection's owner: reading the
// connection's own weak_from_this() here could race with the shared_ptr that adopts it.
struct ConnectionRegistry {
  std::mutex mutex;
  // The address serves only as a key and is not dereferenced; the connection is reached by locking
  // the weak reference.
  std::map<Connection*, std::weak_ptr<Connection>> open;
};

// The registry is allocated once and not deleted, so a connection that leaves during static
// destruction still finds a live mutex and map.
ConnectionRegistry& Registry() {
  static ConnectionRegistry* const registry = new ConnectionRegistry();  // used up to exit
  return *registry;
}

struct MethodNames {
  std::mutex mutex;
  // Indexed by method id; ids beyond the end have no name.
  std::vector<std::string> names;
};

MethodNames& Names() {
  static MethodNames* const names = new MethodNames();
  return *names;
}

}  // namespace

// Adds a connection to those that snapshots visit. The entry does not keep it alive, so
// LeaveConnection must take it out before its address can be used for something else.
void EnterConnection(Connection* connection, std::weak_ptr<Connection> owner) {
  ConnectionRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.open[connection] = std::move(owner);
}

// Erasing an address that was not entered does nothing, so a connection that failed before it was
// entered may call this too.
void LeaveConnection(Connection* connection) {
  ConnectionRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.open.erase(connection);
}

// Reads the kernel's short command name of a process, which Linux cuts to 15 characters. Ids of 0
// or less, and processes that are gone or unreadable, give an empty string, because a failed open
// leaves the name untouched.
std::string ExecutableOf(long pid) {
  if (pid <= 0) return {};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Wall-clock time, because these values are shown as dates and compared between processes; tick
// calibration uses the steady clock instead.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Derives an interface name from a proxy's C++ type: "a::b::IThingProxy" loses its scope to become
// "IThingProxy", then its suffix to become "IThing". A null type gives an empty name.
std::string InterfaceOfProxyType(const std::type_info* type) {
  if (type == nullptr) return {};
  int status = 0;
  // The demangler returns memory from malloc, so it must be released with free and not delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  // If demangling fails, the mangled name goes through the same trimming, so the caller still gets
  // something to group by.
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  const std::size_t scope = name.rfind("::");
  if (scope != std::string::npos) name.erase(0, scope + 2);
  static constexpr char kSuffix[] = "Proxy";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  // The strict comparison keeps a type called just "Proxy" from ending up with an empty name.
  if (name.size() > kSuffixLength &&
      name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0) {
    name.erase(name.size() - kSuffixLength);
  }
  return name;
}

namespace {

// Two readings taken together, one of the call timer and one of the steady clock. A later pair set
// against them gives the length of a tick.
struct TimerAnchor {
  std::uint64_t ticks;
  std::chrono::steady_clock::time_point time;
};

// The first call fixes the anchor for the whole process. The earlier that happens, the longer the
// measured interval and the smaller the error in the tick length.
const TimerAnchor& Anchor() {
  static const TimerAnchor anchor{TimerNow(), std::chrono::steady_clock::now()};
  return anchor;
}

}  // namespace

// Measures the tick length against the steady clock since the anchor: 60,000,000 ticks in
// 20,000,000 ns give about 0.33 ns per tick. Without the TSC a tick counts as one nanosecond.
double NanosecondsPerTick() {
  if (!TimerUsesTsc()) return 1.0;
  const TimerAnchor& anchor = Anchor();
  constexpr auto kShortest = std::chrono::milliseconds(20);
  // Waits only when the anchor is less than 20 ms old; after that the deadline has passed and the
  // call returns at once.
  std::this_thread::sleep_until(anchor.time + kShortest);
  const std::uint64_t ticks = TimerNow();
  const auto time = std::chrono::steady_clock::now();
  const double nanoseconds = std::chrono::duration<double, std::nano>(time - anchor.time).count();
  // Protects the unsigned subtraction: a counter that has not advanced would divide by zero, and
  // one that went backwards would wrap to a huge number.
  return ticks > anchor.ticks ? nanoseconds / static_cast<double>(ticks - anchor.ticks) : 1.0;
}

// Builds the process snapshot in stages: collect owners under the registry lock, query the
// connections without it, then fill in method names and sort. A null `except` leaves no connection
// out.
ProcessSnapshot SnapshotExcept(const Connection* except) {
  ProcessSnapshot snapshot;
  snapshot.pid = static_cast<long>(::getpid());
  snapshot.executable = ExecutableOf(snapshot.pid);
  snapshot.takenAtMs = NowMs();
  // A connection whose destructor runs has no owner left and cannot be locked. The census
  // runs after the registry's mutex is released, on connections this snapshot owns.
  std::vector<std::shared_ptr<Connection>> open;
  {
    ConnectionRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    open.reserve(registry.open.size());
    for (const auto& [address, owner] : registry.open) {
      // Compared by address before the owner is locked, so the excluded connection is neither
      // queried nor kept alive from here.
      if (address == except) continue;
      if (std::shared_ptr<Connection> owned = owner.lock()) open.push_back(std::move(owned));
    }
  }
  for (const std::shared_ptr<Connection>& connection : open) {
    // A connection may have closed since it was collected; it is left out and not reported as
    // open.
    if (connection->IsClosed()) continue;
    snapshot.connections.push_back(connection->CensusInfo());
  }
  std::vector<std::string> names;
  {
    MethodNames& registered = Names();
    std::lock_guard<std::mutex> lock(registered.mutex);
    // Copying the list keeps the names mutex held only briefly, not for the whole pass over the
    // methods.
    names = registered.names;
  }
  for (ConnectionInfo& connection : snapshot.connections) {
    for (MethodStats& method : connection.methods) {
      // Id -1 and ids past the registered list keep an empty name, which MethodLabel turns into a
      // label of its own.
      if (method.methodId >= 0 && static_cast<std::size_t>(method.methodId) < names.size()) {
        method.name = names[static_cast<std::size_t>(method.methodId)];
      }
    }
  }
  // The registry is ordered by address, which means nothing to a reader; ordering by id makes
  // successive snapshots comparable.
  std::sort(snapshot.connections.begin(), snapshot.connections.end(),
            [](const ConnectionInfo& a, const ConnectionInfo& b) { return a.id < b.id; });
  // Releasing the last owner of a connection may close it and call into the application.
  open.clear();
  return snapshot;
}

}  // namespace detail

ProcessSnapshot TakeSnapshot() {
  return detail::SnapshotExcept(nullptr);
}

// Replaces the whole list; position is the method id, so {"Open", "Close"} names ids 0 and 1.
// Counters store only ids, so calls counted before this also show the new names in later
// snapshots.
void RegisterMethodNames(std::vector<std::string> names) {
  detail::MethodNames& registered = detail::Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  registered.names = std::move(names);
}

// Returns a copy made under the lock, since the list may be replaced right afterwards. Unknown and
// negative ids give an empty string.
std::string MethodName(int methodId) {
  detail::MethodNames& registered = detail::Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  if (methodId < 0 || static_cast<std::size_t>(methodId) >= registered.names.size()) return {};
  return registered.names[static_cast<std::size_t>(methodId)];
}

// ---- JSON ----

namespace {

using Json = nlohmann::ordered_json;

// Shared by the JSON writer, the parser and the text form, so that they agree on causes and order.
// A cause added here becomes a required key for the parser, which then rejects snapshots from
// processes that do not write it.
constexpr CallCause kFailureCauses[] = {CallCause::kPeerClosed, CallCause::kTimedOut,
                                        CallCause::kTooLarge, CallCause::kRemoteException,
                                        CallCause::kRefused};

// The keys written here are the ones ParseSnapshotJson demands; renaming one means changing both.
// The ordered JSON type keeps them in the sequence given.
Json ToJson(const MethodStats& method) {
  Json failures = Json::object();
  for (const CallCause cause : kFailureCauses) {
    failures[CauseName(cause)] = method.failures[static_cast<std::size_t>(cause)];
  }
  return Json{{"id", method.methodId},
              {"name", method.name},
              {"direction", method.served ? "in" : "out"},
              {"calls", method.calls},
              {"failures", std::move(failures)},
              {"bytes_in", method.bytesIn},
              {"bytes_out", method.bytesOut},
              {"p50_ns", method.p50Ns},
              {"p99_ns", method.p99Ns},
              {"max_ns", method.maxNs}};
}

Json ToJson(const ConnectionInfo& connection) {
  const PeerInfo& peer = connection.peer;
  // Starting from an explicit array makes an empty list come out as [] where a default value would
  // be null.
  Json stubs = Json::array();
  for (const StubInfo& stub : connection.stubs) {
    stubs.push_back(Json{{"object", stub.objectId},
                         {"interface", stub.interfaceName},
                         {"references", stub.referenceCount},
                         {"referenced", stub.timesReferenced}});
  }
  Json proxies = Json::array();
  for (const ProxyInfo& proxy : connection.proxies) {
    proxies.push_back(Json{
        {"object", proxy.objectId}, {"interface", proxy.interfaceName}, {"alive", proxy.alive}});
  }
  Json methods = Json::array();
  for (const MethodStats& method : connection.methods) methods.push_back(ToJson(method));
  return Json{{"id", connection.id},
              {"side", connection.isServer ? "server" : "client"},
              {"peer",
               {{"pid", peer.pid},
                {"uid", peer.uid},
                {"gid", peer.gid},
                {"executable", peer.executable},
                {"connected_at_ms", peer.connectedAtMs},
                {"service", peer.service},
                {"transport", peer.transport}}},
              {"stubs", std::move(stubs)},
              {"proxies", std::move(proxies)},
              {"methods", std::move(methods)}};
}

}  // namespace

// Writes the snapshot as a single line, because an indent of -1 turns pretty printing off. Valid
// UTF-8 is written as it is, without being escaped to ASCII.
std::string SnapshotJson(const ProcessSnapshot& snapshot) {
  Json connections = Json::array();
  for (const ConnectionInfo& connection : snapshot.connections) {
    connections.push_back(ToJson(connection));
  }
  const Json root{{"pid", snapshot.pid},
                  {"executable", snapshot.executable},
                  {"taken_at_ms", snapshot.takenAtMs},
                  {"connections", std::move(connections)}};
  // Names come from peers and /proc: bytes that are not UTF-8 become U+FFFD, never an error.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads what SnapshotJson writes. Keys it does not know are ignored, while a missing key or a
// value of the wrong type fails the parse. On failure `error` is set and `out` keeps its former
// contents.
bool ParseSnapshotJson(const std::string& json, ProcessSnapshot& out, std::string& error) {
  // With exceptions switched off, a syntax error yields a discarded value, which the next check
  // turns into an error text.
  const Json root = Json::parse(json, nullptr, false);
  if (root.is_discarded()) {
    error = "the snapshot is not JSON";
    return false;
  }
  try {
    ProcessSnapshot snapshot;
    root.at("pid").get_to(snapshot.pid);
    root.at("executable").get_to(snapshot.executable);
    root.at("taken_at_ms").get_to(snapshot.takenAtMs);
    for (const Json& item : root.at("connections")) {
      ConnectionInfo connection;
      item.at("id").get_to(connection.id);
      // Only "server" counts as the serving side; other strings are read as client.
      connection.isServer = item.at("side").get<std::string>() == "server";
      const Json& peer = item.at("peer");
      peer.at("pid").get_to(connection.peer.pid);
      peer.at("uid").get_to(connection.peer.uid);
      peer.at("gid").get_to(connection.peer.gid);
      peer.at("executable").get_to(connection.peer.executable);
      peer.at("connected_at_ms").get_to(connection.peer.connectedAtMs);
      peer.at("service").get_to(connection.peer.service);
      peer.at("transport").get_to(connection.peer.transport);
      for (const Json& stub : item.at("stubs")) {
        connection.stubs.push_back(
            StubInfo{stub.at("object").get<int>(), stub.at("interface").get<std::string>(),
                     stub.at("references").get<int>(), stub.at("referenced").get<std::uint64_t>()});
      }
      for (const Json& proxy : item.at("proxies")) {
        connection.proxies.push_back(ProxyInfo{proxy.at("object").get<int>(),
                                               proxy.at("interface").get<std::string>(),
                                               proxy.at("alive").get<bool>()});
      }
      for (const Json& entry : item.at("methods")) {
        MethodStats method;
        entry.at("id").get_to(method.methodId);
        entry.at("name").get_to(method.name);
        method.served = entry.at("direction").get<std::string>() == "in";
        entry.at("calls").get_to(method.calls);
        const Json& failures = entry.at("failures");
        for (const CallCause cause : kFailureCauses) {
          failures.at(CauseName(cause)).get_to(method.failures[static_cast<std::size_t>(cause)]);
        }
        entry.at("bytes_in").get_to(method.bytesIn);
        entry.at("bytes_out").get_to(method.bytesOut);
        entry.at("p50_ns").get_to(method.p50Ns);
        entry.at("p99_ns").get_to(method.p99Ns);
        entry.at("max_ns").get_to(method.maxNs);
        connection.methods.push_back(std::move(method));
      }
      snapshot.connections.push_back(std::move(connection));
    }
    // The result is handed over only once the whole document has been read, so a failure halfway
    // leaves no partial snapshot behind.
    out = std::move(snapshot);
    return true;
  } catch (const Json::exception& problem) {
    error = std::string("the snapshot is malformed: ") + problem.what();
    return false;
  }
}

// ---- Text ----

namespace {

// Formats milliseconds since the epoch in UTC, dropping the fraction: 1500 gives "1970-01-01
// 00:00:01 UTC". gmtime_r fills the caller's own struct, so threads do not share a static buffer.
std::string Clock(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text) + " UTC";
}

// Picks the unit by size: 999 gives "999ns", 1500 "1.5us", 2500000 "2.5ms" and 1234000000 "1.23s".
std::string Duration(std::uint64_t ns) {
  char text[32];
  if (ns < 1000) {
    std::snprintf(text, sizeof text, "%lluns", static_cast<unsigned long long>(ns));
  } else if (ns < 1000000) {
    std::snprintf(text, sizeof text, "%.1fus", static_cast<double>(ns) / 1e3);
  } else if (ns < 1000000000) {
    std::snprintf(text, sizeof text, "%.1fms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2fs", static_cast<double>(ns) / 1e9);
  }
  return text;
}

// Bytes outside printable ASCII in names from peers and /proc become \xNN: one line stays one
// line, and no terminal sequence gets through.
std::string Printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    // The backslash is escaped too, so a name that literally contains \x0a cannot be mistaken for
    // an escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two hex digits and the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// Pads with spaces to the width, on the left when `right` is set: "42" in width 5 becomes three
// spaces and 42. Longer text is returned whole, so a value is not cut to keep the table straight.
std::string Column(std::string text, std::size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

// Lists the first 12 ids and counts the rest, which keeps rows readable: 15 ids end in " ... (3
// more)".
std::string Ids(const std::vector<int>& ids) {
  constexpr std::size_t kShown = 12;
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    out += (i == 0 ? "" : " ") + std::to_string(ids[i]);
  }
  if (ids.size() > kShown) out += " ... (" + std::to_string(ids.size() - kShown) + " more)";
  return out;
}

// Uses the best label there is: "(other ids)" for the shared slot, "method 7" for an id without a
// name, "Open (7)" for a named one.
std::string MethodLabel(const MethodStats& method) {
  if (method.methodId < 0) return "(other ids)";
  if (method.name.empty()) return "method " + std::to_string(method.methodId);
  return Printable(method.name) + " (" + std::to_string(method.methodId) + ")";
}

// Joins the causes that occurred, with their counts, by commas. The result is empty when nothing
// failed, and the caller then omits the parentheses.
std::string FailureText(const MethodStats& method) {
  std::string out;
  for (const CallCause cause : kFailureCauses) {
    const std::uint64_t count = method.failures[static_cast<std::size_t>(cause)];
    if (count == 0) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + CauseName(cause);
  }
  return out;
}

// Appends one connection's block. `now` is the time the snapshot was taken, not the current time,
// so a stored snapshot prints the same ages whenever it is formatted.
void AppendConnection(std::string& out, const ConnectionInfo& connection, std::int64_t now) {
  const PeerInfo& peer = connection.peer;
  out += "connection " + std::to_string(connection.id) + ": " +
         (connection.isServer ? "serving" : "client of") + " service '" + Printable(peer.service) +
         "' over " + Printable(peer.transport) + "\n";
  // The age is clamped at zero before the unsigned cast: if the wall clock was set back after the
  // connection opened, a negative difference would become an enormous age. Milliseconds are scaled
  // to nanoseconds for Duration, so 1500 ms shows as "1.50s".
  out += "  peer: pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " +
         std::to_string(peer.gid) + " (" +
         (peer.executable.empty() ? "?" : Printable(peer.executable)) + "), connected " +
         Clock(peer.connectedAtMs) + " (" +
         Duration(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - peer.connectedAtMs)) *
                  1000000) +
         " ago)\n";

  // Totals for the objects that share an interface name. Stubs fill the reference sums and proxies
  // fill `dead`; the object count and ids serve both.
  struct Group {
    std::size_t objects = 0;
    long long references = 0;
    std::uint64_t referenced = 0;
    std::size_t dead = 0;
    std::vector<int> ids;
  };
  // A sorted map puts the interfaces in name order, so two snapshots can be compared row by row.
  std::map<std::string, Group> exported;
  for (const StubInfo& stub : connection.stubs) {
    // Indexing creates a zeroed group the first time an interface turns up.
    Group& group = exported[stub.interfaceName];
    ++group.objects;
    group.references += stub.referenceCount;
    group.referenced += stub.timesReferenced;
    group.ids.push_back(stub.objectId);
  }
  out += "  exported objects: " + std::to_string(connection.stubs.size()) + "\n";
  if (!exported.empty()) {
    out += "    " + Column("interface", 24) + Column("objects", 9, true) +
           Column("references", 12, true) + Column("referenced", 12, true) + "  ids\n";
    for (const auto& [name, group] : exported) {
      out += "    " + Column(Printable(name), 24) + Column(std::to_string(group.objects), 9, true) +
             Column(std::to_string(group.references), 12, true) +
             Column(std::to_string(group.referenced), 12, true) + "  " + Ids(group.ids) + "\n";
    }
  }
  std::map<std::string, Group> held;
  for (const ProxyInfo& proxy : connection.proxies) {
    Group& group = held[proxy.interfaceName];
    ++group.objects;
    // Counts proxies no longer alive that are still in the connection's list; they appear under
    // "releasing".
    group.dead += proxy.alive ? 0 : 1;
    group.ids.push_back(proxy.objectId);
  }
  out += "  proxies: " + std::to_string(connection.proxies.size()) + "\n";
  if (!held.empty()) {
    out += "    " + Column("interface", 24) + Column("proxies", 9, true) +
           Column("releasing", 12, true) + "  ids\n";
    for (const auto& [name, group] : held) {
      out += "    " + Column(Printable(name), 24) + Column(std::to_string(group.objects), 9, true) +
             Column(std::to_string(group.dead), 12, true) + "  " + Ids(group.ids) + "\n";
    }
  }
  if (!connection.methods.empty()) {
    // The widths in this heading must match those in the row loop below, or the columns drift
    // apart.
    out += "  calls:\n    " + Column("method", 52) + Column("dir", 4) + Column("calls", 10, true) +
           Column("failed", 8, true) + Column("bytes in", 12, true) +
           Column("bytes out", 12, true) + Column("p50", 10, true) + Column("p99", 10, true) +
           Column("max", 10, true) + "\n";
    for (const MethodStats& method : connection.methods) {
      out += "    " + Column(MethodLabel(method), 52) + Column(method.served ? "in" : "out", 4) +
             Column(std::to_string(method.calls), 10, true) +
             Column(std::to_string(method.Failed()), 8, true) +
             Column(std::to_string(method.bytesIn), 12, true) +
             Column(std::to_string(method.bytesOut), 12, true) +
             Column(Duration(method.p50Ns), 10, true) + Column(Duration(method.p99Ns), 10, true) +
             Column(Duration(method.maxNs), 10, true);
      const std::string failures = FailureText(method);
      if (!failures.empty()) out += "  (" + failures + ")";
      out += "\n";
    }
  }
}

}  // namespace

// Formats a snapshot for people, whether it was taken here or parsed from another process; it
// reads nothing but its argument.
std::string SnapshotText(const ProcessSnapshot& snapshot) {
  std::string out = "process " + std::to_string(snapshot.pid) + " (" +
                    Printable(snapshot.executable) + ") at " + Clock(snapshot.takenAtMs) + ": " +
                    std::to_string(snapshot.connections.size()) + " open connection" +
                    (snapshot.connections.size() == 1 ? "" : "s") + "\n";
  for (const ConnectionInfo& connection : snapshot.connections) {
    AppendConnection(out, connection, snapshot.takenAtMs);
  }
  return out;
}

// Writes to a neighbouring temporary file and renames it over the target, so a reader of `path`
// finds either the previous snapshot or the complete new one. On failure it sets `error` and
// leaves the previous file in place.
bool WriteSnapshotFile(const std::string& path, std::string& error) {
  const std::string text = SnapshotJson(TakeSnapshot()) + "\n";
  const std::string temporary = path + ".tmp";
  // Truncation discards what an interrupted earlier run may have left. Mode 0600 applies when the
  // file is created and limits it to its owner.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text; the loop continues from the first byte not yet
    // written.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink run, because either may overwrite errno.
      error = "cannot write " + temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Asks the process behind a service for its snapshot and parses the reply. The settings are read
// from the environment on each call. A reply that does not parse becomes a std::runtime_error
// naming the service.
ProcessSnapshot CensusOfService(const std::string& serviceName) {
  const std::string json = detail::CensusSocket(serviceName, Settings::FromEnvironment());
  ProcessSnapshot snapshot;
  std::string error;
  if (!ParseSnapshotJson(json, snapshot, error)) {
    throw std::runtime_error("brenn: service '" + serviceName +
                             "' answered the census request with a bad snapshot: " + error);
  }
  return snapshot;
}

// ---- The snapshot on SIGUSR1 ----

namespace detail {
namespace {

// The signal handler writes to end 1 and the dump thread reads from end 0. Both are set before the
// handler is installed, so the handler does not see the initial -1.
int gSignalPipe[2] = {-1, -1};

// Only an async-signal-safe write: the dump thread does the work.
void OnSnapshotSignal(int) {
  // The signal may interrupt code that is about to look at errno after a failed call, so the
  // handler has to leave it as it was.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// Body of the dump thread: it sleeps in read until a signal's byte arrives, then writes a snapshot
// to `path`. The path is held by value because the thread outlives the function that starts it.
void DumpOnSignal(std::string path) {
  for (;;) {
    // Reading up to 64 bytes merges a burst of signals: five bytes waiting lead to one snapshot,
    // not five.
    char bytes[64];
    const ssize_t n = ::read(gSignalPipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // An exception that left a thread's function would end the process, so it is caught inside the
    // loop.
    try {
      std::string error;
      if (!WriteSnapshotFile(path, error)) {
        kel_sds_log("census", __LINE__, "vornak::duvamo::brenn::detail::DumpOnSignal", "BRENN",
                    kel_sds_fatal(2, 7131, "brenn: cannot write the snapshot: %s", error.c_str()));
      }
    } catch (...) {
      // Out of memory while taking the snapshot: the next signal tries again.
    }
  }
}

}  // namespace

// Sets up the dump thread and the SIGUSR1 handler. Repeated calls are harmless: the setup runs
// once, and the environment variable is consulted only that time.
void StartSnapshotOnSignal() {
  (void)Anchor();  // the timer's calibration runs from the first connection on
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("BRENN_CENSUS_FILE");
    // Without a file name the signal keeps whatever handling the application gave it.
    if (path == nullptr || *path == '\0') return;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reading end blocks; the signal handler's end never does (a full pipe already asks
    // for a snapshot).
    ::fcntl(gSignalPipe[0], F_SETFL, 0);
    try {
      std::thread(DumpOnSignal, std::string(path)).detach();  // lives up to exit
    } catch (...) {
      // With no thread to read the pipe, the handler is not installed.
      return;
    }
    // The handler goes in last, when the pipe and its reader exist, so the first signal already
    // has somewhere to go.
    struct sigaction action {};
    action.sa_handler = OnSnapshotSignal;
    sigemptyset(&action.sa_mask);
    // Lets restartable system calls in the application resume after the signal and not fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
  });
}

}  // namespace detail
}  // namespace vornak::duvamo::brenn
