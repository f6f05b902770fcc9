// A client and the in-memory service in one process over the in-process transport: the whole
// road from a proxy's call through the runtime to the implementation and back.
#include <brenn/brenn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/diagnostics.h>
#include <karvitest/listener_mocks.h>
#include <karvitest/memory_service.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
using testing::_;
namespace brenn = vornak::duvamo::brenn;

// The service's tree:  / ─ a (id 1) ─ b (id 2)
//                          └ c (id 3)
// with attributes on /a: 1 = " one " (converted "one"), 2 = "42", 3 = "1", 4 = secret "pw".
class AClientOfTheService : public testing::Test {
 protected:
  // The order matters. The transport is chosen before anything registers or connects, and the
  // baseline is read once the tree stands but before a client exists. It therefore counts the
  // service's own objects, and the session that registerClient makes comes on top of it.
  AClientOfTheService() {
    setenv("BRENN_TRANSPORT", "inprocess", 1);
    a = service->Root()->AddChild("a", 1);
    a->AddChild("b", 2);
    service->Root()->AddChild("c", 3);
    a->PutAttribute(1, " one ");
    a->PutAttribute(2, "42");
    a->PutAttribute(3, "1");
    a->PutAttribute(4, "pw", true);
    baseline = LiveMemoryObjects();
    MemoryPersist::Register(service);
    persist = IPersist::Connect();
    session = persist->registerClient("tester");
    root = session->getRoot();
  }
  // The client's references go before the service is unregistered. Some tests have reset them
  // already; resetting an empty pointer does nothing.
  ~AClientOfTheService() override {
    root.reset();
    session.reset();
    persist.reset();
    MemoryPersist::Unregister();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A missing path is
  // recorded as a failure and the result is still returned, so the caller may hold a null pointer.
  std::shared_ptr<IResource> At(const std::string& path) {
    bool found = false;
    auto resource = session->getResourceByPath(path, found);
    EXPECT_TRUE(found) << path;
    return resource;
  }

  // Declared first, so it is built before the service and the client and destroyed after them, and
  // also captures what connecting and disconnecting report.
  DiagnosticsCapture diagnostics;
  std::shared_ptr<MemoryPersist> service = std::make_shared<MemoryPersist>();
  std::shared_ptr<MemoryResource> a;
  int baseline = 0;
  std::shared_ptr<IPersist> persist;
  std::shared_ptr<IServerSession> session;
  std::shared_ptr<IResource> root;
};

TEST_F(AClientOfTheService, WalksTheTreeEveryWay) {
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getResourcePath(), "/");
  EXPECT_EQ(root->getNofChildResources(), 2);
  // The argument is an index, not a resource id: the root's two children sit at 0 and 1, so 2 is
  // one past the end, although /a/b has the id 2.
  EXPECT_TRUE(root->hasChildResource(1));
  EXPECT_FALSE(root->hasChildResource(2));
  EXPECT_EQ(root->getChildResource(2), nullptr) << "none: the empty reference";

  auto first = root->getChildResource(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getResourcePath(), "/a");
  EXPECT_EQ(first->getResourceId(), 1);
  // Comparing shared pointers compares addresses, so equality here means the very same proxy,
  // whichever way the resource was reached.
  EXPECT_EQ(first, At("/a")) << "one proxy per remote object";

  bool found = false;
  auto b = first->getChildResourceByPath("b", found);
  ASSERT_TRUE(found);
  EXPECT_EQ(b->getResourcePath(), "/a/b");
  EXPECT_TRUE(b->hasParentResource());
  EXPECT_EQ(b->getParentResource(found), first);
  EXPECT_TRUE(found);
  EXPECT_FALSE(root->hasParentResource());
  EXPECT_EQ(root->getParentResource(found), nullptr);
  EXPECT_FALSE(found);

