// Every method of the six interfaces, both ways over a scripted connection: the proxy's request
// bytes, Send flag and decoding of the reply, and the stub's decoding of those same request
// bytes, its call on the implementation and its reply, which are the bytes the proxy decoded.
#include <brenn/brenn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/bytes.h>
#include <karvitest/mocks.h>
#include <karvitest/scripted_connection.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "karvicatalogue.h"

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
using testing::_;
using testing::DoAll;
using testing::Return;
using testing::SetArgReferee;
using testing::StrictMock;
namespace brenn = vornak::duvamo::brenn;

// The order matters: HomeIsServer compares with Resource, so the interfaces implemented on the
// server come first and the client's callbacks after them. A new value has to go into the right
// half.
enum class Target { Persist, ServerSession, Resource, NotifyResource, NotifyAttribute, Monitor };

// Tells which end holds the implementation, and so the stub, of an interface. Persist,
// ServerSession and Resource give true. The two notify interfaces and the monitor come after
// Resource in the enum and give false, because the client implements those.
bool HomeIsServer(Target target) {
  return target <= Target::Resource;
}

// Gives the object id behind a reference if it is a proxy. A null reference and a local object
// such as a mock both fail the cast and give -1, so comparing the result with a real id also
// proves that a proxy arrived.
template <class I>
int IdOf(const std::shared_ptr<I>& reference) {
  auto proxy = std::dynamic_pointer_cast<brenn::IProxy>(reference);
  return proxy ? proxy->GetObjectId() : -1;
}

// What a case's call sees on the proxy side: the proxy of its interface, two resource
// references valid on this side (ids 3 and 4) and three listeners of the client's own, which
// leave as the new stub 7.
struct Calls {
  // MakeProxy sets just the one of these six pointers that fits the case's target; the others stay
  // null. A case's call must therefore use the member that belongs to its Target. The pointers own
  // nothing: the proxy returned by MakeProxy has to outlive the call.
  IPersist* persist = nullptr;
  IServerSession* session = nullptr;
  IResource* resource = nullptr;
  INotifyResource* notifyResource = nullptr;
  INotifyAttribute* notifyAttribute = nullptr;
  IServerOperationMonitor* monitor = nullptr;
  // Copies of the Side's references. Cases compare results with them by pointer, so a reply with
  // Ref(3) has to give back the very object already known on the connection and not a second proxy
  // for it.
  std::shared_ptr<IResource> r3, r4;
  // The listeners are local objects that the connection has not seen yet, so sending one registers
  // a new stub. A case passes at most one of them, which is why the expected bytes always say
  // Ref(7).
  std::shared_ptr<INotifyAttribute> attributeListener = std::make_shared<MockNotifyAttribute>();
  std::shared_ptr<INotifyResource> resourceListener = std::make_shared<MockNotifyResource>();
  std::shared_ptr<IServerOperationMonitor> operationMonitor =
      std::make_shared<MockServerOperationMonitor>();
};

// What a case's expectation sees on the stub side: the mock implementation of its interface and
// the same two resource references, as they are on this side.
struct Expects {
  // MakeStub fills the one slot that fits the target. The mocks are strict, so a stub that calls a
  // neighbouring method instead of the expected one fails the case even if the reply bytes happen
  // to agree.
  std::shared_ptr<StrictMock<MockPersist>> persist;
  std::shared_ptr<StrictMock<MockServerSession>> session;
  std::shared_ptr<StrictMock<MockResource>> resource;
  std::shared_ptr<StrictMock<MockNotifyResource>> notifyResource;
  std::shared_ptr<StrictMock<MockNotifyAttribute>> notifyAttribute;
  std::shared_ptr<StrictMock<MockServerOperationMonitor>> monitor;
  std::shared_ptr<IResource> r3, r4;
};

// One row describes a method for both directions. The proxy test compares the sent request with
// args and feeds reply back to it; the stub test feeds args in and compares the answer with reply.
// A wrong byte in a row therefore shows on both sides.
struct MethodCase {
  const char* name;
  Target target;
  // The method id as it goes into the request header. TheMethodTable checks that the rows together
  // cover the expected ids without gaps or repeats.
  int id;
  bool loggable;  // Send's flag for these arguments: false also when they carry a secret item
  Bytes args;     // the in-parameters as they follow the 9-byte header
  Bytes reply;    // the result, then the out-parameters
  // Makes the call on the proxy and checks the decoded result. Both members are plain function
  // pointers, so the lambdas in the table cannot capture anything and get what they need through
  // the parameter.
  void (*call)(Calls&);
  // Sets the expectation on the mock and says what it returns. It has to run after MakeStub, which
  // creates the mock, and before the request is delivered.
  void (*expect)(Expects&);
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const MethodCase& method, std::ostream* out) {
  *out << method.name;
}

// One end of a scripted connection with resource references 3 and 4 already known on it: on
// the server they are its own objects with stubs 3 and 4, on the client proxies of those.
struct Side {
  // Only wire is set here; brokers comes from its default initializer, which has run before the
  // body starts, so the body may already use both.
  explicit Side(bool isServer) : wire(ScriptedConnection::Make(isServer)) {
    if (isServer) {
      // Stub ids are handed out from here upwards, so r3 must be encoded first to become 3 and r4
      // second to become 4.
      wire->nextStubId = 3;
      r3 = std::make_shared<StrictMock<MockResource>>();
      r4 = std::make_shared<StrictMock<MockResource>>();
      // The encoded bytes are never read. The two Encode calls are made for their side effect,
      // which is that the connection now knows both objects under their ids.
      auto scratch = std::make_shared<brenn::ByteStream>(8);
      ResourceMarshaller::Encode(scratch, r3, wire, brokers);
      ResourceMarshaller::Encode(scratch, r4, wire, brokers);
    } else {
      // Decoding an id that the connection does not know yet makes the proxy for it. Holding the
      // results in r3 and r4 keeps these proxies alive, so that later replies with the same ids
      // can resolve to them.
      r3 = ResourceMarshaller::Decode(StreamOf(Ref(3)), wire, brokers);
      r4 = ResourceMarshaller::Decode(StreamOf(Ref(4)), wire, brokers);
    }
    // The next object that leaves this side gets id 7, clear of 3 and 4 and of the 5 used for the
    // object under test. An expected Ref(7) thus means a newly registered object, while Ref(3) or
    // Ref(4) means that a known one was recognised.
    wire->nextStubId = 7;
    // The tests look at the first entries of the wire's records, so whatever the setup above has
    // left there must go.
    wire->ClearRecords();
  }
  // The references are let go first and the stubs dropped after them, both while wire is still
  // intact. Without the body the members would go in reverse order of declaration, and nothing
  // would call DropStubs.
  ~Side() {
    r3.reset();
    r4.reset();
    wire->DropStubs();
  }

