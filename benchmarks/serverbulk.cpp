// Bulk changes to the example server, as a load of a dump makes them: 1,000 resources with 10
// attributes each, one call per resource and per attribute (11,000 changes), from the threads of
// one client process, which share one connection or have one each. Every change is answered only
// once it is durable, so the figure is bound by the commits (an fsync each): changes that are in
// flight together share a commit, and the runs with more threads show how far. On one connection
// the runtime serves the requests mostly in turn (docs/threading.md), so that only connections
// of their own put many changes in flight together.
#include <benchmark/benchmark.h>
#include <karvi/karvi.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace karvi = vornak::iface::karvi;
using Clock = std::chrono::steady_clock;

constexpr int kAttributes = 10;

bool Smoke() {
  const char* value = std::getenv("KARVI_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The server's session, once it serves.
std::shared_ptr<karvi::IServerSession> Session() {
  const auto giveUp = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      if (auto persist = karvi::IPersist::Connect()) {
        if (auto session = persist->registerClient("serverbulk")) {
          return session;
        }
      }
    } catch (const std::runtime_error&) {
      // not serving yet
    }
    if (Clock::now() > giveUp) {
      throw std::runtime_error("karvi-server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BM_ServerBulkLoad(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool shared = state.range(1) == 1;
  const int resources = Smoke() ? 40 : 1000;
  const std::string dir = karvibench::MakeTempDirectory("karvi-serverbulk");
  setenv("BRENN_RUNTIME_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    karvibench::ChildProcess server(
        {KARVI_SERVER_BIN, "--db", dir + "/karvi" + std::to_string(threads) + ".db"},
        {"BRENN_RUNTIME_DIR=" + dir});
    std::vector<std::shared_ptr<karvi::IServerSession>> sessions{Session()};
    while (!shared && static_cast<int>(sessions.size()) < threads) {
      sessions.push_back(Session());
    }
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        auto root = sessions[shared ? 0 : static_cast<std::size_t>(t)]->getRoot();
        for (int id = next++; id < resources; id = next++) {
          bool made = false;
          auto resource = root->createChildResource(
              id,
              karvi::ResourceProperties(false, karvi::ACCESSTYPE_READ_WRITE, false,
                                        karvi::BACKUPTYPE_INHERIT),
              made);
          if (!made) {
            ++failed;
            continue;
          }
          for (int a = 1; a <= kAttributes; ++a) {
            if (!resource->createAttribute(
                    karvi::AttributeItem(a, "value " + std::to_string(a), std::nullopt, 0))) {
              ++failed;
            }
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sessions.clear();
    server.Signal(SIGTERM);
    server.Wait(5000);
    if (failed > 0) {
      state.SkipWithError((std::to_string(failed.load()) + " changes failed").c_str());
      break;
    }
    const double changes = resources * (1.0 + kAttributes);
    state.SetIterationTime(seconds);
    state.counters["changes_per_s"] = changes / seconds;
    std::printf(
        "%d threads on %s: %d resources with %d attributes each in %.2f s (%.0f "
        "changes/s)\n",
        threads, shared ? "one connection" : "a connection each", resources, kAttributes, seconds,
        changes / seconds);
    std::fflush(stdout);
  }
  karvibench::RemoveTree(dir);
}
// Arguments: the client threads, and 1 when they share one connection (0: one each).
BENCHMARK(BM_ServerBulkLoad)
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
