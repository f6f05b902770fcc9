// karvi-server as a service: clients that stall or die, other readers of its database, files
// it must not trust, its command line and its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

using namespace vornak::iface::karvi;
using namespace karvi_tools_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The values an attribute listener heard, in order.
struct Values : INotifyAttribute {
  // The append happens under the mutex because the test may be waiting in waitFor on another
  // thread. The notification after it makes that wait count again.
  void notifyAttribute(const NotifyAttributeData& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(data.getStrValue());
    changed.notify_all();
  }
  // Returns true once `count` values have been heard since the listener was made, and false when
  // `limit` passes first. Nothing clears the list, so a test that writes in a loop passes the
  // running total, not 1.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return heard.size() >= count; });
  }
  // Guards `heard`. Tests that look through the list while calls may still arrive take this lock
  // themselves.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is in
// "aaa" twice. Callers use it to require exactly one log line, or one per client.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A client of the server in this process, with resources /1 and /2 that have attribute 1.
class Client {
 public:
  // A constructor cannot use the fatal ASSERT macros, which return from a void function, so a
  // failed connection is thrown and fails the test. The server has to be started before a Client
  // is made.
  Client() {
    persist_ = IPersist::Connect();
    if (!persist_) {
      throw std::runtime_error("cannot connect");
    }
    session_ = persist_->registerClient("service_test");
    root_ = session_->getRoot();
  }
  // Looks the resource up first and makes it only when it is not there, with attribute 1 at "0".
  // After a server restart the stored resource is found and keeps its values, which is what the
  // tests that read back after a restart depend on.
  std::shared_ptr<IResource> resource(int id) {
    bool found = false;
    auto r = session_->getResourceByPath("/" + std::to_string(id), found);
    if (!found) {
      r = root_->createChildResource(
          id, ResourceProperties(false, ACCESSTYPE_READ_WRITE, false, BACKUPTYPE_INHERIT), found);
      r->createAttribute(AttributeItem(1, "0", std::nullopt, 0));
    }
    return r;
  }
  IServerSession& session() { return *session_; }

 private:
  std::shared_ptr<IPersist> persist_;
  std::shared_ptr<IServerSession> session_;
  std::shared_ptr<IResource> root_;
};

// A karvictl watch of `path`, started and registered.
std::unique_ptr<Child> Watch(const Server& server, const std::string& path, int number = 0) {
  // The number keeps the output paths of several watchers in one test apart. A test with a single
  // watcher can leave it at 0.
  auto watch = StartKarvictl({"watch", path}, server.dir() + "/watch" + std::to_string(number));
  // Without this wait a test could stop or kill the process, or write a value, before it had
  // registered, and would then test no watcher at all.
  if (!WaitFor([&] { return watch->err().find("watching") != std::string::npos; }, 20)) {
    throw std::runtime_error("karvictl watch did not start: " + watch->err());
  }
  return watch;
}

// Each round first writes to /1, so that a call to the stopped watcher is outstanding, and then
// times a write to /2 until its own listener has heard it. A server that waited for the first
// watcher before going on to the second would exceed the second allowed.
TEST(AStalledWatcher, DelaysNoOtherWatcherNorTheServersStop) {
  Server server;
  server.start();
  Client client;
  auto stalledOne = client.resource(1);
  auto watchedTwo = client.resource(2);
  auto stalled = Watch(server, "/1");
  // SIGSTOP leaves the process alive and its connection open, so the server sees no closed
  // connection, only a client that does not answer.
  stalled->signal(SIGSTOP);
  auto healthy = std::make_shared<Values>();
  watchedTwo->notifyAttributeRequest37(healthy);

  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(stalledOne->setIntAttribute(1, i));
    // Taken after the write to /1 has returned, so the time measured covers only the write to /2
    // and its delivery.
    const auto written = Clock::now();
    ASSERT_TRUE(watchedTwo->setIntAttribute(1, i));
    ASSERT_TRUE(healthy->waitFor(static_cast<std::size_t>(i), std::chrono::seconds(5)));
    EXPECT_LT(Clock::now() - written, std::chrono::seconds(1)) << "write " << i;
  }
  EXPECT_EQ(healthy->heard.back(), "20");

  // The watcher is still stopped here and is continued only after the measurement, so the server
  // has to end without any answer from it.
  const auto stopping = Clock::now();
  server.stop();  // throws unless it ended with 0
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(2));
  stalled->signal(SIGCONT);
}

