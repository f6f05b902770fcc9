// The example server's semantics, seen through the library from another process.
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "harness.h"

namespace {

using namespace vornak::iface::karvi;
using karvi_tools_test::Server;

// Records what a listener heard; waits are bounded.
template <class Record>
class Heard {
 public:
  // May run on another thread than the test's, so the append and the wake-up happen under the
  // mutex that waitFor holds while it looks at the records.
  void add(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
    changed_.notify_all();
  }
  // Returns a copy of what was heard once count records exist or ten seconds have passed. A
  // timeout shows only as a vector shorter than count, so callers check the size before they
  // index. waitFor(0) returns at once and serves as a snapshot.
  std::vector<Record> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait, so records added before the call count too,
    // and a spurious wake-up does not end the wait.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= count; });
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
};

// Only stores what arrives. The checks stay in the test body, where a failed ASSERT ends the test.
struct AttributeListener : INotifyAttribute {
  void notifyAttribute(const NotifyAttributeData& data) override { heard.add(data); }
  Heard<NotifyAttributeData> heard;
};

struct ResourceListener : INotifyResource {
  void notifyResource(const NotifyResourceData& data) override { heard.add(data); }
  Heard<NotifyResourceData> heard;
};

// One monitor can serve several requests. An outcome carries no request name, so a test tells
// outcomes apart by their order of arrival alone.
struct OperationMonitor : IServerOperationMonitor {
  void notifyOperation(bool finished) override { heard.add(finished); }
  Heard<bool> heard;
};

// Keeps the backup type at BACKUPTYPE_INHERIT, so that a test names only the properties it varies.
// Passing std::nullopt to AttributeItem instead gives no properties at all.
AttributeProperties Props(bool notification, AccessType access, bool temporary = false,
                          bool secret = false) {
  return AttributeProperties(notification, access, temporary, BACKUPTYPE_INHERIT, secret);
}

// Each test gets a server of its own and one session with it. Tests start at root_, build what
// they need with child(), and look things up anew with at().
class AServer : public testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    connect();
  }
  void TearDown() override { disconnect(); }

  // Returns void because the ASSERT macros need it. A failed step leaves the later members null,
  // and since SetUp ends with this call, gtest then skips the test body.
  void connect() {
    persist_ = IPersist::Connect();
    ASSERT_TRUE(persist_);
    session_ = persist_->registerClient("server_test");
    ASSERT_TRUE(session_);
    root_ = session_->getRoot();
    ASSERT_TRUE(root_);
  }
  // Lets go in the reverse order of connect(). Resetting a null pointer does nothing, so TearDown
  // may call this after a connect() that failed halfway.
  void disconnect() {
    root_.reset();
    session_.reset();
    persist_.reset();
  }
  // Restarts the server, stopped cleanly or killed, and connects anew. References taken before
  // belong to the old connection and must not be used afterwards.
  void restart(bool killed) {
    // The fixture's own references go first, while the old server still runs. A test has to drop
    // its local ones itself before it calls restart().
    disconnect();
    killed ? server_.kill() : server_.stop();
    server_.start();
    connect();
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. The id must still
  // be free below parent, or the check on created fails.
  std::shared_ptr<IResource> child(const std::shared_ptr<IResource>& parent, int id,
                                   AccessType access = ACCESSTYPE_READ_WRITE,
                                   bool temporary = false) {
    bool created = false;
    auto resource = parent->createChildResource(
        id, ResourceProperties(false, access, temporary, BACKUPTYPE_INHERIT), created);
    EXPECT_TRUE(created);
    return resource;
  }
  // Folds the found flag into the pointer, so one comparison with a resource or with nullptr
  // checks presence and identity together.
  std::shared_ptr<IResource> at(const std::string& path) {
    bool found = false;
    auto resource = session_->getResourceByPath(path, found);
    return found ? resource : nullptr;
  }

  // Declared first and therefore destroyed last, after any reference to the connection that is
  // still held.
  Server server_;
  std::shared_ptr<IPersist> persist_;
  std::shared_ptr<IServerSession> session_;
  std::shared_ptr<IResource> root_;
};

