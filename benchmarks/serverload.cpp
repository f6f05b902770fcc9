// The example server under a mixed load of many client processes: gets, sets, bulk reads and
// path lookups, with every set heard by the listeners of several other clients. One run prints
// calls/s, p50/p99 per kind of call and the callbacks delivered per second with their lateness
// (from the write's start to the listener), and reports them as counters.
//
// Each client is this binary re-run as "client N": it makes /N with eight attributes, listens to
// the resources of the next W clients (the benchmark's second argument), runs the mix until told to
// stop, and writes its samples (kind and microseconds) to a file of its own. Lateness is measured
// on the monotonic clock, which all processes of the machine share.
#include <benchmark/benchmark.h>
#include <karvi/karvi.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace karvi = vornak::iface::karvi;
using Clock = std::chrono::steady_clock;

// The order matters: kNames is indexed by it, the kinds before kCallback are summed as calls, and
// kKinds sizes the arrays and bounds the kinds read back from the sample files.
enum Kind : std::uint8_t { kGet, kSet, kBulk, kPath, kCallback, kKinds };
const char* const kNames[kKinds] = {"get", "set", "bulk", "path", "callback"};
constexpr int kAttributes = 8;

// Unset, empty and exactly "0" mean a full run; other values, even "00", choose the short one.
bool Smoke() {
  const char* value = std::getenv("KARVI_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The result also travels as an attribute's text and is subtracted in another process, so the unit
// and the clock must stay the same on both sides.
std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Written to the sample files as raw memory, padding included, and read back with this same
// struct. That works because the clients run the same executable as the process that reads them.
struct Sample {
  std::uint8_t kind;
  std::uint32_t micros;
};

// Collects samples from the calling thread and the listener threads.
class Samples {
 public:
  void add(Kind kind, std::int64_t micros) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative duration becomes 0, and one too long for 32 bits (about 71 minutes) becomes the
    // largest value instead of wrapping round to a small one.
    samples_.push_back({kind, static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                  micros, 0, std::numeric_limits<std::uint32_t>::max()))});
  }
  void write(const std::string& path) {
    // Notifications may still be adding samples while the file is written; what is added later
    // doesn't reach the file.
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples_.data()),
              static_cast<std::streamsize>(samples_.size() * sizeof(Sample)));
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// Hears the sets of watched clients: their values are the writer's start time.
struct Listener : karvi::INotifyAttribute {
  explicit Listener(Samples& samples) : samples_(samples) {}
  void notifyAttribute(const karvi::NotifyAttributeData& data) override {
    // The initial "0" and text that isn't a number parse to 0 and are not counted. A value of
    // 5000000 heard at 5000850 gives a lateness of 850 us.
    const std::int64_t written = std::strtoll(data.getStrValue().c_str(), nullptr, 10);
    if (written > 0) {
      samples_.add(kCallback, NowUs() - written);
    }
  }
  // Only a reference, so the Samples object has to outlive the last notification.
  Samples& samples_;
};

std::shared_ptr<karvi::IResource> At(karvi::IServerSession& session, const std::string& path) {
  bool found = false;
  auto resource = session.getResourceByPath(path, found);
  return found ? resource : nullptr;
}