// One way to get dropped: options that set a limit low, a load that passes it, and the words the
// log must then contain. The number in `reason` repeats the one in `options`, so the two have to
// be changed together.
struct DropCase {
  const char* name;
  std::vector<std::string> options;
  // Writes that a stalled watcher of /1 cannot take in.
  std::function<void(IResource&)> load;
  const char* reason;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a case by its name
// instead of as raw bytes. The other case types below have one for the same purpose.
void PrintTo(const DropCase& c, std::ostream* out) {
  *out << c.name;
}

class AMisbehavingWatcher : public testing::TestWithParam<DropCase> {};

// The watcher is stopped before the load, so nothing is taken in while the server fills its queue
// or waits for an answer. The test then looks at both sides: the server's log and later writes,
// and the exit of the watcher once it runs again.
TEST_P(AMisbehavingWatcher, IsDroppedWithOneLogLineAndLearnsItFromItsConnection) {
  Server server;
  server.start(GetParam().options);
  Client client;
  auto one = client.resource(1);
  auto stalled = Watch(server, "/1");
  stalled->signal(SIGSTOP);
  GetParam().load(*one);
  EXPECT_TRUE(
      WaitFor([&] { return server.log().find(GetParam().reason) != std::string::npos; }, 10))
      << server.log();
  // Many notifications may be waiting when the client is dropped, yet the log must tell of it
  // once, not once per notification.
  EXPECT_EQ(Count(server.log(), "dropped client"), 1u) << server.log();

  // The server goes on: writes succeed and a new watcher hears them.
  auto healthy = std::make_shared<Values>();
  one->notifyAttributeRequest37(healthy);
  ASSERT_TRUE(one->setStringAttribute(1, "after"));
  EXPECT_TRUE(healthy->waitFor(1, std::chrono::seconds(5)));
  // The dropped watcher finds its connection closed once it runs again, and ends.
  stalled->signal(SIGCONT);
  // The first check is that the watch ended within the limit, the second that it ended with a code
  // other than 0, so that a script can tell a lost connection from a normal end.
  EXPECT_NE(stalled->wait(15), -1);
  EXPECT_NE(stalled->wait(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    StalledOrOverflowing, AMisbehavingWatcher,
    testing::Values(DropCase{"Stalled",
                             {"--listener-timeout-ms", "300"},
                             [](IResource& r) { r.setIntAttribute(1, 1); },
                             "a listener call did not return within 300 ms"},
                    // Each new attribute is a resource event, which is never coalesced.
                    DropCase{"Overflowing",
                             {"--client-queue-bytes", "8192", "--listener-timeout-ms", "60000"},
                             [](IResource& r) {
                               // Creates attributes 2 to 199, which is 198 events. They pass 8192
                               // bytes as soon as they average 42 bytes each. The listener timeout
                               // is raised to 60 seconds in this case so that the queue's bound is
                               // what drops the client, not the timeout.
                               for (int id = 2; id < 200; ++id) {
                                 r.createAttribute(AttributeItem(id, "x", std::nullopt, 0));
                               }
                             },
                             "its queue of notifications passed 8192 bytes"}),
    [](const testing::TestParamInfo<DropCase>& p) { return p.param.name; });

// Bug: a client could register listeners without bound: 400,000 on one resource grew the
// server without a cap and each registration scanned the resource's listeners under the lock
// that every read needs.
struct ListenerBoundCase {
  const char* name;
  std::vector<std::string> options;
  // The order of registration matters: the test registers all listeners for /1 before the first
  // one for /2, so a bound per client is used up by /1 first.
  int onOne, onTwo;              // listeners this client registers on /1, then on /2
  std::size_t keptOne, keptTwo;  // how many of them are kept
  // Expected exactly once in the log, although both cases have two registrations refused: 5 - 3 on
  // /1 in the first, and 6 - 4 over both resources in the second.
  const char* refusal;
};

void PrintTo(const ListenerBoundCase& c, std::ostream* out) {
  *out << c.name;
}

class TheListenerBounds : public testing::TestWithParam<ListenerBoundCase> {};

// A refusal is recognised here by silence: the test registers more listeners than the bound
// admits, writes to both resources, and counts how many listeners heard each value.
TEST_P(TheListenerBounds, RefuseRegistrationsPastThemWithOneLineAndFreeAPlaceOnRemoval) {
  const ListenerBoundCase& c = GetParam();
  Server server;
  server.start(c.options);
  Client client;
  // Index 0 stands for /1 and index 1 for /2 in this array, in `listeners` and in `kept`, hence
  // the `which + 1` in the messages.
  std::shared_ptr<IResource> resources[] = {client.resource(1), client.resource(2)};
  std::vector<std::shared_ptr<Values>> listeners[2];
  for (int which = 0; which < 2; ++which) {
    for (int i = 0; i < (which == 0 ? c.onOne : c.onTwo); ++i) {
      listeners[which].push_back(std::make_shared<Values>());
      resources[which]->notifyAttributeRequest37(listeners[which].back());
    }
  }
  // Each kept listener hears both writes; a refused one would have heard the first before the
  // kept ones hear the second (one client's calls go in order).
  auto heardBy = [&](int which, const std::string& value) {
    // Adds up how often the value was heard over all listeners of the resource. A kept listener
    // called twice for one write would raise the count as well, and so fail the exact check below.
    std::size_t count = 0;
    for (const auto& listener : listeners[which]) {
      std::lock_guard<std::mutex> lock(listener->mutex);
      count += std::count(listener->heard.begin(), listener->heard.end(), value);
    }
    return count;
  };
  const std::size_t kept[] = {c.keptOne, c.keptTwo};
  // The first loop over the resources writes, the second waits. The wait accepts more than
  // expected, since it only has to end; the exact comparison comes after the second value has
  // arrived.
  for (const std::string value : {"1", "2"}) {
    for (int which = 0; which < 2; ++which) {
      ASSERT_TRUE(resources[which]->setStringAttribute(1, value));
    }
    for (int which = 0; which < 2; ++which) {
      EXPECT_TRUE(WaitFor([&] { return heardBy(which, value) >= kept[which]; }, 10))
          << "/" << which + 1 << " " << value;
    }
  }
  for (int which = 0; which < 2; ++which) {
    // Checked for "1" only, because a late call for "2" could still be under way. In the first
    // case /1 has five listeners and must show three; a fourth would mean that a refused one was
    // called.
    EXPECT_EQ(heardBy(which, "1"), kept[which]) << "/" << which + 1;
  }
  EXPECT_EQ(Count(server.log(), c.refusal), 1u) << server.log();

  // A removed listener frees its place: a new one on /1 is kept.
  auto keptOnOne = std::find_if(listeners[0].begin(), listeners[0].end(), [](const auto& l) {
    // Picks a listener that has heard something, and so is known to be kept, rather than relying
    // on which registrations the server refused.
    std::lock_guard<std::mutex> lock(l->mutex);
    return !l->heard.empty();
  });
  ASSERT_NE(keptOnOne, listeners[0].end());
  // Takes the listener off again. In the second case this brings the client from 4 listeners to 3,
  // so the registration after it is the fourth and fits the bound.
  resources[0]->notifyAttributeRequest38(*keptOnOne);
  auto late = std::make_shared<Values>();
  resources[0]->notifyAttributeRequest37(late);
  ASSERT_TRUE(resources[0]->setStringAttribute(1, "3"));
  EXPECT_TRUE(late->waitFor(1, std::chrono::seconds(10)));
}

// The four numbers of a case are listeners tried on /1 and /2, then listeners kept on each. With 4
// per client, three on /1 leave one place for /2, so 3 and 3 become 3 and 1.
INSTANTIATE_TEST_SUITE_P(
    PerResourceAndPerClient, TheListenerBounds,
    testing::Values(ListenerBoundCase{"PerResource",
                                      {"--resource-listeners", "3"},
                                      5,
                                      2,
                                      3,
                                      2,
                                      "resource 1 has 3 listeners, the most a resource may have"},
                    ListenerBoundCase{"PerClient",
                                      {"--client-listeners", "4"},
                                      3,
                                      3,
                                      3,
                                      1,
                                      "it has 4 listeners, the most a client may have"}),
    [](const testing::TestParamInfo<ListenerBoundCase>& p) { return p.param.name; });

// The kernel shows one entry per open descriptor in this directory. The iterator throws when the
// directory cannot be opened, for instance because the process has ended, so a dead server does
// not pass as one with no descriptors.
std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// A number of /proc/PID/status ("VmRSS" in KiB, "Threads").
long Status(pid_t pid, const std::string& field) {
  // The colon is part of the match, so a field whose name merely starts with the same letters is
  // not taken. For a line such as "VmRSS:   12345 kB", stol skips the blanks and stops at the
  // unit, giving 12345. A field that is not there gives -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Compares the server with itself: it takes the figures after three waves of watchers have come
// and gone, runs many more waves, and requires the figures to return to about the same level.
// Anything kept per dead client would add up over the waves.
TEST(KilledWatchers, LeaveNoListenersConnectionsDescriptorsOrMemoryBehind) {
  Server server;
  server.start();
  Client client;
  auto one = client.resource(1);
  constexpr int kWave = 50;
  // Counts every watcher started so far. It also numbers their output paths, gives each wave a new
  // value to write (50, 100, 150 and so on), and is the number of drop lines the log must reach.
  int started = 0;
  auto wave = [&] {
    std::vector<std::unique_ptr<Child>> watchers;
    for (int i = 0; i < kWave; ++i) {
      watchers.push_back(
          StartKarvictl({"watch", "/1"}, server.dir() + "/watch" + std::to_string(started++)));
    }
    // Waiting begins only after the whole wave was started, so the 50 processes start side by side
    // instead of one after another.
    for (auto& watcher : watchers) {
      ASSERT_TRUE(
          WaitFor([&] { return watcher->err().find("watching") != std::string::npos; }, 30));
    }
    ASSERT_TRUE(one->setIntAttribute(1, started));  // they are called back once
    for (auto& watcher : watchers) {
      // SIGKILL leaves the watcher no chance to unregister, so the server has to clean up from the
      // closed connection alone, possibly with a call to that client still under way.
      watcher->signal(SIGKILL);
      watcher->wait();
    }
  };
  auto allDropped = [&] {
    return WaitFor([&] { return Count(server.log(), "dropped client") == std::size_t(started); },
                   20);
  };
  // A few waves first, so that the server's threads, their cached stacks and the allocator's
  // arenas have their working size.
  for (int warming = 0; warming < 3; ++warming) {
    wave();
  }
  ASSERT_TRUE(allDropped()) << server.log();
  // These are the figures to return to. They are taken only after all 150 warming watchers have
  // been reported as dropped, since one not yet cleaned up would raise them and hide a small leak.
  const std::size_t descriptors = OpenDescriptors(server.pid());
  const long resident = Status(server.pid(), "VmRSS");
  const long threads = Status(server.pid(), "Threads");

  // The loop's bound includes the three warming waves. With a total of 1000, it runs from 150 to
  // 1150 watchers, which is 20 more waves.
  const int total = Scaled(1000, 2 * kWave);
  while (started < total + 3 * kWave) {
    wave();
  }
  EXPECT_TRUE(allDropped()) << Count(server.log(), "dropped client") << " of " << started;
  // Polled instead of checked once, because the log line about a drop does not prove that the
  // descriptor is closed already.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(server.pid()) <= descriptors; }, 10))
      << OpenDescriptors(server.pid()) << " descriptors, " << descriptors << " before";
  // Sanitizers hold back freed memory and keep records of their own, so resident size says little
  // in such a build. Elsewhere a tenth is allowed for the allocator: 20000 KiB before permits up
  // to 22000 KiB after.
  if (!Sanitized()) {
    EXPECT_TRUE(
        WaitFor([&] { return Status(server.pid(), "VmRSS") <= resident + resident / 10; }, 5))
        << Status(server.pid(), "VmRSS") << " KiB resident, " << resident << " before; threads "
        << Status(server.pid(), "Threads") << ", " << threads << " before";
  }
  // No watcher is left, so this write must call nobody. A listener left behind would be called on
  // a dead connection and could add another drop line, which the count after it would show.
  ASSERT_TRUE(one->setIntAttribute(1, -1));
  EXPECT_EQ(Count(server.log(), "dropped client"), std::size_t(started)) << "nobody left to call";
}

// Two kinds of foreign connection are tried: a reader that holds its transaction open during all
// the writes, and a writer that holds the write lock for a short while.
TEST(AnotherReaderOfTheDatabase, NeverMakesAWriteFail) {
  Server server;
  server.start();
  Client client;
  auto one = client.resource(1);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(server.database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // A read transaction held open, as a backup or `sqlite3 .dump` holds one.
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM attributes;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // In SQLite a plain BEGIN is deferred and takes no lock. The SELECT after it is what opens the
  // read transaction that these 50 writes have to get past.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(one->setIntAttribute(1, i)) << i;
  }
  // Another writer's lock, shorter than the busy timeout, delays a write but never fails it.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(server.database().c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without changing anything, so the server's
  // next write meets a locked database.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock has to be released from another thread, because the test's own thread is blocked in
  // the write that waits for it. Joining comes before `writer` is closed, as this thread still
  // uses the handle.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(one->setIntAttribute(1, 50));
  release.join();
  EXPECT_TRUE(one->setIntAttribute(1, 51));

  // Ends the reader's old transaction. Without this the query below would still see the database
  // as it was before the writes, not the last value.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  std::string stored;
  sqlite3_exec(
      reader, "SELECT value FROM attributes WHERE id=1",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        // A return value other than 0 would make sqlite3_exec stop and report an abort.
        return 0;
      },
      &stored, nullptr);
  EXPECT_EQ(stored, "51");
  sqlite3_close(writer);
  sqlite3_close(reader);
  EXPECT_EQ(server.log().find("error"), std::string::npos) << server.log();
}

// Both kinds of failure return false to the caller. The test makes one of each while the lock is
// held and tells them apart by the outcome of the last call: a remote exception for the write that
// could not be stored, a normal answer for the one the server refused.
TEST(AWriteTheDatabaseCannotStore, FailsWithAnOutcomeThatTellsItFromARefusal) {
  Server server;
  // With so short a wait the locked write fails quickly. The test before this one depends on the
  // default being longer than its 300 ms.
  server.start({"--busy-timeout-ms", "50"});
  Client client;
  auto one = client.resource(1);
  // Attribute 2 is read-only, so a write to it is refused by the rules of the tree, whatever state
  // the database is in.
  ASSERT_TRUE(one->createAttribute(AttributeItem(
      2, "fixed", AttributeProperties(true, ACCESSTYPE_READ_ONLY, false, BACKUPTYPE_INHERIT, false),
      0)));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(server.database().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_FALSE(one->setIntAttribute(1, 7));
  EXPECT_EQ(LastCallOutcome().cause, CallCause::kRemoteException);
  // Copied, because the calls further down have outcomes of their own.
  const std::string told = LastCallOutcome().text;
  EXPECT_NE(told.find("change not made: the database is locked by another process"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("BEGIN"), std::string::npos) << "no SQL for the client: " << told;
  EXPECT_EQ(told.find(server.database()), std::string::npos) << told;
  EXPECT_EQ(one->getIntAttribute(1), 0) << "nothing changed";
  // The lock is still held here, so a normal answer also shows that the refusal is decided without
  // having to write to the database.
  EXPECT_FALSE(one->setStringAttribute(2, "x"));
  EXPECT_EQ(LastCallOutcome().cause, CallCause::kOk) << "a refusal is the plain answer";

  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_TRUE(one->setIntAttribute(1, 8)) << "the server goes on once the lock is gone";
  EXPECT_EQ(one->getIntAttribute(1), 8);
  // The detail kept from the client, SQLite's own wording, has to be in the log, where the
  // operator can find it.
  EXPECT_NE(server.log().find("database is locked"), std::string::npos) << server.log();
}

// Eight threads each count up their own attribute while the server is killed in the middle of it.
// After a restart, the stored value of each attribute is compared with the last one whose write
// was confirmed.
TEST(AKilledServer, KeepsEveryAnsweredWriteOfConcurrentWriters) {
  constexpr int kWriters = 8;
  Server server;
  server.start();
  for (int round = 0; round < 3; ++round) {
    // Holds, for writer w, the last value confirmed for attribute w + 1. It is declared outside
    // the inner block because it is compared after that block's client, whose server was killed,
    // is gone.
    std::vector<std::atomic<int>> answered(kWriters);
    {
      Client client;
      auto one = client.resource(1);
      for (int id = 2; id <= kWriters; ++id) {
        // The result is not checked, because from the second round on these attributes are already
        // in the database.
        one->createAttribute(AttributeItem(id, "0", std::nullopt, 0));
      }
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          // Each writer has one call under way at a time and records a value only after the server
          // confirmed it. The first call that fails, after the kill, ends the loop and lets the
          // thread be joined.
          for (int value = answered[w] + 1; one->setIntAttribute(w + 1, value); ++value) {
            answered[w] = value;
          }
        });
      }
      // Killed once every writer has had answers, however slowly this machine runs them.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < giveUp &&
             !std::all_of(answered.begin(), answered.end(),
                          [](const std::atomic<int>& count) { return count.load() > 0; })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Waits 100, 200 and 300 ms in the three rounds, so that the kill falls at different points
      // of the work.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 100 * round));
      server.kill();
      for (auto& writer : writers) {
        writer.join();
      }
    }
    server.start();
    Client client;
    auto one = client.resource(1);
    for (int w = 0; w < kWriters; ++w) {
      const int stored = one->getIntAttribute(w + 1);
      const int last = answered[w].load();
      // If 41 was the last confirmed value, the call for 42 may or may not have been stored before
      // the kill, so 41 and 42 are both right. 40 would mean that a confirmed write was lost.
      EXPECT_GE(stored, last) << "writer " << w << " round " << round;
      EXPECT_LE(stored, last + 1) << "writer " << w << " round " << round;
      // Every round counts from 1 again over the values of the round before. A writer without any
      // answer would therefore be compared with an old value, which is why the kill waits for all
      // of them.
      EXPECT_GT(last, 0);
    }
  }
}

// The backup is made by a second karvi-server process, run against the same database file while
// the first one serves and a thread keeps writing to it.
TEST(AServerBackup, IsAConsistentCopyMadeWhileServing) {
  Server server;
  server.start();
  Client client;
  auto one = client.resource(1);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      one->setIntAttribute(1, i);
    }
  });
  const std::string copy = server.dir() + "/copy.db";
  const Outcome made = KarviServer({"--db", server.database(), "--backup", copy});
  // The writer is stopped and joined before the first ASSERT. An ASSERT that fails returns at
  // once, and destroying a thread that is still joinable ends the whole test program.
  writing = false;
  writer.join();
  ASSERT_EQ(made.code, 0) << made.err;
  struct stat info {};
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  // The copy holds the same values as the database, so it too must be readable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string check;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &check, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(check, "ok");

  const Outcome again = KarviServer({"--db", server.database(), "--backup", copy});
  EXPECT_EQ(again.code, 1) << "an existing file is never overwritten";
  EXPECT_NE(again.err.find(copy), std::string::npos) << again.err;
}