  // Attribute 1 is stored as " one ". The converted search compares with "one" and the unconverted
  // one with " one ", so giving the padded text to the converted search finds nothing.
  EXPECT_EQ(root->getChildResourceByAttributeValue(1, "one", found), first);
  EXPECT_TRUE(found);
  EXPECT_EQ(root->getChildResourceByUnconvertedAttributeValue(1, " one ", found), first);
  EXPECT_TRUE(found);
  EXPECT_EQ(root->getChildResourceByAttributeValue(1, " one ", found), nullptr);
  EXPECT_FALSE(found);

  auto head = root->getFirstChildResource(found);
  ASSERT_TRUE(found);
  // The walk uses the last resource as its cursor. After /c, the last child, it ends with a null
  // reference and `found` set to false.
  auto next = root->getNextChildResource(head, found);
  ASSERT_TRUE(found) << "the resource sent back is the server's own object again";
  EXPECT_EQ(next->getResourcePath(), "/c");
  EXPECT_EQ(root->getNextChildResource(next, found), nullptr);
  EXPECT_FALSE(found);

  const auto all = root->getAllChildResources();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], head);
  EXPECT_EQ(all[1], next);

  const int unique = b->getUniqueIdentifier();
  // The identifier leads back to the resource from the session, without a path, and to the proxy
  // already held.
  EXPECT_EQ(session->getResourceByUniqueIdentifier(unique, found), b);
  EXPECT_TRUE(found);
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(AClientOfTheService, ReadsAndWritesAttributesOfEveryKind) {
  auto resource = At("/a");
  EXPECT_EQ(resource->getStringAttribute(1), "one");
  bool found = false;
  EXPECT_EQ(resource->getStringAttributeUnconverted(1, found), " one ");
  EXPECT_TRUE(found);
  EXPECT_EQ(resource->getIntAttribute(2), 42);
  EXPECT_TRUE(resource->getBooleanAttribute(3));
  EXPECT_EQ(resource->getStringAttribute(4), "") << "a secret is read only as one";
  EXPECT_EQ(resource->getStringAttributeSecret(4), "pw");

  EXPECT_TRUE(resource->setStringAttribute(1, "uno"));
  EXPECT_TRUE(resource->setStringAttributeUnconverted(2, " 7"));
  // The text " 7" was stored with its space, and reading it as a number still gives 7.
  EXPECT_EQ(resource->getIntAttribute(2), 7);
  EXPECT_TRUE(resource->setIntAttribute(2, -12));
  EXPECT_EQ(resource->getStringAttribute(2), "-12");
  EXPECT_TRUE(resource->deprecatedSetIntAttribute(2, 5));
  EXPECT_EQ(resource->getIntAttribute(2), 5);
  EXPECT_TRUE(resource->setBooleanAttribute(3, false));
  EXPECT_FALSE(resource->getBooleanAttribute(3));
  EXPECT_FALSE(resource->setStringAttribute(4, "x")) << "not through the plain setter";
  EXPECT_TRUE(resource->setStringAttributeSecret(4, "new"));
  EXPECT_TRUE(resource->setStringAttributeUnconvertedSecret(4, " newer"));
  // The leading space is kept here, unlike that of attribute 1, which getStringAttribute reads as
  // "one".
  EXPECT_EQ(resource->getStringAttributeSecret(4), " newer");

  EXPECT_FALSE(resource->hasAttribute(9));
  EXPECT_TRUE(resource->createAttribute(AttributeItem(9, "nine", std::nullopt, 1)));
  // Creating an attribute that exists is refused and changes nothing: the reads by path below
  // still find "nine".
  EXPECT_FALSE(resource->createAttribute(AttributeItem(9, "again", std::nullopt, 1)));
  EXPECT_EQ(resource->getStringAttributeByPath("9", found), "nine");
  EXPECT_TRUE(found);
  // Paths start at the object that is asked: "9" from /a and "a/9" from the root name the same
  // attribute, while the session is given "/a/1".
  EXPECT_EQ(root->getStringAttributeByPath("a/9", found), "nine");
  EXPECT_TRUE(found);
  EXPECT_TRUE(resource->deleteAttribute(9));
  EXPECT_FALSE(resource->hasAttribute(9));

  EXPECT_EQ(session->getStringAttributeByPath("/a/1", found), "uno");
  EXPECT_TRUE(found);
  EXPECT_TRUE(session->setStringAttributeByPath("/a/1", " spaced "));
  // The by-path setter stores the text as given; the unconverted read shows both spaces again.
  EXPECT_EQ(session->getStringAttributeByPathUnconverted("/a/1", found), " spaced ");
  EXPECT_TRUE(session->setStringAttributeByPathUnconverted("/a/1", "u"));
  EXPECT_TRUE(session->setStringAttributeByPathUnconvertedSecret("/a/4", "s"));
  EXPECT_EQ(session->getStringAttributeByPathUnconvertedSecret("/a/4", found), "s");
  EXPECT_TRUE(found);
  // The returned string is ignored on purpose, since `found` alone tells a missing resource from a
  // value.
  session->getStringAttributeByPath("/nowhere/1", found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(AClientOfTheService, GetsAndSetsAttributesInBulkByIdAndByPath) {
  auto resource = At("/a");
  std::vector<AttributeItem> items = {AttributeItem()};
  // The result follows the order of the request, not that of the ids: asking for {2, 1} gives "42"
  // and then "one".
  EXPECT_TRUE(resource->getMultipleAttribute(AttributeIds{2, 1}, items));
  ASSERT_EQ(items.size(), 2u) << "the list the caller passed is replaced";
  EXPECT_EQ(items[0].getValue(), "42");
  EXPECT_EQ(items[1].getValue(), "one");
  // One unknown id, here 99, is enough to make the call answer false, even though attribute 1
  // exists.
  EXPECT_FALSE(resource->getMultipleAttribute(AttributeIds{1, 99}, items));

  const auto all = resource->getAllAttributes(true);
  ASSERT_EQ(all.size(), 4u);
  // The last of the four is attribute 4, which the fixture stored as a secret. The flag decides
  // whether the items carry their properties, as the call with false shows.
  EXPECT_TRUE(all[3].hasProperties());
  EXPECT_TRUE(all[3].getProperties().getSecret());
  EXPECT_FALSE(resource->getAllAttributes(false)[0].hasProperties());

  EXPECT_TRUE(resource->setMultipleAttribute(
      {AttributeItem(1, "x", std::nullopt, 1), AttributeItem(2, "8", std::nullopt, 1)}));
  // Called on the root with a full path, this changes an attribute of /a, and the read below
  // fetches all three values by path in the order asked.
  EXPECT_TRUE(root->setMultipleAttributeByPath({AttributeItemByPath("/a/3", "0", std::nullopt)}));
  EXPECT_TRUE(root->getMultipleAttributeByPath(AttributePaths{"/a/1", "/a/2", "/a/3"}, items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].getValue(), "x");
  EXPECT_EQ(items[1].getValue(), "8");
  EXPECT_EQ(items[2].getValue(), "0");
}

TEST_F(AClientOfTheService, ChangesTheTreeWithItsOwnResourcesComingBackAsTheServersObjects) {
  bool created = false;
  auto fresh = root->createChildResource(
      7, ResourceProperties(false, ACCESSTYPE_READ_WRITE, true, BACKUPTYPE_NONE), created);
  ASSERT_TRUE(created);
  EXPECT_EQ(fresh->getResourcePath(), "/7");
  // Id 7 is taken, so nothing is created: `created` turns false and the existing resource comes
  // back as the proxy already held, though the request came through the session.
  auto again = session->createResource(7, ResourceProperties(), created);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, fresh);

  auto c = At("/c");
  EXPECT_TRUE(root->removeChildResource(c)) << "found by identity on the server";
  EXPECT_FALSE(root->removeChildResource(c));
  EXPECT_TRUE(At("/a")->addChildResource(c));
  // The proxy outlives the removal and follows the resource to its new place, so its path is now
  // below /a.
  EXPECT_EQ(c->getResourcePath(), "/a/c");
  EXPECT_TRUE(At("/a")->removeChildResource(c));
  // Takes /7 out and puts /c in its place.
  EXPECT_TRUE(root->replaceChildResource(fresh, c));
  EXPECT_EQ(c->getResourcePath(), "/c");
  EXPECT_TRUE(root->removeChildResourceByAttributeValue(1, "one"));
  // The root began with a and c. Adding 7 made three, removing c left two, replacing 7 by c kept
  // two, and removing a, whose attribute 1 converts to "one", leaves c alone.
  EXPECT_EQ(root->getNofChildResources(), 1);
}

TEST_F(AClientOfTheService, HearsFromTheServerThroughItsOwnListeners) {
  // Strict mocks fail the test on a call without an expectation, so an unwanted notification
  // cannot pass unnoticed.
  auto listener = std::make_shared<testing::StrictMock<MockNotifyResource>>();
  auto attributes = std::make_shared<testing::StrictMock<MockNotifyAttribute>>();
  auto monitor = std::make_shared<testing::StrictMock<MockServerOperationMonitor>>();
  std::vector<NotifyResourceData> heard;
  std::vector<NotifyAttributeData> changes;
  // Any number of calls is allowed here because the size of `heard` is what gets checked. Storing
  // the record also keeps the proxy inside it alive for the comparison below.
  EXPECT_CALL(*listener, notifyResource(_)).WillRepeatedly([&](const NotifyResourceData& data) {
    heard.push_back(data);
  });
  // WillOnce makes a second call fail by itself, which would catch a notification arriving after
  // the listener is removed.
  EXPECT_CALL(*attributes, notifyAttribute(_)).WillOnce([&](const NotifyAttributeData& data) {
    changes.push_back(data);
  });
  EXPECT_CALL(*monitor, notifyOperation(true));

  // This call adds the listener, and notifyResourceRequest40 below removes it. The attribute
  // listener is added and removed in the same way by requests 37 and 38.
  root->notifyResourceRequest39(listener);
  auto resource = At("/a");
  resource->notifyAttributeRequest37(attributes);
  bool created = false;
  auto child = root->createChildResource(8, ResourceProperties(), created);
  resource->setStringAttribute(2, "43");
  session->operationRequest14("backup", monitor);

  // Nothing waits before these checks: the test counts on a callback having run by the time the
  // call that caused it returns.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].getNotifyType(), RESOURCENOTIFYTYPE_ADDED);
  EXPECT_EQ(heard[0].getResourcePath(), "/8");
  EXPECT_EQ(heard[0].getResourceItem(), child) << "the reference in the record is a proxy";
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].getStrValue(), "43");
  EXPECT_EQ(changes[0].getParentResource(), resource);

  root->notifyResourceRequest40(listener);
  resource->notifyAttributeRequest38(attributes);
  // The same kinds of change as before, a new child and a new value for attribute 2, made once the
  // listeners are gone.
  root->createChildResource(9, ResourceProperties(), created);
  resource->setStringAttribute(2, "44");
  EXPECT_EQ(heard.size(), 1u) << "a removed listener hears nothing more";
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(AClientOfTheService, ReleasesEveryServerObjectWhenItLetsGo) {
  {
    auto resource = At("/a");
    bool created = false;
    auto doomed = resource->createChildResource(5, ResourceProperties(), created);
    // The child is out of the tree now, so on the server it lives on only for the client's
    // reference to it.
    EXPECT_TRUE(resource->removeChildResource(doomed));
    auto all = root->getAllChildResources();
    auto listener = std::make_shared<MockNotifyAttribute>();
    resource->notifyAttributeRequest37(listener);
    EXPECT_GT(LiveMemoryObjects(), baseline) << "the session and the removed child";
    // A listener still registered keeps the connection: the server may call it back.
    resource->notifyAttributeRequest38(listener);
    // Asked of the server's own object, not through the proxy, so it shows that the removal
    // arrived there.
    EXPECT_EQ(a->ListenerCount(), 0u);
  }
  root.reset();
  session.reset();
  persist.reset();
  // The block has dropped its proxies, and the three resets let go of the rest. Equality is
  // expected at once, without waiting for a later cleanup.
  EXPECT_EQ(LiveMemoryObjects(), baseline);
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(AClientOfTheService, ServesManyThreadsCallingThroughOneProxyAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 100;
  std::vector<std::thread> threads;
  // Atomic because all threads may raise it. Each thread only counts its failures, and one check
  // after the joins reports them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Every arrival of /a raises the one proxy's count from another thread.
        auto child = root->getChildResource(0);
        // A null child counts as wrong too and is tested first, so that it is not dereferenced.
        // Without failures, 8 threads of 100 rounds make 800 arrivals of /a.
        if (!child || child->getStringAttribute(1) != "one") {
          ++wrong;
        }
      }
    });
  }
  // The threads use `root` and `wrong` by reference, so they have to be finished before the count
  // is read and the root is reset.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  root.reset();
  session.reset();
  persist.reset();
  EXPECT_EQ(LiveMemoryObjects(), baseline) << "every arrival was released";
}