TEST_F(AServer, BuildsATreeThatItsPathsAndIdentifiersLeadTo) {
  EXPECT_EQ(root_->getResourcePath(), "/");
  EXPECT_EQ(root_->getUniqueIdentifier(), 0);
  EXPECT_FALSE(root_->hasParentResource());

  auto a = child(root_, 1);
  auto c = child(a, 30);
  // Created after 30 but with a smaller id, so the order checks below can tell ascending ids from
  // order of creation. Ids may be negative.
  auto b = child(a, -2);
  EXPECT_EQ(c->getResourcePath(), "/1/30");
  EXPECT_EQ(c->getResourceId(), 30);
  EXPECT_EQ(a->getNofChildResources(), 2);
  EXPECT_NE(b->getUniqueIdentifier(), c->getUniqueIdentifier());

  // Comparing shared_ptrs compares addresses, so the lookup has to return the very proxy that c
  // holds and not an equal new one.
  EXPECT_EQ(at("/1/30"), c) << "one object per resource, so one proxy";
  bool found = false;
  EXPECT_EQ(session_->getResourceByUniqueIdentifier(b->getUniqueIdentifier(), found), b);
  EXPECT_TRUE(found);
  // The returned pointer is ignored here: found is what tells that no resource has this
  // identifier. It was true before the call, so the call must clear it.
  session_->getResourceByUniqueIdentifier(9999, found);
  EXPECT_FALSE(found);
  EXPECT_EQ(at("/1/31"), nullptr);
  EXPECT_EQ(at("1/30"), nullptr) << "session paths are absolute";
  // Paths given to a resource are relative and have no leading slash: "30" asked of /1 leads to
  // /1/30.
  EXPECT_EQ(a->getChildResourceByPath("30", found), c);
  EXPECT_EQ(c->getParentResource(found), a);

  // Children come in ascending resource id.
  EXPECT_EQ(a->getAllChildResources(), (std::vector<std::shared_ptr<IResource>>{b, c}));
  EXPECT_EQ(a->getFirstChildResource(found), b);
  EXPECT_EQ(a->getNextChildResource(b, found), c);
  // c has the highest id below a, 30, so nothing follows it and found must turn from true to
  // false.
  a->getNextChildResource(c, found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(a->hasChildResource(-2));
  EXPECT_EQ(a->getChildResource(30), c);
  EXPECT_EQ(a->getChildResource(7), nullptr);

  // Starts as true, so that the refused call has to write false itself.
  bool created = true;
  EXPECT_EQ(a->createChildResource(30, ResourceProperties(), created), nullptr);
  EXPECT_FALSE(created) << "the id is taken";
}

TEST_F(AServer, MovesReplacesAndRemovesChildrenByReference) {
  auto a = child(root_, 1);
  auto b = child(root_, 2);
  auto moving = child(a, 5);
  // Gives the moved resource a child, so that the move from /1/5 to /2/5 can show /1/5/6 turning
  // up as /2/5/6.
  child(moving, 6);

  // Adding a resource that already has a parent moves it: it leaves a, keeps its id 5 and becomes
  // a child of b.
  EXPECT_TRUE(b->addChildResource(moving));
  EXPECT_EQ(moving->getResourcePath(), "/2/5");
  EXPECT_NE(at("/2/5/6"), nullptr) << "the subtree moved along";
  EXPECT_FALSE(moving->addChildResource(root_)) << "the root cannot move";
  // /2/5/6 lies below b, so taking b as its child would close a cycle in the tree.
  EXPECT_FALSE(at("/2/5/6")->addChildResource(b)) << "b cannot move below itself";

  auto replacement = child(root_, 3);
  // The replacement takes over the id as well as the place: created as /3, it ends up as /2/5. The
  // replaced resource goes together with its subtree.
  EXPECT_TRUE(b->replaceChildResource(moving, replacement));
  EXPECT_EQ(replacement->getResourcePath(), "/2/5");
  EXPECT_EQ(at("/2/5/6"), nullptr);
  EXPECT_EQ(moving->getResourcePath(), "") << "a removed resource answers with empty results";

  EXPECT_FALSE(a->removeChildResource(replacement)) << "not a's child";
  EXPECT_TRUE(b->removeChildResource(replacement));
  EXPECT_EQ(b->getNofChildResources(), 0);
}

TEST_F(AServer, ReadsAndWritesValuesConvertedAndUnconverted) {
  auto r = child(root_, 1);
  // Creation stores the text as given. Converted reads interpret it: " +007 " comes back as "7",
  // as the integer 7 and as true.
  ASSERT_TRUE(r->createAttribute(AttributeItem(1, " +007 ", std::nullopt, 0)));
  bool found = false;
  EXPECT_EQ(r->getStringAttributeUnconverted(1, found), " +007 ");
  EXPECT_EQ(r->getStringAttribute(1), "7");
  EXPECT_EQ(r->getIntAttribute(1), 7);
  EXPECT_TRUE(r->getBooleanAttribute(1));

  ASSERT_TRUE(r->setStringAttribute(1, " YES "));
  EXPECT_EQ(r->getStringAttributeUnconverted(1, found), "true") << "converted writes normalise";
  ASSERT_TRUE(r->setStringAttributeUnconverted(1, " YES "));
  EXPECT_EQ(r->getStringAttributeUnconverted(1, found), " YES ");
  // The stored text is still " YES ", so the conversion happens on reading: it counts as true, and
  // true reads as 1.
  EXPECT_EQ(r->getIntAttribute(1), 1);

  ASSERT_TRUE(r->setIntAttribute(1, -42));
  EXPECT_EQ(r->getStringAttribute(1), "-42");
  ASSERT_TRUE(r->setBooleanAttribute(1, false));
  EXPECT_EQ(r->getStringAttribute(1), "false");
  ASSERT_TRUE(r->deprecatedSetIntAttribute(1, 5));
  EXPECT_EQ(r->getIntAttribute(1), 5);

  // An attribute path is a resource path, a colon and the attribute id. The session takes "/1:1",
  // while a resource takes the relative form "1:1".
  EXPECT_TRUE(session_->setStringAttributeByPathUnconverted("/1:1", " 9 "));
  EXPECT_EQ(session_->getStringAttributeByPath("/1:1", found), "9");
  EXPECT_EQ(session_->getStringAttributeByPathUnconverted("/1:1", found), " 9 ");
  EXPECT_EQ(root_->getStringAttributeByPath("1:1", found), "9");
  EXPECT_TRUE(found);
  session_->getStringAttributeByPath("/1:2", found);
  EXPECT_FALSE(found);
  EXPECT_FALSE(session_->setStringAttributeByPath("/1/1", "x")) << "not an attribute path";
  EXPECT_FALSE(r->setStringAttribute(2, "x")) << "no attribute 2";
  r->getStringAttributeUnconverted(2, found);
  EXPECT_FALSE(found);
}

TEST_F(AServer, RefusesWritesToReadOnlyAttributes) {
  auto writable = child(root_, 1);
  auto readOnly = child(root_, 2, ACCESSTYPE_READ_ONLY);
  // Read-only access limits later writes, not creation: the initial value given here goes in and
  // is what the last checks read back.
  ASSERT_TRUE(
      writable->createAttribute(AttributeItem(1, "a", Props(true, ACCESSTYPE_READ_ONLY), 0)));
  ASSERT_TRUE(readOnly->createAttribute(AttributeItem(1, "b", Props(true, ACCESSTYPE_INHERIT), 0)));
  ASSERT_TRUE(
      readOnly->createAttribute(AttributeItem(2, "c", Props(true, ACCESSTYPE_READ_WRITE), 0)));

  EXPECT_FALSE(writable->setStringAttribute(1, "x"));
  EXPECT_FALSE(writable->setIntAttribute(1, 1));
  EXPECT_FALSE(readOnly->setStringAttribute(1, "x")) << "inherits the resource's access";
  // Writing by path obeys the same access rule as writing through the resource.
  EXPECT_FALSE(session_->setStringAttributeByPath("/2:1", "x"));
  EXPECT_TRUE(readOnly->setStringAttribute(2, "x")) << "its own access wins";
  EXPECT_EQ(writable->getStringAttribute(1), "a");
  EXPECT_EQ(readOnly->getStringAttribute(1), "b");
}

TEST_F(AServer, ReadsAndWritesSeveralAttributesAtOnce) {
  auto r = child(root_, 1);
  auto sub = child(r, 2);
  ASSERT_TRUE(r->createAttribute(AttributeItem(1, "one", std::nullopt, 0)));
  ASSERT_TRUE(r->createAttribute(AttributeItem(2, "two", Props(false, ACCESSTYPE_READ_ONLY), 0)));
  ASSERT_TRUE(sub->createAttribute(AttributeItem(3, "three", std::nullopt, 0)));

  std::vector<AttributeItem> items;
  // A missing id makes the result false but does not empty the answer: asking for 2, 9, 1 yields
  // items 2 and 1, in the order asked for and not by id.
  EXPECT_FALSE(r->getMultipleAttribute(AttributeIds{2, 9, 1}, items)) << "9 does not exist";
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].getId(), 2);
  EXPECT_EQ(items[0].getValue(), "two");
  EXPECT_EQ(items[0].getParentId(), r->getUniqueIdentifier());
  EXPECT_EQ(items[0].getProperties().getAccess(), ACCESSTYPE_READ_ONLY);
  EXPECT_EQ(items[1].getId(), 1);

  // The argument decides whether the items carry their properties.
  auto all = r->getAllAttributes(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].hasProperties());
  EXPECT_TRUE(r->getAllAttributes(true)[0].hasProperties());

  // ":1" is attribute 1 of r itself and "2:3" is attribute 3 of its child 2. items still holds two
  // entries from the earlier call, so a size of 2 also shows that the vector is refilled and not
  // appended to.
  EXPECT_TRUE(r->getMultipleAttributeByPath(AttributePaths{":1", "2:3"}, items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].getValue(), "three");
  EXPECT_EQ(items[1].getParentId(), sub->getUniqueIdentifier());

  EXPECT_FALSE(r->setMultipleAttribute(
      {AttributeItem(1, "ONE", std::nullopt, 0), AttributeItem(2, "TWO", std::nullopt, 0)}))
      << "2 is read-only: nothing is written";
  // The writable item came first in the list and still kept its value, so the items are not
  // written one by one until one fails.
  EXPECT_EQ(r->getStringAttribute(1), "one");
  EXPECT_TRUE(r->setMultipleAttribute({AttributeItem(1, "ONE", std::nullopt, 0)}));
  EXPECT_EQ(r->getStringAttribute(1), "ONE");

  // No resource 5 exists below r, so the valid first item must not be written either.
  EXPECT_FALSE(r->setMultipleAttributeByPath({AttributeItemByPath(":1", "x", std::nullopt),
                                              AttributeItemByPath("5:3", "y", std::nullopt)}));
  EXPECT_EQ(r->getStringAttribute(1), "ONE");
  EXPECT_TRUE(r->setMultipleAttributeByPath({AttributeItemByPath(":1", "x", std::nullopt),
                                             AttributeItemByPath("2:3", "y", std::nullopt)}));
  EXPECT_EQ(sub->getStringAttribute(3), "y");
}

