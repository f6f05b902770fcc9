// Proxies and stubs as objects, over a scripted connection: the lost connection and its
// fallback, release requests and counts, loggability, unsupported methods, the connect request,
// and what a stub does with the request before and around the implementation's call.
#include <brenn/brenn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/bytes.h>
#include <karvitest/diagnostics.h>
#include <karvitest/mocks.h>
#include <karvitest/scripted_connection.h>

#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "karvicall.h"

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
using testing::_;
using testing::Return;
using testing::StrictMock;
namespace brenn = vornak::duvamo::brenn;

// Drives proxies and stubs directly, with two scripted connections in the place of a transport. A
// test takes a proxy or a stub from the default broker, scripts a loss or hands the stub raw
// request bytes, and then reads what the connection recorded: sent requests, allocations, freed
// streams, removed proxies, releases. Reports come from the diagnostics capture in the same
// fixture. Records pile up from the first call on, so a test whose setup already sends or encodes
// clears them before the step it counts.
class OnAScriptedConnection : public testing::Test {
 protected:
  ~OnAScriptedConnection() override {
    // The destructor body runs before any member is destroyed, so the connections, the brokers and
    // the capture are all still there while the stubs and the implementations they own go away.
    client->DropStubs();
    server->DropStubs();
  }

  std::shared_ptr<IResource> ResourceProxy(int objectId) {
    // The cast shares ownership with the brenn::IProxy the broker made. The caller holds the proxy
    // through this pointer, so resetting it runs the proxy's destructor and with it the release
    // request.
    return std::dynamic_pointer_cast<IResource>(
        brokers->broker->makeResourceProxy(objectId, client, brokers));
  }

  // Declared first and so destroyed last: it still captures while the connections and brokers
  // below are torn down.
  DiagnosticsCapture diagnostics;
  std::shared_ptr<ScriptedConnection> client = ScriptedConnection::Make(false);
  std::shared_ptr<ScriptedConnection> server = ScriptedConnection::Make(true);
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
};

// A lost connection in a method with a result or out-parameters: the report names the method,
// nothing is decoded, and the caller gets value-initialised values, never stale ones.
struct LostCase {
  // Goes between the quotes of the expected report, and also becomes the test's name.
  const char* text;
  const char* function;
  // Makes the call and checks what it returns, so each case brings its own expectations. A plain
  // function pointer is enough because the lambdas in the table capture nothing.
  void (*call)(IResource&, IServerSession&, IPersist&);
};

class ALostConnection : public OnAScriptedConnection,
                        public testing::WithParamInterface<LostCase> {};

TEST_P(ALostConnection, IsReportedUnderTheMethodsNameAndYieldsEmptyValues) {
  auto resource = ResourceProxy(5);
  auto session = std::dynamic_pointer_cast<IServerSession>(
      brokers->broker->makeServerSessionProxy(6, client, brokers));
  // Object id 0 is where the root Persist object is served; the connect request test below sets up
  // its stub under the same id.
  auto persist =
      std::dynamic_pointer_cast<IPersist>(brokers->broker->makePersistProxy(0, client, brokers));
  // Scripted after the three proxies exist, so that the method under test is the call that meets
  // the loss.
  client->ScriptLost();

  GetParam().call(*resource, *session, *persist);

  // Copied while the three proxies are still alive, so whatever their release requests lead to
  // later cannot change the count of one.
  const auto fatals = diagnostics.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].text,
            std::string("The connection was lost unexpectedly during method call but '") +
                GetParam().text + "' has a return value or out params!");
  EXPECT_EQ(fatals[0].function, GetParam().function);
  EXPECT_EQ(fatals[0].file, "karviproxy");
  EXPECT_EQ(fatals[0].component, "KARVI");
  EXPECT_EQ(fatals[0].severity, 1);
  EXPECT_EQ(fatals[0].code, 11504);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ALostConnection,
    testing::Values(
        LostCase{"Resource.getResourceId", "vornak::iface::karvi::ResourceProxy::getResourceId",
                 [](IResource& r, IServerSession&, IPersist&) { EXPECT_EQ(r.getResourceId(), 0); }},
        LostCase{"Resource.getChildResourceByPath",
                 "vornak::iface::karvi::ResourceProxy::getChildResourceByPath",
                 [](IResource& r, IServerSession&, IPersist&) {
                   // Starts as true so that a proxy which left the out-parameter untouched would
                   // fail the check for false.
                   bool found = true;
                   EXPECT_EQ(r.getChildResourceByPath("a", found), nullptr);
                   EXPECT_FALSE(found);
                 }},
        LostCase{"Resource.getMultipleAttribute",
                 "vornak::iface::karvi::ResourceProxy::getMultipleAttribute",
                 [](IResource& r, IServerSession&, IPersist&) {
                   // Starts with two items for the same reason: an untouched vector would still
                   // have size 2.
                   std::vector<AttributeItem> items(2);
                   EXPECT_FALSE(r.getMultipleAttribute(AttributeIds{1}, items));
                   EXPECT_TRUE(items.empty());
                 }},
        LostCase{"Resource.getStringAttributeSecret",
                 "vornak::iface::karvi::ResourceProxy::getStringAttributeSecret",
                 [](IResource& r, IServerSession&, IPersist&) {
                   EXPECT_EQ(r.getStringAttributeSecret(1), "");
                 }},
        LostCase{"ServerSession.getRoot", "vornak::iface::karvi::ServerSessionProxy::getRoot",
                 [](IResource&, IServerSession& s, IPersist&) { EXPECT_EQ(s.getRoot(), nullptr); }},
        LostCase{"Persist.registerClient", "vornak::iface::karvi::PersistProxy::registerClient",
                 [](IResource&, IServerSession&, IPersist& p) {
                   // The name holds printf conversions. If it ever reached a printf-style format,
                   // %s and %n would go through arguments that are not there. The exact text
                   // comparison also shows that the name is not part of the report.
                   EXPECT_EQ(p.registerClient("%s%n"), nullptr);
                 }}),
    [](const testing::TestParamInfo<LostCase>& param) {
      // GoogleTest takes only letters, digits and underscores in a parameter name, so
      // "Resource.getResourceId" becomes "Resource_getResourceId".
      std::string name = param.param.text;
      for (char& c : name) {
        c = c == '.' ? '_' : c;
      }
      return name;
    });

