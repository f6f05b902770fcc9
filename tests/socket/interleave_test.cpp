// Calls, releases, timeouts, callbacks, death notices and disconnects interleaved at random on
// connections from this process to a probe server of its own, from several threads at once.
// Meant for the sanitizers as much as for its own checks.
#include <gtest/gtest.h>
#include <karvitest/descriptors.h>
#include <karvitest/eventually.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "testobjects.h"

namespace sockettest {
namespace {

using brenn::ConnectionHandler;
using karvitest::Eventually;
using karvitest::OpenDescriptors;
using platformtest::ScopedEnvironment;

constexpr const char* kService = "MIX";
constexpr int kThreads = 4;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

// What the threads share: the connection they call on now, which any of them may end and
// replace, and the count of death notices asked for and run.
class Traffic {
 public:
  explicit Traffic(std::shared_ptr<brenn::Connector> connector)
      : connector_(std::move(connector)), current_(Connect()) {}

  std::shared_ptr<ConnectionHandler> Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  // Ends `handler` if it is still the current connection, after putting a new one in its place.
  void Disconnect(const std::shared_ptr<ConnectionHandler>& handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current_ != handler) return;
      current_ = Connect();
    }
    std::static_pointer_cast<brenn::Connection>(handler)->Close();
  }
  void Watch(const std::shared_ptr<ConnectionHandler>& handler) {
    ++asked;
    handler->AddEndCallback([this] { ++ran; });
  }
  void CloseCurrent() { std::static_pointer_cast<brenn::Connection>(Current())->Close(); }

  std::atomic<int> asked{0};
  std::atomic<int> ran{0};

 private:
  std::shared_ptr<ConnectionHandler> Connect() {
    return connector_->ConnectImpl(kService, "", {kModule});
  }

  const std::shared_ptr<brenn::Connector> connector_;
  std::mutex mutex_;
  std::shared_ptr<ConnectionHandler> current_;
};

// The late reply of a timed-out kSleepThenMake names a probe that the server keeps for this
// side: it is decoded into a proxy and dropped, which releases it.
std::atomic<int> lateProbesReleased{0};

brenn::LateReplyHandler ReleaseLateProbe(const void*) {
  return [](std::shared_ptr<brenn::ByteStream> reply, std::shared_ptr<ConnectionHandler> handler) {
    ProbeProxy::For(brenn::IntMarshaller::Decode(reply, handler), handler);
    ++lateProbesReleased;
  };
}

void RunOneThread(Traffic& traffic, unsigned seed) {
  std::mt19937 random(seed);
  const auto listener = std::make_shared<Probe>();
  std::vector<std::shared_ptr<ProbeProxy>> kept;
  const auto end = std::chrono::steady_clock::now() + kRunTime;
  while (std::chrono::steady_clock::now() < end) {
    const std::shared_ptr<ConnectionHandler> handler = traffic.Current();
    const std::shared_ptr<ProbeProxy> root = ProbeProxy::For(0, handler);
    const int a = static_cast<int>(random() % 1000);
    const int b = static_cast<int>(random() % 1000);
    const unsigned pick = random() % 100;
    if (pick < 40) {
      const std::optional<int> sum = root->IntCall(kAdd, {a, b});
      if (sum) {
        EXPECT_EQ(*sum, a + b);
      }
    } else if (pick < 55) {
      if (const std::optional<int> id = root->IntCall(kMakeObject)) {
        kept.push_back(ProbeProxy::For(*id, handler));
        if (kept.size() > 8) kept.erase(kept.begin());
      }
    } else if (pick < 65) {
      if (!kept.empty()) kept.erase(kept.begin() + static_cast<long>(random() % kept.size()));
    } else if (pick < 78) {
      const int id = Export(handler, listener);
      const std::optional<int> answer = root->IntCall(kCallBack, {id, kAdd, a, b});
      if (answer) {
        EXPECT_EQ(*answer, 1000 + a + b);
      }
    } else if (pick < 83) {
      // Over the call timeout: the late reply is read and dropped by whoever reads next.
      const std::optional<int> slept = root->IntCall(kSleep, {60});
      if (slept) {
        EXPECT_EQ(*slept, 60);
      }
    } else if (pick < 87) {
      // Over the call timeout too, with an object in the late reply: whoever reads it runs the
      // handler, on a thread of its own choosing, while the others go on.
      const brenn::LateReply late{&ReleaseLateProbe, nullptr, handler.get()};
      brenn::ExpectLateReply(&late);
      const std::optional<int> id = root->IntCall(kSleepThenMake, {60});
      brenn::ExpectLateReply(nullptr);
      if (id) kept.push_back(ProbeProxy::For(*id, handler));
    } else if (pick < 97) {
      traffic.Watch(handler);
    } else {
      traffic.Disconnect(handler);
    }
  }
}

TEST(InterleavedTraffic, AnswersRightRunsEveryDeathNoticeOnceAndLeavesNothingBehind) {
  char pattern[] = "/tmp/brenn-interleave-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ScopedEnvironment runtimeDir("BRENN_RUNTIME_DIR", (root + "/run").c_str());
  ScopedEnvironment transport("BRENN_TRANSPORT", nullptr);
  ScopedEnvironment timeout("BRENN_CALL_TIMEOUT_MS", "2000");  // the server's calls back
  const auto connector = std::make_shared<brenn::Connector>();
  const auto served = std::make_shared<Probe>();
  connector->RegisterServerImpl(kService, false, kInterface, served.get(), ProbeStubFactory(served),
                                {kModule});
  const int descriptors = OpenDescriptors();
  const int live = Probe::live;
  {
    ScopedEnvironment clientTimeout("BRENN_CALL_TIMEOUT_MS", "30");
    Traffic traffic(connector);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back(
          [&traffic, i] { RunOneThread(traffic, 1234u + static_cast<unsigned>(i)); });
    }
    for (std::thread& thread : threads) thread.join();
    testing::Test::RecordProperty("late_probes_released", lateProbesReleased.load());
    traffic.CloseCurrent();
    EXPECT_TRUE(Eventually([&] { return traffic.ran == traffic.asked; }))
        << traffic.ran << " of " << traffic.asked << " death notices ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(traffic.ran, traffic.asked) << "and none twice";
  }
  EXPECT_TRUE(Eventually([&] { return Probe::live == live; }))
      << Probe::live << " probes alive, " << live << " before";
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptors; }))
      << OpenDescriptors() << " descriptors, " << descriptors << " before";
  connector->UnregisterServerImpl();
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace sockettest
