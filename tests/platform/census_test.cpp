// The runtime's census: the latency histogram, the counters a connection keeps per
// method, and the text and JSON forms of a snapshot.
#include <brenn/census.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "census_histogram.h"
#include "testobjects.h"

namespace platformtest {
namespace {

using brenn::detail::LatencyHistogram;
using testing::HasSubstr;
using testing::Not;

// One row of the table: the calls to record and the percentiles that a sorted list of them would
// give. The test holds p50 and p99 to within an eighth of these values, but max exactly.
struct LatencyCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, int>> values;  // (nanoseconds, how many calls)
  std::uint64_t p50, p99, max;
};

class LatencyPercentiles : public testing::TestWithParam<LatencyCase> {};

TEST_P(LatencyPercentiles, LieWithinAnEighthOfTheKnownLatencies) {
  LatencyHistogram histogram;
  for (const auto& [nanoseconds, count] : GetParam().values) {
    for (int i = 0; i < count; ++i) histogram.Record(nanoseconds);
  }
  const LatencyHistogram::Summary summary = histogram.Summarise();
  EXPECT_EQ(summary.max, GetParam().max);
  // The margin is an integer division, so it is 0 for expected values under 8, and those must
  // match exactly. For 50000 it is 6250, which accepts 43750 to 56250. An expected 0 accepts only
  // 0, and the subtraction cannot wrap.
  const auto near = [](std::uint64_t expected) {
    return testing::AllOf(testing::Ge(expected - expected / 8),
                          testing::Le(expected + expected / 8));
  };
  EXPECT_THAT(summary.p50, near(GetParam().p50));
  EXPECT_THAT(summary.p99, near(GetParam().p99));
}

// Gives step, 2 * step and so on up to count * step, one call each, so that a percentile can be
// worked out by rank. Of Ramp(37, 1000) the 500th value is 18500, the 990th is 36630 and the last
// is 37000.
std::vector<std::pair<std::uint64_t, int>> Ramp(std::uint64_t step, int count) {
  std::vector<std::pair<std::uint64_t, int>> values;
  for (int i = 1; i <= count; ++i) values.emplace_back(step * static_cast<std::uint64_t>(i), 1);
  return values;
}

// The expected percentiles are values by rank. In the tail case ranks 1 to 98 are 1000 and ranks
// 99 and 100 are 1000000, so p50 stays low while p99 lands in the tail. Of the four small values
// the second is 1 and the fourth is 3. An empty histogram must answer 0 three times. The last case
// puts 90 of 100 calls at 200 seconds, so both percentiles must still come out near that value.
INSTANTIATE_TEST_SUITE_P(
    Known, LatencyPercentiles,
    testing::Values(LatencyCase{"None", {}, 0, 0, 0},
                    LatencyCase{"OneCall", {{12345, 1}}, 12345, 12345, 12345},
                    LatencyCase{"SmallValuesAreExact", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 1, 3, 3},
                    LatencyCase{
                        "ATailOfTwoPercent", {{1000, 98}, {1000000, 2}}, 1000, 1000000, 1000000},
                    LatencyCase{"ARampOfAHundred", Ramp(1000, 100), 50000, 99000, 100000},
                    LatencyCase{"ARampOfAThousand", Ramp(37, 1000), 18500, 36630, 37000},
                    LatencyCase{"PastTheLastBucket",
                                {{5, 10}, {200000000000ULL, 90}},
                                200000000000ULL,
                                200000000000ULL,
                                200000000000ULL}),
    [](const testing::TestParamInfo<LatencyCase>& param) { return param.param.name; });

// Walks up through the values and checks that the bucket number never falls and that each value
// lies in its bucket's range, the lower bound included and the upper one excluded. Percentiles
// found by counting through the buckets depend on this order.
TEST(ALatencyHistogram, PutsEveryValueInsideItsBucketInOrder) {
  std::size_t previous = 0;
  // Each value below 64 is tried. From there the steps grow by an eighth (64, 72, 81, 91), which
  // covers the range up to 2^40 in about two hundred steps. The product value * 9 stays far below
  // the limit of 64 bits.
  for (std::uint64_t value = 0; value < (1ULL << 40);
       value = value < 64 ? value + 1 : value * 9 / 8) {
    const std::size_t bucket = LatencyHistogram::BucketOf(value);
    // This comes before the bounds are asked for, so that a bucket number out of range ends the
    // test instead of being passed on.
    ASSERT_LT(bucket, LatencyHistogram::kBuckets) << value;
    ASSERT_GE(bucket, previous) << value;
    ASSERT_LE(LatencyHistogram::LowerBound(bucket), value) << value;
    ASSERT_LT(value, LatencyHistogram::UpperBound(bucket)) << value;
    previous = bucket;
  }
}

// A registered Counter and a connected client over the in-process transport.
class ConnectionCounters : public testing::Test {
 protected:
  // Notes the highest connection id in the process before this test opens its own connection.
  // Ours() takes only ids above it, so the note must be made first; with no connection open it
  // stays 0.
  void SetUp() override {
    for (const brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
      before_ = std::max(before_, connection.id);
    }
    // The service must be registered before the client connects, since a connection to an unknown
    // name is refused.
    server_->RegisterServerImpl(name_, false, kInterface, root_.get(), CounterStubFactory(root_),
                                {kModule});
    client_ = clientConnector_->ConnectImpl(name_, "", {kModule});
  }
  void TearDown() override { server_->UnregisterServerImpl(); }