TEST_F(AServer, ShowsSecretValuesOnlyThroughTheSecretMethods) {
  auto r = child(root_, 1);
  ASSERT_TRUE(
      r->createAttribute(AttributeItem(1, "", Props(false, ACCESSTYPE_INHERIT, false, true), 0)));
  EXPECT_FALSE(r->setStringAttribute(1, "leak")) << "a plain write cannot reach a secret";
  ASSERT_TRUE(r->setStringAttributeSecret(1, "hunter2"));
  EXPECT_EQ(r->getStringAttributeSecret(1), "hunter2");
  // To a plain read the value looks absent: the converted getter gives an empty string and the
  // unconverted one reports not found.
  EXPECT_EQ(r->getStringAttribute(1), "");
  bool found = true;
  r->getStringAttributeUnconverted(1, found);
  EXPECT_FALSE(found);
  EXPECT_EQ(session_->getStringAttributeByPathUnconvertedSecret("/1:1", found), "hunter2");
  // A listing still shows that the attribute exists and is secret, but with its value blank.
  EXPECT_EQ(r->getAllAttributes(true)[0].getValue(), "");
  EXPECT_TRUE(r->getAllAttributes(true)[0].getProperties().getSecret());
  // A search by value must not match, or it would confirm a secret value to a plain caller.
  EXPECT_FALSE(root_->getChildResourceByAttributeValue(1, "hunter2", found));
}