// The client process: commands on stdin, answers on stdout.
int ClientMain(int number, int clients, int watching, const std::string& samplesPath) {
  std::shared_ptr<karvi::IPersist> persist;
  // The server may still be starting.
  for (int attempt = 0; attempt < 500 && !persist; ++attempt) {
    try {
      persist = karvi::IPersist::Connect();
    } catch (const std::exception&) {
    }
    if (!persist) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!persist) {
    // Ending before "ready" is printed makes the parent's ReadLine throw, so a client that can't
    // connect fails the run instead of leaving it short of one.
    return 1;
  }
  auto session = persist->registerClient("load " + std::to_string(number));
  const std::string own = "/" + std::to_string(number);
  bool created = false;
  // The resource is made before "ready" is printed. The parent sends "watch" only when all clients
  // are ready, so the neighbours' resources can be looked up by then.
  auto mine = session->getRoot()->createChildResource(
      number,
      karvi::ResourceProperties(false, karvi::ACCESSTYPE_READ_WRITE, false,
                                karvi::BACKUPTYPE_INHERIT),
      created);
  // The attributes start at "0", which Listener does not take for a start time.
  for (int id = 1; id <= kAttributes; ++id) {
    mine->createAttribute(karvi::AttributeItem(id, "0", std::nullopt, 0));
  }
  // The flush of std::endl is needed in these answers: stdout is a pipe here, and the parent
  // blocks until the line arrives.
  std::cout << "ready" << std::endl;

  Samples samples;
  auto listener = std::make_shared<Listener>(samples);
  std::vector<std::shared_ptr<karvi::IResource>> watched;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "watch") {
      // The clients form a ring: with 64 clients and 16 watched, client 62 takes 63 and then 0 to
      // 14. The limit of clients - 1 stops the ring before it reaches this client again, so a
      // smoke run with 4 clients watches 3.
      for (int i = 1; i <= std::min(watching, clients - 1); ++i) {
        auto other = At(*session, "/" + std::to_string((number + i) % clients));
        if (other) {
          other->notifyAttributeRequest37(listener);
          // Kept so that "finish" can take the listener off the same resources.
          watched.push_back(other);
        }
      }
      std::cout << "watching" << std::endl;
    } else if (line.rfind("go ", 0) == 0) {
      // The number after "go " is the run's length in milliseconds. The deadline is checked
      // between calls, so the last call may end after it.
      const auto until = Clock::now() + std::chrono::milliseconds(std::atol(line.c_str() + 3));
      // Seeding with the client's number gives the clients different sequences of calls, and the
      // same client the same sequence in a later run.
      std::mt19937 random(static_cast<unsigned>(number));
      karvi::AttributePaths paths;
      for (int id = 1; id <= kAttributes; ++id) {
        paths.push_back(":" + std::to_string(id));
      }
      while (Clock::now() < until) {
        // The roll of 0 to 99 sets the mix: 50% gets, 20% sets, 15% bulk reads and 15% path
        // lookups.
        const unsigned roll = random() % 100;
        const int id = 1 + static_cast<int>(random() % kAttributes);
        // Taken before the call is chosen, because a set sends this very value: the set's own
        // duration and the lateness at its listeners are counted from the same moment.
        const std::int64_t start = NowUs();
        Kind kind;
        if (roll < 50) {
          kind = kGet;
          mine->getStringAttribute(id);
        } else if (roll < 70) {
          kind = kSet;
          mine->setStringAttribute(id, std::to_string(start));
        } else if (roll < 85) {
          kind = kBulk;
          mine->getAllAttributes(false);
        } else {
          kind = kPath;
          bool found = false;
          session->getStringAttributeByPath(own + ":" + std::to_string(id), found);
        }
        samples.add(kind, NowUs() - start);
      }
      std::cout << "ran" << std::endl;
    } else if (line == "finish") {
      // The listeners are taken off before the samples are written, and "finished" follows only
      // when the file has been closed, so the parent can read it from then on.
      for (auto& other : watched) {
        other->notifyAttributeRequest38(listener);
      }
      samples.write(samplesPath);
      std::cout << "finished" << std::endl;
    }
  }
  // "finish" does not leave the loop; it ends when the parent closes this process's stdin.
  return 0;
}