  // This test's connection ends: the client's first, then the server's.
  std::vector<brenn::ConnectionInfo> Ours() const {
    std::vector<brenn::ConnectionInfo> ours;
    for (brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
      // The id leaves out connections that were open before the test, and the name leaves out
      // those to other services.
      if (connection.id > before_ && connection.peer.service == name_) {
        ours.push_back(std::move(connection));
      }
    }
    // The comparison is true only for a client end before a server end, so ends of the same side
    // keep the order of the snapshot. Tests rely on this when they take ours[0] as the client end
    // and ours[1] as the server end.
    std::stable_sort(ours.begin(), ours.end(),
                     [](const auto& a, const auto& b) { return !a.isServer && b.isServer; });
    return ours;
  }
  // The result points into the given connection, so it may be used only while that connection
  // lives and its list of methods is unchanged. It is null when the method has no row.
  static const brenn::MethodStats* Find(const brenn::ConnectionInfo& connection, int methodId) {
    for (const brenn::MethodStats& method : connection.methods) {
      if (method.methodId == methodId) return &method;
    }
    return nullptr;
  }

  // Members are made in the order they are declared and destroyed in reverse. The transport
  // setting is therefore in place before the connectors exist and is the last of these members to
  // go.
  ScopedEnvironment transport_{"BRENN_TRANSPORT", "inprocess"};
  const std::string name_ = "TEST_census";
  // The starting value 100 is part of each sum: Add(i, 1) answers 101 + i.
  std::shared_ptr<Counter> root_ = std::make_shared<Counter>(100);
  std::shared_ptr<RecordingConnector> server_ = std::make_shared<RecordingConnector>();
  std::shared_ptr<RecordingConnector> clientConnector_ = std::make_shared<RecordingConnector>();
  std::shared_ptr<brenn::ConnectionHandler> client_;
  std::uint64_t before_ = 0;
};

// Three calls succeed and three are refused, each for another reason: a method without an answer,
// an id that is too large and a negative id. Both ends are in this process, so one snapshot shows
// the same six calls from either side.
TEST_F(ConnectionCounters, CountCallsBytesAndFailuresAtBothEnds) {
  const std::shared_ptr<CounterProxy> counter = CounterProxy::For(0, client_);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(counter->Add(i, 1), 101 + i);
  EXPECT_EQ(counter->Call(kNoReply, {}), nullptr);
  EXPECT_EQ(counter->Call(1000, {}), nullptr);  // an id past the tracked ones
  EXPECT_EQ(counter->Call(-7, {}), nullptr);

  const std::vector<brenn::ConnectionInfo> ours = Ours();
  ASSERT_EQ(ours.size(), 2u);
  // One row of counters as an end should show it. Request and reply bytes are named by their role
  // in the call, because the same bytes go out at one end and come in at the other.
  struct Expected {
    int methodId;
    std::uint64_t calls, refused, requestBytes, replyBytes;
  };
  // A request is the 9-byte header and its ints; Add answers one int. The serving side counts
  // what it refused under the shared id -1, so that a peer cannot make counters for ids at will.
  const std::vector<Expected> made = {
      {kAdd, 3, 0, 3 * 17, 3 * 4}, {kNoReply, 1, 1, 9, 0}, {-1, 2, 2, 18, 0}};
  // An Add request is 9 + 2 * 4 = 17 bytes. The client keeps a row for kNoReply and puts only 1000
  // and -7 under -1, which makes 2 * 9 = 18 bytes. The server puts all three refused calls there,
  // which makes 27.
  const std::vector<Expected> served = {{kAdd, 3, 0, 3 * 17, 3 * 4}, {-1, 3, 3, 27, 0}};
  for (const brenn::ConnectionInfo& end : ours) {
    SCOPED_TRACE(end.isServer ? "server end" : "client end");
    const std::vector<Expected>& expected = end.isServer ? served : made;
    // Equal sizes rule out additional rows; the loop below looks only for the expected ones.
    ASSERT_EQ(end.methods.size(), expected.size());
    for (const Expected& row : expected) {
      SCOPED_TRACE(row.methodId);
      const brenn::MethodStats* method = Find(end, row.methodId);
      ASSERT_NE(method, nullptr);
      EXPECT_EQ(method->served, end.isServer);
      EXPECT_EQ(method->calls, row.calls);
      EXPECT_EQ(method->failures[static_cast<std::size_t>(brenn::CallCause::kRefused)],
                row.refused);
      // The refused calls must be the whole of the failures, so none may also be counted under
      // another cause.
      EXPECT_EQ(method->Failed(), row.refused);
      EXPECT_EQ(end.isServer ? method->bytesIn : method->bytesOut, row.requestBytes);
      EXPECT_EQ(end.isServer ? method->bytesOut : method->bytesIn, row.replyBytes);
      EXPECT_GT(method->maxNs, 0u);
      // A percentile estimated from a bucket must not come out above the longest latency measured.
      EXPECT_LE(method->p50Ns, method->maxNs);
    }
  }
}

// Counting must lose nothing when several threads call over one connection while another thread
// keeps reading the counters and turning them into JSON.
TEST_F(ConnectionCounters, CountEveryCallOfManyThreadsWhileSnapshotsAreTaken) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 300;
  const std::shared_ptr<CounterProxy> counter = CounterProxy::For(0, client_);
  std::atomic<bool> done{false};
  std::thread snapshotter([&] {
    while (!done.load()) brenn::SnapshotJson(brenn::TakeSnapshot());
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) counter->Add(1, 1);
    });
  }
  // The callers are joined before the flag is set, so the snapshot thread keeps running for as
  // long as there are calls. It must be joined as well before the test returns, because it uses
  // the local flag by reference.
  for (std::thread& caller : callers) caller.join();
  done = true;
  snapshotter.join();
  for (const brenn::ConnectionInfo& end : Ours()) {
    const brenn::MethodStats* add = Find(end, kAdd);
    ASSERT_NE(add, nullptr);
    // Six threads with 300 calls each make 1800, and both ends must show that number.
    EXPECT_EQ(add->calls, std::uint64_t{kThreads * kCalls});
  }
}

