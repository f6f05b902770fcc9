// A server that dies under load: every call of every client returns, none hangs and no client
// crashes, whatever moment the server is killed at.
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "serviceprocess.h"

namespace karvitest {
namespace {

namespace karvi = vornak::iface::karvi;

constexpr int kClientProcesses = 3;
constexpr int kClientThreads = 3;
constexpr int kAnswerMs = 20000;

TEST(AServerKilledAtARandomMoment, LetsEveryCallOfEveryClientReturn) {
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 40);
  const int rounds = Scaled(8, 2);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceProcess server;

    // Client processes that call until their connection is lost.
    std::vector<std::unique_ptr<karvibench::ChildProcess>> clients;
    for (int i = 0; i < kClientProcesses; ++i) clients.push_back(server.StartClient());
    for (auto& client : clients) client->WriteLine("loop");

    // And threads of this process on one shared connection, doing the same.
    FatalCounter fatals;
    server.PointClientsHere();
    auto root = karvi::IPersist::Connect()->registerClient("faults")->getRoot();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i) {
      threads.emplace_back([&] {
        while (fatals.count() == 0) {
          root->getResourceId();
        }
      });
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    server.Kill();

    for (auto& client : clients) {
      std::string line = client->ReadLine(kAnswerMs);
      EXPECT_EQ(line.rfind("lost ", 0), 0u) << line;
      int status = client->Wait(kAnswerMs);
      ASSERT_NE(status, -1) << "a client process hangs";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(fatals.count(), 0);
    // A proxy of a lost connection stays usable: its calls keep returning, and say why.
    EXPECT_EQ(root->getResourceId(), 0);
    EXPECT_EQ(karvi::LastCallOutcome().cause, karvi::CallCause::kPeerClosed)
        << karvi::LastCallOutcome().text;
    root->resourceRequest25();
    EXPECT_EQ(karvi::LastCallOutcome().cause, karvi::CallCause::kPeerClosed);
  }
}

}  // namespace
}  // namespace karvitest