  // Declared first and so destroyed last of the members, after the references and the brokers that
  // were used with it.
  std::shared_ptr<ScriptedConnection> wire;
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  std::shared_ptr<IResource> r3, r4;
};

// Makes the proxy for object 5 through the broker and publishes it in calls under its interface
// type. The result is the owner: the caller must hold it for as long as the pointer in calls is
// used.
std::shared_ptr<brenn::IProxy> MakeProxy(Target target, Side& side, Calls& calls) {
  InterfaceBroker& broker = *side.brokers->broker;
  std::shared_ptr<brenn::IProxy> proxy;
  switch (target) {
    case Target::Persist:
      proxy = broker.makePersistProxy(5, side.wire, side.brokers);
      // The factory's result is held as an IProxy, so this casts across to the interface that the
      // same object implements. The other cases do likewise with their own interface.
      calls.persist = dynamic_cast<IPersist*>(proxy.get());
      break;
    case Target::ServerSession:
      proxy = broker.makeServerSessionProxy(5, side.wire, side.brokers);
      calls.session = dynamic_cast<IServerSession*>(proxy.get());
      break;
    case Target::Resource:
      proxy = broker.makeResourceProxy(5, side.wire, side.brokers);
      calls.resource = dynamic_cast<IResource*>(proxy.get());
      break;
    case Target::NotifyResource:
      proxy = broker.makeNotifyResourceProxy(5, side.wire, side.brokers);
      calls.notifyResource = dynamic_cast<INotifyResource*>(proxy.get());
      break;
    case Target::NotifyAttribute:
      proxy = broker.makeNotifyAttributeProxy(5, side.wire, side.brokers);
      calls.notifyAttribute = dynamic_cast<INotifyAttribute*>(proxy.get());
      break;
    case Target::Monitor:
      proxy = broker.makeServerOperationMonitorProxy(5, side.wire, side.brokers);
      calls.monitor = dynamic_cast<IServerOperationMonitor*>(proxy.get());
      break;
  }
  return proxy;
}

// Puts the new mock into the slot of Expects and also returns it, so the expectations set later
// through Expects apply to the very object the stub calls.
template <class Mock>
std::shared_ptr<StrictMock<Mock>> MakeMock(std::shared_ptr<StrictMock<Mock>>& slot) {
  slot = std::make_shared<StrictMock<Mock>>();
  return slot;
}

// The counterpart of MakeProxy for the receiving end: a fresh strict mock as the implementation,
// with a stub for it under id 5, the same id that MakeProxy uses. No expectation is set yet, so
// the row's expect function must run before the stub receives anything.
std::shared_ptr<brenn::IStub> MakeStub(Target target, Side& side, Expects& expects) {
  InterfaceBroker& broker = *side.brokers->broker;
  switch (target) {
    case Target::Persist: {
      auto mock = MakeMock(expects.persist);
      // The broker gets the mock twice, as the bare implementation pointer and as a shared pointer
      // to the same object. The other cases follow the same pattern.
      return broker.makePersistStub(mock.get(), 5, side.wire, side.brokers, mock);
    }
    case Target::ServerSession: {
      auto mock = MakeMock(expects.session);
      return broker.makeServerSessionStub(mock.get(), 5, side.wire, side.brokers, mock);
    }
    case Target::Resource: {
      auto mock = MakeMock(expects.resource);
      return broker.makeResourceStub(mock.get(), 5, side.wire, side.brokers, mock);
    }
    case Target::NotifyResource: {
      auto mock = MakeMock(expects.notifyResource);
      return broker.makeNotifyResourceStub(mock.get(), 5, side.wire, side.brokers, mock);
    }
    case Target::NotifyAttribute: {
      auto mock = MakeMock(expects.notifyAttribute);
      return broker.makeNotifyAttributeStub(mock.get(), 5, side.wire, side.brokers, mock);
    }
    case Target::Monitor: {
      auto mock = MakeMock(expects.monitor);
      return broker.makeServerOperationMonitorStub(mock.get(), 5, side.wire, side.brokers, mock);
    }
  }
  // The cases above return for all the enumerators; this line is for a value outside the enum.
  return nullptr;
}

// Wire forms of the records used below, written out field by field.
const Bytes kPropertiesBytes = Cat({Bool(true), Int(1), Bool(false), Int(2)});
// Must stay in step with kPropertiesBytes. Read side by side, they show that ACCESSTYPE_READ_WRITE
// travels as the int 1 and BACKUPTYPE_USER as the int 2, with a bool in front of each.
ResourceProperties Properties() {
  return ResourceProperties(true, ACCESSTYPE_READ_WRITE, false, BACKUPTYPE_USER);
}
const Bytes kItemBytes = Cat({Int(7), Str("v"), {0x00}, Int(3)});
// The properties are absent here, which takes the single byte 0x00 on the wire. The trailing 3
// follows directly after it.
AttributeItem Item() {
  return AttributeItem(7, "v", std::nullopt, 3);
}
const Bytes kSecretItemBytes = Cat({Int(8),
                                    Str("s"),
                                    {0x01},
                                    Bool(true),
                                    Int(1),
                                    Bool(false),
                                    Int(4),
                                    {0x01},
                                    Bool(true),
                                    Int(3)});
