/*
 * Exercises one brenn connection without a peer: a Connection subclass records outgoing requests,
 * and incoming ones are handed straight to Serve. Proxies stand for the peer's objects and are
 * found by id; stubs stand for local objects and are found by id, or by object and interface name.
 * Both carry a count of how often the reference crossed the connection, so the tests check counts,
 * recorded bytes and, through weak_ptr, who still owns an object. A server's root stub has to be
 * installed before a request for object 0 can reach it. Both fixtures close their connections in
 * TearDown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testobjects.h"

namespace platformtest {
namespace {

using brenn::ByteStream;
using brenn::ConnectionHandler;
using Bytes = std::vector<unsigned char>;

// A connection whose Send records the request and gives no reply; the module "test" is id 2.
class ScriptedConnection final : public brenn::Connection {
 public:
  explicit ScriptedConnection(bool isServer = false, std::size_t maxStubs = 1000,
                              std::weak_ptr<brenn::IReceiver> receiver = {})
      : Connection(isServer, {"other", kModule}, std::move(receiver), Limits{maxStubs}) {}

  // Copies the request's bytes, so that a test can compare them after the stream is gone. The lock
  // is needed because a proxy may send its release from whichever thread drops it last.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(request->Data(), request->Data() + request->Size());
    return nullptr;
  }
  // Returns a copy made under the lock; a reference would let the caller read the vector while
  // Send still appends to it.
  std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Number of OnFirstStub calls, public so that a test can compare it directly.
  std::atomic<int> firstStubs{0};

 protected:
  void OnFirstStub() override { ++firstStubs; }

 private:
  std::mutex mutex_;
  std::vector<Bytes> sent_;
};

// Opens scripted connections and closes them at the end of the test: their stubs hold them, as
// the library's stubs hold theirs, so only Close ends such a connection.
class ConnectionTest : public testing::Test {
 protected:
  // Also runs for tests that have closed their connection themselves, so it relies on a second
  // Close having no effect.
  void TearDown() override {
    for (const auto& connection : opened_) {
      connection->Close();
    }
  }
  // The connection stays in opened_ until the fixture goes, so a test that drops its own pointer
  // doesn't end the connection. The receiver is passed weakly: the test has to keep it alive for
  // as long as it should be told of anything.
  std::shared_ptr<ScriptedConnection> Open(bool isServer = false, std::size_t maxStubs = 1000,
                                           std::weak_ptr<brenn::IReceiver> receiver = {}) {
    opened_.push_back(
        std::make_shared<ScriptedConnection>(isServer, maxStubs, std::move(receiver)));
    return opened_.back();
  }

 private:
  std::vector<std::shared_ptr<ScriptedConnection>> opened_;
};

using AConnectionsProxyTable = ConnectionTest;
using AConnectionsStubTable = ConnectionTest;
using AConnectionsModuleIds = ConnectionTest;
using AClosedConnection = ConnectionTest;
using AServingConnectionWithoutReceiver = ConnectionTest;

// The cast is unchecked, so pass only stubs that CounterStubFactory made.
std::shared_ptr<CounterStub> StubOf(const std::shared_ptr<brenn::IStub>& stub) {
  return std::static_pointer_cast<CounterStub>(stub);
}

// Sends an object out once, as marshalling it would: the first call for an object and interface
// makes the stub with count 1, a repeated call finds it and adds 1. The lookup uses the object's
// address, so the object must stay alive while its stub is in the table.
std::shared_ptr<brenn::IStub> StubFor(brenn::Connection& connection,
                                      const std::shared_ptr<Counter>& object,
                                      const char* interfaceName = kInterface) {
  return connection.GetOrCreateStub(object.get(), interfaceName, CounterStubFactory(object));
}

TEST_F(AConnectionsProxyTable, ReturnsTheLiveProxyAfterIncreasingItsCount) {
  auto connection = Open();
  // The counter is shared by all tests of the process, so a test compares it with its value at the
  // start, not with a fixed number.
  const int before = CounterProxy::made;
  std::shared_ptr<CounterProxy> first = CounterProxy::For(5, connection);
  std::shared_ptr<CounterProxy> second = CounterProxy::For(5, connection);
  EXPECT_EQ(first, second);
  EXPECT_EQ(CounterProxy::made, before + 1);
  // Two arrivals of id 5 give one proxy with count 2, which is what it must give back to the peer
  // later.
  EXPECT_EQ(first->Count(), 2);
  EXPECT_EQ(connection->ProxyCount(), 1u);
}

TEST_F(AConnectionsProxyTable, HoldsProxiesWeaklySoThatTheLastOwnerReleasesThem) {
  auto connection = Open();
  {
    // Makes the proxy; the two calls below find it still alive and raise its count to 3. Their
    // temporary pointers go at once, yet nothing is sent until this owner leaves the block.
    std::shared_ptr<CounterProxy> proxy = CounterProxy::For(5, connection);
    CounterProxy::For(5, connection);
    CounterProxy::For(5, connection);
  }
  // Three arrivals, one release carrying 3: object 5, module 2, method 1, count 3.
  EXPECT_THAT(connection->Sent(),
              testing::ElementsAre(Bytes{5, 0, 0, 0, 2, 1, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(connection->ProxyCount(), 0u);
  // With the old proxy gone, the same id gets a new proxy that counts from 1 again, since the
  // earlier arrivals have already been released.
  const int before = CounterProxy::made;
  EXPECT_EQ(CounterProxy::For(5, connection)->Count(), 1);
  EXPECT_EQ(CounterProxy::made, before + 1);
}

TEST_F(AConnectionsProxyTable, KeepsALiveProxyWhenRemoveProxyComesLate) {
  // A proxy being destroyed removes its id; by then a newer proxy for the id may be live.
  auto connection = Open();
  std::shared_ptr<CounterProxy> live = CounterProxy::For(5, connection);
  // Stands for the late call of an older proxy's destructor. Removing the entry by id alone would
  // lose the live proxy, and the next arrival would make a second one for the same object.
  connection->RemoveProxy(5);
  EXPECT_EQ(CounterProxy::For(5, connection), live);
  EXPECT_EQ(live->Count(), 2);
}

TEST_F(AConnectionsProxyTable, MakesOneProxyWhenThreadsDecodeTheSameIdAtOnce) {
  auto connection = Open();
  const int before = CounterProxy::made;
  constexpr int kThreads = 8;
  constexpr int kArrivals = 50;
  // Keeps all pointers until the end, so the proxy can't expire between two arrivals and be made
  // again. Each thread appends to its own inner vector, so no lock is needed.
  std::vector<std::vector<std::shared_ptr<CounterProxy>>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kArrivals; ++i) {
        held[t].push_back(CounterProxy::For(7, connection));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(CounterProxy::made, before + 1);
  // 8 threads with 50 arrivals each must add up to 400; a lost increment would make the proxy
  // release too few references.
  EXPECT_EQ(held[0][0]->Count(), kThreads * kArrivals);
}

TEST_F(AConnectionsStubTable, GivesFreshIdsFromOneAndFindsStubsById) {
  auto connection = Open();
  std::vector<std::shared_ptr<Counter>> objects{
      std::make_shared<Counter>(), std::make_shared<Counter>(), std::make_shared<Counter>()};
  std::vector<std::shared_ptr<brenn::IStub>> stubs;
  for (const auto& object : objects) {
    stubs.push_back(StubFor(*connection, object));
  }
  for (int i = 0; i < 3; ++i) {
    // Ids follow the order of creation: the objects at indexes 0, 1 and 2 get the ids 1, 2 and 3.
    EXPECT_EQ(stubs[i]->GetObjectId(), i + 1);
    EXPECT_EQ(stubs[i]->GetImplementation(), objects[i].get());
    EXPECT_EQ(connection->GetStub(i + 1), stubs[i]);
  }
  // Id 0 is unknown here because no root was installed, and 4 is the next id not yet given out. A
  // miss yields null, not an exception.
  for (int unknown : {0, -1, 4, 1000}) {
    EXPECT_EQ(connection->GetStub(unknown), nullptr) << unknown;
  }
}

TEST_F(AConnectionsStubTable, KeepsOneStubPerObjectAndInterface) {
  auto connection = Open();
  auto object = std::make_shared<Counter>();
  std::shared_ptr<brenn::IStub> first = StubFor(*connection, object);
  std::shared_ptr<brenn::IStub> again = StubFor(*connection, object);
  EXPECT_EQ(first, again);
  EXPECT_EQ(StubOf(first)->Count(), 2);
  // The interface name is part of the key: the same object under another name gets its own stub
  // and the next id, 2.
  std::shared_ptr<brenn::IStub> other = StubFor(*connection, object, "OtherInterface");
  EXPECT_NE(other, first);
  EXPECT_EQ(other->GetObjectId(), 2);
  EXPECT_EQ(connection->StubCount(), 2u);
}

TEST_F(AConnectionsStubTable, HoldsAStubUntilItsCountReachesZero) {
  auto connection = Open();
  auto object = std::make_shared<Counter>();
  // Watches the object without owning it, so its expiry shows that the last owner has let go.
  const std::weak_ptr<Counter> watched = object;
  StubFor(*connection, object);
  StubFor(*connection, object);
  object.reset();
  EXPECT_FALSE(watched.expired()) << "the runtime holds stubs, and stubs their implementations";
  // The count goes from 2 to 1, so the stub stays. The next decrease takes it to 0, which removes
  // the stub from the table and with it the last reference to the object.
  connection->DecreaseStubReferenceCount(connection->GetStub(1), 1, kInterface);
  ASSERT_NE(connection->GetStub(1), nullptr);
  EXPECT_EQ(StubOf(connection->GetStub(1))->Count(), 1);
  connection->DecreaseStubReferenceCount(connection->GetStub(1), 1, kInterface);
  EXPECT_EQ(connection->GetStub(1), nullptr);
  EXPECT_EQ(connection->StubCount(), 0u);
  EXPECT_TRUE(watched.expired());
  // The object gets a new stub under a new id if it goes out again.
  auto returned = std::make_shared<Counter>();
  EXPECT_EQ(StubFor(*connection, returned)->GetObjectId(), 2);
}

TEST_F(AConnectionsStubTable, KeepsCountChangesOfOneStubApart) {
  auto connection = Open();
  auto object = std::make_shared<Counter>();
  // This first count is never given back, so the threads can't bring the stub to 0 and have it
  // replaced under another id.
  std::shared_ptr<brenn::IStub> stub = StubFor(*connection, object);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Raises the count by 1 and lowers it again. After 8 * 300 such pairs it must be back at
        // 1; one lost update in either direction would leave another number or drop the stub.
        connection->DecreaseStubReferenceCount(StubFor(*connection, object), 1, kInterface);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(StubOf(stub)->Count(), 1);
  EXPECT_EQ(connection->GetStub(1), stub);
}

TEST_F(AConnectionsStubTable, GivesDistinctIdsToStubsMadeOnManyThreads) {
  auto connection = Open();
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  // Filled before the threads start and only read by them, so it needs no lock.
  std::vector<std::shared_ptr<Counter>> objects;
  for (int i = 0; i < kThreads * kEach; ++i) {
    objects.push_back(std::make_shared<Counter>());
  }
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread takes its own slice of the objects: thread 2 at i = 5 uses index 205. No
        // object is used twice, so each call must make a new stub.
        ids[t].push_back(StubFor(*connection, objects[t * kEach + i])->GetObjectId());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<int> distinct;
  for (const auto& list : ids) {
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*distinct.begin(), 1);
  // 800 distinct ids with the lowest 1 and the highest 800 leave no room for a gap or a duplicate.
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
}

TEST_F(AConnectionsStubTable, RefusesANullObjectAndAStubPastItsLimit) {
  // The limit of 2 applies to stubs made by GetOrCreateStub; the root installed next doesn't use
  // up a place, which is why the table ends with three.
  auto connection = Open(true, 2);
  auto root = std::make_shared<Counter>();
  connection->InstallRootStub(root.get(), kInterface, CounterStubFactory(root));
  EXPECT_THROW(connection->GetOrCreateStub(nullptr, kInterface, CounterStubFactory(root)),
               std::runtime_error);
  auto a = std::make_shared<Counter>();
  auto b = std::make_shared<Counter>();
  auto c = std::make_shared<Counter>();
  StubFor(*connection, a);
  StubFor(*connection, b);
  // Uses try instead of EXPECT_THROW because the message has to be checked too: it must name the
  // limit.
  try {
    StubFor(*connection, c);
    ADD_FAILURE() << "a third stub past the limit of 2";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("limit of 2"));
  }
  EXPECT_EQ(connection->StubCount(), 3u);  // the root and two fresh stubs
}

TEST_F(AConnectionsStubTable, InstallsTheRootUnderIdZeroAndFindsItByItsObject) {
  auto connection = Open(true);
  auto root = std::make_shared<Counter>();
  connection->InstallRootStub(root.get(), kInterface, CounterStubFactory(root));
  std::shared_ptr<brenn::IStub> stub = connection->GetStub(0);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetObjectId(), 0);
  // Sending the root out finds the stub with id 0 and doesn't make a second one. Installing
  // counted as 1, so the count is now 2, and the first ordinary object still gets id 1.
  EXPECT_EQ(StubFor(*connection, root), stub);
  EXPECT_EQ(StubOf(stub)->Count(), 2);
  EXPECT_EQ(StubFor(*connection, std::make_shared<Counter>())->GetObjectId(), 1);
}

TEST_F(AConnectionsStubTable, TellsAClientConnectionOfItsFirstStubOnly) {
  for (bool isServer : {false, true}) {
    SCOPED_TRACE(isServer ? "server" : "client");
    auto connection = Open(isServer);
    auto a = std::make_shared<Counter>();
    auto b = std::make_shared<Counter>();
    StubFor(*connection, a);
    StubFor(*connection, b);
    // A known object sent out again makes no new stub, so it must not trigger the call either.
    StubFor(*connection, a);
    EXPECT_EQ(connection->firstStubs, isServer ? 0 : 1);
  }
}

TEST_F(AConnectionsModuleIds, CountFromOneInTheOrderOfItsModules) {
  auto connection = Open();
  EXPECT_EQ(connection->GetModuleId("other"), 1);
  EXPECT_EQ(connection->GetModuleId(kModule), 2);
  EXPECT_THROW(connection->GetModuleId("missing"), std::invalid_argument);
}

TEST_F(AClosedConnection, DropsEveryStubAndTellsItsReceiverOnce) {
  auto receiver = std::make_shared<RecordingConnector>();
  auto connection = Open(true, 1000, receiver);
  auto object = std::make_shared<Counter>();
  const std::weak_ptr<Counter> watched = object;
  // The implementation holds a proxy on the same connection: dropping it calls back into the
  // connection (release and RemoveProxy) while Close runs.
  object->Keep(CounterProxy::For(9, connection));
  // From here the connection's table is to be the last owner: the two resets below drop the test's
  // own references to the object and its stub.
  std::shared_ptr<brenn::IStub> stub = StubFor(*connection, object);
  object.reset();
  stub.reset();

  // Dropping the stub destroys the object, which destroys its proxy for id 9, which sends its
  // release through this connection. Close must therefore not hold a lock that those calls need.
  // The second Close must neither repeat the release nor tell the receiver again.
  connection->Close();
  connection->Close();
  EXPECT_TRUE(connection->IsClosed());
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(connection->StubCount(), 0u);
  EXPECT_EQ(connection->Sent().size(), 1u) << "the kept proxy's release";
  ASSERT_EQ(receiver->Disconnections().size(), 1u);
  EXPECT_EQ(receiver->Disconnections()[0], connection);
}

TEST_F(AClosedConnection, KeepsNoNewStubAndIgnoresCountChanges) {
  auto connection = Open();
  connection->Close();
  auto object = std::make_shared<Counter>();
  // The caller still gets a usable stub, so code that is sending an object while the connection
  // closes needs no null check. The stub isn't entered in the table, as nothing would remove it
  // later.
  std::shared_ptr<brenn::IStub> stub = StubFor(*connection, object);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(connection->StubCount(), 0u);
  connection->DecreaseStubReferenceCount(stub, 1, kInterface);
  // Still 1: the decrease had no effect, since the counts no longer matter once the connection is
  // closed.
  EXPECT_EQ(StubOf(stub)->Count(), 1);
  EXPECT_EQ(connection->Serve(MakeRequest(*connection, 0, 2, kAdd, {1, 2})), nullptr);
}

TEST_F(AClosedConnection, RunsEachEndCallbackOnceAfterDroppingItsStubs) {
  auto connection = Open(true);
  auto object = std::make_shared<Counter>();
  const std::weak_ptr<Counter> watched = object;
  StubFor(*connection, object);
  object.reset();
  int ran = 0;
  int cancelledRan = 0;
  // Set inside the callback, since checking after Close couldn't tell whether the stubs went
  // before or after the callback ran.
  bool stubsGoneWhenRun = false;
  EXPECT_TRUE(connection->IsAlive());
  const std::uint64_t id = connection->AddEndCallback([&] {
    ++ran;
    stubsGoneWhenRun = watched.expired() && connection->StubCount() == 0;
  });
  const std::uint64_t cancelled = connection->AddEndCallback([&] { ++cancelledRan; });
  // A registered callback has a nonzero id; 0 is what AddEndCallback returns when it has run the
  // callback at once, as the end of this test shows.
  EXPECT_NE(id, 0u);
  connection->RemoveEndCallback(cancelled);

  connection->Close();
  connection->Close();
  EXPECT_FALSE(connection->IsAlive());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(cancelledRan, 0);
  EXPECT_TRUE(stubsGoneWhenRun);

  int late = 0;
  EXPECT_EQ(connection->AddEndCallback([&] { ++late; }), 0u) << "an ended connection runs it now";
  EXPECT_EQ(late, 1);
}

// Requests the serving side must answer with "no reply", going on serving afterwards.
struct BadRequest {
  // Becomes the last part of the test's name, so it must be unique and consist of letters, digits
  // or underscores, as GoogleTest demands.
  const char* name;
  // Builds the request only when the test runs, because the stream has to come from that test's
  // connection. It may return null, which is one of the cases.
  std::function<std::shared_ptr<ByteStream>(ConnectionHandler&)> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadRequest. Without it a failure would show the parameter as raw bytes.
void PrintTo(const BadRequest& request, std::ostream* out) {
  *out << request.name;
}

// A server connection with a root object that starts at 100. Each case runs on a fresh one, so no
// bad request can affect the next case.
class AServingConnection : public testing::TestWithParam<BadRequest> {
 protected:
  void SetUp() override {
    connection_->InstallRootStub(root_.get(), kInterface, CounterStubFactory(root_));
  }
  // Proves that the connection still works: the root answers 100 + 1 + 2 = 103. It returns void
  // because ASSERT_NE needs that, and a failed assertion leaves only this helper.
  void ExpectServesAnAdd() {
    std::shared_ptr<ByteStream> reply =
        connection_->Serve(MakeRequest(*connection_, 0, 2, kAdd, {1, 2}));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(brenn::IntMarshaller::Decode(reply, connection_), 103);
  }
  // Must be declared before connection_, whose initializer takes it; the connection itself holds
  // it weakly.
  std::shared_ptr<RecordingConnector> receiver_ = std::make_shared<RecordingConnector>();
  void TearDown() override { connection_->Close(); }
  std::shared_ptr<ScriptedConnection> connection_ =
      std::make_shared<ScriptedConnection>(true, 1000, receiver_);
  std::shared_ptr<Counter> root_ = std::make_shared<Counter>(100);
};

TEST_P(AServingConnection, AnswersABadRequestWithNoReplyAndGoesOnServing) {
  EXPECT_EQ(connection_->Serve(GetParam().make(*connection_)), nullptr);
  // Taken after the bad request, so the test makes no claim on whether that request reached the
  // receiver; only the good one has to add exactly 1.
  const int received = receiver_->receives;
  ExpectServesAnAdd();
  EXPECT_EQ(receiver_->receives, received + 1) << "served through the receiver";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AServingConnection,
    testing::Values(
        BadRequest{"UnknownObject",
                   [](ConnectionHandler& h) {
                     return MakeRequest(h, 42, 2, kAdd, {1, 2});
                   }},
        BadRequest{"ThrowingImplementation",
                   [](ConnectionHandler& h) { return MakeRequest(h, 0, 2, kThrow, {}); }},
        BadRequest{"StubWithoutReply",
                   [](ConnectionHandler& h) { return MakeRequest(h, 0, 2, kNoReply, {}); }},
        BadRequest{"TruncatedArguments",
                   [](ConnectionHandler& h) { return MakeRequest(h, 0, 2, kAdd, {1}); }},
        BadRequest{"ShorterThanAnObjectId",
                   [](ConnectionHandler& h) {
                     // An object id takes four bytes on the wire, so these two can't even name the
                     // object.
                     std::shared_ptr<ByteStream> request = h.Allocate(2);
                     request->Write("\0\0", 2);
                     return request;
                   }},
        BadRequest{"NoRequest", [](ConnectionHandler&) { return nullptr; }}),
    [](const testing::TestParamInfo<BadRequest>& row) { return row.param.name; });

TEST_F(AServingConnectionWithoutReceiver, DispatchesToItsStubsItself) {
  auto receiver = std::make_shared<RecordingConnector>();
  auto connection = Open(true, 1000, receiver);
  auto root = std::make_shared<Counter>(100);
  connection->InstallRootStub(root.get(), kInterface, CounterStubFactory(root));
  // Drops the test's reference, so the connection's weak pointer finds no receiver when the
  // request comes. It must then look up the stub itself and still answer 103.
  receiver.reset();
  std::shared_ptr<ByteStream> reply =
      connection->Serve(MakeRequest(*connection, 0, 2, kAdd, {1, 2}));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(brenn::IntMarshaller::Decode(reply, connection), 103);
}

}  // namespace
}  // namespace platformtest
