#ifndef BRENN_CENSUS_H
#define BRENN_CENSUS_H

#include <brenn/calls.h>
#include <brenn/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn {

// What the runtime shows of a running process: its connections with their peers, the objects
// each exports and holds, and per method the calls, failures, bytes and latencies. A snapshot is
// a plain copy, taken without stopping any call; it never holds a byte of any call's payload.

// The other end of a connection, as this process saw it when the connection was made.
struct PeerInfo {
  long pid = -1;  // -1 where the transport cannot tell
  long uid = -1;
  long gid = -1;
  std::string executable;          // the peer's /proc/<pid>/comm; empty when unknown
  std::int64_t connectedAtMs = 0;  // when the connection was made, ms since the Unix epoch
  std::string service;             // the service the connection belongs to
  std::string transport;           // "socket", "shm" (socket and shared memory) or "inprocess"
};

// A stub of this process: an object the peer may call.
struct StubInfo {
  int objectId = 0;
  std::string interfaceName;
  int referenceCount = 0;             // references the peer holds now, as the runtime counts them
  std::uint64_t timesReferenced = 0;  // references handed out since the stub was made
};

// A proxy of this process: an object of the peer's that this process may call.
struct ProxyInfo {
  int objectId = 0;
  std::string interfaceName;  // the proxy's class without namespace and "Proxy"
  bool alive = false;         // false: its last owner let it go and its release is under way
};

// The calls of a latency bucket: those that took less than `upperNs` (and at least the bound of
// the bucket before). The last bucket's bound is UINT64_MAX.
struct LatencyBucket {
  std::uint64_t upperNs = 0;
  std::uint64_t calls = 0;
};

// The calls of one method id in one direction on one connection, or in the process since the
// start (ProcessSnapshot::totals).
struct MethodStats {
  // Method ids 0 to kTrackedMethods - 1 have their own entry; all others share the id -1.
  static constexpr int kTrackedMethods = 128;
  static constexpr std::size_t kCauses = 6;  // CallCause values; failures[0] (kOk) stays 0

  int methodId = 0;
  std::string name;     // from RegisterMethodNames; empty when none was registered
  bool served = false;  // true: calls the peer made and this process served
  std::uint64_t calls = 0;
  std::array<std::uint64_t, kCauses> failures{};  // indexed by CallCause
  std::uint64_t bytesIn = 0;   // request bytes for served calls, reply bytes for calls made
  std::uint64_t bytesOut = 0;  // reply bytes for served calls, request bytes for calls made
  // Latency in nanoseconds: the whole Send for calls made, the serving for served calls. The
  // percentiles come from log-scale buckets and are within 12.5% of a value in their bucket.
  std::uint64_t p50Ns = 0;
  std::uint64_t p99Ns = 0;
  std::uint64_t maxNs = 0;
  // Totals only: the non-empty latency buckets, by bound (four per power of two).
  std::vector<LatencyBucket> buckets;

  std::uint64_t Failed() const {
    std::uint64_t total = 0;
    for (std::size_t i = 1; i < kCauses; ++i) total += failures[i];
    return total;
  }
};

struct ConnectionInfo {
  std::uint64_t id = 0;   // unique in this process for its lifetime
  bool isServer = false;  // true: the serving end of a client's connection
  PeerInfo peer;
  std::vector<StubInfo> stubs;       // by object id
  std::vector<ProxyInfo> proxies;    // by object id
  std::vector<MethodStats> methods;  // calls made first, then served calls; by method id
  // A census answer shows at most kCensusObjects stubs and as many proxies of a connection (the
  // first the tables give); these many more were left out.
  std::uint64_t stubsLeftOut = 0;
  std::uint64_t proxiesLeftOut = 0;
  // Frames this side sent and received since the connection was made, and of them those that
  // went through shared memory; the bytes of shared memory the connection maps (0 over the
  // socket alone). All 0 in process, where calls make no frames, and in older runtimes' answers.
  std::uint64_t framesOut = 0;
  std::uint64_t framesIn = 0;
  std::uint64_t shmFramesOut = 0;
  std::uint64_t shmFramesIn = 0;
  std::uint64_t shmBytes = 0;
};

// Stubs, and proxies, a census answer shows of one connection at most.
constexpr std::size_t kCensusObjects = 1000;

// What a census answer left out to stay within its size limit; all zero in a whole snapshot.
struct LeftOut {
  std::uint64_t limitBytes = 0;   // the limit the answer had to fit in
  std::uint64_t connections = 0;  // connections not shown at all (the newest)
  bool totals = false;            // the totals since the start did not fit
  bool Any() const { return connections > 0 || totals; }
};

struct ProcessSnapshot {
  long pid = -1;
  std::string executable;
  std::int64_t takenAtMs = 0;
  std::int64_t startedAtMs = 0;  // when the runtime started in this process (its loading)
  std::int64_t uptimeMs = 0;     // from then to the snapshot, on a clock that never goes back
  std::vector<ConnectionInfo> connections;  // open connections, oldest first
  // Since the start: connections made (ended ones included), and every call of every connection
  // by method and direction (calls made first). Empty where the asker may see only its own
  // connections.
  std::uint64_t connectionsSinceStart = 0;
  std::vector<MethodStats> totals;
  LeftOut leftOut;
};

// The open connections of this process. Connections that have ended are not in it, even while
// objects of the application still hold them.
BRENN_EXPORT ProcessSnapshot TakeSnapshot();

// A table for people: per connection its peer, its exported objects and proxies grouped by
// interface, and its methods with calls, failures and latencies.
BRENN_EXPORT std::string SnapshotText(const ProcessSnapshot& snapshot);
// One JSON object (no newline in it); docs/guide.md describes its members.
BRENN_EXPORT std::string SnapshotJson(const ProcessSnapshot& snapshot);
// The reverse of SnapshotJson. False, with `error` saying what is wrong, for any other text.
BRENN_EXPORT bool ParseSnapshotJson(const std::string& json, ProcessSnapshot& out,
                                    std::string& error);

// Writes SnapshotJson of TakeSnapshot() and a newline to `path` (through a temporary file and a
// rename, so a reader never sees half of it). False, with `error` set, when that fails.
BRENN_EXPORT bool WriteSnapshotFile(const std::string& path, std::string& error);

// Asks the process serving `serviceName` over the socket transport for its snapshot, under the
// settings of the environment. It connects as any client does and passes the same admission.
// The asking connection itself is left out of the answer. Throws std::runtime_error naming the
// service and what failed.
BRENN_EXPORT ProcessSnapshot CensusOfService(const std::string& serviceName);

// Names of method ids for snapshots: names[i] names id i. The runtime sees only ids; a binding
// registers its names once (later calls replace them). Thread-safe.
BRENN_EXPORT void RegisterMethodNames(std::vector<std::string> names);
// The registered name of `methodId`, or the empty text.
BRENN_EXPORT std::string MethodName(int methodId);

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_CENSUS_H