// Here the properties are present: the byte 0x01, then the four fields, with BACKUPTYPE_ENGINE as
// 4. The fifth field is optional as well and has a 0x01 of its own before its value true. That
// true is what makes the item secret, and the 3 after it belongs to the item again.
AttributeItem SecretItem() {
  return AttributeItem(
      8, "s", AttributeProperties(true, ACCESSTYPE_READ_WRITE, false, BACKUPTYPE_ENGINE, true), 3);
}
// A list is its count followed by its elements. This constant has to stay below the two it joins:
// objects at namespace scope are initialized in the order of their definition within a source
// file, so further up it would read vectors not yet constructed.
const Bytes kItemsBytes = Cat({Int(2), kItemBytes, kSecretItemBytes});
// One plain and one secret item, in the order of kItemsBytes, so that lists are tested with
// optional properties both absent and present.
std::vector<AttributeItem> Items() {
  return {Item(), SecretItem()};
}

// Being a function with typed parameters, it accepts a braced list such as {Item()} as an
// argument, which EXPECT_EQ would not.
bool Same(const std::vector<AttributeItem>& a, const std::vector<AttributeItem>& b) {
  return a == b;
}

// A listener of the client's own arrives on the server as a proxy of the new stub 7.
const auto ExpectListenerProxy7 = [](auto listener) { EXPECT_EQ(IdOf(listener), 7); };

// A reference that is not null together with a false flag. The two are independent on the wire,
// and this reply shows that neither side drops the reference because the flag is false.
const Bytes kNotFoundResource = Cat({Ref(3), Bool(false)});

