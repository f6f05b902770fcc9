// Socket benchmarks: the library's calls between two processes, each beside the raw floor that
// moves the same bytes in the same pair of processes (one server process hosts both). Run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving so that floor and figure
// repetitions alternate; scripts/bench.sh does that and prints the table.
#include <benchmark/benchmark.h>
#include <karvi/karvi.h>
#include <kel/kel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchservice.h"
#include "process.h"
#include "procstats.h"
#include "rawframe.h"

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
// setMultipleAttribute(items): the header and the list; a bool back.
Exchange BulkSet() {
  return {
      kHeader + static_cast<std::uint32_t>(karvi::AttributeItemsMarshaller::SizeOf(BulkItems())),
      1};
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
  std::mutex& RawMutex() { return rawMutex_; }
  karvi::IResource& Root() { return *root_; }
  // Environment entries that lead a client process to this run's server.
  std::vector<std::string> ClientEnvironment() const { return {"BRENN_RUNTIME_DIR=" + dir_}; }

 private:
  Rig() : dir_(MakeTempDirectory("karvi-bench")) {
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KARVI_BENCH_SERVER, "--floor", FloorPath(), "--service"},
        std::vector<std::string>{"BRENN_RUNTIME_DIR=" + dir_, "BRENN_MAX_STUBS=250000",
                                 "BRENN_MAX_CONNECTIONS=5000"});
    if (server_->ReadLine() != "ready") throw std::runtime_error("benchmark server failed");
    raw_ = RawChannel::Connect(FloorPath());
    ::setenv("BRENN_RUNTIME_DIR", dir_.c_str(), 1);
    session_ = karvi::IPersist::Connect()->registerClient("bench");
    root_ = session_->getRoot();
  }
  ~Rig() {
    root_.reset();
    session_.reset();
    raw_.reset();
    server_.reset();
    RemoveTree(dir_);
  }

  std::string dir_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<RawChannel> raw_;
  std::mutex rawMutex_;
  std::shared_ptr<karvi::IServerSession> session_;
  std::shared_ptr<karvi::IResource> root_;
};

// ---- Floors ----

void FloorCall(benchmark::State& state, RawChannel& channel, Exchange exchange) {
  if (!channel.Call(exchange.request, exchange.reply)) state.SkipWithError("floor server gone");
}

void Floor(benchmark::State& state, Exchange exchange) {
  RawChannel& channel = Rig::Get().Raw();
  for (auto _ : state) FloorCall(state, channel, exchange);
  state.SetItemsProcessed(state.iterations());
}

// Threads share one raw socket; a mutex keeps each request and its reply together.
void FloorShared(benchmark::State& state, Exchange exchange) {
  Rig& rig = Rig::Get();
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(rig.RawMutex());
    FloorCall(state, rig.Raw(), exchange);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- The library's calls ----

void Tiny(benchmark::State& state) {
  karvi::IResource& root = Rig::Get().Root();
  for (auto _ : state) benchmark::DoNotOptimize(root.getResourceId());
  state.SetItemsProcessed(state.iterations());
}

void GetAllAttributes(benchmark::State& state) {
  karvi::IResource& root = Rig::Get().Root();
  for (auto _ : state) {
    auto items = root.getAllAttributes(false);
    if (items.size() != static_cast<std::size_t>(kBulkItems)) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}

void SetMultipleAttribute(benchmark::State& state) {
  karvi::IResource& root = Rig::Get().Root();
  const auto& items = BulkItems();
  for (auto _ : state) benchmark::DoNotOptimize(root.setMultipleAttribute(items));
  state.SetItemsProcessed(state.iterations());
}

class CountingListener : public karvi::INotifyResource {
 public:
  void notifyResource(const karvi::NotifyResourceData&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> calls{0};
};

// The server calls the listener back before it answers: request, callback, callback reply,
// reply. The server keeps the listener, so repeated calls reuse its stub and proxy.
void Callback(benchmark::State& state) {
  karvi::IResource& root = Rig::Get().Root();
  auto listener = std::make_shared<CountingListener>();
  for (auto _ : state) root.notifyResourceRequest39(listener);
  if (listener->calls.load() < static_cast<long>(state.iterations())) {
    state.SkipWithError("listener not called back");
  }
  state.SetItemsProcessed(state.iterations());
}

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
  const Exchange bulkGet = BulkGet();
  const Exchange bulkSet = BulkSet();
  RegisterBenchmark("floor/tiny", Floor, kTiny);
  RegisterBenchmark("karvi/tiny", Tiny);
  RegisterBenchmark("floor/get_all_attributes", Floor, bulkGet);
  RegisterBenchmark("karvi/get_all_attributes", GetAllAttributes);
  RegisterBenchmark("floor/set_multiple_attribute", Floor, bulkSet);
  RegisterBenchmark("karvi/set_multiple_attribute", SetMultipleAttribute);
  RegisterBenchmark("floor/tiny_shared", FloorShared, kTiny)->Threads(8)->UseRealTime();
  RegisterBenchmark("karvi/tiny_shared", Tiny)->Threads(8)->UseRealTime();
  RegisterBenchmark("karvi/callback", Callback);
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
}

}  // namespace
}  // namespace karvibench

int main(int argc, char** argv) {
  karvibench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