// The index is rounded down: for 10 values, 0.99 * 9 = 8.91 picks index 8, the second largest. The
// vector is reordered, so anything that depends on its order must be read before this call. An
// empty vector gives 0.
double Percentile(std::vector<std::uint32_t>& values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void BM_ServerMixedLoad(benchmark::State& state) {
  const int clients = Smoke() ? 4 : static_cast<int>(state.range(0));
  const int watching = static_cast<int>(state.range(1));
  const int runMs = Smoke() ? 200 : 30000;
  const std::string dir = karvibench::MakeTempDirectory("karvi-serverload");
  // The server and the clients are given the same runtime directory, a fresh one for this
  // benchmark.
  const std::string runtime = "BRENN_RUNTIME_DIR=" + dir;
  for (auto _ : state) {
    karvibench::ChildProcess server({KARVI_SERVER_BIN, "--db", dir + "/karvi.db"}, {runtime});
    std::vector<std::unique_ptr<karvibench::ChildProcess>> loads;
    for (int n = 0; n < clients; ++n) {
      // The order of the arguments must match what main passes on to ClientMain: number, clients,
      // watching, samples path.
      loads.push_back(std::make_unique<karvibench::ChildProcess>(
          std::vector<std::string>{karvibench::SelfExecutable(), "client", std::to_string(n),
                                   std::to_string(clients), std::to_string(watching),
                                   dir + "/samples" + std::to_string(n)},
          std::vector<std::string>{runtime}));
    }
    // The command goes to all clients before the first answer is awaited, so that they work at the
    // same time. Waiting for all answers makes it a barrier between the phases; an empty command
    // only waits. The timeout of 60 s has to stay above the 30 s of a full run.
    auto all = [&](const std::string& command, const std::string& answer) {
      if (!command.empty()) {
        for (auto& load : loads) load->WriteLine(command);
      }
      for (auto& load : loads) {
        if (load->ReadLine(60000) != answer) throw std::runtime_error("client did not " + answer);
      }
    };
    all("", "ready");
    all("watch", "watching");
    const auto start = Clock::now();
    all("go " + std::to_string(runMs), "ran");
    // The span runs from sending "go" to the last client's "ran", so it is slightly longer than
    // runMs.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Callbacks still on their way arrive meanwhile; their lateness counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(Smoke() ? 100 : 1000));
    all("finish", "finished");
    for (auto& load : loads) load->Finish();
    loads.clear();
    // The clients are gone before the server is told to end. If it hasn't ended after 5 s, the
    // ChildProcess destructor kills it.
    server.Signal(SIGTERM);
    server.Wait(5000);

    std::vector<std::uint32_t> byKind[kKinds];
    for (int n = 0; n < clients; ++n) {
      std::ifstream in(dir + "/samples" + std::to_string(n), std::ios::binary);
      Sample sample{};
      // Only whole records are taken; a partial one at the end of a file fails the read and ends
      // the loop.
      while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        // The kind comes from a file and is used as an array index, hence the check.
        if (sample.kind < kKinds) byKind[sample.kind].push_back(sample.micros);
      }
    }
    std::size_t calls = 0;
    // Callbacks are left out of the calls: they are results of sets that were already counted, and
    // have a rate of their own.
    for (int kind = kGet; kind < kCallback; ++kind) calls += byKind[kind].size();
    state.SetIterationTime(seconds);
    state.counters["calls_per_s"] = static_cast<double>(calls) / seconds;
    state.counters["callbacks_per_s"] = static_cast<double>(byKind[kCallback].size()) / seconds;
    std::printf("%d clients each heard by %d, %.1f s: %.0f calls/s, %.0f callbacks/s\n", clients,
                watching, seconds, static_cast<double>(calls) / seconds,
                static_cast<double>(byKind[kCallback].size()) / seconds);
    for (int kind = kGet; kind < kKinds; ++kind) {
      auto& values = byKind[kind];
      const double count = static_cast<double>(values.size());
      const double p50 = Percentile(values, 0.50);
      const double p99 = Percentile(values, 0.99);
      const double max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
      state.counters[std::string(kNames[kind]) + "_p50_us"] = p50;
      state.counters[std::string(kNames[kind]) + "_p99_us"] = p99;
      std::printf("  %-8s %9.0f  p50 %8.0f us  p99 %8.0f us  max %9.0f us\n", kNames[kind], count,
                  p50, p99, max);
      if (kind == kCallback) state.counters["callback_max_us"] = max;
    }
    std::fflush(stdout);
  }
  karvibench::RemoveTree(dir);
}
// Arguments: client processes, and how many other clients' listeners hear each set.
BENCHMARK(BM_ServerMixedLoad)
    ->Args({64, 16})
    ->Args({64, 32})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A watcher that answers each notification only after `answerMs` (or at the end of the run).
class SlowListener : public karvi::INotifyAttribute {
 public:
  explicit SlowListener(int answerMs) : answerMs_(answerMs) {}
  void notifyAttribute(const karvi::NotifyAttributeData&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases the mutex, so notifications that overlap can wait side by side on one
    // listener. The predicate keeps a spurious wake-up from shortening the delay and lets a
    // notification that comes after end() return at once.
    ended_.wait_for(lock, std::chrono::milliseconds(answerMs_), [this] { return end_; });
  }
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = true;
    ended_.notify_all();
  }

 private:
  const int answerMs_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool end_ = false;
};