// Builds the table anew for each caller. In the rows, an out-parameter of type bool starts with
// the opposite of the value in the reply, so the check fails if the proxy never writes it.
std::vector<MethodCase> Cases() {
  std::vector<MethodCase> cases = {
      // IPersist
      {"registerClient", Target::Persist, 2, true, Str("me"), Ref(7),
       [](Calls& c) { EXPECT_EQ(IdOf(c.persist->registerClient("me")), 7); },
       [](Expects& e) {
         // The returned session is new to the connection, so the server registers it as stub 7 and
         // replies Ref(7). On the client that id becomes a proxy, which the call recognises by its
         // id.
         EXPECT_CALL(*e.persist, registerClient("me"))
             .WillOnce(Return(std::make_shared<StrictMock<MockServerSession>>()));
       }},
      // IServerSession
      {"serverSessionRequest4",
       Target::ServerSession,
       4,
       true,
       {},
       {},
       [](Calls& c) { c.session->serverSessionRequest4(); },
       [](Expects& e) { EXPECT_CALL(*e.session, serverSessionRequest4()); }},
      {"getRoot",
       Target::ServerSession,
       5,
       true,
       {},
       Ref(3),
       [](Calls& c) { EXPECT_EQ(c.session->getRoot(), c.r3); },
       [](Expects& e) { EXPECT_CALL(*e.session, getRoot()).WillOnce(Return(e.r3)); }},
      {"getResourceByPath", Target::ServerSession, 6, true, Str("/a"), Cat({Ref(3), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         // Pointer equality: the Ref(3) in the reply must resolve to the proxy that the client
         // already holds.
         EXPECT_EQ(c.session->getResourceByPath("/a", found), c.r3);
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         // SetArgReferee counts from zero, so <1> is the second parameter, the out flag. DoAll
         // takes its result from the last action, which is why Return stands at the end in all
         // these rows.
         EXPECT_CALL(*e.session, getResourceByPath("/a", _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return(e.r3)));
       }},
      {"getResourceByUniqueIdentifier", Target::ServerSession, 7, true, Int(77),
       Cat({Ref(-1), Bool(false)}),
       [](Calls& c) {
         bool found = true;
         // Ref(-1) is the null reference and has to come back as nullptr, not as a proxy with the
         // id -1.
         EXPECT_EQ(c.session->getResourceByUniqueIdentifier(77, found), nullptr);
         EXPECT_FALSE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.session, getResourceByUniqueIdentifier(77, _))
             .WillOnce(DoAll(SetArgReferee<1>(false), Return(nullptr)));
       }},
      {"ServerSession.getStringAttributeByPath", Target::ServerSession, 8, true, Str("/a/1"),
       Cat({Str("x"), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         EXPECT_EQ(c.session->getStringAttributeByPath("/a/1", found), "x");
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.session, getStringAttributeByPath("/a/1", _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return("x")));
       }},
      {"setStringAttributeByPath", Target::ServerSession, 9, true, Cat({Str("/a/1"), Str("y")}),
       Bool(true), [](Calls& c) { EXPECT_TRUE(c.session->setStringAttributeByPath("/a/1", "y")); },
       [](Expects& e) {
         EXPECT_CALL(*e.session, setStringAttributeByPath("/a/1", "y")).WillOnce(Return(true));
       }},
      {"getStringAttributeByPathUnconverted", Target::ServerSession, 10, true, Str("/a/1"),
       Cat({Str(" x "), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         // The blanks at both ends must survive the trip unchanged.
         EXPECT_EQ(c.session->getStringAttributeByPathUnconverted("/a/1", found), " x ");
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.session, getStringAttributeByPathUnconverted("/a/1", _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return(" x ")));
       }},
      {"getStringAttributeByPathUnconvertedSecret", Target::ServerSession, 11, false, Str("/a/2"),
       Cat({Str("pw"), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         // The request carries just a path and the secret text is in the reply, yet the flag for
         // the call is false.
         EXPECT_EQ(c.session->getStringAttributeByPathUnconvertedSecret("/a/2", found), "pw");
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.session, getStringAttributeByPathUnconvertedSecret("/a/2", _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return("pw")));
       }},
      {"setStringAttributeByPathUnconverted", Target::ServerSession, 12, true,
       Cat({Str("/a/1"), Str(" z")}), Bool(false),
       [](Calls& c) { EXPECT_FALSE(c.session->setStringAttributeByPathUnconverted("/a/1", " z")); },
       [](Expects& e) {
         EXPECT_CALL(*e.session, setStringAttributeByPathUnconverted("/a/1", " z"))
             .WillOnce(Return(false));
       }},
      {"setStringAttributeByPathUnconvertedSecret", Target::ServerSession, 13, false,
       Cat({Str("/a/2"), Str("pw")}), Bool(true),
       [](Calls& c) {
         EXPECT_TRUE(c.session->setStringAttributeByPathUnconvertedSecret("/a/2", "pw"));
       },
       [](Expects& e) {
         EXPECT_CALL(*e.session, setStringAttributeByPathUnconvertedSecret("/a/2", "pw"))
             .WillOnce(Return(true));
       }},
      {"operationRequest14",
       Target::ServerSession,
       14,
       true,
       Cat({Str("backup"), Ref(7)}),
       {},
       [](Calls& c) { c.session->operationRequest14("backup", c.operationMonitor); },
       [](Expects& e) {
         // The listener arrives as a proxy made during decoding, so there is no object beforehand
         // to match it with. The matcher accepts anything and the action checks the id instead.
         EXPECT_CALL(*e.session, operationRequest14("backup", _))
             .WillOnce([](const std::string&, std::shared_ptr<IServerOperationMonitor> monitor) {
               EXPECT_EQ(IdOf(monitor), 7);
             });
       }},
      {"createResource", Target::ServerSession, 15, true, Cat({Int(12), kPropertiesBytes}),
       Cat({Ref(3), Bool(true)}),
       [](Calls& c) {
         bool created = false;
         EXPECT_EQ(c.session->createResource(12, Properties(), created), c.r3);
         EXPECT_TRUE(created);
       },
       [](Expects& e) {
         // Properties are compared by value, so all their fields have to survive encoding and
         // decoding. The out flag is the third parameter here, hence index 2.
         EXPECT_CALL(*e.session, createResource(12, Properties(), _))
             .WillOnce(DoAll(SetArgReferee<2>(true), Return(e.r3)));
       }},
      // IResource
      {"getResourceId",
       Target::Resource,
       17,
       true,
       {},
       Int(42),
       [](Calls& c) { EXPECT_EQ(c.resource->getResourceId(), 42); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getResourceId()).WillOnce(Return(42)); }},
      {"getResourcePath",
       Target::Resource,
       18,
       true,
       {},
       Str("/a/b"),
       [](Calls& c) { EXPECT_EQ(c.resource->getResourcePath(), "/a/b"); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getResourcePath()).WillOnce(Return("/a/b")); }},
      {"getNofChildResources",
       Target::Resource,
       19,
       true,
       {},
       Int(-3),
       [](Calls& c) { EXPECT_EQ(c.resource->getNofChildResources(), -3); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getNofChildResources()).WillOnce(Return(-3)); }},
      {"createChildResource", Target::Resource, 20, true, Cat({Int(12), kPropertiesBytes}),
       Cat({Ref(4), Bool(true)}),
       [](Calls& c) {
         bool created = false;
         EXPECT_EQ(c.resource->createChildResource(12, Properties(), created), c.r4);
         EXPECT_TRUE(created);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, createChildResource(12, Properties(), _))
             .WillOnce(DoAll(SetArgReferee<2>(true), Return(e.r4)));
       }},
      {"addChildResource", Target::Resource, 21, true, Ref(3), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->addChildResource(c.r3)); },
       [](Expects& e) { EXPECT_CALL(*e.resource, addChildResource(e.r3)).WillOnce(Return(true)); }},
      {"replaceChildResource", Target::Resource, 22, true, Cat({Ref(3), Ref(4)}), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->replaceChildResource(c.r3, c.r4)); },
       [](Expects& e) {
         // Two different references, so that a stub or proxy that swaps old and new is caught.
         EXPECT_CALL(*e.resource, replaceChildResource(e.r3, e.r4)).WillOnce(Return(true));
       }},
      {"removeChildResource", Target::Resource, 23, true, Ref(-1), Bool(false),
       [](Calls& c) { EXPECT_FALSE(c.resource->removeChildResource(nullptr)); },
       [](Expects& e) {
         // The null reference in the other direction: nullptr leaves as Ref(-1) and must reach the
         // implementation as null.
         EXPECT_CALL(*e.resource, removeChildResource(testing::IsNull())).WillOnce(Return(false));
       }},
      {"removeChildResourceByAttributeValue", Target::Resource, 24, true, Cat({Int(1), Str("k")}),
       Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->removeChildResourceByAttributeValue(1, "k")); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, removeChildResourceByAttributeValue(1, "k"))
             .WillOnce(Return(true));
       }},
      {"resourceRequest25",
       Target::Resource,
       25,
       true,
       {},
       {},
       [](Calls& c) { c.resource->resourceRequest25(); },
       [](Expects& e) { EXPECT_CALL(*e.resource, resourceRequest25()); }},
      {"hasParentResource",
       Target::Resource,
       26,
       true,
       {},
       Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->hasParentResource()); },
       [](Expects& e) { EXPECT_CALL(*e.resource, hasParentResource()).WillOnce(Return(true)); }},
      {"getParentResource",
       Target::Resource,
       27,
       true,
       {},
       Cat({Ref(4), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         EXPECT_EQ(c.resource->getParentResource(found), c.r4);
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         // The out flag is the sole parameter and so has index 0. It does not travel in the
         // request, which is why the row's args are empty.
         EXPECT_CALL(*e.resource, getParentResource(_))
             .WillOnce(DoAll(SetArgReferee<0>(true), Return(e.r4)));
       }},
      {"hasChildResource", Target::Resource, 28, true, Int(2), Bool(false),
       [](Calls& c) { EXPECT_FALSE(c.resource->hasChildResource(2)); },
       [](Expects& e) { EXPECT_CALL(*e.resource, hasChildResource(2)).WillOnce(Return(false)); }},
      // No out-parameter here, unlike the other child lookups: the reply is the reference alone.
      {"getChildResource", Target::Resource, 29, true, Int(0), Ref(3),
       [](Calls& c) { EXPECT_EQ(c.resource->getChildResource(0), c.r3); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getChildResource(0)).WillOnce(Return(e.r3)); }},
      {"getChildResourceByPath", Target::Resource, 30, true, Str("b"), kNotFoundResource,
       [](Calls& c) {
         // Starts as true because this reply says false. The reference beside it is still expected
         // to arrive.
         bool found = true;
         EXPECT_EQ(c.resource->getChildResourceByPath("b", found), c.r3);
         EXPECT_FALSE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getChildResourceByPath("b", _))
             .WillOnce(DoAll(SetArgReferee<1>(false), Return(e.r3)));
       }},
      {"getChildResourceByAttributeValue", Target::Resource, 31, true, Cat({Int(1), Str("k")}),
       Cat({Ref(3), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         EXPECT_EQ(c.resource->getChildResourceByAttributeValue(1, "k", found), c.r3);
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getChildResourceByAttributeValue(1, "k", _))
             .WillOnce(DoAll(SetArgReferee<2>(true), Return(e.r3)));
       }},
      {"getChildResourceByUnconvertedAttributeValue", Target::Resource, 32, true,
       Cat({Int(1), Str(" k")}), Cat({Ref(4), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         EXPECT_EQ(c.resource->getChildResourceByUnconvertedAttributeValue(1, " k", found), c.r4);
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getChildResourceByUnconvertedAttributeValue(1, " k", _))
             .WillOnce(DoAll(SetArgReferee<2>(true), Return(e.r4)));
       }},
      {"getFirstChildResource",
       Target::Resource,
       33,
       true,
       {},
       Cat({Ref(3), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         EXPECT_EQ(c.resource->getFirstChildResource(found), c.r3);
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getFirstChildResource(_))
             .WillOnce(DoAll(SetArgReferee<0>(true), Return(e.r3)));
       }},
      {"getNextChildResource", Target::Resource, 34, true, Ref(3), Cat({Ref(4), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         // One reference goes out and a different one comes back, so returning the argument by
         // mistake would not pass.
         EXPECT_EQ(c.resource->getNextChildResource(c.r3, found), c.r4);
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getNextChildResource(e.r3, _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return(e.r4)));
       }},
      {"getAllChildResources",
       Target::Resource,
       35,
       true,
       {},
       Cat({Int(2), Ref(3), Ref(4)}),
       [](Calls& c) {
         // The order of the list counts: the reply is the count 2, then Ref(3), then Ref(4). The
         // parentheses around ResourceList keep the macro from splitting its arguments at the
         // comma inside the braces.
         EXPECT_EQ(c.resource->getAllChildResources(), (ResourceList{c.r3, c.r4}));
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getAllChildResources())
             .WillOnce(Return(ResourceList{e.r3, e.r4}));
       }},
      {"resourceRequest36",
       Target::Resource,
       36,
       true,
       {},
       {},
       [](Calls& c) { c.resource->resourceRequest36(); },
       [](Expects& e) { EXPECT_CALL(*e.resource, resourceRequest36()); }},
      {"getStringAttributeByPath", Target::Resource, 50, true, Str("b/1"),
       Cat({Str("x"), Bool(true)}),
       [](Calls& c) {
         // Id 50 stands between 36 and 37 here. The order of the rows is free, since the table
         // test sorts the ids before it compares them.
         bool found = false;
         EXPECT_EQ(c.resource->getStringAttributeByPath("b/1", found), "x");
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getStringAttributeByPath("b/1", _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return("x")));
       }},
      {"notifyAttributeRequest37",
       Target::Resource,
       37,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyAttributeRequest37(c.attributeListener); },
       [](Expects& e) {
         // The client's listener left as its new stub 7, so the server must see a proxy with that
         // id. The same generic lambda serves both kinds of listener.
         EXPECT_CALL(*e.resource, notifyAttributeRequest37(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyAttributeRequest38",
       Target::Resource,
       38,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyAttributeRequest38(c.attributeListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyAttributeRequest38(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest39",
       Target::Resource,
       39,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest39(c.resourceListener); },
       [](Expects& e) {
         // The rows 39 to 46 have identical bytes apart from the method id. What tells them apart
         // on the stub side is the strict mock, which accepts just the one method named in the
         // row.
         EXPECT_CALL(*e.resource, notifyResourceRequest39(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest40",
       Target::Resource,
       40,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest40(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest40(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest41",
       Target::Resource,
       41,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest41(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest41(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest42",
       Target::Resource,
       42,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest42(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest42(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest43",
       Target::Resource,
       43,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest43(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest43(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest44",
       Target::Resource,
       44,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest44(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest44(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest45",
       Target::Resource,
       45,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest45(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest45(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"notifyResourceRequest46",
       Target::Resource,
       46,
       true,
       Ref(7),
       {},
       [](Calls& c) { c.resource->notifyResourceRequest46(c.resourceListener); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, notifyResourceRequest46(_)).WillOnce(ExpectListenerProxy7);
       }},
      {"createAttribute", Target::Resource, 47, false, kSecretItemBytes, Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->createAttribute(SecretItem())); },
       [](Expects& e) {
         // The flag in this row is false because of the argument: the item is marked secret in its
         // properties.
         EXPECT_CALL(*e.resource, createAttribute(SecretItem())).WillOnce(Return(true));
       }},
      {"deleteAttribute", Target::Resource, 48, true, Int(7), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->deleteAttribute(7)); },
       [](Expects& e) { EXPECT_CALL(*e.resource, deleteAttribute(7)).WillOnce(Return(true)); }},
      {"hasAttribute", Target::Resource, 49, true, Int(7), Bool(false),
       [](Calls& c) { EXPECT_FALSE(c.resource->hasAttribute(7)); },
       [](Expects& e) { EXPECT_CALL(*e.resource, hasAttribute(7)).WillOnce(Return(false)); }},
      {"getStringAttribute", Target::Resource, 51, true, Int(7), Str("v"),
       [](Calls& c) { EXPECT_EQ(c.resource->getStringAttribute(7), "v"); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getStringAttribute(7)).WillOnce(Return("v")); }},
      {"getStringAttributeSecret", Target::Resource, 52, false, Int(8), Str("s"),
       [](Calls& c) { EXPECT_EQ(c.resource->getStringAttributeSecret(8), "s"); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getStringAttributeSecret(8)).WillOnce(Return("s"));
       }},
      {"getStringAttributeUnconverted", Target::Resource, 53, true, Int(7),
       Cat({Str(" v"), Bool(true)}),
       [](Calls& c) {
         bool found = false;
         EXPECT_EQ(c.resource->getStringAttributeUnconverted(7, found), " v");
         EXPECT_TRUE(found);
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getStringAttributeUnconverted(7, _))
             .WillOnce(DoAll(SetArgReferee<1>(true), Return(" v")));
       }},
      {"getIntAttribute", Target::Resource, 54, true, Int(7), Int(-5),
       [](Calls& c) { EXPECT_EQ(c.resource->getIntAttribute(7), -5); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getIntAttribute(7)).WillOnce(Return(-5)); }},
      {"getBooleanAttribute", Target::Resource, 55, true, Int(7), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->getBooleanAttribute(7)); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getBooleanAttribute(7)).WillOnce(Return(true)); }},
      {"setStringAttribute", Target::Resource, 56, true, Cat({Int(7), Str("w")}), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->setStringAttribute(7, "w")); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, setStringAttribute(7, "w")).WillOnce(Return(true));
       }},
      {"setStringAttributeSecret", Target::Resource, 57, false, Cat({Int(8), Str("pw")}),
       Bool(true), [](Calls& c) { EXPECT_TRUE(c.resource->setStringAttributeSecret(8, "pw")); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, setStringAttributeSecret(8, "pw")).WillOnce(Return(true));
       }},
      {"setStringAttributeUnconverted", Target::Resource, 58, true, Cat({Int(7), Str(" w")}),
       Bool(false),
       [](Calls& c) { EXPECT_FALSE(c.resource->setStringAttributeUnconverted(7, " w")); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, setStringAttributeUnconverted(7, " w")).WillOnce(Return(false));
       }},
      {"setStringAttributeUnconvertedSecret", Target::Resource, 59, false,
       Cat({Int(8), Str(" pw")}), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->setStringAttributeUnconvertedSecret(8, " pw")); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, setStringAttributeUnconvertedSecret(8, " pw"))
             .WillOnce(Return(true));
       }},
      {"setIntAttribute", Target::Resource, 60, true, Cat({Int(7), Int(-9)}), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->setIntAttribute(7, -9)); },
       [](Expects& e) { EXPECT_CALL(*e.resource, setIntAttribute(7, -9)).WillOnce(Return(true)); }},
      {"setBooleanAttribute", Target::Resource, 61, true, Cat({Int(7), Bool(true)}), Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->setBooleanAttribute(7, true)); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, setBooleanAttribute(7, true)).WillOnce(Return(true));
       }},
      {"deprecatedSetIntAttribute", Target::Resource, 62, true, Cat({Int(7), Int(3)}), Bool(false),
       [](Calls& c) { EXPECT_FALSE(c.resource->deprecatedSetIntAttribute(7, 3)); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, deprecatedSetIntAttribute(7, 3)).WillOnce(Return(false));
       }},
      // The bool result first, the list after it.
      {"getMultipleAttribute", Target::Resource, 63, true, Cat({Int(2), Int(7), Int(8)}),
       Cat({Bool(true), kItemsBytes}),
       [](Calls& c) {
         // Starts with one element on purpose. The reply has two items and the list must equal
         // exactly those, so a proxy that appends instead of replacing would end up with three and
         // fail.
         std::vector<AttributeItem> items = {AttributeItem()};
         EXPECT_TRUE(c.resource->getMultipleAttribute(AttributeIds{7, 8}, items));
         EXPECT_TRUE(Same(items, Items()));
       },
       [](Expects& e) {
         // The list is an out-parameter and is not sent, so the stub has to hand the
         // implementation an empty one. The single element that the caller started with must not
         // show up here.
         EXPECT_CALL(*e.resource, getMultipleAttribute(AttributeIds{7, 8}, testing::IsEmpty()))
             .WillOnce(DoAll(SetArgReferee<1>(Items()), Return(true)));
       }},
      // One bool in, the list as the result.
      {"getAllAttributes", Target::Resource, 64, true, Bool(true), kItemsBytes,
       [](Calls& c) { EXPECT_TRUE(Same(c.resource->getAllAttributes(true), Items())); },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getAllAttributes(true)).WillOnce(Return(Items()));
       }},
      // Paths in, plain attribute items out.
      {"getMultipleAttributeByPath", Target::Resource, 65, true, Cat({Int(1), Str("/a/7")}),
       Cat({Bool(false), Int(1), kItemBytes}),
       [](Calls& c) {
         std::vector<AttributeItem> items;
         // The list has to be filled although the result is false: the reply is false, the count 1
         // and one item, and the proxy must not stop after the bool.
         EXPECT_FALSE(c.resource->getMultipleAttributeByPath(AttributePaths{"/a/7"}, items));
         EXPECT_TRUE(Same(items, {Item()}));
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, getMultipleAttributeByPath(AttributePaths{"/a/7"}, _))
             .WillOnce(DoAll(SetArgReferee<1>(ItemList{Item()}), Return(false)));
       }},
      {"setMultipleAttribute", Target::Resource, 66, false, kItemsBytes, Bool(true),
       [](Calls& c) { EXPECT_TRUE(c.resource->setMultipleAttribute(Items())); },
       [](Expects& e) {
         // One secret item in the list is enough for the flag to be false; the other item is
         // plain.
         EXPECT_CALL(*e.resource, setMultipleAttribute(Items())).WillOnce(Return(true));
       }},
      {"setMultipleAttributeByPath", Target::Resource, 67, true,
       Cat({Int(1), Str("/a/7"), Str("v"), {0x00}}), Bool(true),
       [](Calls& c) {
         // An item by path is a path, a value and the optional properties, absent here and so the
         // byte 0x00. Unlike AttributeItem it has no int at its end.
         EXPECT_TRUE(c.resource->setMultipleAttributeByPath(
             {AttributeItemByPath("/a/7", "v", std::nullopt)}));
       },
       [](Expects& e) {
         EXPECT_CALL(*e.resource, setMultipleAttributeByPath(ItemByPathList{
                                      AttributeItemByPath("/a/7", "v", std::nullopt)}))
             .WillOnce(Return(true));
       }},
      {"getUniqueIdentifier",
       Target::Resource,
       68,
       true,
       {},
       Int(1234),
       [](Calls& c) { EXPECT_EQ(c.resource->getUniqueIdentifier(), 1234); },
       [](Expects& e) { EXPECT_CALL(*e.resource, getUniqueIdentifier()).WillOnce(Return(1234)); }},
      {"resourceRequest69",
       Target::Resource,
       69,
       true,
       Int(-1),
       {},
       [](Calls& c) { c.resource->resourceRequest69(-1); },
       [](Expects& e) { EXPECT_CALL(*e.resource, resourceRequest69(-1)); }},
      // The callbacks, from the server to the client.
      {"notifyResource",
       Target::NotifyResource,
       71,
       true,
       Cat({Int(1), Int(9), Int(11), Str("/a"), Ref(3)}),
       {},
       [](Calls& c) {
         // In the callback rows the roles are reversed: the proxy is on the server, and r3 is the
         // server's own object, which leaves under its known id 3. RESOURCENOTIFYTYPE_REMOVED
         // travels as the int 1.
         c.notifyResource->notifyResource(
             NotifyResourceData(RESOURCENOTIFYTYPE_REMOVED, 9, 11, "/a", c.r3));
       },
       [](Expects& e) {
         // The client compares with its own r3, the proxy of stub 3, so the reference in the data
         // must resolve to that same object.
         EXPECT_CALL(*e.notifyResource, notifyResource(NotifyResourceData(
                                            RESOURCENOTIFYTYPE_REMOVED, 9, 11, "/a", e.r3)));
       }},
      {"notifyAttribute",
       Target::NotifyAttribute,
       73,
       true,
       Cat({Int(7), Int(11), Str("v"), {0x01}, Int(5), Str("/a"), Bool(true), Ref(3)}),
       {},
       [](Calls& c) {
         // The fourth value is optional: the 5 is preceded on the wire by the byte 0x01, which
         // says that it is present.
         c.notifyAttribute->notifyAttribute(NotifyAttributeData(7, 11, "v", 5, "/a", true, c.r3));
       },
       [](Expects& e) {
         EXPECT_CALL(*e.notifyAttribute,
                     notifyAttribute(NotifyAttributeData(7, 11, "v", 5, "/a", true, e.r3)));
       }},
      {"notifyOperation",
       Target::Monitor,
       75,
       true,
       Bool(true),
       {},
       [](Calls& c) { c.monitor->notifyOperation(true); },
       [](Expects& e) { EXPECT_CALL(*e.monitor, notifyOperation(true)); }},
  };
  return cases;
}

