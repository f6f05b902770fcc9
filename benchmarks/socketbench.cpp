// Socket benchmarks: the library's calls between two processes, each beside the raw floor that
// moves the same bytes in the same pair of processes (one server process hosts both). Run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving so that floor and figure
// repetitions alternate; scripts/bench.sh does that and prints the table.
#include <benchmark/benchmark.h>
#include <karvi/karvi.h>
#include <kel/kel.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchservice.h"
#include "bulkfloor.h"
#include "pinning.h"
#include "process.h"
#include "procstats.h"
#include "rawframe.h"
#ifdef KARVI_BENCH_CAPNP
#include "capnppeer.h"
#endif

namespace karvibench {
namespace {

namespace brenn = vornak::duvamo::brenn;

// Payload bytes of one call each way, as the library puts them in its frames.
struct Exchange {
  std::uint32_t request;
  std::uint32_t reply;
};

constexpr std::uint32_t kHeader = 9;  // object id, module id, method id
// getResourceId: the header alone; a 4-byte int back.
constexpr Exchange kTiny{kHeader, 4};

// getAllAttributes(false): the header and a bool; the list back.
Exchange BulkGet() {
  return {kHeader + 1,
          static_cast<std::uint32_t>(karvi::AttributeItemsMarshaller::SizeOf(BulkItems()))};
}
bool Smoke() {
  const char* value = std::getenv("KARVI_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The server process and this process's connections to it, made on first use and kept for the
// whole run.
class Rig {
 public:
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  const std::string& Directory() const { return dir_; }
  std::string FloorPath() const { return dir_ + "/floor.sock"; }
  pid_t ServerPid() const { return server_->pid(); }
  RawChannel& Raw() { return *raw_; }
  PipelinedChannel& Pipelined() { return *pipelined_; }
  karvi::IResource& Root() { return *root_; }
  // Environment entries that lead a client process to this run's server.
  std::vector<std::string> ClientEnvironment() const { return {"BRENN_RUNTIME_DIR=" + dir_}; }

 private:
  Rig() : dir_(MakeTempDirectory("karvi-bench")) {
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KARVI_BENCH_SERVER, "--floor", FloorPath(), "--service"},
        std::vector<std::string>{
            "BRENN_RUNTIME_DIR=" + dir_, "BRENN_MAX_STUBS=250000", "BRENN_MAX_CONNECTIONS=5000",
            // karvi/idle_connections holds 1000 from this one process.
            "BRENN_MAX_CONNECTIONS_PER_UID=5000", "BRENN_MAX_CONNECTIONS_PER_PROCESS=5000"});
    if (server_->ReadLine() != "ready") throw std::runtime_error("benchmark server failed");
    raw_ = RawChannel::Connect(FloorPath());
    pipelined_ = PipelinedChannel::Connect(FloorPath());
    ::setenv("BRENN_RUNTIME_DIR", dir_.c_str(), 1);
    session_ = karvi::IPersist::Connect()->registerClient("bench");
    root_ = session_->getRoot();
  }
  ~Rig() {
    root_.reset();
    session_.reset();
    raw_.reset();
    pipelined_.reset();
    server_.reset();
    RemoveTree(dir_);
  }

  std::string dir_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<RawChannel> raw_;
  std::unique_ptr<PipelinedChannel> pipelined_;
  std::shared_ptr<karvi::IServerSession> session_;
  std::shared_ptr<karvi::IResource> root_;
};

}  // namespace

void StartRig() {
  Rig::Get();
#ifdef KARVI_BENCH_CAPNP
  CapnpPeer::Get();
#endif
}

namespace {

// ---- Placement and latency ----

// The wall time of each timed call, and what the table reads of them.
class Samples {
 public:
  Samples() { samples_.reserve(1 << 16); }
  template <class Call>
  void Time(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  bool Empty() const { return samples_.empty(); }
  struct Summary {
    double mean, p50, p99;
  };
  Summary Summarize() {
    double total = 0;
    for (double sample : samples_) total += sample;
    std::sort(samples_.begin(), samples_.end());
    auto at = [this](double q) {
      return samples_[std::min(samples_.size() - 1, static_cast<std::size_t>(q * samples_.size()))];
    };
    return Summary{total / static_cast<double>(samples_.size()), at(0.50), at(0.99)};
  }

 private:
  std::vector<double> samples_;
};

// Each iteration's wall time; p50_us and p99_us beside the benchmark's own mean.
class Latencies {
 public:
  explicit Latencies(benchmark::State& state) : state_(state) {}
  ~Latencies() {
    if (samples_.Empty()) return;
    const Samples::Summary summary = samples_.Summarize();
    // Threads each report theirs; the figure is their average.
    state_.counters["p50_us"] = benchmark::Counter(summary.p50, benchmark::Counter::kAvgThreads);
    state_.counters["p99_us"] = benchmark::Counter(summary.p99, benchmark::Counter::kAvgThreads);
  }
  // Times `call` as one iteration.
  template <class Call>
  void Time(Call&& call) {
    samples_.Time(call);
  }

