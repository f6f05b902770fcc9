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
#include <set>
#include <stdexcept>
#include <thread>

#include "census_stats.h"
#include "transport.h"

namespace vornak::duvamo::brenn {

namespace detail {

void CallStats::AddTo(TotalsTable& into) const {
  for (std::size_t direction = 0; direction < tables_.size(); ++direction) {
    const Table* table = tables_[direction].load(std::memory_order_acquire);
    if (table == nullptr) continue;
    for (int index = 0; index < kSlots; ++index) {
      const MethodCounters* counters =
          table->slots[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
      if (counters == nullptr) continue;
      MethodTotals& totals = into[{static_cast<int>(direction), index}];
      for (std::size_t i = 0; i < MethodStats::kCauses; ++i) {
        totals.failures[i] += counters->failures[i].load(std::memory_order_relaxed);
      }
      totals.bytesIn += counters->bytesIn.load(std::memory_order_relaxed);
      totals.bytesOut += counters->bytesOut.load(std::memory_order_relaxed);
      totals.latency.Add(counters->latency.Read());
    }
  }
}

std::vector<MethodStats> CallStats::Read(double nanosecondsPerTick) const {
  TotalsTable table;
  AddTo(table);
  return StatsOf(table, nanosecondsPerTick, false);
}

std::vector<MethodStats> StatsOf(const TotalsTable& table, double nanosecondsPerTick,
                                 bool withBuckets) {
  constexpr int kShared = MethodStats::kTrackedMethods;  // the slot of every other id
  std::vector<MethodStats> out;
  out.reserve(table.size());
  for (const auto& [key, totals] : table) {
    MethodStats stats;
    stats.methodId = key.second == kShared ? -1 : key.second;
    stats.served = key.first == 1;
    stats.failures = totals.failures;
    stats.bytesIn = totals.bytesIn;
    stats.bytesOut = totals.bytesOut;
    const LatencyHistogram::Summary latency =
        LatencyHistogram::Summarise(totals.latency, nanosecondsPerTick);
    stats.calls = latency.count;
    stats.p50Ns = latency.p50;
    stats.p99Ns = latency.p99;
    stats.maxNs = latency.max;
    if (withBuckets) {
      const LatencyHistogram::Counts scaled =
          LatencyHistogram::Rescaled(totals.latency, nanosecondsPerTick);
      for (std::size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
        if (scaled.buckets[i] == 0) continue;
        stats.buckets.push_back(LatencyBucket{LatencyHistogram::UpperBound(i), scaled.buckets[i]});
      }
    }
    out.push_back(std::move(stats));
  }
  return out;
}

namespace {

// Every CallStats alive, and the totals of those destroyed: a snapshot adds them up under the
// mutex, so that no call is counted twice or lost while a connection ends.
struct StatsRegistry {
  std::mutex mutex;
  std::set<const CallStats*> live;
  TotalsTable ended;
  std::uint64_t connections = 0;  // entered the connection registry since the start
};

StatsRegistry& AllStats() {
  static StatsRegistry* const registry = new StatsRegistry();  // used up to exit
  return *registry;
}

}  // namespace

CallStats::CallStats() {
  StatsRegistry& registry = AllStats();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.live.insert(this);
}

CallStats::~CallStats() {
  {
    StatsRegistry& registry = AllStats();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.live.erase(this);
    AddTo(registry.ended);
  }
  for (auto& table : tables_) {
    Table* owned = table.load(std::memory_order_acquire);
    if (owned == nullptr) continue;
    for (auto& slot : owned->slots) delete slot.load(std::memory_order_acquire);
    delete owned;
  }
}

ProcessTotals TotalsSinceStart() {
  StatsRegistry& registry = AllStats();
  std::lock_guard<std::mutex> lock(registry.mutex);
  ProcessTotals totals;
  totals.methods = registry.ended;
  for (const CallStats* stats : registry.live) stats->AddTo(totals.methods);
  totals.connections = registry.connections;
  return totals;
}

namespace {

// Keyed by address, holding a weak reference copied by the connection's owner: reading the
// connection's own weak_from_this() here could race with the shared_ptr that adopts it.
struct ConnectionRegistry {
  std::mutex mutex;
  std::map<Connection*, std::weak_ptr<Connection>> open;
};

ConnectionRegistry& Registry() {
  static ConnectionRegistry* const registry = new ConnectionRegistry();  // used up to exit
  return *registry;
}

struct MethodNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

MethodNames& Names() {
  static MethodNames* const names = new MethodNames();
  return *names;
}

}  // namespace

void EnterConnection(Connection* connection, std::weak_ptr<Connection> owner) {
  ConnectionRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.open[connection] = std::move(owner);
  }
  StatsRegistry& stats = AllStats();
  std::lock_guard<std::mutex> lock(stats.mutex);
  ++stats.connections;
}

void LeaveConnection(Connection* connection) {
  ConnectionRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.open.erase(connection);
}

std::string ExecutableOf(long pid) {
  if (pid <= 0) return {};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string InterfaceOfProxyType(const std::type_info* type) {
  if (type == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  const std::size_t scope = name.rfind("::");
  if (scope != std::string::npos) name.erase(0, scope + 2);
  static constexpr char kSuffix[] = "Proxy";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  if (name.size() > kSuffixLength &&
      name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0) {
    name.erase(name.size() - kSuffixLength);
  }
  return name;
}

namespace {

struct TimerAnchor {
  std::uint64_t ticks;
  std::chrono::steady_clock::time_point time;
};

const TimerAnchor& Anchor() {
  static const TimerAnchor anchor{TimerNow(), std::chrono::steady_clock::now()};
  return anchor;
}

// When the runtime started in this process: taken while the library is loaded.
struct StartTime {
  std::int64_t systemMs;
  std::chrono::steady_clock::time_point steady;
};

const StartTime& Started() {
  static const StartTime start{NowMs(), std::chrono::steady_clock::now()};
  return start;
}

[[maybe_unused]] const StartTime& gStartedAtLoad = Started();

}  // namespace

double NanosecondsPerTick() {
  if (!TimerUsesTsc()) return 1.0;
  const TimerAnchor& anchor = Anchor();
  constexpr auto kShortest = std::chrono::milliseconds(20);
  std::this_thread::sleep_until(anchor.time + kShortest);
  const std::uint64_t ticks = TimerNow();
  const auto time = std::chrono::steady_clock::now();
  const double nanoseconds = std::chrono::duration<double, std::nano>(time - anchor.time).count();
  return ticks > anchor.ticks ? nanoseconds / static_cast<double>(ticks - anchor.ticks) : 1.0;
}

ProcessSnapshot SnapshotExcept(const Connection* except) {
  ProcessSnapshot snapshot;
  snapshot.pid = static_cast<long>(::getpid());
  snapshot.executable = ExecutableOf(snapshot.pid);
  snapshot.takenAtMs = NowMs();
  snapshot.startedAtMs = Started().systemMs;
  snapshot.uptimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - Started().steady)
                          .count();
  // A connection whose destructor runs has no owner left and cannot be locked. The census
  // runs after the registry's mutex is released, on connections this snapshot owns.
  std::vector<std::shared_ptr<Connection>> open;
  {
    ConnectionRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    open.reserve(registry.open.size());
    for (const auto& [address, owner] : registry.open) {
      if (address == except) continue;
      if (std::shared_ptr<Connection> owned = owner.lock()) open.push_back(std::move(owned));
    }
  }
  for (const std::shared_ptr<Connection>& connection : open) {
    if (connection->IsClosed()) continue;
    snapshot.connections.push_back(connection->CensusInfo());
  }
  std::vector<std::string> names;
  {
    MethodNames& registered = Names();
    std::lock_guard<std::mutex> lock(registered.mutex);
    names = registered.names;
  }
  ProcessTotals totals = TotalsSinceStart();
  snapshot.connectionsSinceStart = totals.connections;
  snapshot.totals = StatsOf(totals.methods, NanosecondsPerTick(), true);
  const auto name = [&names](std::vector<MethodStats>& methods) {
    for (MethodStats& method : methods) {
      if (method.methodId >= 0 && static_cast<std::size_t>(method.methodId) < names.size()) {
        method.name = names[static_cast<std::size_t>(method.methodId)];
      }
    }
  };
  for (ConnectionInfo& connection : snapshot.connections) name(connection.methods);
  name(snapshot.totals);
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

void RegisterMethodNames(std::vector<std::string> names) {
  detail::MethodNames& registered = detail::Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  registered.names = std::move(names);
}

std::string MethodName(int methodId) {
  detail::MethodNames& registered = detail::Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  if (methodId < 0 || static_cast<std::size_t>(methodId) >= registered.names.size()) return {};
  return registered.names[static_cast<std::size_t>(methodId)];
}

// ---- JSON ----

namespace {

using Json = nlohmann::ordered_json;

constexpr CallCause kFailureCauses[] = {CallCause::kPeerClosed, CallCause::kTimedOut,
                                        CallCause::kTooLarge, CallCause::kRemoteException,
                                        CallCause::kRefused};

// `withBuckets`: a total, which carries its latency buckets as [bound, calls] pairs.
Json ToJson(const MethodStats& method, bool withBuckets) {
  Json failures = Json::object();
  for (const CallCause cause : kFailureCauses) {
    failures[CauseName(cause)] = method.failures[static_cast<std::size_t>(cause)];
  }
  Json out{{"id", method.methodId},
           {"name", method.name},
           {"direction", method.served ? "in" : "out"},
           {"calls", method.calls},
           {"failures", std::move(failures)},
           {"bytes_in", method.bytesIn},
           {"bytes_out", method.bytesOut},
           {"p50_ns", method.p50Ns},
           {"p99_ns", method.p99Ns},
           {"max_ns", method.maxNs}};
  if (withBuckets) {
    Json buckets = Json::array();
    for (const LatencyBucket& bucket : method.buckets) {
      buckets.push_back(Json::array({bucket.upperNs, bucket.calls}));
    }
    out["buckets"] = std::move(buckets);
  }
  return out;
}

Json ToJson(const std::vector<MethodStats>& methods, bool withBuckets) {
  Json out = Json::array();
  for (const MethodStats& method : methods) out.push_back(ToJson(method, withBuckets));
  return out;
}

MethodStats MethodFromJson(const Json& entry) {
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
  if (entry.contains("buckets")) {
    for (const Json& bucket : entry.at("buckets")) {
      method.buckets.push_back(
          LatencyBucket{bucket.at(0).get<std::uint64_t>(), bucket.at(1).get<std::uint64_t>()});
    }
  }
  return method;
}

Json ToJson(const ConnectionInfo& connection) {
  const PeerInfo& peer = connection.peer;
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
              {"methods", ToJson(connection.methods, false)}};
}

}  // namespace

std::string SnapshotJson(const ProcessSnapshot& snapshot) {
  Json connections = Json::array();
  for (const ConnectionInfo& connection : snapshot.connections) {
    connections.push_back(ToJson(connection));
  }
  const Json root{{"pid", snapshot.pid},
                  {"executable", snapshot.executable},
                  {"taken_at_ms", snapshot.takenAtMs},
                  {"started_at_ms", snapshot.startedAtMs},
                  {"uptime_ms", snapshot.uptimeMs},
                  {"connections", std::move(connections)},
                  {"connections_since_start", snapshot.connectionsSinceStart},
                  {"totals", ToJson(snapshot.totals, true)}};
  // Names come from peers and /proc: bytes that are not UTF-8 become U+FFFD, never an error.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ParseSnapshotJson(const std::string& json, ProcessSnapshot& out, std::string& error) {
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
    // The members since the start are missing in the answers of older servers.
    if (root.contains("started_at_ms")) root.at("started_at_ms").get_to(snapshot.startedAtMs);
    if (root.contains("uptime_ms")) root.at("uptime_ms").get_to(snapshot.uptimeMs);
    if (root.contains("connections_since_start")) {
      root.at("connections_since_start").get_to(snapshot.connectionsSinceStart);
    }
    if (root.contains("totals")) {
      for (const Json& entry : root.at("totals")) snapshot.totals.push_back(MethodFromJson(entry));
    }
    for (const Json& item : root.at("connections")) {
      ConnectionInfo connection;
      item.at("id").get_to(connection.id);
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
        connection.methods.push_back(MethodFromJson(entry));
      }
      snapshot.connections.push_back(std::move(connection));
    }
    out = std::move(snapshot);
    return true;
  } catch (const Json::exception& problem) {
    error = std::string("the snapshot is malformed: ") + problem.what();
    return false;
  }
}

// ---- Text ----

namespace {

std::string Clock(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text) + " UTC";
}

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

// Whole seconds in days, hours, minutes and seconds, leaving out the leading zeros: "3h 0m 12s".
std::string Span(std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  const std::int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                                seconds % 60};
  const char* const units[] = {"d", "h", "m", "s"};
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (out.empty() && parts[i] == 0 && i < 3) continue;
    out += (out.empty() ? "" : " ") + std::to_string(parts[i]) + units[i];
  }
  return out;
}

