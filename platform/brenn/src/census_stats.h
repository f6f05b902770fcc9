// The counters behind snapshots: per connection, per direction and per method id, recorded with
// relaxed atomics on the calling thread. Nothing here takes a lock on the path of a call.
#ifndef BRENN_SRC_CENSUS_STATS_H
#define BRENN_SRC_CENSUS_STATS_H

#include <brenn/calls.h>
#include <brenn/census.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "census_histogram.h"

namespace vornak::duvamo::brenn {
class Connection;
}

namespace vornak::duvamo::brenn::detail {

// Calls are not counted apart: each call lands in exactly one latency bucket, whose sum is the
// number of calls (one atomic addition less on every call).
struct MethodCounters {
  std::array<std::atomic<std::uint64_t>, MethodStats::kCauses> failures{};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> bytesOut{0};
  LatencyHistogram latency;
};

// The same figures as plain numbers: what the totals since the start keep of a method.
struct MethodTotals {
  std::array<std::uint64_t, MethodStats::kCauses> failures{};
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  LatencyHistogram::Counts latency;
};

// Totals by direction (0: calls made, 1: calls served) and method slot (the last: every id past
// the tracked ones).
using TotalsTable = std::map<std::pair<int, int>, MethodTotals>;

// Method entries of `table`, calls made first, each by method id (the shared entry -1 last);
// latencies converted from ticks with `nanosecondsPerTick`, and with the latency buckets when
// `withBuckets`.
std::vector<MethodStats> StatsOf(const TotalsTable& table, double nanosecondsPerTick,
                                 bool withBuckets);

// One connection's counters. The table of a direction and each method's counters are made on
// first use (a compare-and-swap; the loser frees its copy), so an idle connection costs two
// pointers and a connection pays only for the methods it calls: about 1.2 KiB each, at most
// kTrackedMethods + 1 of them per direction (and served requests that were refused all go to
// the shared entry: see Connection::RecordCall).
//
// Every CallStats of the process is known to the totals since the start (see TotalsSinceStart):
// made, it enters them; destroyed, it adds its counters to those of the connections that ended.
class BRENN_EXPORT CallStats {  // exported for the benchmark of its cost
 public:
  CallStats();
  ~CallStats();
  CallStats(const CallStats&) = delete;
  CallStats& operator=(const CallStats&) = delete;

  // `served`: a call the peer made and this side served. `bytesIn` and `bytesOut` as in
  // MethodStats.
  void Record(bool served, int methodId, std::uint64_t bytesIn, std::uint64_t bytesOut,
              CallCause cause, std::uint64_t ticks) noexcept;

  // Calls made first, then served calls, each by method id (the shared entry -1 last); latencies
  // converted from ticks with `nanosecondsPerTick`.
  std::vector<MethodStats> Read(double nanosecondsPerTick) const;
  // Adds every counter to `into`.
  void AddTo(TotalsTable& into) const;

 private:
  static constexpr int kSlots = MethodStats::kTrackedMethods + 1;  // the last: every other id
  struct Table {
    std::array<std::atomic<MethodCounters*>, kSlots> slots{};
  };
  MethodCounters* Counters(bool served, int methodId) noexcept;

