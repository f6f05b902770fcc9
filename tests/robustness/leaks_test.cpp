// Long runs leave nothing behind: descriptors, threads and memory of both processes, and the
// server's objects, come back to what they were after a warm-up.
#include <gtest/gtest.h>
#include <karvi/karvi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "serviceprocess.h"

namespace karvitest {
namespace {

namespace karvi = vornak::iface::karvi;
using karvibench::ProcessStats;

// Slack for memory that allocators keep after a run (arenas, caches); a leak of even a few
// hundred bytes per cycle or call passes it many times over.
constexpr long kResidentSlackKib = 4 * 1024;
constexpr int kSettleMs = 10000;

struct Snapshot {
  ProcessStats self;
  ServiceStats server;
};

class ALongRun : public testing::Test {
 protected:
  void SetUp() override { server_.PointClientsHere(); }

  Snapshot Take() { return Snapshot{ProcessStats::OfSelf(), server_.Query()}; }

  // Connection ends are handled by the runtime's threads after the last reference goes, so the
  // counts are given a moment to come back.
  void ExpectBackAt(const Snapshot& baseline) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    Snapshot now = Take();
    while (std::chrono::steady_clock::now() < deadline &&
           (now.self.descriptors > baseline.self.descriptors ||
            now.self.threads > baseline.self.threads ||
            now.server.process.descriptors > baseline.server.process.descriptors ||
            now.server.process.threads > baseline.server.process.threads ||
            now.server.live > baseline.server.live)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = Take();
    }
    EXPECT_LE(now.self.descriptors, baseline.self.descriptors);
    EXPECT_LE(now.self.threads, baseline.self.threads);
    EXPECT_LE(now.server.process.descriptors, baseline.server.process.descriptors);
    EXPECT_LE(now.server.process.threads, baseline.server.process.threads);
    EXPECT_EQ(now.server.live, baseline.server.live);
    if (MemoryIsMeasurable()) {
      EXPECT_LE(now.self.residentKib, baseline.self.residentKib + kResidentSlackKib);
      EXPECT_LE(now.server.process.residentKib,
                baseline.server.process.residentKib + kResidentSlackKib);
    }
  }

  ServiceProcess server_;
};

void ConnectCycle() {
  auto root = karvi::IPersist::Connect()->registerClient("cycle")->getRoot();
  ASSERT_EQ(root->getResourceId(), 1);
}

TEST_F(ALongRun, OfConnectAndDisconnectCyclesLeavesNothingBehind) {
  for (int i = 0; i < 200; ++i) ConnectCycle();
  const Snapshot baseline = Take();
  const int cycles = Scaled(10000, 200);
  for (int i = 0; i < cycles; ++i) {
    ConnectCycle();
    if (HasFatalFailure()) return;
  }
  ExpectBackAt(baseline);
}

class CountingListener : public karvi::INotifyResource {
 public:
  void notifyResource(const karvi::NotifyResourceData&) override { ++calls; }
  long calls = 0;
};

// One round: a fresh reference out and back in, a fresh listener out and called back (then
// released by the server), a kept listener called back. Nine exchanges in all: six calls and
// releases from this side, two callbacks and a release from the server.
constexpr int kExchangesPerRound = 9;

void ReferenceRound(karvi::IResource& root, const std::shared_ptr<CountingListener>& kept, int i) {
  auto child = root.getChildResource(i);
  ASSERT_EQ(child->getResourceId(), i);
  ASSERT_TRUE(root.addChildResource(child));
  child.reset();
  auto fresh = std::make_shared<CountingListener>();
  root.notifyResourceRequest40(fresh);
  ASSERT_EQ(fresh->calls, 1);
  root.notifyResourceRequest39(kept);
}

// Rounds on a connection of their own, which ends with the function.
void ReferenceRounds(int rounds) {
  auto root = karvi::IPersist::Connect()->registerClient("references")->getRoot();
  auto kept = std::make_shared<CountingListener>();
  for (int i = 0; i < rounds; ++i) {
    ReferenceRound(*root, kept, i);
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(kept->calls, rounds);
  // The server lets the kept listener go; until it does, the listener's stub keeps this
  // connection open so that the server can still call it.
  root->notifyResourceRequest39(nullptr);
}

// Measured once the connection has ended: a live connection may keep reader threads that the
// runtime added while callbacks were being served, and those go with the connection.
TEST_F(ALongRun, OfCallsPassingReferencesAndListenersLeavesNothingBehind) {
  ReferenceRounds(200);
  const Snapshot baseline = Take();
  ReferenceRounds(Scaled(100000, 1000) / kExchangesPerRound);
  ExpectBackAt(baseline);
}

// Eight threads share one connection, each mixing tiny calls with calls the server answers only
// after calling the thread's listener back, while two more threads connect, call and disconnect
// over and over: every answer is right, and nothing is left once it is over.
TEST_F(ALongRun, OfThreadsSharingAConnectionWithCallbacksAndRacingConnectsLeavesNothingBehind) {
  ConnectCycle();
  ReferenceRounds(20);
  const Snapshot baseline = Take();
  {
    auto root = karvi::IPersist::Connect()->registerClient("shared")->getRoot();
    const int iterations = Scaled(2000, 100);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto listener = std::make_shared<CountingListener>();
        for (int i = 0; i < iterations; ++i) {
          if (root->getResourceId() != 1) ++wrong;
          if (i % 4 == t % 4) {
            root->notifyResourceRequest40(listener);
            if (listener->calls != i / 4 + 1) ++wrong;
          }
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < iterations / 20; ++i) {
          auto other = karvi::IPersist::Connect()->registerClient("racing")->getRoot();
          if (other->getResourceId() != 1) ++wrong;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  ExpectBackAt(baseline);
}

// A client that ends without releasing what it holds, by exiting or by being killed: the
// server frees every object of that connection.
class AClientThatNeverReleases : public testing::TestWithParam<const char*> {};

TEST_P(AClientThatNeverReleases, HasEverythingOfItsConnectionFreed) {
  ServiceProcess server;
  const ServiceStats before = server.Query();
  auto client = server.StartClient();
  const long held = Scaled(1000, 100);
  client->WriteLine("hold " + std::to_string(held));
  ASSERT_EQ(client->ReadLine(20000), "held");
  // Its session and every resource it fetched are kept alive by the stubs of its connection.
  EXPECT_EQ(server.Query().live, before.live + 1 + held);

  if (std::string(GetParam()) == "exit") {
    client->WriteLine("exit");
  } else {
    client->Signal(SIGKILL);
  }
  ASSERT_NE(client->Wait(20000), -1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  ServiceStats after = server.Query();
  while (std::chrono::steady_clock::now() < deadline &&
         (after.live != before.live || after.process.descriptors > before.process.descriptors)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = server.Query();
  }
  EXPECT_EQ(after.live, before.live);
  EXPECT_LE(after.process.descriptors, before.process.descriptors);
}

INSTANTIATE_TEST_SUITE_P(ByExitingOrBeingKilled, AClientThatNeverReleases,
                         testing::Values("exit", "kill"));

}  // namespace
}  // namespace karvitest