// The census showed live connections only: the calls of a connection that ended were gone, so
// no rate could be computed from two snapshots.
TEST_F(ConnectionCounters, StayInTheProcessTotalsAfterTheirConnectionEnds) {
  // Totals are kept apart for calls made and calls served, so a row is found by method and side
  // together. Without a row the answer is an empty MethodStats, which lets the differences below
  // start from 0 when no Add was counted before.
  const auto totalOf = [](const brenn::ProcessSnapshot& snapshot, bool served) {
    for (const brenn::MethodStats& method : snapshot.totals) {
      if (method.methodId == kAdd && method.served == served) return method;
    }
    return brenn::MethodStats{};
  };
  // Taken while the fixture's connection is already open. The difference in connections is then 2,
  // the two ends of the connection opened in the block below.
  const brenn::ProcessSnapshot before = brenn::TakeSnapshot();
  {
    std::shared_ptr<brenn::ConnectionHandler> client =
        clientConnector_->ConnectImpl(name_, "", {kModule});
    const std::shared_ptr<CounterProxy> counter = CounterProxy::For(0, client);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(counter->Add(i, 1), 101 + i);
  }
  // The fixture's own connection must end too, or Ours() would still find it. It made no Add call,
  // so it adds nothing to the differences.
  client_.reset();
  // TearDown unregisters once more, so a second call must do no harm.
  server_->UnregisterServerImpl();
  const brenn::ProcessSnapshot after = brenn::TakeSnapshot();
  EXPECT_TRUE(Ours().empty());
  EXPECT_EQ(after.connectionsSinceStart - before.connectionsSinceStart, 2u);
  EXPECT_GE(after.uptimeMs, before.uptimeMs);
  EXPECT_LE(after.startedAtMs, after.takenAtMs);
  EXPECT_EQ(after.startedAtMs, before.startedAtMs);
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "made");
    const brenn::MethodStats was = totalOf(before, served);
    const brenn::MethodStats is = totalOf(after, served);
    // The totals cover the whole process, including tests that ran earlier, so only differences
    // are compared: 3 calls, 3 * 17 = 51 request bytes and 3 * 4 = 12 reply bytes.
    EXPECT_EQ(is.calls - was.calls, 3u);
    EXPECT_EQ((served ? is.bytesIn : is.bytesOut) - (served ? was.bytesIn : was.bytesOut), 51u);
    EXPECT_EQ((served ? is.bytesOut : is.bytesIn) - (served ? was.bytesOut : was.bytesIn), 12u);
    // The upper bounds must rise strictly and the counts must add up to all calls. The sum is
    // compared with is.calls and not with 3, because the buckets too hold the calls of earlier
    // tests.
    std::uint64_t bucketed = 0;
    std::uint64_t bound = 0;
    for (const brenn::LatencyBucket& bucket : is.buckets) {
      EXPECT_GT(bucket.upperNs, bound);
      bound = bucket.upperNs;
      bucketed += bucket.calls;
    }
    EXPECT_EQ(bucketed, is.calls);
    // Buckets of ticks go whole to the bucket of nanoseconds that holds their middle.
    EXPECT_GT(bound, is.maxNs - is.maxNs / 8);
  }
}

