// The server's deliveries of listener calls, with calls of this process standing in for clients:
// coalescing, the queue bounds, the call deadline and the isolation of clients.
#include "delivery.h"

#include <gtest/gtest.h>
#include <karvi/interfaces.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "karvitest/eventually.h"

namespace vornak::iface::karvi::example {
namespace {

using karvitest::Eventually;

// Deliveries with a record of the calls made, the clients dropped and the lines logged.
class DeliveriesTest : public testing::Test {
 protected:
  // Both callbacks take mutex_, so a test must not hold it while waiting for a delivery or a drop.
  void make(DeliveryLimits limits) {
    deliveries_ = std::make_unique<Deliveries>(
        limits,
        [this](ClientKey client) {
          std::lock_guard<std::mutex> lock(mutex_);
          dropped_.push_back(client);
        },
        [this](int, const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        });
  }
  // Clients are known once an object of theirs is attached; these are of this process.
  void attach(std::initializer_list<ClientKey> clients) {
    struct Nobody : INotifyAttribute {
      void notifyAttribute(const NotifyAttributeData&) override {}
    };
    for (ClientKey client : clients) {
      deliveries_->attach(client, std::shared_ptr<INotifyAttribute>(std::make_shared<Nobody>()));
    }
  }
  void TearDown() override {
    // The mutex and the records are declared after deliveries_ and so are destroyed before it.
    // Stopping here happens while everything the callbacks touch still exists.
    if (deliveries_) {
      deliveries_->stop(std::chrono::milliseconds(0));
    }
  }
  // A call that records `name`; attribute calls of one listener carry a coalescing key.
  Delivery call(const std::string& name, std::optional<CoalesceKey> key = std::nullopt,
                std::size_t bytes = 100, std::uint64_t batch = 1) {
    Delivery delivery;
    // The name is captured by copy because the call runs later, when the argument is gone.
    delivery.call = [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(name);
      return std::string();
    };
    // The size is declared, not measured from the name, which keeps the sums in the overflow test
    // round: nine calls make 900 bytes.
    delivery.bytes = bytes;
    delivery.batch = batch;
    delivery.coalesce = key;
    return delivery;
  }
  // Returns a copy taken under the lock, as do the two readers below, so a test can examine it
  // while deliveries go on.
  std::vector<std::string> made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  std::vector<ClientKey> dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  std::string lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) {
      all += line + "\n";
    }
    return all;
  }

  std::unique_ptr<Deliveries> deliveries_;
  std::mutex mutex_;
  std::vector<std::string> made_;
  std::vector<ClientKey> dropped_;
  std::vector<std::string> lines_;
};

// Only the address matters: it serves as the listener's identity in the key.
const int kListener = 0;
// All keys here share one listener, so two posts coalesce only if both numbers match: (1, 1) and
// (2, 1) stay apart, as do (1, 1) and (1, 3).
CoalesceKey Attribute(int uid, int id) {
  return CoalesceKey(&kListener, uid, id);
}

struct CoalesceCase {
  const char* name;
  // Posted in this order before their batch commits: a name and its key, if any.
  std::vector<std::pair<std::string, std::optional<CoalesceKey>>> posted;
  std::vector<std::string> made;
};

TEST_F(DeliveriesTest, CoalescesWritesOfOneAttributeThatTheClientHasNotTakenYet) {
  const std::vector<CoalesceCase> cases = {
      {"one attribute: the latest value",
       {{"a1", Attribute(1, 1)}, {"a2", Attribute(1, 1)}, {"a3", Attribute(1, 1)}},
       {"a3"}},
      {"the latest value takes its place at the end",
       {{"a1", Attribute(1, 1)}, {"b1", Attribute(1, 2)}, {"a2", Attribute(1, 1)}},
       {"b1", "a2"}},
      {"a resource event is never coalesced and keeps its order",
       {{"a1", Attribute(1, 1)},
        {"added", std::nullopt},
        {"added", std::nullopt},
        {"a2", Attribute(1, 1)}},
       {"added", "added", "a2"}},
      {"other resources and attributes are kept apart",
       {{"a1", Attribute(1, 1)}, {"c1", Attribute(2, 1)}, {"d1", Attribute(1, 3)}},
       {"a1", "c1", "d1"}},
  };
  std::uint64_t batch = 0;
  for (const CoalesceCase& c : cases) {
    // Each case gets fresh deliveries, while the batch number keeps rising from case to case.
    make({});
    attach({7});
    made_.clear();
    ++batch;
    for (const auto& [name, key] : c.posted) {
      deliveries_->post(7, call(name, key, 100, batch));
    }
    // The batch is held back until all its posts are queued. If calls ran at once, a1 could be
    // made before a2 arrived to replace it, and the outcome would depend on timing.
    EXPECT_TRUE(made().empty()) << c.name << ": nothing runs before its batch is committed";
    deliveries_->committed(batch);
    // Waits for at least the expected number, then stops and compares exactly, so a surplus call
    // that should have been coalesced still shows up.
    EXPECT_TRUE(Eventually([&] { return made().size() >= c.made.size(); })) << c.name;
    deliveries_->stop(std::chrono::milliseconds(1000));
    EXPECT_EQ(made(), c.made) << c.name;
    // A replaced delivery must give its bytes back too: three posts of 100 with one call made
    // still have to end at 0.
    EXPECT_EQ(deliveries_->queuedBytes(), 0u) << c.name;
  }
}