TEST_F(AServer, CallsListenersBackWhenAttributesOrChildrenChange) {
  auto r = child(root_, 1);
  ASSERT_TRUE(r->createAttribute(AttributeItem(1, "", Props(true, ACCESSTYPE_INHERIT), 0)));
  ASSERT_TRUE(r->createAttribute(AttributeItem(2, "", Props(false, ACCESSTYPE_INHERIT), 0)));
  auto attributes = std::make_shared<AttributeListener>();
  auto resources = std::make_shared<ResourceListener>();
  // Number 37 registers an attribute listener and 38, used below, removes it again. Number 39
  // registers a listener for resources.
  r->notifyAttributeRequest37(attributes);
  r->notifyResourceRequest39(resources);

  ASSERT_TRUE(r->setStringAttribute(2, "quiet"));  // notification off: not reported
  ASSERT_TRUE(r->setIntAttribute(1, 12));
  // Attribute 2 was written first, so a report of it would have come before the one for attribute
  // 1 and failed the checks on the first record.
  auto heard = attributes->heard.waitFor(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].getId(), 1);
  EXPECT_EQ(heard[0].getUniqueId(), r->getUniqueIdentifier());
  EXPECT_EQ(heard[0].getStrValue(), "12");
  EXPECT_EQ(heard[0].getOrDefaultIntValue(-1), 12);
  EXPECT_EQ(heard[0].getResourcePath(), "/1");
  EXPECT_EQ(heard[0].getParentResource(), r);

  auto added = child(r, 7);
  ASSERT_TRUE(r->removeChildResource(added));
  auto events = resources->heard.waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].getNotifyType(), RESOURCENOTIFYTYPE_ADDED);
  EXPECT_EQ(events[0].getResourcePath(), "/1/7");
  EXPECT_EQ(events[0].getId(), 7);
  EXPECT_EQ(events[0].getResourceItem(), added);
  EXPECT_EQ(events[1].getNotifyType(), RESOURCENOTIFYTYPE_REMOVED);

  r->notifyAttributeRequest38(attributes);
  ASSERT_TRUE(r->setIntAttribute(1, 13));
  // The resource listener hears this creation as an update of r. It serves as a marker that proves
  // the silence about 13 without a sleep.
  ASSERT_TRUE(r->createAttribute(AttributeItem(3, "", std::nullopt, 0)));
  events = resources->heard.waitFor(3);  // the server reports in order: 13 came before this
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].getNotifyType(), RESOURCENOTIFYTYPE_UPDATED);
  EXPECT_EQ(attributes->heard.waitFor(0).size(), 1u) << "unregistered: 13 was not reported";
  r->notifyResourceRequest40(resources);
}

