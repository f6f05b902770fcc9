// Interface references on the wire: 4 bytes of object id, -1 for the empty reference; the
// application's own object on its home side, a proxy of this connection elsewhere.
#include <brenn/brenn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/bytes.h>
#include <karvitest/diagnostics.h>
#include <karvitest/mocks.h>
#include <karvitest/scripted_connection.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
namespace brenn = vornak::duvamo::brenn;

// Encodes and decodes single references on both ends of a scripted connection and checks the bytes
// together with the side effects. Encoding an object at home makes or raises a stub, and decoding
// an id away from home makes or raises a proxy, so both helpers change the connection they are
// given. Resources are at home on the server, listeners on the client. The later tests cover
// references that fit no object or no connection, and a broker replaced by the application.
class AReference : public testing::Test {
 protected:
  ~AReference() override {
    client->DropStubs();
    server->DropStubs();
  }

  // The stream starts with room for 4 bytes, the size of one reference. Calls on an object's home
  // side count a reference to its stub even when the returned bytes are dropped, which one test
  // below uses as its setup.
  template <class Marshaller, class Pointer>
  Bytes Encoded(const Pointer& value, const std::shared_ptr<ScriptedConnection>& wire) {
    auto stream = std::make_shared<brenn::ByteStream>(4);
    Marshaller::Encode(stream, value, wire, brokers);
    return BytesOf(*stream);
  }

  template <class Marshaller>
  auto Decoded(const Bytes& bytes, const std::shared_ptr<ScriptedConnection>& wire) {
    auto stream = StreamOf(bytes);
    auto value = Marshaller::Decode(stream, wire, brokers);
    // Holds for every decode in these tests: a marshaller takes exactly its own bytes, so that the
    // next value in a message starts at the right place.
    EXPECT_EQ(stream->Remaining(), 0u);
    return value;
  }

  DiagnosticsCapture diagnostics;
  std::shared_ptr<ScriptedConnection> client = ScriptedConnection::Make(false);
  std::shared_ptr<ScriptedConnection> server = ScriptedConnection::Make(true);
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
};