// Carries one table row as its parameter. Both TEST_P bodies below run once for each row, first as
// the sender and then as the receiver of the same bytes.
class EveryMethod : public testing::TestWithParam<MethodCase> {};

// Comparing sorted lists, not sets, makes a repeated id fail as well as a missing one. The
// expected ids are 2, 4 to 15, 17 to 69, 71, 73 and 75, which makes 69 rows. The gaps 1, 3, 16,
// 70, 72 and 74 are the ids just before the first method of each of the six interfaces.
TEST(TheMethodTable, CoversEveryMethodIdOnce) {
  std::vector<int> ids;
  for (const MethodCase& method : Cases()) {
    ids.push_back(method.id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<int> expected = {2, 71, 73, 75};
  for (int id = 4; id <= 15; ++id) {
    expected.push_back(id);
  }
  for (int id = 17; id <= 69; ++id) {
    expected.push_back(id);
  }
  // The four single ids were put in first, so the expected list is out of order until here.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST_P(EveryMethod, SendsItsExactRequestWithItsFlagAndDecodesItsReply) {
  const MethodCase& method = GetParam();
  // The proxy lives on the side that is not its interface's home.
  Side side(!HomeIsServer(method.target));
  // The reply must be queued before the call, because the proxy gets it from the connection while
  // the call is running.
  side.wire->Script(method.reply);
  // Declared after side and so destroyed before it: the copied references and the listeners are
  // gone when Side drops its stubs.
  Calls calls;
  calls.r3 = side.r3;
  calls.r4 = side.r4;
  // Must stay in a variable. Calls has just a bare pointer to this object.
  const auto proxy = MakeProxy(method.target, side, calls);
  // Anything recorded while the proxy was made is dropped, so that the first entries below belong
  // to the call itself.
  side.wire->ClearRecords();

  method.call(calls);

  // Stops the test here if nothing was sent, since front() on an empty container is undefined.
  ASSERT_FALSE(side.wire->sent.empty());
  // The 9-byte header is the object id 5 in four bytes, the module byte and the method id in four
  // bytes. For hasChildResource, with one int as its argument, the whole request is 9 + 4 = 13
  // bytes.
  const Bytes expected = Cat({Int(5), {0x02}, Int(method.id), method.args});
  // Just the first message is compared; anything sent after it is not part of the case. Going
  // through Hex makes a mismatch readable in the test output.
  EXPECT_EQ(Hex(side.wire->sent.front().request), Hex(expected));
  EXPECT_EQ(side.wire->sent.front().loggable, method.loggable);
  ASSERT_FALSE(side.wire->allocations.empty());
  // The first buffer asked for already has the full size of the request, so the proxy must work
  // out the size of its arguments before it writes them.
  EXPECT_EQ(side.wire->allocations.front(), static_cast<int>(expected.size()));
  EXPECT_FALSE(side.wire->freed.empty()) << "the reply goes back to the runtime";
}

TEST_P(EveryMethod, IsServedByItsStubFromTheSameBytes) {
  const MethodCase& method = GetParam();
  // Without the negation of the proxy test: a stub lives where its interface is implemented.
  Side side(HomeIsServer(method.target));
  Expects expects;
  expects.r3 = side.r3;
  expects.r4 = side.r4;
  const auto stub = MakeStub(method.target, side, expects);
  // The mock exists only since MakeStub, and GoogleMock wants expectations set before the call
  // they are for, so this stands between the two.
  method.expect(expects);
  // Any module byte is served alike.
  const auto request = StreamOf(Cat({{0x2A}, Int(method.id), method.args}));

  // The request starts with the module byte and has no object id, because the stub is called
  // directly and no lookup by id is needed. The byte differs from the one in the proxy test to
  // show that the stub does not depend on it.
  const auto reply = stub->Receive(request, side.wire);

  // Holds for methods without a result too: their reply is a stream with no bytes, not a null
  // pointer.
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(Hex(BytesOf(*reply)), Hex(method.reply));
  EXPECT_EQ(reply->Capacity(), method.reply.size()) << "allocated once at its final size";
  ASSERT_FALSE(side.wire->allocations.empty());
  // For a method without a result this means that a buffer of size 0 was asked for.
  EXPECT_EQ(side.wire->allocations.front(), static_cast<int>(method.reply.size()));
  // The stub itself gives the request back to the connection. The test still holds a shared
  // pointer to the stream, so it can be inspected on the next line.
  EXPECT_TRUE(side.wire->Freed(request.get()));
  EXPECT_EQ(request->Remaining(), 0u) << "every argument byte was decoded";
}

INSTANTIATE_TEST_SUITE_P(AllMethods, EveryMethod, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<MethodCase>& param) {
                           // GoogleTest wants names that are unique and made of letters, digits
                           // and underscores. The id makes them unique, and other characters
                           // become underscores: row 8 is named
                           // 8_ServerSession_getStringAttributeByPath.
                           std::string name = std::to_string(param.param.id) + "_";
                           for (const char* c = param.param.name; *c != '\0'; ++c) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char may have.
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

#if defined(__x86_64__)
// Itanium C++ ABI on x86-64: a pointer to a virtual member function holds 1 plus the byte
// offset of its slot in the table of virtual functions.
template <class Row>
int SlotOf() {
  // A local copy gives memcpy an object with an address to read from.
  const auto member = Row::member;
  // Mirrors the two words of such a pointer. The second one, the adjustment of the object's
  // address, plays no part in finding the slot.
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } raw;
  // Guards the copy below: if the representation had another size, memcpy would read or write past
  // one of the two objects.
  static_assert(sizeof member == sizeof raw);
  std::memcpy(&raw, &member, sizeof raw);
  // Takes off the 1 and turns the byte offset into an index. With pointers of 8 bytes, a stored 17
  // is the offset 16 and so slot 2.
  return static_cast<int>((raw.pointer - 1) / sizeof(void*));
}

// Ties the ids to the order in which the interfaces declare their virtual functions: an id must be
// the interface's releaseId plus 1 plus the slot. With a releaseId of 1, the method in slot 0 must
// have id 2. Inserting, removing or moving a virtual function shifts the slots after it, and the
// rows concerned fail with their names.
TEST(ACatalogueRow, NamesTheMethodInTheSlotItsIdStandsFor) {
// Has the three parameters that the catalogue's lists pass for a row; flag is not needed here. For
// Persist and registerClient it pastes together rows::Persist_registerClient and IPersist. It ends
// in a semicolon because the lists are used below without one.
#define KARVI_CHECK_SLOT(Name, method, flag)                                                \
  EXPECT_EQ(ToInt(rows::Name##_##method::id),                                               \
            ToInt(InterfaceInfo<I##Name>::releaseId) + 1 + SlotOf<rows::Name##_##method>()) \
      << #Name "." #method;
  // Each list applies the macro to its rows, so a method added to the catalogue is checked here
  // without a change to this test.
  KARVI_PERSIST_METHODS(KARVI_CHECK_SLOT)
  KARVI_SERVERSESSION_METHODS(KARVI_CHECK_SLOT)
  KARVI_RESOURCE_METHODS(KARVI_CHECK_SLOT)
  KARVI_NOTIFYRESOURCE_METHODS(KARVI_CHECK_SLOT)
  KARVI_NOTIFYATTRIBUTE_METHODS(KARVI_CHECK_SLOT)
  KARVI_SERVEROPERATIONMONITOR_METHODS(KARVI_CHECK_SLOT)
#undef KARVI_CHECK_SLOT
}
#endif

}  // namespace