// Bytes outside printable ASCII in names from peers and /proc become \xNN: one line stays one
// line, and no terminal sequence gets through.
std::string Printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string Column(std::string text, std::size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

std::string Ids(const std::vector<int>& ids) {
  constexpr std::size_t kShown = 12;
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    out += (i == 0 ? "" : " ") + std::to_string(ids[i]);
  }
  if (ids.size() > kShown) out += " ... (" + std::to_string(ids.size() - kShown) + " more)";
  return out;
}

std::string MethodLabel(const MethodStats& method) {
  if (method.methodId < 0) return "(other ids)";
  if (method.name.empty()) return "method " + std::to_string(method.methodId);
  return Printable(method.name) + " (" + std::to_string(method.methodId) + ")";
}

std::string FailureText(const MethodStats& method) {
  std::string out;
  for (const CallCause cause : kFailureCauses) {
    const std::uint64_t count = method.failures[static_cast<std::size_t>(cause)];
    if (count == 0) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + CauseName(cause);
  }
  return out;
}

// A table of method entries under `title`, indented below it; nothing for none.
void AppendCalls(std::string& out, const char* title, const std::vector<MethodStats>& methods) {
  if (methods.empty()) return;
  const std::string indent(std::string(title).find_first_not_of(' ') + 2, ' ');
  out += std::string(title) + "\n" + indent + Column("method", 52) + Column("dir", 4) +
         Column("calls", 10, true) + Column("failed", 8, true) + Column("bytes in", 12, true) +
         Column("bytes out", 12, true) + Column("p50", 10, true) + Column("p99", 10, true) +
         Column("max", 10, true) + "\n";
  for (const MethodStats& method : methods) {
    out += indent + Column(MethodLabel(method), 52) + Column(method.served ? "in" : "out", 4) +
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

void AppendConnection(std::string& out, const ConnectionInfo& connection, std::int64_t now) {
  const PeerInfo& peer = connection.peer;
  out += "connection " + std::to_string(connection.id) + ": " +
         (connection.isServer ? "serving" : "client of") + " service '" + Printable(peer.service) +
         "' over " + Printable(peer.transport) + "\n";
  out += "  peer: pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " +
         std::to_string(peer.gid) + " (" +
         (peer.executable.empty() ? "?" : Printable(peer.executable)) + "), connected " +
         Clock(peer.connectedAtMs) + " (" +
         Duration(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - peer.connectedAtMs)) *
                  1000000) +
         " ago)\n";

  struct Group {
    std::size_t objects = 0;
    long long references = 0;
    std::uint64_t referenced = 0;
    std::size_t dead = 0;
    std::vector<int> ids;
  };
  std::map<std::string, Group> exported;
  for (const StubInfo& stub : connection.stubs) {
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
  AppendCalls(out, "  calls:", connection.methods);
}

}  // namespace

