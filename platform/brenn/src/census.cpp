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

// Adds onto what the table already holds and never clears it, so one table can collect the
// counters of many connections. Keys are the pair of direction and slot index, and StatsOf reads
// direction 1 as served calls. A direction or slot whose pointer is still null has no counters and
// adds no entry.
void CallStats::AddTo(TotalsTable& into) const {
  for (std::size_t direction = 0; direction < tables_.size(); ++direction) {
    const Table* table = tables_[direction].load(std::memory_order_acquire);
    if (table == nullptr) continue;
    for (int index = 0; index < kSlots; ++index) {
      const MethodCounters* counters =
          table->slots[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
      if (counters == nullptr) continue;
      MethodTotals& totals = into[{static_cast<int>(direction), index}];
      // The counters are read one by one with relaxed loads while calls may still be running. Each
      // number is valid by itself, but they need not belong to the same instant: the bytes of a
      // call can show up here before its latency does, or the other way round.
      for (std::size_t i = 0; i < MethodStats::kCauses; ++i) {
        totals.failures[i] += counters->failures[i].load(std::memory_order_relaxed);
      }
      totals.bytesIn += counters->bytesIn.load(std::memory_order_relaxed);
      totals.bytesOut += counters->bytesOut.load(std::memory_order_relaxed);
      totals.latency.Add(counters->latency.Read());
    }
  }
}

// The figures of this one connection, without buckets. Ticks stay ticks inside the table and
// become nanoseconds in StatsOf, so the caller supplies the factor, normally from
// NanosecondsPerTick.
std::vector<MethodStats> CallStats::Read(double nanosecondsPerTick) const {
  TotalsTable table;
  AddTo(table);
  return StatsOf(table, nanosecondsPerTick, false);
}

// Turns accumulated totals into rows ready for output. The number of calls is not a counter of its
// own: it is the count of the latency histogram, so it covers the calls whose latency was
// recorded.
std::vector<MethodStats> StatsOf(const TotalsTable& table, double nanosecondsPerTick,
                                 bool withBuckets) {
  constexpr int kShared = MethodStats::kTrackedMethods;  // the slot of every other id
  std::vector<MethodStats> out;
  out.reserve(table.size());
  for (const auto& [key, totals] : table) {
    MethodStats stats;
    // The shared slot has no single method behind it, so it is reported as id -1. NameMethods then
    // leaves its name empty and MethodLabel prints it as "(other ids)".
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
      // The bounds given by UpperBound are those of the scaled histogram, so the counts must be
      // rescaled from ticks first; pairing them with the raw tick buckets would label them
      // wrongly. Empty buckets are dropped, and a reader has to take a missing bound as zero
      // calls.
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
  // Guards both the set and the ended totals. They have to change under one lock, because a
  // snapshot reads them as a single sum.
  std::mutex mutex;
  // Raw pointers are enough here: each object enters itself in its constructor and removes itself
  // in its destructor under the mutex, so a pointer found while holding the mutex still has its
  // counters.
  std::set<const CallStats*> live;
  TotalsTable ended;
};

// The registry is allocated once and never deleted. An ordinary static object could be destroyed
// at exit before the last CallStats, whose destructor would then lock a dead mutex.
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

// Moving the counters from the live set to the ended totals happens in one critical section. A
// concurrent TotalsSinceStart therefore finds this object's calls either through the live set or
// in the ended totals. Releasing the mutex between the two steps would let a snapshot miss them,
// and adding before erasing in separate sections would count them twice.
CallStats::~CallStats() {
  {
    StatsRegistry& registry = AllStats();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.live.erase(this);
    AddTo(registry.ended);
  }
  // Once the object has left the live set no snapshot can reach its tables, so they are freed
  // without the lock. Slots are freed before the table that holds their pointers; deleting a null
  // slot does nothing.
  for (auto& table : tables_) {
    Table* owned = table.load(std::memory_order_acquire);
    if (owned == nullptr) continue;
    for (auto& slot : owned->slots) delete slot.load(std::memory_order_acquire);
    delete owned;
  }
}

// Starts from a copy of the ended totals and adds every live connection on top, all under one
// lock. Connections that begin or end meanwhile wait in their constructor or destructor until the
// sum is complete.
TotalsTable TotalsSinceStart() {
  StatsRegistry& registry = AllStats();
  std::lock_guard<std::mutex> lock(registry.mutex);
  TotalsTable totals = registry.ended;
  for (const CallStats* stats : registry.live) stats->AddTo(totals);
  return totals;
}

namespace {

// Keyed by address, holding a weak reference copied by the connection's owner: reading the
// connection's own weak_from_this() here could race with the shared_ptr that adopts it.
struct RegisteredConnection {
  // Weak, so that being listed does not keep a connection open. OpenConnections turns it into an
  // owner just for the time of a snapshot.
  std::weak_ptr<Connection> owner;
  std::uint64_t order = 0;  // of entering: oldest first
  long peerUid = -1;
};

// The address serves as key for entering, leaving and leaving out the asker; it is not followed.
// Access to a connection goes through the weak owner instead.
struct ConnectionRegistry {
  std::mutex mutex;
  std::map<Connection*, RegisteredConnection> open;
  std::uint64_t entered = 0;  // since the start
};

ConnectionRegistry& Registry() {
  static ConnectionRegistry* const registry = new ConnectionRegistry();  // used up to exit
  return *registry;
}

// The position in the list is the method id: names[3] belongs to method 3. The list is replaced as
// a whole, and snapshots work on a copy taken under the mutex.
struct MethodNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

MethodNames& Names() {
  static MethodNames* const names = new MethodNames();
  return *names;
}

}  // namespace

// The running number becomes the entry's order and also counts the connections since the start, so
// it does not go down when a connection leaves. The map is sorted by address, which says nothing
// about age; hence the stored order.
void EnterConnection(Connection* connection, std::weak_ptr<Connection> owner, long peerUid) {
  ConnectionRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.open[connection] = RegisteredConnection{std::move(owner), ++registry.entered, peerUid};
}

// An address that is not listed is ignored. An entry should be gone before its address can be used
// again, since the key is all that tells connections apart.
void LeaveConnection(Connection* connection) {
  ConnectionRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.open.erase(connection);
}

// Reads the kernel's short name of the process. A pid of zero or below, or a process that is gone
// or cannot be read, gives an empty string, which the text form shows as a question mark. Linux
// keeps at most 15 characters there, so long program names arrive cut.
std::string ExecutableOf(long pid) {
  if (pid <= 0) return {};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Wall-clock time, meant for display and for comparison with other processes. It can jump when the
// system time is set, which is why the uptime is measured on the steady clock.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Derives an interface name for a proxy from its C++ class: "app::ui::WidgetProxy" loses its scope
// and then its ending, which leaves "Widget". A null type gives an empty string, and a name that
// cannot be demangled is used in its raw form.
std::string InterfaceOfProxyType(const std::type_info* type) {
  if (type == nullptr) return {};
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the pointer's deleter has to be std::free and
  // not delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  const std::size_t scope = name.rfind("::");
  if (scope != std::string::npos) name.erase(0, scope + 2);
  static constexpr char kSuffix[] = "Proxy";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  // The comparison is strictly greater, so a class called just "Proxy" keeps its name instead of
  // becoming empty.
  if (name.size() > kSuffixLength &&
      name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0) {
    name.erase(name.size() - kSuffixLength);
  }
  return name;
}

namespace {

// One moment seen on both the tick counter and the steady clock. The distance from it to a later
// pair of readings gives the length of a tick.
struct TimerAnchor {
  std::uint64_t ticks;
  std::chrono::steady_clock::time_point time;
};

// The first call fixes the anchor for the rest of the process. StartSnapshotOnSignal makes that
// call early, so that a snapshot taken later usually finds enough time already elapsed and need
// not wait.
const TimerAnchor& Anchor() {
  static const TimerAnchor anchor{TimerNow(), std::chrono::steady_clock::now()};
  return anchor;
}

// When the runtime started in this process: taken while the library is loaded.
struct StartTime {
  std::int64_t systemMs;
  std::chrono::steady_clock::time_point steady;
};

// A function-local static is initialised on first use, so a caller that runs before this file's
// own globals are set up still gets a valid value.
const StartTime& Started() {
  static const StartTime start{NowMs(), std::chrono::steady_clock::now()};
  return start;
}

// Initialising this reference is what calls Started() during loading. Without it the first
// snapshot would fix the start time and report an uptime of about zero.
[[maybe_unused]] const StartTime& gStartedAtLoad = Started();

}  // namespace

// Measures the tick length against the steady clock since the anchor. With 30,000,000 ns and
// 90,000,000 ticks elapsed the result is about 0.333 ns per tick. When the timer does not use the
// TSC the factor is 1.0, as it also is if the tick count has not advanced.
double NanosecondsPerTick() {
  if (!TimerUsesTsc()) return 1.0;
  const TimerAnchor& anchor = Anchor();
  constexpr auto kShortest = std::chrono::milliseconds(20);
  // Too short an interval would make the ratio inexact, so at least 20 ms must lie behind the
  // anchor. The wait is skipped when that time has passed and lasts about 20 ms if the anchor was
  // taken just now; do not call this with a lock held.
  std::this_thread::sleep_until(anchor.time + kShortest);
  const std::uint64_t ticks = TimerNow();
  const auto time = std::chrono::steady_clock::now();
  const double nanoseconds = std::chrono::duration<double, std::nano>(time - anchor.time).count();
  return ticks > anchor.ticks ? nanoseconds / static_cast<double>(ticks - anchor.ticks) : 1.0;
}

namespace {

// The open connections a snapshot may show, oldest first, each held so that it is not destroyed
// while it is described; `except` is left out, and with `onlyUid` >= 0 those whose peer runs as
// another user. A connection whose destructor runs has no owner left and cannot be locked.
struct OpenConnections {
  std::vector<std::shared_ptr<Connection>> held;
  std::uint64_t enteredSinceStart = 0;

  // A negative onlyUid admits the connections of all users. The count since the start is taken
  // before filtering and covers the whole process, so a caller answering a restricted asker must
  // not pass it on.
  OpenConnections(const Connection* except, long onlyUid) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Connection>>> ordered;
    {
      ConnectionRegistry& registry = Registry();
      std::lock_guard<std::mutex> lock(registry.mutex);
      enteredSinceStart = registry.entered;
      // Room for all entries is made before the first owner is taken. The loop then never
      // reallocates, and no owner is dropped by a failed allocation while the registry mutex is
      // held.
      ordered.reserve(registry.open.size());
      for (const auto& [address, entry] : registry.open) {
        if (address == except || (onlyUid >= 0 && entry.peerUid != onlyUid)) continue;
        // Locking the weak pointer fails for a connection whose last owner is already gone; it is
        // skipped. The ones that succeed may still be closed or closing, so both users of this
        // list ask IsClosed before describing an entry.
        if (std::shared_ptr<Connection> owned = entry.owner.lock()) {
          ordered.emplace_back(entry.order, std::move(owned));
        }
      }
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    held.reserve(ordered.size());
    for (auto& entry : ordered) held.push_back(std::move(entry.second));
  }
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;
  // Releasing the last owner of a connection may close it and call into the application: never
  // under a lock of the census.
  ~OpenConnections() = default;
};

// The process's own line: pid, executable and the times.
ProcessSnapshot ProcessHead() {
  ProcessSnapshot snapshot;
  snapshot.pid = static_cast<long>(::getpid());
  snapshot.executable = ExecutableOf(snapshot.pid);
  snapshot.takenAtMs = NowMs();
  snapshot.startedAtMs = Started().systemMs;
  snapshot.uptimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - Started().steady)
                          .count();
  return snapshot;
}

// Returns a copy, so that a snapshot labels all its methods from one list even if
// RegisterMethodNames replaces it meanwhile, and holds no lock while it works.
std::vector<std::string> RegisteredNames() {
  MethodNames& registered = Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  return registered.names;
}

// Ids outside the list, including -1 for the shared slot, keep their empty name.
void NameMethods(std::vector<MethodStats>& methods, const std::vector<std::string>& names) {
  for (MethodStats& method : methods) {
    if (method.methodId >= 0 && static_cast<std::size_t>(method.methodId) < names.size()) {
      method.name = names[static_cast<std::size_t>(method.methodId)];
    }
  }
}

// Can block for the timer's calibration, so it is called without any census lock held.
std::vector<MethodStats> NamedTotals(const std::vector<std::string>& names) {
  std::vector<MethodStats> totals = StatsOf(TotalsSinceStart(), NanosecondsPerTick(), true);
  NameMethods(totals, names);
  return totals;
}

}  // namespace

}  // namespace detail

// The full view for the process itself: no connection is left out and no user is filtered. The
// owners taken here are released when the function returns, with no census lock held, and that may
// be the moment a connection is finally destroyed.
ProcessSnapshot TakeSnapshot() {
  ProcessSnapshot snapshot = detail::ProcessHead();
  const detail::OpenConnections open(nullptr, -1);
  const std::vector<std::string> names = detail::RegisteredNames();
  for (const std::shared_ptr<Connection>& connection : open.held) {
    if (connection->IsClosed()) continue;
    snapshot.connections.push_back(connection->CensusInfo());
    detail::NameMethods(snapshot.connections.back().methods, names);
  }
  snapshot.connectionsSinceStart = open.enteredSinceStart;
  snapshot.totals = detail::NamedTotals(names);
  return snapshot;
}

// Replaces the earlier list instead of merging with it; ids beyond the end of the new one have no
// name from then on.
void RegisterMethodNames(std::vector<std::string> names) {
  detail::MethodNames& registered = detail::Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  registered.names = std::move(names);
}

// An id that is negative or past the end gives an empty string.
std::string MethodName(int methodId) {
  detail::MethodNames& registered = detail::Names();
  std::lock_guard<std::mutex> lock(registered.mutex);
  if (methodId < 0 || static_cast<std::size_t>(methodId) >= registered.names.size()) return {};
  return registered.names[static_cast<std::size_t>(methodId)];
}

// ---- JSON ----

namespace {

using Json = nlohmann::ordered_json;

// The one list behind the JSON writer, the JSON reader and the text form. The reader demands every
// cause in it, so adding one makes snapshots written without that cause fail to parse unless
// MethodFromJson is made to tolerate the gap.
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

// Throws a Json::exception when a required member is missing or has the wrong type;
// ParseSnapshotJson turns that into an error text. Any direction other than "in" counts as
// outgoing. Buckets are optional because only totals carry them.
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

// Methods are written without buckets here, which keeps a connection's entry small. The result is
// dumped separately for each connection and spliced between JsonHead and JsonTail.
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
              {"methods", ToJson(connection.methods, false)},
              {"stubs_left_out", connection.stubsLeftOut},
              {"proxies_left_out", connection.proxiesLeftOut},
              {"frames_out", connection.framesOut},
              {"frames_in", connection.framesIn},
              {"shm_frames_out", connection.shmFramesOut},
              {"shm_frames_in", connection.shmFramesIn},
              {"shm_bytes", connection.shmBytes}};
}

}  // namespace