TEST_F(ConnectionCounters, ShowTheObjectsOfEachEnd) {
  const std::shared_ptr<CounterProxy> counter = CounterProxy::For(0, client_);
  // Making an object adds a second stub at the server end. The reply is not turned into a proxy
  // here, so the client end still has only the one for object 0.
  const auto made = counter->Call(kMakeObject, {});
  ASSERT_NE(made, nullptr);
  const std::vector<brenn::ConnectionInfo> ours = Ours();
  ASSERT_EQ(ours.size(), 2u);
  ASSERT_EQ(ours[0].proxies.size(), 1u);
  EXPECT_EQ(ours[0].proxies[0].objectId, 0);
  EXPECT_EQ(ours[0].proxies[0].interfaceName, "Counter");  // CounterProxy, without "Proxy"
  EXPECT_TRUE(ours[0].proxies[0].alive);
  ASSERT_EQ(ours[1].stubs.size(), 2u);
  EXPECT_EQ(ours[1].stubs[0].objectId, 0);
  EXPECT_EQ(ours[1].stubs[1].objectId, 1);
  for (const brenn::StubInfo& stub : ours[1].stubs) {
    EXPECT_EQ(stub.interfaceName, kInterface);
    EXPECT_EQ(stub.referenceCount, 1);
  }
}

// Builds a snapshot by hand for the JSON and text tests, with the awkward text in each place that
// can carry a foreign name. That text is joined from pieces because a hex escape takes in all hex
// digits after it, and the first letter of "end" is one.
brenn::ProcessSnapshot HostileSnapshot() {
  // Names that come from peers and /proc may hold anything.
  const std::string hostile = std::string("evil\"\\\n\x1b[2J\x01") + "\xff\xfe" + "end";
  brenn::ProcessSnapshot snapshot;
  snapshot.pid = 42;
  snapshot.executable = hostile;
  snapshot.takenAtMs = 1766656800123;
  brenn::ConnectionInfo connection;
  connection.id = 7;
  connection.isServer = true;
  connection.peer = brenn::PeerInfo{4242, 1000, 100, hostile, 1766656790000, "KARVI", "shm"};
  connection.stubs.push_back(brenn::StubInfo{3, hostile, 2, 5});
  connection.proxies.push_back(brenn::ProxyInfo{1, "NotifyResource", false});
  brenn::MethodStats method;
  method.methodId = 17;
  method.name = hostile;
  method.served = true;
  method.calls = 9;
  // The other causes stay at 0, so the text can name only this one.
  method.failures[static_cast<std::size_t>(brenn::CallCause::kTimedOut)] = 2;
  method.bytesIn = 81;
  method.bytesOut = 36;
  method.p50Ns = 1500;
  method.p99Ns = 90000;
  method.maxNs = 91234;
  connection.methods.push_back(method);
  connection.framesOut = 31;
  connection.framesIn = 29;
  connection.shmFramesOut = 30;
  connection.shmFramesIn = 28;
  connection.shmBytes = 528384;
  snapshot.connections.push_back(connection);
  snapshot.startedAtMs = 1766656000000;
  snapshot.uptimeMs = 800123;
  snapshot.connectionsSinceStart = 12;
  // The connection already holds its own copy of the row, with 9 calls and no buckets. The changes
  // from here on reach only the total, whose bucket counts 28 + 1 + 1 make its 30 calls.
  method.calls = 30;
  // The largest 64-bit value is a hard case for JSON: a reader that takes numbers as doubles could
  // not give it back exactly.
  method.buckets = {{1280, 28}, {98304, 1}, {UINT64_MAX, 1}};
  snapshot.totals.push_back(method);
  return snapshot;
}