TEST_F(AReference, IsFourBytesWhateverItHolds) {
  EXPECT_EQ(PersistMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(ServerSessionMarshaller::SizeOf(nullptr), 4);
  // A real object takes no more room than null, so a request can be sized without asking the
  // connection about the object.
  EXPECT_EQ(ResourceMarshaller::SizeOf(std::make_shared<MockResource>()), 4);
  EXPECT_EQ(NotifyResourceMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(NotifyAttributeMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(ServerOperationMonitorMarshaller::SizeOf(nullptr), 4);
}

TEST_F(AReference, ThatIsEmptyTravelsAsMinusOneBothWaysOnBothSides) {
  for (const auto& wire : {client, server}) {
    SCOPED_TRACE(wire->IsServer() ? "server" : "client");
    EXPECT_EQ(Encoded<ResourceMarshaller>(nullptr, wire), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Encoded<NotifyResourceMarshaller>(nullptr, wire), Ref(-1));
    EXPECT_EQ(Decoded<ResourceMarshaller>(Ref(-1), wire), nullptr);
    EXPECT_EQ(Decoded<NotifyAttributeMarshaller>(Ref(-1), wire), nullptr);
    // An empty reference leaves no trace: no stub is asked for and no proxy is made, so there is
    // nothing to release later.
    EXPECT_TRUE(wire->stubRequests.empty());
    EXPECT_EQ(wire->LiveProxyCount(), 0u);
  }
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(AReference, LeavingItsHomeTwiceGetsOneStubAndComesBackAsTheVeryObject) {
  auto resource = std::make_shared<MockResource>();
  const Bytes first = Encoded<ResourceMarshaller>(resource, server);
  const Bytes second = Encoded<ResourceMarshaller>(resource, server);
  EXPECT_EQ(first, Ref(1));
  // The second Encode does ask the connection for a stub again, as the two recorded requests show,
  // but gets the existing one and so writes the same id.
  EXPECT_EQ(second, first);
  EXPECT_EQ(server->StubCount(), 1u);
  ASSERT_EQ(server->stubRequests.size(), 2u);
  EXPECT_EQ(server->stubRequests[0].second, "Resource");
  EXPECT_EQ(server->stubRequests[0].first, static_cast<void*>(resource.get()));
  // At home an id leads back through the stub to the application's own pointer, with no proxy in
  // between.
  EXPECT_EQ(Decoded<ResourceMarshaller>(first, server), resource);
}

TEST_F(AReference, ArrivingTwiceIsOneProxyWhoseReleaseCarriesBoth) {
  auto first = Decoded<ResourceMarshaller>(Ref(8), client);
  auto second = Decoded<ResourceMarshaller>(Ref(8), client);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::dynamic_pointer_cast<brenn::IProxy>(first)->GetObjectId(), 8);
  // Sends nothing, because `second` holds the same proxy. The request goes out with the last
  // pointer and carries the count 2: one for making the proxy and one for the second arrival.
  first.reset();
  second.reset();
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(Hex(client->sent[0].request), Hex(Cat({Int(8), {0x02}, Int(16), Int(2)})));
}

TEST_F(AReference, ToAProxyGoesBackAsItsObjectId) {
  auto proxy = Decoded<ResourceMarshaller>(Ref(8), client);
  // Writing 8 back lets the other side find its own object. A stub here would instead give the
  // peer a proxy to a proxy.
  EXPECT_EQ(Encoded<ResourceMarshaller>(proxy, client), Ref(8));
  EXPECT_TRUE(client->stubRequests.empty());
}

TEST_F(AReference, ToAListenerLeavesTheClientThroughAStubUnderItsInterfaceName) {
  auto listener = std::make_shared<MockNotifyResource>();
  EXPECT_EQ(Encoded<NotifyResourceMarshaller>(listener, client), Ref(1));
  ASSERT_EQ(client->stubRequests.size(), 1u);
  EXPECT_EQ(client->stubRequests[0].second, "NotifyResource");
  // The same id read on the other connection becomes a proxy, since the listener is at home on the
  // client.
  auto arrived = Decoded<NotifyResourceMarshaller>(Ref(1), server);
  EXPECT_NE(std::dynamic_pointer_cast<brenn::IProxy>(arrived), nullptr);
}

TEST_F(AReference, ThatNamesNoObjectOfItsInterfaceIsReportedAndDecodesEmpty) {
  // A live ResourceProxy under id 8 on the client, a ResourceStub under id 1 on the server.
  auto proxy = Decoded<ResourceMarshaller>(Ref(8), client);
  auto resource = std::make_shared<MockResource>();
  Encoded<ResourceMarshaller>(resource, server);
  // Drops whatever the setup reported, so the reports below line up with the cases by index.
  diagnostics.Clear();

  struct Case {
    const char* text;
    const char* function;
    bool empty;
  };
  // Elements of a braced list are evaluated in order, so the decodes run while the array is built
  // and fatals[i] belongs to cases[i]. In the first two the id exists but under another interface;
  // in the last two, id 2 on the server and id 9 on the client, nothing is known under the id.
  const Case cases[] = {
      {"Failed to decode ServerSession", "vornak::iface::karvi::ServerSessionMarshaller::Decode",
       Decoded<ServerSessionMarshaller>(Ref(8), client) == nullptr},
      {"Failed to decode Persist", "vornak::iface::karvi::PersistMarshaller::Decode",
       Decoded<PersistMarshaller>(Ref(1), server) == nullptr},
      {"Failed to decode Resource", "vornak::iface::karvi::ResourceMarshaller::Decode",
       Decoded<ResourceMarshaller>(Ref(2), server) == nullptr},
      {"Failed to decode NotifyAttribute",
       "vornak::iface::karvi::NotifyAttributeMarshaller::Decode",
       Decoded<NotifyAttributeMarshaller>(Ref(9), client) == nullptr},
  };
  const auto fatals = diagnostics.Fatals();
  ASSERT_EQ(fatals.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_TRUE(cases[i].empty);
    EXPECT_EQ(fatals[i].text, cases[i].text);
    EXPECT_EQ(fatals[i].function, cases[i].function);
    EXPECT_EQ(fatals[i].file, "karvimarshaller");
  }
}

TEST_F(AReference, ThatIsNoProxyOfThisConnectionIsReportedAndWrittenEmpty) {
  auto own = std::make_shared<MockResource>();
  auto other = ScriptedConnection::Make(false);
  auto foreign =
      std::dynamic_pointer_cast<IResource>(brokers->broker->makeResourceProxy(8, other, brokers));

  // A plain object has no id the peer could know, as resources are not at home on the client.
  EXPECT_EQ(Encoded<ResourceMarshaller>(own, client), Ref(-1));
  // This one is a proxy with id 8, but the id belongs to the other connection. Written here it
  // would name a different object or none, so -1 goes out instead.
  EXPECT_EQ(Encoded<ResourceMarshaller>(foreign, client), Ref(-1));

  const auto fatals = diagnostics.Fatals();
  ASSERT_EQ(fatals.size(), 2u);
  for (const auto& fatal : fatals) {
    EXPECT_EQ(fatal.text, "Cannot encode Resource: not a proxy of this connection");
    EXPECT_EQ(fatal.function, "vornak::iface::karvi::ResourceMarshaller::Encode");
  }
  EXPECT_TRUE(client->stubRequests.empty());
  foreign.reset();
}

// A broker of the application's own sees every proxy made on the connections of its bundle,
// those inside records and lists included.
class CountingBroker : public InterfaceBroker {
 public:
  std::shared_ptr<brenn::IProxy> makeResourceProxy(
      int objectId, std::shared_ptr<brenn::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> bundle) override {
    // Only notes the id; the base class still makes the proxy, so decoding goes on as with the
    // default broker.
    made.push_back(objectId);
    return InterfaceBroker::makeResourceProxy(objectId, std::move(handler), std::move(bundle));
  }
  std::vector<int> made;
};

TEST_F(AReference, IsTurnedIntoAProxyByTheBrokerOfItsBundleWhereverItArrives) {
  auto counting = MakeInterfaceBrokers();
  counting->broker = std::make_unique<CountingBroker>();
  // Valid because the line above has just put a CountingBroker there. The reference lasts as long
  // as the bundle keeps that broker.
  auto& broker = static_cast<CountingBroker&>(*counting->broker);

  auto stream = StreamOf(Cat({Int(2), Ref(3), Ref(4),                         // a list
                              Int(0), Int(9), Int(11), Str("/a"), Ref(5)}));  // a record
  auto list = ResourceItemsMarshaller::Decode(stream, client, counting);
  // Reads on from where the list ended. The list takes 12 bytes, a count of 2 and the ids 3 and 4,
  // and the record's own reference is the 5 at the end.
  auto record = NotifyResourceDataMarshaller::Decode(stream, client, counting);

  EXPECT_EQ(broker.made, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(std::dynamic_pointer_cast<brenn::IProxy>(record.getResourceItem())->GetObjectId(), 5);
}

}  // namespace