TEST_F(AServer, ReportsTheOutcomeOfAnOperationToItsMonitor) {
  auto monitor = std::make_shared<OperationMonitor>();
  // Both requests go to the same monitor, so the expected order is true for "sync" and then false
  // for the unknown name.
  session_->operationRequest14("sync", monitor);
  session_->operationRequest14("no-such-operation", monitor);
  auto outcomes = monitor->heard.waitFor(2);
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
}

// The parameter goes to restart(): true kills the server, false stops it cleanly. The same data
// has to survive either way.
class ADurableServer : public AServer, public testing::WithParamInterface<bool> {};

TEST_P(ADurableServer, KeepsEveryAnsweredChangeButNoTemporaryOrSecretData) {
  // The resource is read-only, so attribute 1 needs read-write access of its own for the write
  // below to succeed.
  auto kept = child(root_, 1, ACCESSTYPE_READ_ONLY);
  child(kept, 2);
  auto temporary = child(root_, 3, ACCESSTYPE_READ_WRITE, true);
  ASSERT_TRUE(
      kept->createAttribute(AttributeItem(1, "initial", Props(false, ACCESSTYPE_READ_WRITE), 0)));
  ASSERT_TRUE(kept->setStringAttribute(1, "PERSISTEDVALUE"));
  ASSERT_TRUE(kept->createAttribute(
      AttributeItem(2, "TEMPORARYVALUE", Props(false, ACCESSTYPE_INHERIT, true), 0)));
  ASSERT_TRUE(temporary->createAttribute(AttributeItem(1, "INTEMPORARY", std::nullopt, 0)));
  ASSERT_TRUE(kept->createAttribute(
      AttributeItem(3, "", Props(false, ACCESSTYPE_READ_WRITE, false, true), 0)));
  ASSERT_TRUE(kept->setStringAttributeSecret(3, "SECRETVALUE"));
  // Taken from the resource created last, which is temporary and gone after the restart. A server
  // that worked out the next uid from its stored resources alone could hand this one out again.
  const int lastUid = temporary->getUniqueIdentifier();
  temporary.reset();
  kept.reset();

  // Read while the server still runs, so an answered write has to be on disk already and cannot
  // wait for a clean stop.
  const std::string disk = server_.bytesOnDisk();
  EXPECT_NE(disk.find("PERSISTEDVALUE"), std::string::npos);
  for (const char* absent : {"TEMPORARYVALUE", "INTEMPORARY", "SECRETVALUE"}) {
    EXPECT_EQ(disk.find(absent), std::string::npos) << absent;
  }

  restart(GetParam());
  auto again = at("/1");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(at("/1/2"), nullptr);
  EXPECT_EQ(at("/3"), nullptr) << "temporary";
  EXPECT_EQ(again->getStringAttribute(1), "PERSISTEDVALUE");
  EXPECT_FALSE(again->hasAttribute(2)) << "temporary";
  // The attribute itself survives the restart with its properties; only its value does not.
  EXPECT_TRUE(again->hasAttribute(3));
  EXPECT_EQ(again->getStringAttributeSecret(3), "") << "a secret value lives in memory only";
  EXPECT_GT(child(root_, 4)->getUniqueIdentifier(), lastUid) << "uids are never reused";
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, ADurableServer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "Killed" : "Stopped";
                         });

TEST(TheServerDatabase, IsCreatedReadableByItsOwnerOnly) {
  Server server;
  server.start();
  struct stat info {};
  ASSERT_EQ(stat(server.database().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