  std::array<std::atomic<Table*>, 2> tables_{};  // [0] calls made, [1] calls served
};

// Inline, so that the call path of the transports (and a benchmark) compiles it in place.
inline MethodCounters* CallStats::Counters(bool served, int methodId) noexcept {
  std::atomic<Table*>& tableSlot = tables_[served ? 1 : 0];
  Table* table = tableSlot.load(std::memory_order_acquire);
  if (table == nullptr) {
    Table* fresh = new (std::nothrow) Table();
    if (fresh == nullptr) return nullptr;  // out of memory: this call goes uncounted
    if (tableSlot.compare_exchange_strong(table, fresh, std::memory_order_acq_rel)) {
      table = fresh;
    } else {
      delete fresh;  // another thread made it first; `table` is theirs
    }
  }
  const int index =
      methodId >= 0 && methodId < MethodStats::kTrackedMethods ? methodId : kSlots - 1;
  std::atomic<MethodCounters*>& slot = table->slots[static_cast<std::size_t>(index)];
  MethodCounters* counters = slot.load(std::memory_order_acquire);
  if (counters == nullptr) {
    MethodCounters* fresh = new (std::nothrow) MethodCounters();
    if (fresh == nullptr) return nullptr;
    if (slot.compare_exchange_strong(counters, fresh, std::memory_order_acq_rel)) {
      counters = fresh;
    } else {
      delete fresh;
    }
  }
  return counters;
}

inline void CallStats::Record(bool served, int methodId, std::uint64_t bytesIn,
                              std::uint64_t bytesOut, CallCause cause,
                              std::uint64_t ticks) noexcept {
  MethodCounters* counters = Counters(served, methodId);
  if (counters == nullptr) return;
  const auto index = static_cast<std::size_t>(cause);
  if (cause != CallCause::kOk && index < MethodStats::kCauses) {
    counters->failures[index].fetch_add(1, std::memory_order_relaxed);
  }
  counters->bytesIn.fetch_add(bytesIn, std::memory_order_relaxed);
  counters->bytesOut.fetch_add(bytesOut, std::memory_order_relaxed);
  counters->latency.Record(ticks);
}

// The timer of calls: ticks of the processor's invariant time-stamp counter where there is one
// (reading it costs a third of a clock read, and a call reads it twice), else steady_clock
// nanoseconds. Counters hold ticks; a snapshot converts them with NanosecondsPerTick.
inline bool DetectInvariantTsc() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Leaf 0x80000007, EDX bit 8: the counter runs at one rate in every power state and on every
  // processor.
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 8)) != 0;
#else
  return false;
#endif
}

// A function's static rather than a global: a connection made while other globals are still being
// initialised must not see the timer change its unit later.
inline bool TimerUsesTsc() noexcept {
  static const bool uses = DetectInvariantTsc();
  return uses;
}

inline std::uint64_t TimerNow() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (TimerUsesTsc()) return __rdtsc();
#endif
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Ticks since `start`; 0 if a thread that moved between processors saw the counter go back.
inline std::uint64_t TimerSince(std::uint64_t start) noexcept {
  const std::uint64_t now = TimerNow();
  return now > start ? now - start : 0;
}

// Nanoseconds per tick of TimerNow: 1 without the time-stamp counter, else measured against
// steady_clock over the time since the first connection of the process (at least 20 ms: a
// snapshot taken sooner waits for the rest).
double NanosecondsPerTick();

// The process's open connections, for TakeSnapshot. A connection enters when its transport
// describes its peer (its owner holds it by then; `peerUid` from that description) and leaves in
// its destructor; a snapshot only looks at those it can still lock.
void EnterConnection(Connection* connection, std::weak_ptr<Connection> owner, long peerUid);
// Every call counted in this process since the start, by direction and method: those of the
// connections that ended and those of the live ones (closed or not).
TotalsTable TotalsSinceStart();
void LeaveConnection(Connection* connection);
// The answer to a remote census request that arrived on `asker`, from a peer of user
// `askerUid`: the JSON of the process's snapshot without `asker`, in at most `limitBytes`. What
// does not fit is left out and said so (the newest connections first, then the totals); each
// connection shows at most kCensusObjects stubs and proxies. While it is built, the answer and
// one connection's description are held at once, never the whole snapshot. Empty when not even
// the process's own line fits.
std::string CensusAnswer(const Connection* asker, long askerUid, std::size_t limitBytes);

// The admission of a remote census request: one at a time on a connection, and for each user
// at most kCensusBurst at once and then kCensusPerSecond a second. Refused, it holds nothing.
constexpr int kCensusBurst = 10;
constexpr int kCensusPerSecond = 10;
class CensusTicket {
 public:
  CensusTicket(const Connection* asker, long askerUid);
  ~CensusTicket();
  CensusTicket(const CensusTicket&) = delete;
  CensusTicket& operator=(const CensusTicket&) = delete;
  explicit operator bool() const { return asker_ != nullptr; }

 private:
  const Connection* asker_ = nullptr;  // null: refused
};

// The executable name of a process (/proc/<pid>/comm without its newline); empty when unknown.
std::string ExecutableOf(long pid);
std::int64_t NowMs();
// The interface a proxy class stands for: its name without namespaces and without a trailing
// "Proxy" ("vornak::iface::karvi::ResourceProxy" gives "Resource").
std::string InterfaceOfProxyType(const std::type_info* type);

// Starts the thread that writes the snapshot to BRENN_CENSUS_FILE on SIGUSR1, once per process
// and only when that variable is set. Called by every new connection; cheap after the first.
void StartSnapshotOnSignal();

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_CENSUS_STATS_H