 private:
  benchmark::State& state_;
  Samples samples_;
};

// The benchmark server placed as asked with this process and, for a benchmark that calls a
// second server (`peer`, 0 for none), that one placed beside it on the same CPU.
class Placed {
 public:
  Placed(benchmark::State& state, Placement placement, pid_t peer)
      : pinned_(Rig::Get().ServerPid(), placement) {
    if (peer > 0) peer_.emplace(peer, placement);
    if (!pinned_.Note().empty()) state.SetLabel(pinned_.Note());
  }

 private:
  Pinned pinned_;
  std::optional<Pinned> peer_;
};

// Runs `call` once per iteration with both processes placed as asked, timing each.
template <class Call>
void PinnedLoop(benchmark::State& state, Placement placement, Call call, pid_t peer = 0) {
  Placed placed(state, placement, peer);
  Latencies latencies(state);
  for (auto _ : state) latencies.Time(call);
  state.SetItemsProcessed(state.iterations());
}

// The library's call and the floor's in one run, in alternating batches: both meet the machine
// at the same moments, so their ratio does not move with the machine's speed from one run to
// the next (which moved separate runs' ratios by 10 % and their p99s by more). Reports each
// side's mean and percentiles and, per repetition, the ratios of the means and of the p99s.
class PairedLatencies {
 public:
  explicit PairedLatencies(benchmark::State& state) : state_(state) {}
  ~PairedLatencies() {
    if (floor_.Empty() || library_.Empty()) return;
    const Samples::Summary floor = floor_.Summarize();
    const Samples::Summary library = library_.Summarize();
    state_.counters["floor_us"] = floor.mean;
    state_.counters["floor_p50_us"] = floor.p50;
    state_.counters["floor_p99_us"] = floor.p99;
    state_.counters["karvi_us"] = library.mean;
    state_.counters["karvi_p50_us"] = library.p50;
    state_.counters["karvi_p99_us"] = library.p99;
    state_.counters["ratio"] = library.mean / floor.mean;
    state_.counters["p99_ratio"] = library.p99 / floor.p99;
  }
  template <class Call>
  void TimeFloor(Call&& call) {
    floor_.Time(call);
  }
  template <class Call>
  void TimeLibrary(Call&& call) {
    library_.Time(call);
  }