TEST(ASnapshotsJson, ComesBackAsTheSameSnapshotWithBadBytesReplaced) {
  const brenn::ProcessSnapshot original = HostileSnapshot();
  const std::string json = brenn::SnapshotJson(original);
  // The newline and the escape character inside the names must be written as JSON escapes, so the
  // whole answer stays on one line and cannot steer a terminal.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.find('\x1b'), std::string::npos);
  brenn::ProcessSnapshot parsed;
  std::string error;
  ASSERT_TRUE(brenn::ParseSnapshotJson(json, parsed, error)) << error;
  // Bytes that are not UTF-8 come back as U+FFFD; everything else exactly.
  const std::string replaced =
      std::string("evil\"\\\n\x1b[2J\x01") + "\xef\xbf\xbd\xef\xbf\xbd" + "end";
  // Each of the two bad bytes becomes a U+FFFD of its own, three bytes long in UTF-8.
  EXPECT_EQ(parsed.executable, replaced);
  ASSERT_EQ(parsed.connections.size(), 1u);
  const brenn::ConnectionInfo& connection = parsed.connections[0];
  EXPECT_EQ(connection.id, 7u);
  EXPECT_TRUE(connection.isServer);
  EXPECT_EQ(connection.peer.pid, 4242);
  EXPECT_EQ(connection.peer.gid, 100);
  EXPECT_EQ(connection.peer.connectedAtMs, 1766656790000);
  ASSERT_EQ(connection.stubs.size(), 1u);
  EXPECT_EQ(connection.stubs[0].timesReferenced, 5u);
  ASSERT_EQ(connection.proxies.size(), 1u);
  EXPECT_FALSE(connection.proxies[0].alive);
  ASSERT_EQ(connection.methods.size(), 1u);
  const brenn::MethodStats& method = connection.methods[0];
  EXPECT_EQ(method.failures, original.connections[0].methods[0].failures);
  EXPECT_EQ(method.maxNs, 91234u);
  EXPECT_EQ(method.bytesOut, 36u);
  EXPECT_TRUE(method.served);
  EXPECT_TRUE(method.buckets.empty());
  EXPECT_EQ(connection.framesOut, 31u);
  EXPECT_EQ(connection.framesIn, 29u);
  EXPECT_EQ(connection.shmFramesOut, 30u);
  EXPECT_EQ(connection.shmFramesIn, 28u);
  EXPECT_EQ(connection.shmBytes, 528384u);
  EXPECT_EQ(parsed.uptimeMs, 800123);
  EXPECT_EQ(parsed.connectionsSinceStart, 12u);
  ASSERT_EQ(parsed.totals.size(), 1u);
  EXPECT_EQ(parsed.totals[0].buckets.size(), 3u);
  EXPECT_EQ(parsed.totals[0].buckets[2].upperNs, UINT64_MAX);
  // Writing the parsed snapshot again must give the same text. This also covers fields that are
  // not compared one by one above, such as a value that is written but not read back.
  EXPECT_EQ(brenn::SnapshotJson(parsed), json);
}

TEST(ASnapshotsJson, IsRefusedWhenItIsNotASnapshot) {
  // In turn: no text, an object cut short, the wrong outer type, required keys left out, and all
  // the required keys with a pid of the wrong type.
  for (const char* text : {"", "{", "[]", "{\"pid\":1}",
                           "{\"pid\":\"x\",\"executable\":\"\","
                           "\"taken_at_ms\":0,\"connections\":[]}"}) {
    SCOPED_TRACE(text);
    brenn::ProcessSnapshot parsed;
    std::string error;
    EXPECT_FALSE(brenn::ParseSnapshotJson(text, parsed, error));
    // A refusal must come with a reason for the caller to show.
    EXPECT_FALSE(error.empty());
  }
}