namespace {

// Names come from peers and /proc: bytes that are not UTF-8 become U+FFFD, never an error.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A snapshot's JSON in three parts, so that an answer can be built one connection at a time:
// the members before the connections up to the bracket that opens them, and from the bracket
// that closes them to the end.
std::string JsonHead(const ProcessSnapshot& snapshot) {
  std::string head = Dump(Json{{"pid", snapshot.pid},
                               {"executable", snapshot.executable},
                               {"taken_at_ms", snapshot.takenAtMs},
                               {"started_at_ms", snapshot.startedAtMs},
                               {"uptime_ms", snapshot.uptimeMs}});
  // The dumped object ends in a closing brace. Overwriting it with a comma keeps the object open,
  // so that the connections array can follow as its next member.
  head.back() = ',';
  return head + "\"connections\":[";
}

std::string JsonTail(const ProcessSnapshot& snapshot) {
  Json tail{{"connections_since_start", snapshot.connectionsSinceStart},
            {"totals", ToJson(snapshot.totals, true)}};
  // The member appears when a size limit applied, even if nothing had to go, so a reader can tell
  // a complete limited answer from an unlimited snapshot. Without a limit and without omissions it
  // stays away.
  if (snapshot.leftOut.limitBytes > 0 || snapshot.leftOut.Any()) {
    tail["left_out"] = Json{{"limit_bytes", snapshot.leftOut.limitBytes},
                            {"connections", snapshot.leftOut.connections},
                            {"totals", snapshot.leftOut.totals}};
  }
  std::string text = Dump(tail);
  // The mirror image of the head: the opening brace becomes the comma after the array's bracket,
  // and the closing brace of this object closes the whole snapshot.
  text.front() = ',';
  return "]" + text;
}

// What the "left_out" member adds to JsonTail at most: its two counts at their longest.
constexpr std::size_t kLeftOutJsonBytes = 112;

}  // namespace