// When each value reached a healthy watcher.
class HeardAt : public karvi::INotifyAttribute {
 public:
  void notifyAttribute(const karvi::NotifyAttributeData& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The writer numbers its values from 1, so the value tells which write this time belongs to.
    heard_.emplace_back(std::atoi(data.getStrValue().c_str()), NowUs());
  }
  // Returns a copy, so the caller can go through it without the lock while further notifications
  // arrive.
  std::vector<std::pair<int, std::int64_t>> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::int64_t>> heard_;
};

// -1 when the process can't be read; the callers take a maximum that starts at 0, so a failed
// reading doesn't change it.
long ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// Makes up to 500 tries with 20 ms between them, about 10 s plus the attempts, and throws when
// none gave a connection.
std::shared_ptr<karvi::IPersist> ConnectWhenServing() {
  for (int attempt = 0; attempt < 500; ++attempt) {
    try {
      if (auto persist = karvi::IPersist::Connect()) return persist;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the server did not start");
}

// The resource /1 with attribute 1, which the runs below watch.
std::shared_ptr<karvi::IResource> MakeWatched(karvi::IServerSession& session) {
  bool created = false;
  auto watched = session.getRoot()->createChildResource(
      1,
      karvi::ResourceProperties(false, karvi::ACCESSTYPE_READ_WRITE, false,
                                karvi::BACKUPTYPE_INHERIT),
      created);
  watched->createAttribute(karvi::AttributeItem(1, "0", std::nullopt, 0));
  return watched;
}

// The slow watchers' process: `watchers` connections, each with a listener of /1 that answers
// after `answerMs`; it prints "watching", then holds them until its input ends.
int SlowWatchersMain(int watchers, int answerMs) {
  // One listener serves all connections of this process, so a single end() releases all their
  // waiting notifications.
  auto listener = std::make_shared<SlowListener>(answerMs);
  // Members are destroyed in reverse order, so the resource is let go before its session and the
  // session before its connection.
  struct Watcher {
    std::shared_ptr<karvi::IPersist> persist;
    std::shared_ptr<karvi::IServerSession> session;
    std::shared_ptr<karvi::IResource> resource;
  };
  std::vector<Watcher> all;
  for (int i = 0; i < watchers; ++i) {
    Watcher w;
    w.persist = ConnectWhenServing();
    w.session = w.persist->registerClient("slow watcher");
    bool found = false;
    w.resource = w.session->getResourceByPath("/1", found);
    // Ending without having printed "watching" makes the parent's ReadLine throw.
    if (!found) return 1;
    w.resource->notifyAttributeRequest37(listener);
    all.push_back(std::move(w));
  }
  std::cout << "watching" << std::endl;
  // Lines are read and dropped; the loop just holds the connections until the parent's Finish
  // closes the pipe.
  for (std::string line; std::getline(std::cin, line);) {
  }
  // Wakes the notifications still in their delay before the connections go, so they need not sit
  // out the rest of answerMs.
  listener->end();
  return 0;
}

// Watchers that answer each notification late but within the listener deadline (300 of them,
// 4.5 s each, against the server's 5 s), each on a connection of its own, in processes of
// their own, and one healthy watcher of the same attribute in this process; 20 writes 0.5 s
// apart. Reports how many values the healthy watcher heard, how late (from the write's start),
// and the server's threads at their most.
void BM_SlowWatchers(benchmark::State& state) {
  // The argument 0 gives the figures without slow watchers, to compare the others with. A smoke
  // run uses 4 in both cases.
  const int slow = Smoke() ? 4 : static_cast<int>(state.range(0));
  const int answerMs = Smoke() ? 200 : 4500;
  const int writes = Smoke() ? 3 : 20;
  const int everyMs = Smoke() ? 100 : 500;
  // This process is a client too, so the directory is set in its own environment besides being
  // passed to the children.
  const std::string dir = karvibench::MakeTempDirectory("karvi-slowwatchers");
  ::setenv("BRENN_RUNTIME_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    karvibench::ChildProcess server({KARVI_SERVER_BIN, "--db", dir + "/karvi.db"},
                                    {"BRENN_RUNTIME_DIR=" + dir});
    auto persist = ConnectWhenServing();
    auto session = persist->registerClient("writer");
    // Made before the slow watchers start, since they look up /1 once and exit when it isn't
    // there.
    auto watched = MakeWatched(*session);
    // A hundred to a process: the server admits a bounded number of connections per process.
    std::vector<std::unique_ptr<karvibench::ChildProcess>> slowWatchers;
    // 300 watchers become three processes of 100, 250 would become 100, 100 and 50, and 0 starts
    // none.
    for (int left = slow; left > 0; left -= 100) {
      slowWatchers.push_back(std::make_unique<karvibench::ChildProcess>(
          std::vector<std::string>{karvibench::SelfExecutable(), "slow",
                                   std::to_string(std::min(left, 100)), std::to_string(answerMs)},
          std::vector<std::string>{"BRENN_RUNTIME_DIR=" + dir}));
    }
    for (auto& watchers : slowWatchers) {
      if (watchers->ReadLine(120000) != "watching") {
        throw std::runtime_error("the slow watchers did not start");
      }
    }
    auto healthy = std::make_shared<HeardAt>();
    // Registered only once the slow watchers have all reported, so the first write already meets
    // the full set of them.
    watched->notifyAttributeRequest37(healthy);

    std::vector<std::int64_t> writtenAt;
    long threads = 0;
    for (int i = 1; i <= writes; ++i) {
      // The write of value i has its start time at index i - 1, which is how the lags are matched
      // below.
      writtenAt.push_back(NowUs());
      watched->setIntAttribute(1, i);
      // A reading after each write and one at the end; a peak between two readings is not seen.
      threads = std::max(threads, ThreadsOf(server.pid()));
      // The pause starts when the write has returned, so a slow write pushes the later ones back
      // instead of bunching them up.
      std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(everyMs));
    }
    // Gives the last value time to arrive; what comes later than this counts as not heard.
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    threads = std::max(threads, ThreadsOf(server.pid()));
    std::vector<std::uint32_t> lags;
    for (const auto& [value, at] : healthy->heard()) {
      // Keeps the index into writtenAt in range and drops values that are not from these writes,
      // such as the initial 0.
      if (value >= 1 && value <= writes) {
        // Microseconds to whole milliseconds, rounded down: a lag of 2999 us is reported as 2 ms.
        lags.push_back(static_cast<std::uint32_t>((at - writtenAt[value - 1]) / 1000));
      }
    }
    // The order of the teardown: the healthy listener goes first, then the slow processes, then
    // this process's resource, session and connection, and the server last, once its clients are
    // done.
    watched->notifyAttributeRequest38(healthy);
    for (auto& watchers : slowWatchers) watchers->Finish();
    watched.reset();
    session.reset();
    persist.reset();
    server.Signal(SIGTERM);
    server.Wait(5000);

    // Must be read before Percentile, which reorders the lags; until then the front is the first
    // value heard.
    const double firstMs = lags.empty() ? 0 : lags.front();
    const double maxMs = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    const double p50Ms = Percentile(lags, 0.5);
    // The nominal length of the writing, 20 * 500 ms = 10 s in a full run, not a measured time;
    // the results are in the counters.
    state.SetIterationTime(static_cast<double>(writes * everyMs) / 1000.0);
    state.counters["heard"] = static_cast<double>(lags.size());
    state.counters["lag_first_ms"] = firstMs;
    state.counters["lag_p50_ms"] = p50Ms;
    state.counters["lag_max_ms"] = maxMs;
    state.counters["server_threads_max"] = static_cast<double>(threads);
    std::printf(
        "%d slow watchers (%d ms each): the healthy one heard %zu of %d, first %.0f ms, "
        "p50 %.0f ms, max %.0f ms late; server threads at most %ld\n",
        slow, answerMs, lags.size(), writes, firstMs, p50Ms, maxMs, threads);
    std::fflush(stdout);
  }
  karvibench::RemoveTree(dir);
}
BENCHMARK(BM_SlowWatchers)
    ->Arg(0)
    ->Arg(300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

struct Nobody : karvi::INotifyAttribute {
  void notifyAttribute(const karvi::NotifyAttributeData&) override {}
};

// One connection registers 100,000 distinct listeners on one resource (the bounds raised past
// that) while another connection reads an attribute in a loop. Reports the time per
// registration over the first and the last tenth, and the reads' p99 and slowest.
void BM_ListenerRegistrations(benchmark::State& state) {
  // The count must be at least 10, because a tenth of it is a divisor below.
  const int count = Smoke() ? 1000 : static_cast<int>(state.range(0));
  const std::string dir = karvibench::MakeTempDirectory("karvi-registrations");
  ::setenv("BRENN_RUNTIME_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    karvibench::ChildProcess server(
        {KARVI_SERVER_BIN, "--db", dir + "/karvi.db", "--client-listeners", "10000000",
         "--resource-listeners", "10000000"},
        {"BRENN_RUNTIME_DIR=" + dir});
    auto registering = ConnectWhenServing()->registerClient("registering");
    auto watched = MakeWatched(*registering);
    // No retry is needed here, as the first connection has shown that the server is serving.
    auto reading = karvi::IPersist::Connect()->registerClient("reading");
    bool found = false;
    auto read = reading->getResourceByPath("/1", found);
    std::atomic<bool> done{false};
    // Belongs to the reader thread until it is joined, so it needs no lock.
    std::vector<std::uint32_t> reads;
    std::thread reader([&] {
      while (!done.load()) {
        const std::int64_t start = NowUs();
        read->getStringAttribute(1);
        reads.push_back(static_cast<std::uint32_t>(NowUs() - start));
      }
    });
    std::vector<std::shared_ptr<Nobody>> listeners;
    const int tenth = count / 10;
    std::int64_t firstTenth = 0;
    std::int64_t lastTenth = 0;
    for (int i = 0; i < count; ++i) {
      // A new object for each registration makes the listeners distinct, and the vector holds them
      // for the whole run. Creating them stays outside the timed span.
      listeners.push_back(std::make_shared<Nobody>());
      const std::int64_t start = NowUs();
      watched->notifyAttributeRequest37(listeners.back());
      const std::int64_t took = NowUs() - start;
      // With 100,000 registrations these are the first 10,000 and those from index 90,000 on; the
      // ones between are timed but not added up.
      if (i < tenth) firstTenth += took;
      if (i >= count - tenth) lastTenth += took;
    }
    // The flag ends the reader after its current call, and the join must come before the reads are
    // evaluated.
    done = true;
    reader.join();
    const double firstUs = static_cast<double>(firstTenth) / tenth;
    const double lastUs = static_cast<double>(lastTenth) / tenth;
    const double readMax = reads.empty() ? 0 : *std::max_element(reads.begin(), reads.end());
    const double readP99 = Percentile(reads, 0.99);
    // A fixed value, since manual timing needs one; what was measured is in the counters.
    state.SetIterationTime(1);
    state.counters["first_tenth_us"] = firstUs;
    state.counters["last_tenth_us"] = lastUs;
    state.counters["read_p99_us"] = readP99;
    state.counters["read_max_us"] = readMax;
    std::printf(
        "%d registrations on one resource: %.1f us each over the first tenth, %.1f us over "
        "the last; another client's reads p99 %.0f us, slowest %.0f us\n",
        count, firstUs, lastUs, readP99, readMax);
    std::fflush(stdout);
    // The client side is released before the server is stopped: listeners, then each resource
    // before the session it came from.
    listeners.clear();
    read.reset();
    reading.reset();
    watched.reset();
    registering.reset();
    server.Signal(SIGTERM);
    server.Wait(5000);
  }
  karvibench::RemoveTree(dir);
}
BENCHMARK(BM_ListenerRegistrations)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before the benchmark library sees the arguments, and return
  // without running a benchmark. The counts are checked first so that the argv entries used are
  // there.
  if (argc >= 6 && std::strcmp(argv[1], "client") == 0) {
    return ClientMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  if (argc >= 4 && std::strcmp(argv[1], "slow") == 0) {
    return SlowWatchersMain(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