// One state of the database path that the server must refuse. `plant` sets it up, and `reason` is
// the part of the message that tells this case from the others.
struct PlantCase {
  const char* name;
  // Prepares the database path in a directory of the test's; false when it cannot (not root).
  std::function<bool(const std::string& dir, const std::string& db)> plant;
  const char* reason;
};

void PrintTo(const PlantCase& c, std::ostream* out) {
  *out << c.name;
}

class APlantedDatabase : public testing::TestWithParam<PlantCase> {};

// The server is run to its end, so a case it wrongly accepted would not come back with exit code
// 1. The message must name the path as well as the reason.
TEST_P(APlantedDatabase, IsRefusedWithALineNamingIt) {
  TempDir dir;
  const std::string db = dir.path() + "/karvi.db";
  if (!GetParam().plant(dir.path(), db)) {
    GTEST_SKIP() << "needs root to plant a file of another user";
  }
  const Outcome refused = KarviServer({"--db", db});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("refusing database " + db), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(GetParam().reason), std::string::npos) << refused.err;
  chmod(dir.path().c_str(), 0700);
}

// The temporary stream is closed at the end of its statement, so the content is written before the
// mode changes. The mode is set with chmod because the one given at creation is reduced by the
// umask.
bool PlantFile(const std::string& db, mode_t mode) {
  std::ofstream(db) << "planted";
  return chmod(db.c_str(), mode) == 0;
}