TEST_F(OnAScriptedConnection, AVoidMethodReturnsQuietlyWhenTheConnectionIsLost) {
  auto resource = ResourceProxy(5);
  client->ScriptLost();
  // Nothing is returned and there are no out-parameters, so the caller cannot mistake an empty
  // value for a real one and no report is made.
  resource->resourceRequest25();
  EXPECT_TRUE(diagnostics.Fatals().empty());
  // Free is called once per call whatever came back, so a connection's Free has to accept null.
  ASSERT_EQ(client->freed.size(), 1u);
  EXPECT_EQ(client->freed[0], nullptr) << "the empty reply still goes to Free";
}

TEST_F(OnAScriptedConnection, AProxyReleasesEveryArrivalInOneRequestThenLeavesTheRuntime) {
  // A new proxy already counts one arrival. The two increases make it 3, and that is the count the
  // single release request carries.
  auto proxy = brokers->broker->makeResourceProxy(5, client, brokers);
  proxy->IncreaseReferenceCount();
  proxy->IncreaseReferenceCount();
  proxy.reset();

  ASSERT_EQ(client->sent.size(), 1u);
  // The layout is object id 5, the module byte 0x02, method id 16 for the release, then the count
  // 3.
  EXPECT_EQ(Hex(client->sent[0].request), Hex(Cat({Int(5), {0x02}, Int(16), Int(3)})));
  EXPECT_TRUE(client->sent[0].loggable);
  // The request is allocated at its exact size: 4 + 1 + 4 + 4 = 13 bytes.
  EXPECT_EQ(client->allocations, std::vector<int>{13});
  EXPECT_EQ(client->freed.size(), 1u);
  // After the release the proxy takes itself out of the connection under its object id, so that a
  // later arrival of 5 does not find an object that is gone.
  EXPECT_EQ(client->removedProxies, std::vector<int>{5});
}

TEST_F(OnAScriptedConnection, EveryProxyKindReleasesUnderItsOwnReleaseId) {
  InterfaceBroker& broker = *brokers->broker;
  // A release id is the first id of its interface's range, except for Persist, where 0 is the
  // connect request and the release is 1. The first three kinds are made on the client, the
  // listener and monitor kinds on the server.
  const std::vector<std::pair<int, std::function<std::shared_ptr<brenn::IProxy>()>>> kinds = {
      {1, [&] { return broker.makePersistProxy(9, client, brokers); }},
      {3, [&] { return broker.makeServerSessionProxy(9, client, brokers); }},
      {16, [&] { return broker.makeResourceProxy(9, client, brokers); }},
      {70, [&] { return broker.makeNotifyResourceProxy(9, server, brokers); }},
      {72, [&] { return broker.makeNotifyAttributeProxy(9, server, brokers); }},
      {74, [&] { return broker.makeServerOperationMonitorProxy(9, server, brokers); }}};
  for (const auto& [releaseId, make] : kinds) {
    SCOPED_TRACE(releaseId);
    client->ClearRecords();
    server->ClearRecords();
    // Makes a proxy and drops it at once, so the expected count is 1.
    make().reset();
    // Picks the connection the proxy was made on; 70 is the first id of the kinds that live on the
    // server side.
    const auto& sent = releaseId < 70 ? client->sent : server->sent;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Hex(sent[0].request), Hex(Cat({Int(9), {0x02}, Int(releaseId), Int(1)})));
  }
}

