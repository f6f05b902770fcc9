// Socket benchmarks: the library's calls between two processes, each beside the raw floor that
// moves the same bytes in the same pair of processes. Run with --benchmark_repetitions and
// --benchmark_enable_random_interleaving so that floor and figure repetitions alternate;
// scripts/bench.sh does that and prints the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process.h"
#include "rawframe.h"

namespace karvibench {
namespace {

// Wire sizes of the calls compared, payload bytes of one frame each way.
struct Exchange {
  std::uint32_t request;
  std::uint32_t reply;
};
// getResourceId: 9-byte header; a 4-byte int back.
constexpr Exchange kTiny{9, 4};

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

 private:
  Rig() : dir_(MakeTempDirectory("karvi-bench")) {
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ExecutableDirectory() + "/karvi-bench-server", "--floor",
                                 FloorPath()},
        std::vector<std::string>{"BRENN_RUNTIME_DIR=" + dir_});
    if (server_->ReadLine() != "ready") throw std::runtime_error("benchmark server failed");
    raw_ = RawChannel::Connect(FloorPath());
  }
  ~Rig() {
    raw_.reset();
    server_.reset();
    RemoveTree(dir_);
  }

  std::string dir_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<RawChannel> raw_;
  std::mutex rawMutex_;
};

void FloorCall(benchmark::State& state, RawChannel& channel, Exchange exchange) {
  if (!channel.Call(exchange.request, exchange.reply)) state.SkipWithError("floor server gone");
}

void Floor(benchmark::State& state, Exchange exchange) {
  RawChannel& channel = Rig::Get().Raw();
  for (auto _ : state) FloorCall(state, channel, exchange);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (exchange.request + exchange.reply + 8));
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

// ---- Fan-in: client processes, each on its own connection, driven in rounds. ----

// A client process's side: connect, say "ready", then for every "run N" line make N calls and
// say "done". Ends at end of input.
int ChildMain(const std::string& mode, const std::string& directory) {
  std::unique_ptr<RawChannel> raw;
  if (mode == "raw") {
    raw = RawChannel::Connect(directory + "/floor.sock");
  } else {
    std::cerr << "unknown child mode " << mode << "\n";
    return 2;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    long calls = std::strtol(line.c_str() + 4, nullptr, 10);
    for (long i = 0; i < calls; ++i) {
      if (!raw->Call(kTiny.request, kTiny.reply)) return 1;
    }
    std::cout << "done" << std::endl;
  }
  return 0;
}

class ClientPool {
 public:
  ClientPool(const std::string& mode, int count) {
    for (int i = 0; i < count; ++i) {
      children_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{SelfExecutable(), "--child", mode, Rig::Get().Directory()},
          std::vector<std::string>{}));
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
      if (child->ReadLine() != "done") throw std::runtime_error("client process failed");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

void FanIn(benchmark::State& state, const std::string& mode) {
  const int processes = static_cast<int>(state.range(0));
  const long callsPerRound = Smoke() ? 10 : 400;
  ClientPool pool(mode, processes);
  for (auto _ : state) state.SetIterationTime(pool.Round(callsPerRound));
  state.SetItemsProcessed(state.iterations() * processes * callsPerRound);
}

void RegisterAll() {
  benchmark::RegisterBenchmark("floor/tiny", Floor, kTiny);
  benchmark::RegisterBenchmark("floor/tiny_shared", FloorShared, kTiny)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("floor/fanin", FanIn, std::string("raw"))
      ->Arg(1)
      ->Arg(8)
      ->Arg(64)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace karvibench

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    return karvibench::ChildMain(argv[2], argv[3]);
  }
  karvibench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