TEST(ASnapshotsJson, OfAServerWithoutTotalsIsReadWithNone) {
  brenn::ProcessSnapshot parsed;
  std::string error;
  ASSERT_TRUE(brenn::ParseSnapshotJson(
      "{\"pid\":1,\"executable\":\"x\",\"taken_at_ms\":5,\"connections\":[]}", parsed, error))
      << error;
  EXPECT_EQ(parsed.takenAtMs, 5);
  // A missing list of totals is no error, unlike the missing keys in the test above.
  EXPECT_TRUE(parsed.totals.empty());
}

// The answer of a runtime that counted no frames yet: its connections are read with none.
TEST(ASnapshotsJson, OfAServerWithoutFrameCountsIsReadWithNone) {
  brenn::ProcessSnapshot parsed;
  std::string error;
  ASSERT_TRUE(brenn::ParseSnapshotJson(
      R"({"pid":1,"executable":"x","taken_at_ms":5,"connections":[{"id":3,"side":"client",)"
      R"("peer":{"pid":2,"uid":0,"gid":0,"executable":"y","connected_at_ms":4,"service":"S",)"
      R"("transport":"socket"},"stubs":[],"proxies":[],"methods":[]}]})",
      parsed, error))
      << error;
  ASSERT_EQ(parsed.connections.size(), 1u);
  const brenn::ConnectionInfo& connection = parsed.connections[0];
  EXPECT_EQ(connection.peer.transport, "socket");
  for (const std::uint64_t count :
       {connection.framesOut, connection.framesIn, connection.shmFramesOut, connection.shmFramesIn,
        connection.shmBytes}) {
    EXPECT_EQ(count, 0u);
  }
  // The transport is a socket, yet no line of frames appears: counts of 0 leave it out.
  EXPECT_THAT(brenn::SnapshotText(parsed), Not(HasSubstr("frames")));
}

TEST(ASnapshotsText, ShowsEachLineOnceWithPeerTextEscaped) {
  const std::string text = brenn::SnapshotText(HostileSnapshot());
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The backslash is escaped as well, so a name that contains the characters \x0a cannot be taken
  // for an escaped newline. Bytes that are not UTF-8 keep their value here, while the JSON
  // replaces them.
  EXPECT_THAT(text, HasSubstr("evil\"\\x5c\\x0a\\x1b[2J\\x01\\xff\\xfeend"));
  EXPECT_THAT(text, HasSubstr("pid 4242 uid 1000 gid 100"));
  EXPECT_THAT(text, HasSubstr("(2 timed out)"));
  EXPECT_THAT(text, HasSubstr("1.5us"));
  EXPECT_THAT(text, HasSubstr("90.0us"));
  // 800123 ms are 800 whole seconds, or 13 minutes and 20 seconds; the remaining 123 ms are
  // dropped.
  EXPECT_THAT(text, HasSubstr("up 13m 20s, 12 connections since the start"));
  EXPECT_THAT(text, HasSubstr("calls since the start:"));
  EXPECT_THAT(text, Not(HasSubstr("\n\n")));
}

struct FramesCase {
  const char* transport;
  std::uint64_t out, in, shmOut, shmIn, shmBytes;
  const char* line;  // the connection's line of frames; "" for none
};

TEST(ASnapshotsText, ShowsTheFramesEachWayAndTheSharedMemoryOfAConnection) {
  // The expected lines include their indent and newline, so a match also proves that nothing
  // follows on the line. The part about shared memory must be missing for the plain socket.
  const FramesCase cases[] = {
      {"socket", 5, 4, 0, 0, 0, "  frames: 5 out, 4 in\n"},
      {"shm", 31, 29, 30, 28, 528384,
       "  frames: 31 out, 29 in (30 out, 28 in through shared memory); shared memory: 528384 "
       "bytes\n"},
      {"inprocess", 0, 0, 0, 0, 0, ""},
  };
  for (const FramesCase& each : cases) {
    SCOPED_TRACE(each.transport);
    brenn::ProcessSnapshot snapshot;
    brenn::ConnectionInfo connection;
    connection.peer.transport = each.transport;
    connection.framesOut = each.out;
    connection.framesIn = each.in;
    connection.shmFramesOut = each.shmOut;
    connection.shmFramesIn = each.shmIn;
    connection.shmBytes = each.shmBytes;
    snapshot.connections.push_back(connection);
    const std::string text = brenn::SnapshotText(snapshot);
    // An empty string is found in any text, so the case without a line needs the opposite check.
    if (*each.line == '\0') {
      EXPECT_THAT(text, Not(HasSubstr("frames")));
    } else {
      EXPECT_THAT(text, HasSubstr(each.line));
    }
  }
}

}  // namespace
}  // namespace platformtest