TEST_F(DeliveriesTest, DropsAClientWhoseQueueOverflowsAndOnlyThatClient) {
  DeliveryLimits limits;
  // Client 1 passes its own bound with its ninth post (900 over 800), while the total bound of
  // 1000 is not yet reached. Nothing is committed until both drops are seen, so the queues only
  // grow or get dropped.
  limits.clientBytes = 800;
  limits.totalBytes = 1000;
  make(limits);
  attach({1, 2, 3});
  for (int i = 0; i < 9; ++i) {
    deliveries_->post(1, call("one"));  // 900 bytes: over its own bound
  }
  for (int i = 0; i < 5; ++i) {
    deliveries_->post(2, call("two"));
  }
  ASSERT_TRUE(Eventually([&] { return dropped().size() == 1; }));
  EXPECT_EQ(dropped(), std::vector<ClientKey>{1});
  // The client is dropped before its line is written.
  EXPECT_TRUE(Eventually([&] {
    return lines().find("its queue of notifications passed 800 bytes") != std::string::npos;
  })) << lines();
  // Only client 2's five posts remain, so the 900 bytes of the dropped client no longer count
  // towards the total.
  ASSERT_TRUE(Eventually([&] { return deliveries_->queuedBytes() == 500; }));

  for (int i = 0; i < 6; ++i) {
    // Client 3 stays within its own 800 bytes, but its sixth post brings the total to 1100. It
    // then holds 600 against client 2's 500, so it is the one to go.
    deliveries_->post(3, call("three"));  // 500 + 600 together: over the bound of all
  }
  ASSERT_TRUE(Eventually([&] { return dropped().size() == 2; }));
  EXPECT_EQ(dropped()[1], 3u) << "the longest queue goes";
  // Only now may calls run, and the five of client 2 are all that is left to make.
  deliveries_->committed(1);
  ASSERT_TRUE(Eventually([&] { return made().size() == 5; }));
  deliveries_->stop(std::chrono::milliseconds(1000));
  EXPECT_EQ(made(), std::vector<std::string>(5, "two")) << "a dropped client is never called";
}

TEST_F(DeliveriesTest, DropsAClientWhoseCallPassesTheDeadlineWhileOthersAreStillCalled) {
  DeliveryLimits limits;
  limits.callDeadline = std::chrono::milliseconds(100);
  make(limits);
  attach({1, 2});
  // Keeps the stuck call blocked until the test releases it. The lambda holds a shared_future
  // because a plain future cannot be copied, which would make the lambda uncopyable too.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Delivery stuck;
  stuck.call = [released] {
    released.wait();
    return std::string();
  };
  stuck.bytes = 100;
  stuck.batch = 1;
  deliveries_->post(1, std::move(stuck));
  // Queued behind the stuck call for the same client. It must not be made even after the release,
  // which the final comparison checks.
  deliveries_->post(1, call("after the stuck one"));
  deliveries_->committed(1);
  // These are posted after their batch was committed, so they can run without another commit.
  for (int i = 0; i < 20; ++i) {
    deliveries_->post(2, call("healthy", std::nullopt, 100, 1));
  }
  EXPECT_TRUE(Eventually([&] { return made().size() == 20; })) << "client 2 is not held up";
  ASSERT_TRUE(Eventually([&] { return !dropped().empty(); }));
  EXPECT_EQ(dropped(), std::vector<ClientKey>{1});
  EXPECT_TRUE(Eventually([&] {
    return lines().find("a listener call did not return within 100 ms") != std::string::npos;
  })) << lines();
  // Released before stop, so that the blocked call can return. Comparing only after stop also
  // catches a late call to the dropped client.
  release.set_value();
  deliveries_->stop(std::chrono::milliseconds(1000));
  EXPECT_EQ(made(), std::vector<std::string>(20, "healthy"));
}