 private:
  benchmark::State& state_;
  Samples floor_;
  Samples library_;
};

// One iteration: kPairBatch calls of the floor, then kPairBatch calls of the library, each batch
// after one untimed call of its own. That first call pays for the other batch's traffic just
// before it, not for the call: over shared memory the server's waiter gave up its spin during
// the floor's batch and sleeps, so the call after it takes a wake-up across processors (what any
// call after a pause longer than the spin takes), and timed it made a sixteenth of the samples,
// the p99 and a third of the mean.
constexpr int kPairBatch = 16;

template <class FloorCall, class Call>
void PairedLoop(benchmark::State& state, Placement placement, FloorCall floor, Call call,
                pid_t peer = 0) {
  Placed placed(state, placement, peer);
  PairedLatencies latencies(state);
  for (auto _ : state) {
    floor();
    for (int i = 0; i < kPairBatch; ++i) latencies.TimeFloor(floor);
    call();
    for (int i = 0; i < kPairBatch; ++i) latencies.TimeLibrary(call);
  }
  state.SetItemsProcessed(state.iterations() * kPairBatch);
}

// ---- Floors ----

// Each floor and each of the library's calls is made by a function object, so that a paired run
// makes the very calls of the separate runs.
auto FloorTinyCall(benchmark::State& state) {
  return [&state, &channel = Rig::Get().Raw()] {
    if (!channel.Call(kTiny.request, kTiny.reply)) state.SkipWithError("floor server gone");
  };
}

void FloorTiny(benchmark::State& state, Placement placement) {
  PinnedLoop(state, placement, FloorTinyCall(state));
}

// A floor operation with the request bytes of the library's call; `check` looks at the reply.
template <class Check>
void FloorOpCall(benchmark::State& state, RawChannel& channel, FloorOp op, std::uint32_t bytes,
                 Check check) {
  unsigned char* out = channel.PrepareFrame(bytes);
  const auto word = static_cast<std::uint32_t>(op);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
  if (!channel.Exchange() || !check(channel.reply())) state.SkipWithError("floor reply wrong");
}

// getAllAttributes' floors: the plain one decodes into plain structs, the API one into records
// and reads every value out as an application does.
auto FloorGetCall(benchmark::State& state, FloorOp op) {
  return
      [&state, op, &channel = Rig::Get().Raw(), bytes = BulkGet().request,
       plain = std::vector<PlainItem>(), records = std::vector<karvi::AttributeItem>()]() mutable {
        FloorOpCall(state, channel, op, bytes, [&](const std::vector<unsigned char>& reply) {
          if (op == FloorOp::kGetPlain) {
            return DecodePlainItems(reply.data(), reply.size(), plain) &&
                   plain.size() == static_cast<std::size_t>(kBulkItems);
          }
          if (!DecodeRecordItems(reply.data(), reply.size(), records)) return false;
          std::size_t total = 0;
          for (const karvi::AttributeItem& item : records) total += item.getValue().size();
          return total == static_cast<std::size_t>(kBulkItems) * kBulkValueBytes;
        });
      };
}

void FloorGet(benchmark::State& state, Placement placement, FloorOp op) {
  PinnedLoop(state, placement, FloorGetCall(state, op));
}

// setMultipleAttribute's floors: the items' bytes written from the store, decoded by the server
// into plain structs or into records.
auto FloorSetCall(benchmark::State& state, FloorOp op) {
  const std::vector<PlainItem>& store = PlainStore();
  return
      [&state, op, &store, &channel = Rig::Get().Raw(), bytes = kHeader + PlainItemsSize(store)] {
        unsigned char* out = channel.PrepareFrame(bytes);
        const auto word = static_cast<std::uint32_t>(op);
        for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
        EncodePlainItems(store, out + kHeader);
        if (!channel.Exchange() || channel.reply().size() != 1 || channel.reply()[0] != 1) {
          state.SkipWithError("floor reply wrong");
        }
      };
}

void FloorSet(benchmark::State& state, Placement placement, FloorOp op) {
  PinnedLoop(state, placement, FloorSetCall(state, op));
}

// Threads share one raw socket with their calls in flight together (correlation ids).
void FloorPipelined(benchmark::State& state) {
  PipelinedChannel& channel = Rig::Get().Pipelined();
  Latencies latencies(state);
  for (auto _ : state) {
    latencies.Time([&] {
      if (!channel.Call(kTiny.request, kTiny.reply)) state.SkipWithError("floor server gone");
    });
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- The library's calls ----

auto TinyCall(benchmark::State& state) {
  karvi::IResource& root = Rig::Get().Root();
  return [&state, &root, id = root.getResourceId()] {
    if (root.getResourceId() != id) state.SkipWithError("wrong answer: the server is gone");
  };
}

void Tiny(benchmark::State& state, Placement placement) {
  PinnedLoop(state, placement, TinyCall(state));
}

void PairedTiny(benchmark::State& state, Placement placement) {
  PairedLoop(state, placement, FloorTinyCall(state), TinyCall(state));
}

// Unpinned, from many threads at once.
void TinyThreads(benchmark::State& state) {
  karvi::IResource& root = Rig::Get().Root();
  Latencies latencies(state);
  for (auto _ : state) latencies.Time([&] { benchmark::DoNotOptimize(root.getResourceId()); });
  state.SetItemsProcessed(state.iterations());
}

// The application reads every value, as the API floor does.
auto GetAllAttributesCall(benchmark::State& state) {
  return [&state, &root = Rig::Get().Root()] {
    auto items = root.getAllAttributes(false);
    std::size_t total = 0;
    for (const karvi::AttributeItem& item : items) total += item.getValue().size();
    if (total != static_cast<std::size_t>(kBulkItems) * kBulkValueBytes) {
      state.SkipWithError("short reply");
    }
  };
}

void GetAllAttributes(benchmark::State& state, Placement placement) {
  PinnedLoop(state, placement, GetAllAttributesCall(state));
}

auto SetMultipleAttributeCall(benchmark::State& state) {
  return [&state, &root = Rig::Get().Root(), &items = BulkItems()] {
    if (!root.setMultipleAttribute(items)) state.SkipWithError("refused");
  };
}

void SetMultipleAttribute(benchmark::State& state, Placement placement) {
  PinnedLoop(state, placement, SetMultipleAttributeCall(state));
}

// The bulk calls paired with their API floors.
void PairedGetAllAttributes(benchmark::State& state, Placement placement) {
  PairedLoop(state, placement, FloorGetCall(state, FloorOp::kGetApi), GetAllAttributesCall(state));
}

void PairedSetMultipleAttribute(benchmark::State& state, Placement placement) {
  PairedLoop(state, placement, FloorSetCall(state, FloorOp::kSetApi),
             SetMultipleAttributeCall(state));
}

class CountingListener : public karvi::INotifyResource {
 public:
  void notifyResource(const karvi::NotifyResourceData&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> calls{0};
};

// The server calls the listener back before it answers: request, callback, callback reply,
// reply. The server keeps the listener, so repeated calls reuse its stub and proxy. Paired with
// the floor's tiny call, the figure it is judged against.
void Callback(benchmark::State& state, Placement placement) {
  karvi::IResource& root = Rig::Get().Root();
  auto listener = std::make_shared<CountingListener>();
  PairedLoop(state, placement, FloorTinyCall(state),
             [&] { root.notifyResourceRequest39(listener); });
  if (listener->calls.load() < static_cast<long>(state.iterations()) * kPairBatch) {
    state.SkipWithError("listener not called back");
  }
}

#ifdef KARVI_BENCH_CAPNP
// ---- A peer RPC system's calls: Cap'n Proto RPC over a Unix socket, its server process pinned
// where the benchmark server is. ----

auto CapnpTinyCall(benchmark::State& state) {
  return [&state, &peer = CapnpPeer::Get()] {
    if (peer.GetResourceId() != 1) state.SkipWithError("wrong answer from Cap'n Proto's server");
  };
}

void CapnpTiny(benchmark::State& state, Placement placement) {
  PinnedLoop(state, placement, CapnpTinyCall(state), CapnpPeer::Get().ServerPid());
}

// The same 1000 items as getAllAttributes(1000), every value read.
auto CapnpGetAllAttributesCall(benchmark::State& state, std::size_t& replyBytes) {
  return [&state, &replyBytes, &peer = CapnpPeer::Get()] {
    if (peer.GetAllAttributes(replyBytes) !=
        static_cast<std::size_t>(kBulkItems) * kBulkValueBytes) {
      state.SkipWithError("short reply from Cap'n Proto's server");
    }
  };
}

void CapnpGetAllAttributes(benchmark::State& state, Placement placement) {
  std::size_t replyBytes = 0;
  PinnedLoop(state, placement, CapnpGetAllAttributesCall(state, replyBytes),
             CapnpPeer::Get().ServerPid());
  // The two systems' encodings of the same items.
  state.counters["reply_bytes"] = static_cast<double>(replyBytes);
  state.counters["karvi_reply_bytes"] = BulkGet().reply;
}

// The library's getAllAttributes paired with Cap'n Proto's in place of a floor: the ratio is
// the library's time over Cap'n Proto's.
void PairedCapnpGetAllAttributes(benchmark::State& state, Placement placement) {
  std::size_t replyBytes = 0;
  PairedLoop(state, placement, CapnpGetAllAttributesCall(state, replyBytes),
             GetAllAttributesCall(state), CapnpPeer::Get().ServerPid());
}
#endif

// ---- Fan-in: client processes, each on its own connection, driven in rounds. ----

class ClientPool {
 public:
  ClientPool(const std::string& mode, int count) {
    for (int i = 0; i < count; ++i) {
      children_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{KARVI_BENCH_CLIENT, mode, Rig::Get().FloorPath()},
          Rig::Get().ClientEnvironment()));
    }
    for (auto& child : children_) {
      if (child->ReadLine() != "ready") throw std::runtime_error("client process failed");
    }
  }
  // One round: every client makes `calls` calls; returns the wall time of the round.
  double Round(long calls) {
    auto start = std::chrono::steady_clock::now();
    for (auto& child : children_) child->WriteLine("run " + std::to_string(calls));
    for (auto& child : children_) {
      if (child->ReadLine() != "done") throw std::runtime_error("client process lost its server");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  pid_t Pid(std::size_t index) const { return children_.at(index)->pid(); }

 private:
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

void FanIn(benchmark::State& state, const std::string& mode) {
  const int processes = static_cast<int>(state.range(0));
  const long callsPerRound = Smoke() ? 10 : 400;
  Rig::Get();
  ClientPool pool(mode, processes);
  for (auto _ : state) state.SetIterationTime(pool.Round(callsPerRound));
  state.SetItemsProcessed(state.iterations() * processes * callsPerRound);
}

// ---- The processor time of an idle connection ----

// A client process of its own (the load client) opens a connection to the benchmark server,
// makes one call and stays idle; the processor time and wake-ups of that process and of the
// server over the idle time are what the connection costs. The server holds the suite's own
// connection beside it, idle too.
void IdleConnection(benchmark::State& state) {
  const auto idle = std::chrono::milliseconds(Smoke() ? 50 : 5000);
  const pid_t server = Rig::Get().ServerPid();
  for (auto _ : state) {
    ClientPool pool("service", 1);
    pool.Round(1);
    const pid_t client = pool.Pid(0);
    // Wake-ups outside the clocks' readings.
    const long clientWakeups = ProcessWakeups(client);
    const long serverWakeups = ProcessWakeups(server);
    const double clientCpu = ProcessCpuUs(client);
    const double serverCpu = ProcessCpuUs(server);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle);
    const auto end = std::chrono::steady_clock::now();
    state.counters["client_cpu_us"] = ProcessCpuUs(client) - clientCpu;
    state.counters["server_cpu_us"] = ProcessCpuUs(server) - serverCpu;
    state.counters["client_wakeups"] = static_cast<double>(ProcessWakeups(client) - clientWakeups);
    state.counters["server_wakeups"] = static_cast<double>(ProcessWakeups(server) - serverWakeups);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["idle_s"] = std::chrono::duration<double>(end - start).count();
  }
}

// ---- Memory ----

long ServerResidentKib() {
  return ProcessStats::Of(Rig::Get().ServerPid()).residentKib;
}

// Server memory held by idle connections: each made with Connect and a session, then left alone.
void IdleConnections(benchmark::State& state) {
  const int count = Smoke() ? 20 : 1000;
  for (auto _ : state) {
    long before = ServerResidentKib();
    std::vector<std::shared_ptr<karvi::IServerSession>> sessions;
    for (int i = 0; i < count; ++i) {
      sessions.push_back(karvi::IPersist::Connect()->registerClient("idle"));
    }
    long after = ServerResidentKib();
    state.counters["server_rss_kib"] = static_cast<double>(after - before);
    state.counters["server_kib_per_connection"] = static_cast<double>(after - before) / count;
    state.counters["connections"] = count;
  }
}

// Memory per live stub: fresh resources fetched on one connection and held, so the server keeps
// one stub (and its small resource object) and the client one proxy for each.
void LiveStubs(benchmark::State& state) {
  const int count = Smoke() ? 1000 : 100000;
  karvi::IResource& root = Rig::Get().Root();
  for (auto _ : state) {
    long serverBefore = ServerResidentKib();
    long clientBefore = ProcessStats::OfSelf().residentKib;
    std::vector<std::shared_ptr<karvi::IResource>> held;
    held.reserve(count);
    for (int i = 0; i < count; ++i) held.push_back(root.getChildResource(i));
    long serverAfter = ServerResidentKib();
    long clientAfter = ProcessStats::OfSelf().residentKib;
    state.counters["server_bytes_per_stub"] =
        static_cast<double>(serverAfter - serverBefore) * 1024.0 / count;
    state.counters["client_bytes_per_proxy"] =
        static_cast<double>(clientAfter - clientBefore) * 1024.0 / count;
    state.counters["stubs"] = count;
  }
}

void RegisterAll() {
  using benchmark::RegisterBenchmark;
  for (Placement placement : {Placement::kOneCpu, Placement::kTwoCpus}) {
    const std::string at = std::string("/") + PlacementName(placement);
    RegisterBenchmark(("floor/tiny" + at).c_str(), FloorTiny, placement);
    RegisterBenchmark(("karvi/tiny" + at).c_str(), Tiny, placement);
    RegisterBenchmark(("floor/get_plain" + at).c_str(), FloorGet, placement, FloorOp::kGetPlain);
    RegisterBenchmark(("floor/get_api" + at).c_str(), FloorGet, placement, FloorOp::kGetApi);
    RegisterBenchmark(("karvi/get_all_attributes" + at).c_str(), GetAllAttributes, placement);
    RegisterBenchmark(("floor/set_plain" + at).c_str(), FloorSet, placement, FloorOp::kSetPlain);
    RegisterBenchmark(("floor/set_api" + at).c_str(), FloorSet, placement, FloorOp::kSetApi);
    RegisterBenchmark(("karvi/set_multiple_attribute" + at).c_str(), SetMultipleAttribute,
                      placement);
    RegisterBenchmark(("pair/tiny" + at).c_str(), PairedTiny, placement);
    RegisterBenchmark(("pair/callback" + at).c_str(), Callback, placement);
    RegisterBenchmark(("pair/get_all_attributes" + at).c_str(), PairedGetAllAttributes, placement);
    RegisterBenchmark(("pair/set_multiple_attribute" + at).c_str(), PairedSetMultipleAttribute,
                      placement);
  }
#ifdef KARVI_BENCH_CAPNP
  for (Placement placement : {Placement::kOneCpu, Placement::kTwoCpus}) {
    const std::string at = std::string("/") + PlacementName(placement);
    RegisterBenchmark(("capnp/tiny" + at).c_str(), CapnpTiny, placement);
    RegisterBenchmark(("capnp/get_all_attributes" + at).c_str(), CapnpGetAllAttributes, placement);
    RegisterBenchmark(("pair/capnp_get_all_attributes" + at).c_str(), PairedCapnpGetAllAttributes,
                      placement);
  }
#endif
  RegisterBenchmark("floor/tiny_pipelined", FloorPipelined)->Threads(8)->UseRealTime();
  RegisterBenchmark("karvi/tiny_threads", TinyThreads)->Threads(1)->Threads(8)->UseRealTime();
  for (const char* mode : {"raw", "service"}) {
    RegisterBenchmark(std::strcmp(mode, "raw") == 0 ? "floor/fanin" : "karvi/fanin", FanIn,
                      std::string(mode))
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  RegisterBenchmark("karvi/idle_connections", IdleConnections)->Iterations(1)->Repetitions(1);
  RegisterBenchmark("karvi/live_stubs", LiveStubs)->Iterations(1)->Repetitions(1);
  RegisterBenchmark("karvi/idle_connection", IdleConnection)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace karvibench

int main(int argc, char** argv) {
  karvibench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The server process is started from this thread: it dies with the thread that started it
  // (PR_SET_PDEATHSIG), and a benchmark's own threads end between its runs.
  karvibench::StartRig();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