// The application's broker sees every proxy made on its connection, in results, lists and
// records alike.
class CountingBroker : public InterfaceBroker {
 public:
  // Counts under the lock, as proxies may be made on several threads, and then leaves the making
  // to the base class.
  std::shared_ptr<brenn::IProxy> makeResourceProxy(
      int objectId, std::shared_ptr<brenn::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++resources;
    return InterfaceBroker::makeResourceProxy(objectId, std::move(handler), std::move(brokers));
  }
  std::shared_ptr<brenn::IProxy> makeServerSessionProxy(
      int objectId, std::shared_ptr<brenn::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++sessions;
    return InterfaceBroker::makeServerSessionProxy(objectId, std::move(handler),
                                                   std::move(brokers));
  }
  std::mutex mutex;
  int resources = 0;
  int sessions = 0;
};

TEST_F(AClientOfTheService, UsesTheApplicationsBrokerForEveryProxyOnItsConnection) {
  auto brokers = MakeInterfaceBrokers();
  brokers->broker = std::make_unique<CountingBroker>();
  // The reference is taken while the bundle owns the broker and stays good because `brokers` lives
  // to the end of the test.
  auto& counting = static_cast<CountingBroker&>(*brokers->broker);

  // Only the session is kept. The persist proxy is a temporary that goes at the end of the
  // statement, and the connection goes on for the session.
  auto other = IPersist::ConnectUsingBrokers(brokers)->registerClient("counted");
  auto top = other->getRoot();
  const auto all = top->getAllChildResources();
  auto listener = std::make_shared<MockNotifyResource>();
  std::vector<NotifyResourceData> heard;  // keeps the proxy in the record alive
  EXPECT_CALL(*listener, notifyResource(_)).WillOnce([&](const NotifyResourceData& data) {
    heard.push_back(data);
  });
  top->notifyResourceRequest39(listener);
  bool created = false;
  // The new child arrives twice, in the listener's record and as this call's result. The record
  // held in `heard` keeps its proxy alive, so both arrivals share one proxy and count once.
  top->createChildResource(6, ResourceProperties(), created);

  // Removes the listener before the test ends, since one that is still registered would keep the
  // connection open.
  top->notifyResourceRequest40(listener);

  EXPECT_EQ(counting.sessions, 1);
  // One for the root, two for /a and /c and one for /6 make four. The fixture's own session and
  // root came over another connection with another broker, so they are not counted.
  EXPECT_EQ(counting.resources, 4) << "root, its two children and the new child";
}

}  // namespace