// Bug: 300 watchers that each answered after 4.5 s, inside the deadline, held every delivery
// worker, and a healthy watcher heard its values seconds late.
TEST_F(DeliveriesTest, SlowClientsShareAPartOfThePoolAndHoldUpNoPromptOne) {
  DeliveryLimits limits;
  limits.callDeadline = std::chrono::seconds(60);
  limits.maxWorkers = 10;
  limits.slowWorkers = 3;
  limits.slowCall = std::chrono::milliseconds(100);
  make(limits);
  const std::vector<ClientKey> slow = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // > the pool
  const ClientKey prompt = 13;
  attach({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  std::atomic<int> inCalls{0};
  std::atomic<int> mostInCalls{0};
  std::uint64_t batch = 0;
  auto postSlow = [&](ClientKey client, std::function<void()> wait) {
    Delivery delivery = call("slow");
    delivery.batch = batch;
    delivery.call = [&, wait, made = std::move(delivery.call)] {
      const int now = ++inCalls;
      int most = mostInCalls.load();
      while (now > most && !mostInCalls.compare_exchange_weak(most, now)) {
      }
      wait();
      --inCalls;
      return made();
    };
    deliveries_->post(client, std::move(delivery));
  };
  auto prompted = [&] {
    const auto all = made();
    return static_cast<int>(std::count(all.begin(), all.end(), "prompt"));
  };
  // The prompt client's calls are made while the slow clients are still in theirs.
  auto promptCallsAreMade = [&](int times) {
    for (int i = 1; i <= times; ++i) {
      const int before = prompted();
      deliveries_->post(prompt, call("prompt", std::nullopt, 100, batch));
      if (!Eventually([&] { return prompted() == before + 1; })) {
        ADD_FAILURE() << "a prompt call waits for the slow clients";
        return;
      }
    }
  };

  // Called for the first time together, fewer of them than the pool: every one at once.
  std::promise<void> releaseFirst;
  std::shared_future<void> firstReleased = releaseFirst.get_future().share();
  ++batch;
  for (std::size_t i = 0; i < 8; ++i) {
    postSlow(slow[i], [firstReleased] { firstReleased.wait(); });
  }
  deliveries_->committed(batch);
  promptCallsAreMade(1);
  // Held past the slow-call time, so that these calls too show their clients slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  releaseFirst.set_value();
  // The others show themselves slow too: a call longer than the slow-call time.
  for (std::size_t i = 8; i < slow.size(); ++i) {
    postSlow(slow[i], [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  }
  ASSERT_TRUE(Eventually([&] { return made().size() == slow.size() + 1; }));

  // Now more slow clients than the pool has workers are all in calls that return only when
  // released, and the prompt client is still called, again and again, while they wait.
  mostInCalls = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ++batch;
  for (ClientKey client : slow) {
    postSlow(client, [released] { released.wait(); });
  }
  deliveries_->committed(batch);
  promptCallsAreMade(5);
  EXPECT_LE(mostInCalls.load(), 3) << "slow clients in calls at once";
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return made().size() == 2 * slow.size() + 6; }))
      << "and every slow client is called in turn";
  EXPECT_TRUE(dropped().empty());
}

TEST_F(DeliveriesTest, CallsEachClientInTheOrderOfItsPostsAndNoClientItDoesNotKnow) {
  make({});
  attach({1, 2, 3, 4});
  // Client 99 was never attached, so this post must vanish. Were it made, its name would make
  // std::stoi throw below.
  deliveries_->post(99, call("unknown"));
  for (int i = 0; i < 200; ++i) {
    // Deals the numbers out in turn, 50 to each client: 6 goes to client 1 + 6 % 4 = 3, as do 2
    // and 10.
    deliveries_->post(static_cast<ClientKey>(1 + i % 4), call(std::to_string(i)));
  }
  deliveries_->committed(1);
  ASSERT_TRUE(Eventually([&] { return made().size() == 200; }));
  // Calls to different clients may interleave freely, so only the order within each client is
  // checked. Clients count from 1, which leaves slot 0 unused, and -1 lies below the first number,
  // 0.
  std::vector<int> last(5, -1);
  for (const std::string& name : made()) {
    const int i = std::stoi(name);
    EXPECT_GT(i, last[1 + i % 4]) << "client " << 1 + i % 4;
    last[1 + i % 4] = i;
  }
}

}  // namespace
}  // namespace vornak::iface::karvi::example