std::string SnapshotText(const ProcessSnapshot& snapshot) {
  std::string out =
      "process " + std::to_string(snapshot.pid) + " (" + Printable(snapshot.executable) + ") at " +
      Clock(snapshot.takenAtMs) + ": " + std::to_string(snapshot.connections.size()) +
      " open connection" + (snapshot.connections.size() == 1 ? "" : "s") + ", up " +
      Span(snapshot.uptimeMs) + ", " + std::to_string(snapshot.connectionsSinceStart) +
      " connections since the start\n";
  for (const ConnectionInfo& connection : snapshot.connections) {
    AppendConnection(out, connection, snapshot.takenAtMs);
  }
  AppendCalls(out, "calls since the start:", snapshot.totals);
  return out;
}

bool WriteSnapshotFile(const std::string& path, std::string& error) {
  const std::string text = SnapshotJson(TakeSnapshot()) + "\n";
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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

int gSignalPipe[2] = {-1, -1};

// Only an async-signal-safe write: the dump thread does the work.
void OnSnapshotSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void DumpOnSignal(std::string path) {
  for (;;) {
    char bytes[64];
    const ssize_t n = ::read(gSignalPipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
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

void StartSnapshotOnSignal() {
  (void)Anchor();  // the timer's calibration runs from the first connection on
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("BRENN_CENSUS_FILE");
    if (path == nullptr || *path == '\0') return;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reading end blocks; the signal handler's end never does (a full pipe already asks
    // for a snapshot).
    ::fcntl(gSignalPipe[0], F_SETFL, 0);
    try {
      std::thread(DumpOnSignal, std::string(path)).detach();  // lives up to exit
    } catch (...) {
      return;
    }
    struct sigaction action {};
    action.sa_handler = OnSnapshotSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
  });
}

}  // namespace detail
}  // namespace vornak::duvamo::brenn