TEST_F(OnAScriptedConnection, AProxyWhoseConnectionIsLostIsStillDestroyedCompletely) {
  auto proxy = ResourceProxy(5);
  // The release has no result, so its loss is met quietly like that of any void method, and the
  // proxy still has to leave the connection's table.
  client->ScriptLost();
  proxy.reset();
  EXPECT_EQ(client->removedProxies, std::vector<int>{5});
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(OnAScriptedConnection, AProxyDestructorSwallowsWhatTheRuntimeThrows) {
  auto proxy = ResourceProxy(5);
  client->throwOnSend = true;
  // An exception that left a destructor would end the process through std::terminate, so the proxy
  // has to catch what Send throws here. The next test shows that an ordinary method does not catch
  // it.
  EXPECT_NO_THROW(proxy.reset());
  client->throwOnSend = false;
}

TEST_F(OnAScriptedConnection, AProxyMethodPassesTheRuntimesExceptionToItsCaller) {
  auto proxy = ResourceProxy(5);
  client->throwOnSend = true;
  EXPECT_THROW(proxy->getResourceId(), std::runtime_error);
  // Sending works again before the proxy goes out of scope and sends its release.
  client->throwOnSend = false;
}

TEST_F(OnAScriptedConnection, AProxyAsksForItsModuleIdOnce) {
  auto proxy = ResourceProxy(5);
  // No method has been called yet: the lookup belongs to making the proxy, and requests then carry
  // the id as the single byte after the object id.
  EXPECT_EQ(client->moduleNames, std::vector<std::string>{"karvi"});
}

// The six stubs, made through the default broker with mock implementations.
using StubMaker = std::shared_ptr<brenn::IStub> (*)(InterfaceBroker&,
                                                    std::shared_ptr<ScriptedConnection>,
                                                    std::shared_ptr<InterfaceBrokers>);

// One row for each interface. `name` is used to build the expected function names, such as
// "PersistStub::Receive"; `ownIds` are the method ids the stub serves, and `secretIds` those among
// them for which IsLoggable answers false.
struct StubKind {
  const char* name;
  std::set<int> ownIds;
  std::set<int> secretIds;
  StubMaker make;
};

// Makes a stub of one kind, serving a fresh mock.
template <class Mock, auto Make>
std::shared_ptr<brenn::IStub> WithMock(InterfaceBroker& broker,
                                       std::shared_ptr<ScriptedConnection> wire,
                                       std::shared_ptr<InterfaceBrokers> bundle) {
  auto mock = std::make_shared<Mock>();
  // The first argument is the object the stub calls, the last one the owner that keeps it alive
  // after this function returns. Passing only the raw pointer would leave the stub with a
  // destroyed mock.
  return (broker.*Make)(mock.get(), 5, std::move(wire), std::move(bundle), mock);
}

// The id ranges follow each other without gap or overlap: 0 to 2, 3 to 15, 16 to 69, then 70-71,
// 72-73 and 74-75. A method added to an interface has to be entered here as well.
std::vector<StubKind> StubKinds() {
  std::set<int> sessionIds, resourceIds;
  for (int id = 3; id <= 15; ++id) sessionIds.insert(id);
  for (int id = 16; id <= 69; ++id) resourceIds.insert(id);
  return {
      {"Persist", {0, 1, 2}, {}, WithMock<MockPersist, &InterfaceBroker::makePersistStub>},
      {"ServerSession",
       sessionIds,
       {11, 13},
       WithMock<MockServerSession, &InterfaceBroker::makeServerSessionStub>},
      {"Resource",
       resourceIds,
       {52, 57, 59},
       WithMock<MockResource, &InterfaceBroker::makeResourceStub>},
      {"NotifyResource",
       {70, 71},
       {},
       WithMock<MockNotifyResource, &InterfaceBroker::makeNotifyResourceStub>},
      {"NotifyAttribute",
       {72, 73},
       {},
       WithMock<MockNotifyAttribute, &InterfaceBroker::makeNotifyAttributeStub>},
      {"ServerOperationMonitor",
       {74, 75},
       {},
       WithMock<MockServerOperationMonitor, &InterfaceBroker::makeServerOperationMonitorStub>},
  };
}

TEST_F(OnAScriptedConnection, EveryStubAnswersLoggableFalseForExactlyItsSecretMethods) {
  for (const StubKind& kind : StubKinds()) {
    SCOPED_TRACE(kind.name);
    auto stub = kind.make(*brokers->broker, server, brokers);
    for (int id : {INT_MIN, -1}) {
      EXPECT_TRUE(stub->IsLoggable(id));
    }
    // Runs past 75, the last id in use, and over the ids of the other interfaces. So 52 is secret
    // for Resource alone, and every other stub answers true for it, as for any id it does not
    // know.
    for (int id = 0; id <= 80; ++id) {
      EXPECT_EQ(stub->IsLoggable(id), kind.secretIds.count(id) == 0) << id;
    }
  }
}

TEST_F(OnAScriptedConnection, EveryStubReportsAnIdItDoesNotServeAndLeavesTheRequest) {
  for (const StubKind& kind : StubKinds()) {
    SCOPED_TRACE(kind.name);
    auto stub = kind.make(*brokers->broker, server, brokers);
    // The values sit at the edges: 15 ends the ServerSession range, 16 starts Resource, and 76 is
    // the first id no stub serves. Ids that belong to the stub at hand are skipped, so Resource is
    // not asked about 16.
    for (int id : {INT_MIN, -1, 0, 15, 16, 76, INT_MAX}) {
      if (kind.ownIds.count(id) != 0) {
        continue;
      }
      SCOPED_TRACE(id);
      diagnostics.Clear();
      server->ClearRecords();
      // What a stub receives starts at the module byte. The object id that leads a proxy's request
      // is no longer there, as it has already served to find the stub.
      auto request = StreamOf(Cat({{0x02}, Int(id), Int(1)}));
      EXPECT_EQ(stub->Receive(request, server), nullptr);
      const auto fatals = diagnostics.Fatals();
      ASSERT_EQ(fatals.size(), 1u);
      EXPECT_EQ(fatals[0].text, "Unsupported method");
      EXPECT_EQ(fatals[0].function,
                std::string("vornak::iface::karvi::") + kind.name + "Stub::Receive");
      EXPECT_EQ(fatals[0].file, "karvistub");
      // An id that is not served gives a null reply and nothing else: the request is not freed and
      // no reply is allocated, so the request stays with the caller.
      EXPECT_TRUE(server->freed.empty());
      EXPECT_TRUE(server->allocations.empty());
    }
  }
}

TEST_F(OnAScriptedConnection, EveryStubCountsDownAndReportsANegativeCountUnderItsOwnName) {
  for (const StubKind& kind : StubKinds()) {
    SCOPED_TRACE(kind.name);
    diagnostics.Clear();
    auto stub = kind.make(*brokers->broker, server, brokers);
    EXPECT_EQ(stub->GetObjectId(), 5);
    stub->IncreaseReferenceCount();
    stub->IncreaseReferenceCount();
    // A new stub counts 1 and the two increases make it 3. Taking away 0 changes nothing and so
    // serves to read the count.
    EXPECT_EQ(stub->DecreaseReferenceCount(0), 3);
    // Reaching exactly 0 is the normal end and is not reported; the report starts below it.
    EXPECT_EQ(stub->DecreaseReferenceCount(3), 0);
    EXPECT_TRUE(diagnostics.Fatals().empty());

    EXPECT_EQ(stub->DecreaseReferenceCount(1), -1);
    const auto fatals = diagnostics.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].text, "Negative reference count");
    EXPECT_EQ(fatals[0].function,
              std::string("vornak::iface::karvi::") + kind.name + "Stub::DecreaseReferenceCount");
    EXPECT_EQ(fatals[0].file, "karvistub");
    // From -1 one increase leads to 0. Had the count been set back to 0 when it was reported, the
    // result here would be 1.
    stub->IncreaseReferenceCount();
    EXPECT_EQ(stub->DecreaseReferenceCount(0), 0) << "the negative count was kept";
  }
}