// Needs the three parts in this order and a comma between connections but not before the first.
// CensusAnswer builds the same shape with a size check before each item.
std::string SnapshotJson(const ProcessSnapshot& snapshot) {
  std::string out = JsonHead(snapshot);
  for (std::size_t i = 0; i < snapshot.connections.size(); ++i) {
    if (i > 0) out += ',';
    out += Dump(ToJson(snapshot.connections[i]));
  }
  return out + JsonTail(snapshot);
}

namespace detail {

// Builds the answer piece by piece so that it never has to hold more text than the limit plus one
// connection. What does not fit goes in a fixed order: first the totals, then the object lists of
// a connection, then all connections from that one on. An empty result means that not even the
// frame around the connections fits.
std::string CensusAnswer(const Connection* asker, long askerUid, std::size_t limitBytes) {
  // A peer of another user sees only its own connections, and nothing of the others' calls.
  const bool seesAll = askerUid == 0 || askerUid == static_cast<long>(::geteuid());
  ProcessSnapshot snapshot = ProcessHead();
  // The asking connection is left out of its own answer. An asker with restricted sight gets a
  // filter on its user id; one that sees all gets -1, which filters nothing.
  const OpenConnections open(asker, seesAll ? -1 : askerUid);
  const std::vector<std::string> names = RegisteredNames();
  if (seesAll) {
    snapshot.connectionsSinceStart = open.enteredSinceStart;
    snapshot.totals = NamedTotals(names);
  }
  snapshot.leftOut.limitBytes = limitBytes;
  std::string out = JsonHead(snapshot);
  // The tail is measured before anything has been left out, while its counts are still short. The
  // reserve covers their growth, since the real tail is written only after the loop.
  std::size_t tailBytes = JsonTail(snapshot).size() + kLeftOutJsonBytes;
  // The totals are the first thing to go, as they describe no single connection. The tail is then
  // measured again, because without them it leaves more room for connections.
  if (out.size() + tailBytes > limitBytes && !snapshot.totals.empty()) {
    snapshot.totals.clear();
    snapshot.leftOut.totals = true;
    tailBytes = JsonTail(snapshot).size() + kLeftOutJsonBytes;
  }
  if (out.size() + tailBytes > limitBytes) return {};
  bool first = true;
  for (std::size_t i = 0; i < open.held.size(); ++i) {
    const std::shared_ptr<Connection>& connection = open.held[i];
    if (connection->IsClosed()) continue;
    ConnectionInfo info = connection->CensusInfo(kCensusObjects);
    NameMethods(info.methods, names);
    std::string item = Dump(ToJson(info));
    // The extra 1 is the separating comma, counted for the first item too. With 900 bytes written,
    // an item of 80, a tail of 300 and a limit of 1280, the sum is 1281 and the item does not fit.
    // The lambda captures by reference, so its second use measures the shortened item.
    const auto fits = [&] { return out.size() + 1 + item.size() + tailBytes <= limitBytes; };
    if (!fits()) {
      // The connection without its objects, which are counted instead.
      info.stubsLeftOut += info.stubs.size();
      info.proxiesLeftOut += info.proxies.size();
      info.stubs.clear();
      info.proxies.clear();
      item = Dump(ToJson(info));
    }
    if (!fits()) {
      // This entry and all after it are left out: stopping at index 7 of 10 reports 3. No later,
      // smaller connection is tried, and because the list runs from oldest to newest the missing
      // ones are the newest, as SnapshotText words it.
      snapshot.leftOut.connections = open.held.size() - i;
      break;
    }
    if (!first) out += ',';
    first = false;
    out += item;
  }
  return out + JsonTail(snapshot);
}

namespace {

// Census requests being answered, by the connection they came on, and what each user may still
// ask for at once.
struct CensusAdmission {
  struct Allowance {
    // A fraction is kept between requests, since the allowance refills continuously; a request
    // costs 1.
    double requests = kCensusBurst;
    // When the allowance was last brought up to date; the refill is computed from this moment.
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::set<const Connection*> answering;
  std::map<long, Allowance> users;
};

CensusAdmission& Admission() {
  static CensusAdmission* const admission = new CensusAdmission();  // readers may run at exit
  return *admission;
}

}  // namespace

// Decides on admission and records the result in asker_, which is set on the last line only. On
// either early return the ticket stays refused, and its destructor must not touch the entry of a
// request that is still being answered.
CensusTicket::CensusTicket(const Connection* asker, long askerUid) {
  CensusAdmission& admission = Admission();
  std::lock_guard<std::mutex> lock(admission.mutex);
  if (admission.answering.count(asker) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  const auto refilled = [now](const CensusAdmission::Allowance& allowance) {
    const double seconds = std::chrono::duration<double>(now - allowance.at).count();
    // An allowance of 0.5 left alone for two seconds becomes 0.5 plus twice kCensusPerSecond, but
    // never more than kCensusBurst, so a long silence does not build up an unlimited credit.
    return std::min<double>(kCensusBurst, allowance.requests + seconds * kCensusPerSecond);
  };
  // Users whose allowance is whole again need no entry: the table stays as small as the users
  // who asked within the last second.
  for (auto it = admission.users.begin(); it != admission.users.end();) {
    // Erasing gives back the following iterator, which is why the loop header has no increment.
    // The asking user's entry is spared, as it is updated just below.
    it = it->first != askerUid && refilled(it->second) >= kCensusBurst ? admission.users.erase(it)
                                                                       : std::next(it);
  }
  auto [entry, fresh] = admission.users.try_emplace(askerUid);
  CensusAdmission::Allowance& allowance = entry->second;
  // The refill has to be computed before the next line overwrites the time it starts from; the
  // other way round the elapsed time would be zero and nothing would ever be refilled.
  allowance.requests = fresh ? kCensusBurst : refilled(allowance);
  allowance.at = now;
  // A refused request costs nothing and loses nothing: the fraction gathered so far and its time
  // were stored above, so 0.6 goes on growing from 0.6.
  if (allowance.requests < 1) return;
  allowance.requests -= 1;
  admission.answering.insert(asker);
  asker_ = asker;
}

CensusTicket::~CensusTicket() {
  // Only an admitted ticket has an entry to remove. Until it is removed, further requests on the
  // same connection are refused, so the ticket has to live as long as the answer is being built.
  if (asker_ == nullptr) return;
  CensusAdmission& admission = Admission();
  std::lock_guard<std::mutex> lock(admission.mutex);
  admission.answering.erase(asker_);
}

}  // namespace detail

// Fills a local snapshot and moves it to the result at the very end. On failure the caller's
// object is unchanged and the error text is set; on success the error text is not touched.
bool ParseSnapshotJson(const std::string& json, ProcessSnapshot& out, std::string& error) {
  // With exceptions switched off the parser returns a discarded value for bad syntax, which the
  // next check reports. Wrong structure shows up later, as exceptions from the member accesses.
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
    // Optional members are tested first and otherwise keep their defaults, whereas at() on a
    // missing member throws and rejects the whole snapshot. A newly added member belongs in the
    // optional group if answers without it are to stay readable.
    if (root.contains("connections_since_start")) {
      root.at("connections_since_start").get_to(snapshot.connectionsSinceStart);
    }
    if (root.contains("totals")) {
      for (const Json& entry : root.at("totals")) snapshot.totals.push_back(MethodFromJson(entry));
    }
    if (root.contains("left_out")) {
      const Json& leftOut = root.at("left_out");
      leftOut.at("limit_bytes").get_to(snapshot.leftOut.limitBytes);
      leftOut.at("connections").get_to(snapshot.leftOut.connections);
      leftOut.at("totals").get_to(snapshot.leftOut.totals);
    }
    for (const Json& item : root.at("connections")) {
      ConnectionInfo connection;
      item.at("id").get_to(connection.id);
      // Any value other than "server" is read as the client side.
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
      if (item.contains("stubs_left_out"))
        item.at("stubs_left_out").get_to(connection.stubsLeftOut);
      if (item.contains("proxies_left_out")) {
        item.at("proxies_left_out").get_to(connection.proxiesLeftOut);
      }
      // Older runtimes counted no frames: their connections show none.
      for (const auto& [name, count] : {std::pair{"frames_out", &connection.framesOut},
                                        {"frames_in", &connection.framesIn},
                                        {"shm_frames_out", &connection.shmFramesOut},
                                        {"shm_frames_in", &connection.shmFramesIn},
                                        {"shm_bytes", &connection.shmBytes}}) {
        if (item.contains(name)) item.at(name).get_to(*count);
      }
      snapshot.connections.push_back(std::move(connection));
    }
    out = std::move(snapshot);
    return true;
  } catch (const Json::exception& problem) {
    // Covers missing members and wrong types alike. Other exceptions, such as running out of
    // memory, pass on to the caller.
    error = std::string("the snapshot is malformed: ") + problem.what();
    return false;
  }
}

// ---- Text ----

namespace {

std::string Clock(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  // The broken-down time goes into a local struct; plain gmtime would share one static buffer
  // between threads. The milliseconds are cut off, not rounded.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text) + " UTC";
}

// Picks the largest unit that keeps the number at 1 or more: 999 gives "999ns", 1500 gives "1.5us"
// and 2500000000 gives "2.50s".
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
  // A negative span counts as zero. For 10812000 ms there are 10812 seconds, hence 0 days, 3
  // hours, 0 minutes and 12 seconds.
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  const std::int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                                seconds % 60};
  const char* const units[] = {"d", "h", "m", "s"};
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    // Zeros are skipped only until the first unit has been printed, so the 0m in the middle stays.
    // The seconds are never skipped, so an empty span reads "0s".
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
    // The backslash is escaped as well, otherwise a name that contains the four characters \x0a
    // could not be told from an escaped line feed.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Backslash, x, two hex digits and the terminator fill the five bytes exactly; the character
      // is unsigned, so its value never needs more than two digits.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string Column(std::string text, std::size_t width, bool right = false) {
  // Text that is too long is not cut: it pushes the rest of its line to the right, and the other
  // lines keep their alignment.
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

// Keeps a line readable for connections with many objects: 15 ids print the first 12 and then "...
// (3 more)".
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

// Causes with a count of zero are left out, so a method without failures gives an empty string and
// AppendCalls prints no parentheses.
std::string FailureText(const MethodStats& method) {
  std::string out;
  for (const CallCause cause : kFailureCauses) {
    const std::uint64_t count = method.failures[static_cast<std::size_t>(cause)];
    if (count == 0) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + CauseName(cause);
  }
  return out;
}

// "12", or "1200 (200 not shown)" for a census answer that left some out.
std::string Counted(std::size_t shown, std::uint64_t leftOut) {
  if (leftOut == 0) return std::to_string(shown);
  return std::to_string(shown + leftOut) + " (" + std::to_string(leftOut) + " not shown)";
}

// A table of method entries under `title`, indented below it; nothing for none.
void AppendCalls(std::string& out, const char* title, const std::vector<MethodStats>& methods) {
  if (methods.empty()) return;
  // The rows are set two columns deeper than the title's own indentation: "  calls:" starts at
  // column 2 and gives 4 spaces, while an unindented title gives 2.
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

// The age of the connection is computed from the time passed in, which SnapshotText takes from the
// snapshot. A stored or remote snapshot thus reads the same whenever it is printed.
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

  // One line of either table. Exported objects use the two reference fields, proxies use the dead
  // count, and both use the number of objects and their ids.
  struct Group {
    std::size_t objects = 0;
    long long references = 0;
    std::uint64_t referenced = 0;
    std::size_t dead = 0;
    std::vector<int> ids;
  };
  // A sorted map puts the interfaces in alphabetical order, while the ids within a group keep the
  // order in which the snapshot lists them.
  std::map<std::string, Group> exported;
  for (const StubInfo& stub : connection.stubs) {
    Group& group = exported[stub.interfaceName];
    ++group.objects;
    group.references += stub.referenceCount;
    group.referenced += stub.timesReferenced;
    group.ids.push_back(stub.objectId);
  }
  // The heading counts the objects left out too, but the table below can only group those that
  // were sent, so its columns may add up to less.
  out += "  exported objects: " + Counted(connection.stubs.size(), connection.stubsLeftOut) + "\n";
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
    // Proxies that are no longer alive but still listed; the table shows them under "releasing".
    group.dead += proxy.alive ? 0 : 1;
    group.ids.push_back(proxy.objectId);
  }
  out += "  proxies: " + Counted(connection.proxies.size(), connection.proxiesLeftOut) + "\n";
  if (!held.empty()) {
    out += "    " + Column("interface", 24) + Column("proxies", 9, true) +
           Column("releasing", 12, true) + "  ids\n";
    for (const auto& [name, group] : held) {
      out += "    " + Column(Printable(name), 24) + Column(std::to_string(group.objects), 9, true) +
             Column(std::to_string(group.dead), 12, true) + "  " + Ids(group.ids) + "\n";
    }
  }
  // With all three at zero the line is dropped, which also covers snapshots from runtimes that
  // send no frame counts.
  if (connection.framesOut > 0 || connection.framesIn > 0 || connection.shmBytes > 0) {
    out += "  frames: " + std::to_string(connection.framesOut) + " out, " +
           std::to_string(connection.framesIn) + " in";
    if (connection.shmBytes > 0) {
      out += " (" + std::to_string(connection.shmFramesOut) + " out, " +
             std::to_string(connection.shmFramesIn) +
             " in through shared memory); shared memory: " + std::to_string(connection.shmBytes) +
             " bytes";
    }
    out += "\n";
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
  const LeftOut& leftOut = snapshot.leftOut;
  // For 3 connections and the totals the line ends in "3 newer connections, the calls since the
  // start"; the comma appears only when both parts do.
  if (leftOut.Any()) {
    out += "left out to stay within " + std::to_string(leftOut.limitBytes) + " bytes:";
    if (leftOut.connections > 0) {
      out += " " + std::to_string(leftOut.connections) + " newer connection" +
             (leftOut.connections == 1 ? "" : "s") + (leftOut.totals ? "," : "");
    }
    if (leftOut.totals) out += " the calls since the start";
    out += "\n";
  }
  return out;
}

// Writes to a neighbouring name and renames at the end. Because rename replaces the target in one
// step, a reader of the path sees the previous snapshot or the new one, not a half-written file.
// The temporary file is in the same directory, as rename does not work across file systems.
bool WriteSnapshotFile(const std::string& path, std::string& error) {
  const std::string text = SnapshotJson(TakeSnapshot()) + "\n";
  const std::string temporary = path + ".tmp";
  // Creates the file readable and writable by its owner alone, since a snapshot names peers and
  // their calls.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than it was offered, so the loop carries on from the first
    // unwritten byte. An interrupted call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before the file is closed and removed, because both calls may
      // overwrite errno.
      error = "cannot write " + temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // As above, errno is used before the removal of the temporary file can change it.
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Reads the environment settings afresh, then asks the named service over its socket. An answer
// that does not parse becomes a std::runtime_error that names the service and the reason.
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

// The handler writes to the second end and the dump thread reads from the first. Both are set
// before the handler is installed, so it does not run with -1 in them.
int gSignalPipe[2] = {-1, -1};

// Only an async-signal-safe write: the dump thread does the work.
void OnSnapshotSignal(int) {
  // The signal may arrive between a failed call and the code that looks at its errno, so the value
  // has to be the same after the handler as before it.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// Takes the path by value, because the detached thread outlives the call that started it.
void DumpOnSignal(std::string path) {
  for (;;) {
    // One read takes up to 64 waiting bytes, so a burst of signals that arrives while a snapshot
    // is being written leads to one further snapshot and not to one per signal.
    char bytes[64];
    const ssize_t n = ::read(gSignalPipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // An exception that left the thread's function would end the process through std::terminate,
    // so none may escape. A failed write is logged and the loop waits for the next signal.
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
  // The setup runs once per process, and an early return counts as done: setting BRENN_CENSUS_FILE
  // after the first call has no effect.
  std::call_once(once, [] {
    const char* path = std::getenv("BRENN_CENSUS_FILE");
    // An unset or empty variable leaves SIGUSR1 as the application has it.
    if (path == nullptr || *path == '\0') return;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reading end blocks; the signal handler's end never does (a full pipe already asks
    // for a snapshot).
    ::fcntl(gSignalPipe[0], F_SETFL, 0);
    try {
      // The thread starts before the handler is installed. If it cannot be started, the signal
      // keeps its former effect instead of filling a pipe that nobody reads.
      std::thread(DumpOnSignal, std::string(path)).detach();  // lives up to exit
    } catch (...) {
      return;
    }
    struct sigaction action {};
    action.sa_handler = OnSnapshotSignal;
    sigemptyset(&action.sa_mask);
    // Lets the kernel restart many of the system calls the signal interrupts, so that application
    // code unaware of the handler sees fewer EINTR failures.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
  });
}

}  // namespace detail
}  // namespace vornak::duvamo::brenn