// An SQLite file of another program's, made by these statements.
bool PlantDatabase(const std::string& db, const char* sql) {
  // sqlite3_open can hand back a handle even when it fails, so the handle is closed in either
  // case. Mode 0600 leaves the content as the only ground for refusing the file.
  sqlite3* made = nullptr;
  const bool ok = sqlite3_open(db.c_str(), &made) == SQLITE_OK &&
                  sqlite3_exec(made, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(made);
  return ok && chmod(db.c_str(), 0600) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, APlantedDatabase,
    testing::Values(
        PlantCase{"OfAnotherUser",
                  [](const std::string&, const std::string& db) {
                    // Only root can give a file away, so the user is checked first. For anyone
                    // else nothing is planted and the test is skipped.
                    return geteuid() == 0 && PlantFile(db, 0600) &&
                           chown(db.c_str(), 4321, 4321) == 0;
                  },
                  "belongs to another user (uid 4321)"},
        PlantCase{"WritableByOthers",
                  [](const std::string&, const std::string& db) { return PlantFile(db, 0666); },
                  "the file is writable by others"},
        PlantCase{"InADirectoryOthersMayWrite",
                  [](const std::string& dir, const std::string&) {
                    // No database file is made here; the directory's mode alone must lead to the
                    // refusal. The sticky bit, as on /tmp, does not make a directory that others
                    // can write to acceptable.
                    return chmod(dir.c_str(), 01777) == 0;
                  },
                  "is writable by others"},
        PlantCase{"NotAnSQLiteFile",
                  [](const std::string&, const std::string& db) { return PlantFile(db, 0600); },
                  "it is not an SQLite database"},
        PlantCase{"AnotherApplicationsDatabase",
                  [](const std::string&, const std::string& db) {
                    return PlantDatabase(db,
                                         "PRAGMA application_id=4660; CREATE "
                                         "TABLE notes(text)");
                  },
                  "it is not a karvi database (application id "
                  "0x00001234)"},
        PlantCase{"ADatabaseThatSaysNothingAndIsNotKarvis",
                  [](const std::string&, const std::string& db) {
                    // Both numbers are 0 here, SQLite's default for a file that never set them, so
                    // only the table it contains shows that the file belongs to something else.
                    return PlantDatabase(db, "CREATE TABLE notes(text)");
                  },
                  "(application id 0, user version 0, tables "
                  "notes)"},
        PlantCase{"ADatabaseOfALaterServer",
                  [](const std::string&, const std::string& db) {
                    // This file has to get past the check of the application id, so that it is the
                    // schema version, 7 against a highest known 1, that is refused.
                    return PlantDatabase(db,
                                         "PRAGMA application_id=1263687241; "
                                         "PRAGMA user_version=7");
                  },
                  "it was made by a later karvi-server (schema "
                  "version 7; this one knows up to 1)"},
        PlantCase{"ASymbolicLink",
                  [](const std::string& dir, const std::string& db) {
                    // The file behind the link has an owner and a mode that would be accepted, and
                    // so the link itself is examined.
                    return PlantFile(dir + "/elsewhere", 0600) &&
                           symlink((dir + "/elsewhere").c_str(), db.c_str()) == 0;
                  },
                  "it is a symbolic link"}),
    [](const testing::TestParamInfo<PlantCase>& p) { return p.param.name; });

struct CommandCase {
  std::vector<std::string> args;
  // 0 is for a request that was answered, 2 for a command line that is wrong, and 1 for a correct
  // one that the server could not carry out.
  int code;
  const char* output;  // in standard output or error
};

TEST(TheServersCommandLine, AnswersWithDocumentedExitCodes) {
  // /dev/null is not a directory, so a database below it cannot be made by any user, root
  // included. That gives the code 1 case without preparing anything.
  const std::vector<CommandCase> cases = {
      {{"--version"}, 0, "karvi-server 0.1.0"},
      {{"--help"}, 0, "--listener-timeout-ms"},
      {{"--frobnicate"}, 2, "frobnicate"},
      {{"--listener-timeout-ms", "0"}, 2, "listener-timeout-ms"},
      {{"--backup"}, 2, "backup"},
      {{"--db", "/dev/null/karvi.db"}, 1, "/dev/null"},
      {{"--max-tree-depth", "0"}, 2, "max-tree-depth"},
      {{"--log-level", "loud"}, 2, "not a log level: loud"},
  };
  for (const CommandCase& c : cases) {
    const Outcome outcome = KarviServer(c.args);
    EXPECT_EQ(outcome.code, c.code) << c.args[0] << ": " << outcome.err;
    // Both streams are searched together, so a case does not say on which of them the text
    // belongs.
    EXPECT_NE((outcome.out + outcome.err).find(c.output), std::string::npos)
        << c.args[0] << ": " << outcome.out << outcome.err;
  }
}

TEST(TheServersDefaultDatabase, LivesInTheUsersDataDirectory) {
  TempDir data;
  Server server;  // for its runtime directory
  // The child takes over the environment when it is started, so the variable is set just before
  // and removed right after, and the tests that follow do not see it.
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  Child process(KARVI_SERVER_PATH, {}, data.path() + "/server");
  unsetenv("XDG_DATA_HOME");
  const std::string db = data.path() + "/karvi/karvi.db";
  EXPECT_TRUE(WaitFor([&] {
    return process.err().find("serving KARVI from " + db) != std::string::npos;
  })) << process.err();
  struct stat info {};
  ASSERT_EQ(stat((data.path() + "/karvi").c_str(), &info), 0);
  // The directory and the file are both made by the server, so their modes are its own doing:
  // nobody but the owner may enter the one or read the other.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(db.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0);
}

TEST(TheServersDatabaseOption, MakesTheMissingDirectoriesAsTheDefaultDoes) {
  TempDir dir;
  Server server;  // for its runtime directory
  const std::string db = dir.path() + "/made/here/karvi.db";
  Child process(KARVI_SERVER_PATH, {"--db", db}, dir.path() + "/server");
  EXPECT_TRUE(WaitFor([&] {
    return process.err().find("serving KARVI from " + db) != std::string::npos;
  })) << process.err();
  // Two levels were missing, and each of them is checked, because a server could restrict the last
  // directory and leave the one above it open to others.
  for (const std::string made : {"/made", "/made/here"}) {
    struct stat info {};
    ASSERT_EQ(stat((dir.path() + made).c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0);
}

// Two servers on one database both confirmed their changes and gave out the same uids; after a
// restart one server's changes were gone. Nothing said so, also not when the first server's
// runtime directory had been removed, which let the second one start beside it.
TEST(ASecondServerOnOneDatabase, IsRefusedNamingThePidThatHoldsItAndTheFirstSaysWhatItLost) {
  Server first;
  first.start();
  const std::string socket = first.runtimeDir() + "/KARVI";
  // The socket goes first and its log line is awaited before the directory is removed, so that
  // each loss is noticed and reported separately.
  ASSERT_EQ(unlink(socket.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] {
    return first.log().find("the socket " + socket + " was removed") != std::string::npos;
  })) << first.log();
  fs::remove_all(first.runtimeDir());
  EXPECT_TRUE(WaitFor([&] {
    return first.log().find("the runtime directory " + first.runtimeDir() + " was removed") !=
           std::string::npos;
  })) << first.log();

  // In the runtime directory the first one lost, and in one of its own.
  Server elsewhere;
  // In neither directory can the second server meet the first one's socket, so only something tied
  // to the database itself can tell it that the database is in use.
  for (const std::string& runtimeDir : {first.runtimeDir(), elsewhere.runtimeDir()}) {
    SCOPED_TRACE(runtimeDir);
    setenv("BRENN_RUNTIME_DIR", runtimeDir.c_str(), 1);
    const Outcome second = KarviServer({"--db", first.database()});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(
        second.err.find("database " + first.database() + " is in use by another server (pid " +
                        std::to_string(first.pid()) + ")"),
        std::string::npos)
        << second.err;
  }
  // The first server must still end normally although its socket and runtime directory are gone,
  // and its end has to free the database for the next one.
  first.stop();
  setenv("BRENN_RUNTIME_DIR", elsewhere.runtimeDir().c_str(), 1);
  Child after(KARVI_SERVER_PATH, {"--db", first.database()}, elsewhere.dir() + "/after");
  EXPECT_TRUE(WaitFor([&] { return after.err().find("serving KARVI") != std::string::npos; }))
      << "the lock went with the first server: " << after.err();
  after.signal(SIGTERM);
  EXPECT_EQ(after.wait(), 0);
}

// A small file system of the test's own on `dir` (tmpfs, with these options), in a mount
// namespace of this thread's, which the servers it starts share; unmounted when it goes.
class PrivateMount {
 public:
  PrivateMount(const std::string& dir, const std::string& options) : dir_(dir) {
    // Static, so the namespace is set up once per process and later objects use the same result.
    // Marking every mount private keeps the file systems mounted here from spreading to the rest
    // of the machine. When either step fails, nothing is mounted and mounted() tells the test to
    // skip.
    static const bool own = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    mounted_ = own && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~PrivateMount() {
    if (mounted_) {
      // A lazy unmount works even while files are open there. In the test with the full disk this
      // object is destroyed before the server object, whose process may still be running.
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  // A copy would unmount the same directory a second time when it is destroyed.
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  bool mounted() const { return mounted_; }
  // The kernel refuses this remount while a file there is open for writing, so the server has to
  // be stopped first.
  bool makeReadOnly() {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Fills the file system of `path` with the file `path`, as far as it goes, or by `bytes`.
void Fill(const std::string& path, std::size_t bytes = SIZE_MAX) {
  // Writes whole blocks of 4 KiB and stops at the first one that does not fit, which is the
  // expected end for the default size. A given size is rounded up to full blocks: 96 KiB makes 24
  // of them.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      break;
    }
  }
  close(fd);
}

// On a full file system the server logged that the database lost changes memory held, and
// stopped: every watcher, temporary resource and secret value was gone, and reads failed.
TEST(AServerOnAFullDisk, FailsTheWritesSayingSoKeepsItsTreeAndWatchersAndGoesOnWithSpace) {
  Server server;
  const std::string dbDir = server.dir() + "/db";
  // Mounted before the server starts, so that the database is created on the small file system and
  // not in the directory below it.
  PrivateMount disk(dbDir, "size=512k,mode=0700");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root and a mount namespace); "
                    "the tree's undo of a batch the disk refused is tested with an injected "
                    "full disk in karvi_server_core_test";
  }
  // A reserve that is deleted later to give space back. It leaves about 416 KiB of the 512 for the
  // database.
  Fill(dbDir + "/spare", 96 * 1024);
  server.start();
  std::vector<int> confirmed;
  {
    Client client;
    auto one = client.resource(1);
    auto watcher = std::make_shared<Values>();
    one->notifyAttributeRequest37(watcher);
    bool made = false;
    auto root = client.session().getRoot();
    // A server that restarted on the error would lose this temporary resource and its secret
    // value. Both are made while there is still space, and the value is read back when the disk is
    // full.
    auto temporary = root->createChildResource(
        9, ResourceProperties(false, ACCESSTYPE_READ_WRITE, true, BACKUPTYPE_INHERIT), made);
    ASSERT_TRUE(made);
    ASSERT_TRUE(temporary->createAttribute(AttributeItem(
        1, "1234",
        AttributeProperties(true, ACCESSTYPE_READ_WRITE, false, BACKUPTYPE_INHERIT, true), 0)));

    const std::string big(60000, 'v');
    int refused = 0;
    // The loop ends at the first refusal and remembers its id. At 60000 bytes each, 416 KiB hold
    // at most seven values, so the twenty ids are more than enough to get there.
    for (int id = 10; id < 30 && !refused; ++id) {
      if (one->createAttribute(AttributeItem(id, big, std::nullopt, 0))) {
        confirmed.push_back(id);
      } else {
        refused = id;
      }
    }
    ASSERT_NE(refused, 0) << "the disk never filled";
    EXPECT_EQ(LastCallOutcome().cause, CallCause::kRemoteException);
    EXPECT_NE(LastCallOutcome().text.find("change not made: the disk is full"), std::string::npos)
        << LastCallOutcome().text;
    EXPECT_NE(server.log().find("database or disk is full"), std::string::npos) << server.log();
    // The refused value needed about 60000 bytes, so a smaller gap may be left. Taking that as
    // well makes sure that even the short write of the removal below cannot be stored.
    Fill(dbDir + "/rest");  // not a byte left

    // Reads go on, memory is what the database holds, and so is what lives in memory only.
    EXPECT_FALSE(one->hasAttribute(refused));
    EXPECT_EQ(one->getStringAttribute(confirmed.front()), big);
    EXPECT_EQ(temporary->getStringAttributeSecret(1), "1234");
    // Removing /1 also needs a write. The server must put the resource back when that write fails,
    // or memory would no longer match the database.
    EXPECT_FALSE(root->removeChildResource(one));
    EXPECT_NE(LastCallOutcome().text.find("the disk is full"), std::string::npos);
    bool found = false;
    client.session().getResourceByPath("/1", found);
    EXPECT_TRUE(found) << "the removal was undone";

    // With space again, changes succeed, and the watcher of /1 is still there to hear them.
    unlink((dbDir + "/rest").c_str());
    unlink((dbDir + "/spare").c_str());
    ASSERT_TRUE(one->setIntAttribute(1, 7)) << LastCallOutcome().text << server.log();
    EXPECT_TRUE(watcher->waitFor(1, std::chrono::seconds(10)));
    // Exactly one value: neither the attributes created before nor the refused changes reached
    // this listener.
    EXPECT_EQ(watcher->heard, std::vector<std::string>{"7"});
    ASSERT_TRUE(one->createAttribute(AttributeItem(refused, big, std::nullopt, 0)));
    confirmed.push_back(refused);
  }
  EXPECT_EQ(server.log().find("critical"), std::string::npos) << server.log();
  // The restart makes the server read everything from the database again, so the checks below show
  // what was stored, not what memory held.
  server.stop();
  server.start();
  Client client;
  auto one = client.resource(1);
  EXPECT_EQ(one->getIntAttribute(1), 7);
  for (int id : confirmed) {
    EXPECT_EQ(one->getStringAttribute(id).size(), 60000u) << "attribute " << id;
  }
}

struct ReadOnlyCase {
  const char* name;
  // Makes the database at `db` (made by a server before) read-only; false when it cannot here.
  std::function<bool(const std::string& db, PrivateMount& disk)> prepare;
  const char* reason;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) {
  *out << c.name;
}

class AReadOnlyDatabase : public testing::TestWithParam<ReadOnlyCase> {};

// A read-only file system read "PRAGMA journal_mode=WAL: unable to open database file".
TEST_P(AReadOnlyDatabase, IsReportedAsReadOnlyAtStart) {
  Server server;
  // Mounted for both cases, although only the second needs it. Where mounting is not possible, the
  // database simply lies in the plain directory and the first case still works.
  PrivateMount disk(server.dir() + "/db", "size=1m,mode=0700");
  server.start();
  // The first run creates a valid database. It has to have ended before the remount, and the
  // refusal must come from the next start.
  server.stop();
  if (!GetParam().prepare(server.database(), disk)) {
    GTEST_SKIP() << "cannot make it read-only here (a read-only file needs a user other than "
                    "root; a read-only file system needs a mount namespace)";
  }
  const Outcome refused = KarviServer({"--db", server.database()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(
      refused.err.find("database " + server.database() + " is read-only: " + GetParam().reason),
      std::string::npos)
      << refused.err;
}

INSTANTIATE_TEST_SUITE_P(
    FileOrFileSystem, AReadOnlyDatabase,
    testing::Values(ReadOnlyCase{"AFile",
                                 [](const std::string& db, PrivateMount&) {
                                   // The permission bits do not stop root, so this case needs
                                   // another user, while mounting usually needs root. One run
                                   // therefore normally skips one of the two cases.
                                   return geteuid() != 0 && chmod(db.c_str(), 0400) == 0;
                                 },
                                 "the file is not writable (mode 0400)"},
                    ReadOnlyCase{"AFileSystem",
                                 [](const std::string&, PrivateMount& disk) {
                                   return disk.mounted() && disk.makeReadOnly();
                                 },
                                 "its file system is mounted read-only"}),
    [](const testing::TestParamInfo<ReadOnlyCase>& p) { return p.param.name; });

// With a limit of 2, /1 and /1/2 are allowed and a resource below them would be the third level.
// The refused creation must return nothing, report that nothing was made and leave no child
// behind.
TEST(ATreeDeeperThanTheLimit, IsRefusedWithAnErrorThatNamesTheLimit) {
  Server server;
  server.start({"--max-tree-depth", "2"});
  Client client;
  auto one = client.resource(1);
  bool made = false;
  auto two = one->createChildResource(
      2, ResourceProperties(false, ACCESSTYPE_READ_WRITE, false, BACKUPTYPE_INHERIT), made);
  ASSERT_TRUE(made);
  EXPECT_FALSE(two->createChildResource(
      3, ResourceProperties(false, ACCESSTYPE_READ_WRITE, false, BACKUPTYPE_INHERIT), made));
  EXPECT_FALSE(made);
  EXPECT_EQ(LastCallOutcome().cause, CallCause::kRemoteException);
  EXPECT_NE(LastCallOutcome().text.find("the tree may be at most 2 resources deep"),
            std::string::npos)
      << LastCallOutcome().text;
  EXPECT_EQ(two->getNofChildResources(), 0);
}

// A client registered as "c1<C2 9B>31mname" appeared raw in the log, and a backslash it sent
// came out as \x5c.
TEST(TheServersLog, StampsEveryLineAndEscapesWhatClientsSendOnce) {
  Server server;
  server.start({"--log-level", "debug"});
  {
    Client client;
    auto persist = IPersist::Connect();
    // The name holds a real newline, an escape character, a backslash typed as text and the two
    // bytes c2 9b. The literal is split after \x9b because a hexadecimal escape would otherwise
    // take in the digits 31 that follow it.
    ASSERT_TRUE(
        persist->registerClient("evil\nname\x1b[2J\\x01 c1\xc2\x9b"
                                "31mname"));
  }
  server.stop();
  // Control bytes must appear as \x and two digits, while the backslash the client sent stays a
  // single one, so \x01 in the name reads the same in the log.
  EXPECT_NE(server.log().find("client 'evil\\x0aname\\x1b[2J\\x01 c1\\xc2\\x9b31mname' registered "
                              "on connection "),
            std::string::npos)
      << server.log();
  // Every line must match this as a whole. A newline logged as it came would begin a line without
  // a time stamp and fail here.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z karvi-server (debug|info|notice|warning|error|critical): .*)");
  std::istringstream lines(server.log());
  for (std::string text; std::getline(lines, text);) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
}

// The runtime's lines had a form of their own without a priority: a peer's broken hello read
// "BRENN FATAL 2/7103 ...", also under the journal.
TEST(TheServersLog, GivesEveryLineTheJournalsPriorityWhenStandardErrorIsTheJournal) {
  Server server;
  const std::string errors = server.dir() + "/server1.err";  // what the first start writes to
  // The file has to exist before the server starts, because its device and inode numbers are
  // needed for the variable below. The check works only as long as the server's start writes into
  // this same file.
  std::ofstream(errors).close();
  struct stat info {};
  ASSERT_EQ(stat(errors.c_str(), &info), 0);
  // systemd sets this variable to the device and inode of the journal's stream, and a program
  // compares it with its own standard error. Giving the log file's numbers makes the server
  // believe that it writes to the journal.
  setenv("JOURNAL_STREAM",
         (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
  server.start({"--log-level", "debug"});
  unsetenv("JOURNAL_STREAM");
  { Client client; }
  const int peer = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = server.runtimeDir() + "/KARVI";
  // Cuts a path that is too long for the address and ends it with a zero byte in any case.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A connection that sends something other than the expected greeting makes the runtime below the
  // server log a line, which must have the same form as the server's own.
  ASSERT_EQ(write(peer, "not a hello", 11), 11);
  close(peer);
  EXPECT_TRUE(WaitFor([&] { return server.log().find("BRENN 7103") != std::string::npos; }))
      << server.log();
  server.stop();
  const std::string log = server.log();
  // The numbers are the syslog priorities that the journal reads from the start of a line: 5 is
  // notice, 7 debug and 4 warning.
  EXPECT_NE(log.find("<5>serving KARVI"), std::string::npos) << log;
  EXPECT_NE(log.find("<7>client 'service_test' registered"), std::string::npos) << log;
  EXPECT_NE(log.find("<4>BRENN 7103 "), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    // The character after the prefix may not be another "<", so a line given its priority twice
    // fails as well.
    EXPECT_TRUE(std::regex_match(text, std::regex("<[2-7]>[^<].*"))) << text;
  }
}

// Every client's registration was an info line: 100,000 connects wrote 6 MB of them.
TEST(TheServersLog, WritesALinePerCallOnlyAtTheDebugLevel) {
  Server server;
  server.start();
  { Client client; }
  // Stopping first makes the log complete, so that a missing registration line is not just one
  // that had yet to be written.
  server.stop();
  EXPECT_NE(server.log().find("serving KARVI"), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find("registered"), std::string::npos) << server.log();
}

// The drop line said "dropped client 1", a number the registration line did not show.
TEST(TheServersLog, NamesADroppedClientAsItsRegistrationLineDid) {
  Server server;
  server.start({"--log-level", "debug"});
  auto watcher = Watch(server, "/");
  const pid_t pid = watcher->pid();
  watcher->signal(SIGKILL);
  watcher->wait();
  ASSERT_TRUE(WaitFor([&] { return server.log().find("dropped client") != std::string::npos; }))
      << server.log();
  std::smatch registered;
  const std::string log = server.log();
  // The process id picks the watcher's own registration line. The captured group is its whole
  // description, from "connection" to the closing bracket, and the drop line must repeat it word
  // for word.
  ASSERT_TRUE(std::regex_search(log, registered,
                                std::regex("registered on (connection \\d+ \\(user id \\d+, pid " +
                                           std::to_string(pid) + "\\))")))
      << log;
  EXPECT_NE(log.find("dropped client on " + registered[1].str() + ": its connection ended"),
            std::string::npos)
      << log;
}

// A listener that threw at each call had a warning line written for each, its whole error text
// escaped twice: 200 such listeners grew the log by 167 KB per write.
TEST(TheServersLog, BoundsTheLinesOneClientsListenersCause) {
  struct Failing : INotifyAttribute {
    void notifyAttribute(const NotifyAttributeData&) override {
      // Each of these bytes is unprintable and takes four characters when escaped, so a text
      // logged in full would be 5020 characters long, far above the limit checked below.
      throw std::runtime_error(std::string(1255, '\x01'));
    }
  };
  Server server;
  server.start();
  Client client;
  auto one = client.resource(1);
  std::vector<std::shared_ptr<Failing>> listeners;
  // Twenty listeners and three writes can cause up to 60 failed calls, against the 16 lines the
  // log may have in all.
  for (int i = 0; i < 20; ++i) {
    listeners.push_back(std::make_shared<Failing>());
    one->notifyAttributeRequest37(listeners.back());
  }
  auto healthy = std::make_shared<Values>();
  one->notifyAttributeRequest37(healthy);  // called after the others: all of them have run
  for (int write = 1; write <= 3; ++write) {
    ASSERT_TRUE(one->setIntAttribute(1, write));
  }
  // Waits for the last value instead of for three, since successive values of an attribute may be
  // merged into one notification.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(healthy->mutex);
    return !healthy->heard.empty() && healthy->heard.back() == "3";
  }));
  server.stop();
  const std::string log = server.log();
  EXPECT_GT(Count(log, "a listener call failed"), 0u) << log;
  EXPECT_LE(Count(log, "\n"), 16u) << log;
  EXPECT_NE(log.find("more lines caused by client on connection "), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    // 1164 characters in all, which a text cut short fits and the full escaped one does not.
    EXPECT_LE(text.size(), 100 + 1024 + 40) << text;
    // A backslash that was itself escaped would show as \x5c, the sign that the text went through
    // the escaping twice.
    EXPECT_EQ(text.find("\\x5c"), std::string::npos) << "escaped once: " << text;
  }
}

}  // namespace