// Regression: a release count that a peer sent as a negative number was credited to the stub
// (its count rose), so a peer could keep an object alive without any report.
TEST_F(OnAScriptedConnection, ANegativeReleaseCountFromAPeerIsReportedNeverCredited) {
  auto stub = StubKinds().front().make(*brokers->broker, server, brokers);
  // With a 32-bit int, -5 arrives as 4294967291. A plain wrapping subtraction from the starting
  // count 1 would give 6, so a result below zero shows that it was taken as a very large count.
  EXPECT_LT(stub->DecreaseReferenceCount(static_cast<unsigned int>(-5)), 0);
  EXPECT_EQ(diagnostics.Fatals().size(), 1u);
}

TEST_F(OnAScriptedConnection, AReleaseRequestPassesItsCountOnAndAnswersWithAnEmptyReply) {
  auto implementation = std::make_shared<MockResource>();
  std::weak_ptr<MockResource> watch = implementation;
  // Three references leave: one stub, raised twice.
  for (int i = 0; i < 3; ++i) {
    // The bytes are thrown away. What matters is that each Encode on the home side counts one
    // reference to the same stub.
    auto scratch = std::make_shared<brenn::ByteStream>(4);
    ResourceMarshaller::Encode(scratch, implementation, server, brokers);
  }
  // A fresh scripted connection hands out its first stub under id 1.
  auto stub = server->GetStub(1);
  ASSERT_NE(stub, nullptr);
  // From here on only the stub owns the implementation, which the expired() check at the end
  // depends on.
  implementation.reset();
  server->ClearRecords();
  auto request = StreamOf(Cat({{0x02}, Int(16), Int(3)}));

  auto reply = stub->Receive(request, server);
  // The test's own pointer would keep the stub, and with it the implementation, alive beyond the
  // release.
  stub.reset();

  ASSERT_NE(reply, nullptr);
  // Empty but not null: null is what a stub returns for a method it does not serve.
  EXPECT_EQ(reply->Size(), 0u);
  ASSERT_EQ(server->releases.size(), 1u);
  EXPECT_EQ(server->releases[0].objectId, 1);
  // The stub hands the count to the connection instead of lowering it alone, because the
  // connection has to drop the stub from its table when 3 - 3 gives 0.
  EXPECT_EQ(server->releases[0].count, 3);
  EXPECT_EQ(server->releases[0].interfaceName, "Resource");
  EXPECT_TRUE(server->Freed(request.get()));
  EXPECT_EQ(server->StubCount(), 0u) << "the count reached 0";
  EXPECT_TRUE(watch.expired()) << "the stub was the implementation's last owner";
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(OnAScriptedConnection, TheConnectRequestIsAnsweredWithTheServedObjectAndTheVersion) {
  // Strict, so any call to the implementation fails the test: the stub answers a connect request
  // by itself.
  auto implementation = std::make_shared<StrictMock<MockPersist>>();
  // Gives the next stub id 0, the object a connect request is addressed to.
  server->nextStubId = 0;
  auto root = server->GetOrCreateStub(
      implementation.get(), "Persist",
      [&](void* object, int objectId, std::shared_ptr<brenn::ConnectionHandler> handler) {
        return brokers->broker->makePersistStub(object, objectId, handler, brokers, implementation);
      });
  // Clears the request for the root stub made just above, so the one entry checked at the end
  // comes from the reply.
  server->ClearRecords();
  // The module byte is 0 here, not 0x02, and method id 0 follows without arguments.
  auto request = StreamOf(Cat({{0x00}, Int(0)}));

  auto reply = root->Receive(request, server);

  ASSERT_NE(reply, nullptr);
  // Encoding the served object asks for a stub of the same implementation and name and finds the
  // root again, so the reference is 0. With the string's 4-byte length the reply takes 4 + 4 + 5 =
  // 13 bytes.
  EXPECT_EQ(Hex(BytesOf(*reply)), Hex(Cat({Ref(0), Str("0.1.0")})));
  EXPECT_EQ(server->allocations, std::vector<int>{13});
  EXPECT_TRUE(server->Freed(request.get()));
  ASSERT_EQ(server->stubRequests.size(), 1u);
  EXPECT_EQ(server->stubRequests[0].first, implementation.get());
  EXPECT_EQ(server->stubRequests[0].second, "Persist");
}

TEST_F(OnAScriptedConnection, AStubFreesTheRequestBeforeTheImplementationRuns) {
  auto implementation = std::make_shared<StrictMock<MockResource>>();
  auto stub =
      brokers->broker->makeResourceStub(implementation.get(), 5, server, brokers, implementation);
  auto request = StreamOf(Cat({{0x02}, Int(56), Int(7), Str("w")}));
  // The checks sit inside the mock's action because the order can be seen only while the
  // implementation runs. The "w" still arrives although the request is already freed, so the stub
  // has to decode its arguments into values of its own first.
  EXPECT_CALL(*implementation, setStringAttribute(7, "w")).WillOnce([&](int, const std::string&) {
    EXPECT_TRUE(server->Freed(request.get()));
    EXPECT_TRUE(server->allocations.empty()) << "the reply is made after the call";
    return true;
  });
  EXPECT_NE(stub->Receive(request, server), nullptr);
}

TEST_F(OnAScriptedConnection, AStubPassesTheImplementationsExceptionOnAfterFreeingTheRequest) {
  auto implementation = std::make_shared<StrictMock<MockResource>>();
  auto stub =
      brokers->broker->makeResourceStub(implementation.get(), 5, server, brokers, implementation);
  auto request = StreamOf(Cat({{0x02}, Int(17)}));
  EXPECT_CALL(*implementation, getResourceId()).WillOnce([]() -> int {
    throw std::logic_error("implementation failed");
  });
  // The stub neither turns the exception into a report nor answers it with a reply; whoever called
  // Receive has to handle it. The request is freed before the call, so nothing is left to clean up
  // on this path.
  EXPECT_THROW(stub->Receive(request, server), std::logic_error);
  EXPECT_TRUE(server->Freed(request.get()));
  EXPECT_TRUE(server->allocations.empty());
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(OnAScriptedConnection, AStubIgnoresBytesAfterTheLastArgument) {
  auto implementation = std::make_shared<StrictMock<MockResource>>();
  auto stub =
      brokers->broker->makeResourceStub(implementation.get(), 5, server, brokers, implementation);
  EXPECT_CALL(*implementation, getIntAttribute(7)).WillOnce(Return(1));
  // Method 54 takes one int, the 7; the 99 after it is left unread and changes neither the call
  // nor the 4-byte reply.
  auto reply = stub->Receive(StreamOf(Cat({{0x02}, Int(54), Int(7), Int(99)})), server);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(BytesOf(*reply), Int(1));
}

TEST_F(OnAScriptedConnection, AStubKeepsItsImplementationAliveAndHandsItBack) {
  auto implementation = std::make_shared<MockResource>();
  std::weak_ptr<MockResource> watch = implementation;
  InterfaceBroker& broker = *brokers->broker;
  auto stub = broker.makeResourceStub(implementation.get(), 5, server, brokers, implementation);
  EXPECT_EQ(stub->GetImplementation(), implementation.get());
  // Gives back shared ownership of the very object, where GetImplementation gives only its
  // address.
  EXPECT_EQ(broker.getResourceInstance(stub), implementation);
  EXPECT_EQ(broker.getServerSessionInstance(stub), nullptr) << "a stub of another interface";
  EXPECT_EQ(broker.getResourceInstance(nullptr), nullptr);
  // The stub is now the last owner, so the implementation has to live exactly until the stub is
  // reset.
  implementation.reset();
  EXPECT_FALSE(watch.expired());
  stub.reset();
  EXPECT_TRUE(watch.expired());
}

// Regression: proxies and stubs raised their counts with a plain ++, so a peer that made one
// reference arrive or leave 2^31 times overflowed a signed int. Reaching that through a real
// proxy or stub takes 2^31 calls, so the shared increment is checked on its own.
TEST(AReferenceCount, StopsAtTheLargestIntInsteadOfOverflowing) {
  // One below the limit: the first call still counts up, the second finds the limit and leaves the
  // value alone. Signed overflow would be undefined behaviour, not a wrap to a negative count.
  int count = INT_MAX - 1;
  vornak::iface::karvi::call::CountOneMore(count);
  EXPECT_EQ(count, INT_MAX);
  vornak::iface::karvi::call::CountOneMore(count);
  EXPECT_EQ(count, INT_MAX);
}

// Each bundle owns its broker, so an application can replace the broker in one bundle without
// changing what another bundle's connections make.
TEST(MakeInterfaceBrokers, GivesIndependentBundlesWithDefaultBrokers) {
  auto first = MakeInterfaceBrokers();
  auto second = MakeInterfaceBrokers();
  ASSERT_NE(first->broker, nullptr);
  ASSERT_NE(second->broker, nullptr);
  EXPECT_NE(first->broker.get(), second->broker.get());
}

}  // namespace
