// The sentinel wakes only for a request that has really run long: a server (here in this
// process, over its socket) that serves only short requests, or nothing, never wakes it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/watchdog.h"
#include "probe.h"
#include "testobjects.h"

namespace sockettest {
namespace {

using platformtest::ScopedEnvironment;

constexpr const char* kService = "SENTINEL";

class ASentinel : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenn-sentinel-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtimeDir_ =
        std::make_unique<ScopedEnvironment>("BRENN_RUNTIME_DIR", (root_ + "/run").c_str());
    server_->RegisterServerImpl(kService, false, kInterface, probe_.get(), ProbeStubFactory(probe_),
                                {kModule});
    handler_ = client_->ConnectImpl(kService, "", {kModule});
    root = ProbeProxy::For(0, handler_);
  }
  void TearDown() override {
    root.reset();
    handler_.reset();
    server_->UnregisterServerImpl();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::string root_;
  std::unique_ptr<ScopedEnvironment> runtimeDir_;
  std::unique_ptr<ScopedEnvironment> transport_ =
      std::make_unique<ScopedEnvironment>("BRENN_TRANSPORT", nullptr);
  std::unique_ptr<ScopedEnvironment> timeout_ =
      std::make_unique<ScopedEnvironment>("BRENN_CALL_TIMEOUT_MS", "20000");
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<brenn::Connector> server_ = std::make_shared<brenn::Connector>();
  std::shared_ptr<brenn::Connector> client_ = std::make_shared<brenn::Connector>();
  std::shared_ptr<brenn::ConnectionHandler> handler_;
  std::shared_ptr<ProbeProxy> root;
};

TEST_F(ASentinel, NeverWakesForAnIdleServerOrOneThatServesOnlyShortRequests) {
  // A fixed tick would wake it at every millisecond of a run, and a deadline that stops moving
  // ahead with the requests every few milliseconds: every run of such a sentinel is over the
  // bound. A loaded machine that deschedules a serving thread makes a short request run long,
  // and the sentinel rightly wakes for it, once per threshold it runs: each call seen to take
  // that long here, where it was made, allows that many more. And as that happens only in some
  // runs, the run is measured again, a few times, before it counts as a fault. On a quiet
  // machine the first run sees none.
  using Watchdog = brenn::engine::Watchdog;
  constexpr int kRuns = 6;
  std::string seen;
  for (int run = 0; run < kRuns; ++run) {
    const std::uint64_t before = brenn::SentinelTimerWakeUps();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle, one connection open
    // Busy: back to back, and from four threads at once so that requests overlap.
    std::atomic<std::uint64_t> ranLong{0};
    auto callAll = [this, &ranLong] {
      std::uint64_t thresholds = 0;
      for (int i = 0; i < 500; ++i) {
        const auto called = std::chrono::steady_clock::now();
        ASSERT_EQ(root->IntCall(kAdd, {i, 1}), i + 1);
        const auto took = std::chrono::steady_clock::now() - called;
        if (took >= Watchdog::kLongRequest) {
          thresholds += static_cast<std::uint64_t>(took / Watchdog::kLongRequest) + 1;
        }
      }
      ranLong += thresholds;
    };
    callAll();
    std::thread threads[4] = {std::thread(callAll), std::thread(callAll), std::thread(callAll),
                              std::thread(callAll)};
    for (std::thread& thread : threads) thread.join();
    if (HasFatalFailure()) return;
    const std::uint64_t wakeUps = brenn::SentinelTimerWakeUps() - before;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (wakeUps <= 2u + static_cast<std::uint64_t>(ms) / 20 + ranLong) return;
    seen += " " + std::to_string(wakeUps) + " in " + std::to_string(ms) + " ms with " +
            std::to_string(ranLong) + " allowed for calls that ran long;";
  }
  ADD_FAILURE() << "woken in every one of " << kRuns << " runs:" << seen;
}

TEST_F(ASentinel, WakesForARequestThatRunsLongAndGetsTheOthersOnItsConnectionServed) {
  const std::uint64_t before = brenn::SentinelTimerWakeUps();
  std::optional<int> waited;
  std::thread waiter([this, &waited] { waited = root->IntCall(kWait); });
  // kWait does not return until kOpen, and its reader serves it: once it has run long (the
  // sentinel woke), only a reader that the sentinel added for it reads the next requests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (brenn::SentinelTimerWakeUps() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(brenn::SentinelTimerWakeUps(), before);
  EXPECT_EQ(root->IntCall(kAdd, {40, 2}), 42);
  EXPECT_NE(root->Call(kOpen, {}), nullptr);
  waiter.join();
  EXPECT_EQ(waited, 0);
}

// Short requests on other connections keep coming: they must not push the look at a request
// that has run long further and further away.
TEST_F(ASentinel, LooksAtARequestThatRunsLongWhileOtherConnectionsStayBusy) {
  auto otherClient = std::make_shared<brenn::Connector>();
  auto otherHandler = otherClient->ConnectImpl(kService, "", {kModule});
  auto other = ProbeProxy::For(0, otherHandler);
  std::atomic<bool> opened{false};
  std::atomic<bool> busy{true};
  std::thread hammer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; !opened && std::chrono::steady_clock::now() < until; ++i) {
      ASSERT_EQ(other->IntCall(kAdd, {i, 1}), i + 1);
    }
    busy = false;
  });
  std::optional<int> waited;
  std::thread waiter([this, &waited] { waited = root->IntCall(kWait); });
  // kOpen goes on the connection whose reader serves kWait: only a reader that the sentinel
  // adds reads it, while the other connection calls and calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(root->Call(kOpen, {}), nullptr);
  EXPECT_TRUE(busy) << "kOpen was read only once the other connection stopped calling";
  opened = true;
  waiter.join();
  hammer.join();
  EXPECT_EQ(waited, 0);
  other.reset();
  std::static_pointer_cast<brenn::Connection>(otherHandler)->Close();
}

}  // namespace
}  // namespace sockettest
