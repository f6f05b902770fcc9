/*
 * Checks a resource tree and the SQLite store beneath it by changing the tree through uids, then
 * looking at the result in memory, after a reopen and sometimes through a second database
 * connection. The fixture owns one private directory per test and drops and rebuilds both objects
 * on the same file, so what survives a reopen must have come from disk. Changes made outside a
 * batch commit by themselves. Inside a batch they wait for the store's commit, after which the
 * tree is told either that it was committed or that it must roll back. Reported changes pile up in
 * one shared list, which tests clear before counting.
 */
#include "tree.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "full_disk.h"

namespace vornak::iface::karvi::example {
namespace {

namespace fs = std::filesystem;
using karvi_tools_test::FullDisk;

// A database in a private directory, reopened at will as a server restart would.
class StoredTreeTest : public testing::Test {
 protected:
  // mkdtemp() writes the final name into the array it is given, so the pattern must be a writable
  // local and dir_ can be set only afterwards.
  void SetUp() override {
    char pattern[] = "/tmp/karvi-tree-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    reopen();
  }
  // The tree was built on a reference to the store, so it goes first, and the directory is deleted
  // only once the database is closed.
  void TearDown() override {
    tree_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  // Closes the old pair before opening the same file again. Uids held by a test stay usable, but
  // an Attribute pointer taken earlier dangles. maxDepth_ is read here, so a test that changes it
  // must call this again for the new limit to count.
  void reopen() {
    tree_.reset();
    store_.reset();
    store_ = std::make_unique<Store>(db());
    tree_ = std::make_unique<ResourceTree>(*store_, maxDepth_);
  }
  std::string db() const { return dir_ + "/karvi.db"; }
  // Every byte of the database and of any journal beside it.
  std::string bytesOnDisk() const {
    std::string bytes;
    // Goes through the whole directory rather than one file name, because a value may still sit in
    // the journal while the store is open.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }
  // A refused creation is recorded as a failure and yields -1, and the test goes on. A DepthLimit
  // exception passes straight through to the caller.
  int child(int parent, int id, ResourceFlags flags = {}) {
    auto uid = tree_->createChild(parent, id, flags, changes_);
    EXPECT_TRUE(uid);
    return uid.value_or(-1);
  }
  // The marker keeps a missing attribute apart from one that exists with an empty value, which is
  // how a reloaded secret looks.
  std::string value(int uid, int id) const {
    const Attribute* a = tree_->attribute(uid, id);
    return a ? a->value : "<missing>";
  }

  // Every resource (path, uid, properties) and attribute (id, value, properties), in order.
  std::string snapshot() const {
    std::ostringstream out;
    // An explicit stack replaces recursion. The last child pushed is visited first, so two
    // snapshots are equal only if the children also come back in the same order.
    std::vector<int> pending{ResourceTree::kRootUid};
    while (!pending.empty()) {
      const int uid = pending.back();
      pending.pop_back();
      out << tree_->pathOf(uid) << " uid " << uid << "\n";
      for (const auto& [id, a] : tree_->attributesOf(uid)) {
        out << "  :" << id << " = '" << a->value << "' " << a->flags.access << a->flags.temporary
            << a->flags.secret << "\n";
      }
      for (int c : tree_->childrenOf(uid)) {
        pending.push_back(c);
      }
    }
    return out.str();
  }

  std::string dir_;
  int maxDepth_ = ResourceTree::kDefaultMaxDepth;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ResourceTree> tree_;
  // Each tree call appends here and nothing clears it automatically, so a test that checks
  // positions or sizes calls clear() just before the change it studies.
  Changes changes_;
};

TEST_F(StoredTreeTest, CreatesTheDatabaseReadableByItsOwnerOnly) {
  struct stat info {};
  ASSERT_EQ(stat(db().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StoredTreeTest, KeepsResourcesAttributesAndPropertiesAcrossAReopen) {
  const int a = child(ResourceTree::kRootUid, 1, {true, kReadOnly, false, 4});
  const int b = child(a, -20);
  // Attribute flags are given by position: notification, access, temporary, backup, secret. The
  // checks after the reopen read several of them back by name.
  ASSERT_TRUE(
      tree_->createAttribute(b, 5, "hello", {false, kReadWrite, false, 3, false}, changes_));
  // This succeeds although the parent resource is read-only, because the attribute's own
  // kReadWrite is decided first.
  ASSERT_TRUE(tree_->write({{b, 5, "changed"}}, {}, changes_));
  ASSERT_TRUE(tree_->createAttribute(ResourceTree::kRootUid, 9, "top", {}, changes_));

  reopen();
  EXPECT_EQ(tree_->resolve(ResourceTree::kRootUid, {1, -20}), b);
  EXPECT_EQ(tree_->pathOf(b), "/1/-20");
  EXPECT_EQ(value(b, 5), "changed");
  EXPECT_EQ(value(ResourceTree::kRootUid, 9), "top");
  const Attribute* attribute = tree_->attribute(b, 5);
  ASSERT_NE(attribute, nullptr);
  EXPECT_FALSE(attribute->flags.notification);
  EXPECT_EQ(attribute->flags.access, kReadWrite);
  EXPECT_EQ(attribute->flags.backup, 3);
  EXPECT_FALSE(tree_->writable(a, 0)) << "no such attribute";
  // An attribute with default flags inherits its access, so whether it is writable shows if the
  // read-only flag of its resource was reloaded.
  ASSERT_TRUE(tree_->createAttribute(a, 1, "x", {}, changes_));
  EXPECT_FALSE(tree_->writable(a, 1)) << "the resource's read-only access survived";
}

TEST_F(StoredTreeTest, NeverReusesAUniqueIdentifierAfterARemovalAndAReopen) {
  const int first = child(ResourceTree::kRootUid, 1);
  const int temporary = child(ResourceTree::kRootUid, 2, {false, kReadWrite, true, 0});
  ASSERT_TRUE(tree_->remove(ResourceTree::kRootUid, first, changes_));
  // After this neither uid has a row left: one was removed and the other was temporary. A counter
  // worked out from the highest stored uid would hand them out again, so the next uid has to be
  // kept on its own.
  reopen();
  const int next = child(ResourceTree::kRootUid, 1);
  EXPECT_GT(next, first);
  EXPECT_GT(next, temporary);
}

TEST_F(StoredTreeTest, StoresNeitherTemporaryDataNorSecretValues) {
  const int kept = child(ResourceTree::kRootUid, 1);
  const int temporary = child(ResourceTree::kRootUid, 2, {false, kReadWrite, true, 0});
  const int belowTemporary = child(temporary, 3);
  // The attribute and its resource carry no temporary flag themselves. They must stay off the disk
  // because of the resource above them.
  ASSERT_TRUE(tree_->createAttribute(belowTemporary, 1, "TEMPCHILDVALUE", {}, changes_));
  ASSERT_TRUE(
      tree_->createAttribute(kept, 1, "TEMPATTRVALUE", {true, kInherit, true, 0, false}, changes_));
  ASSERT_TRUE(
      tree_->createAttribute(kept, 2, "SECRETVALUE1", {true, kInherit, false, 0, true}, changes_));
  // The first write option admits secret attributes. Without it the write would be refused and the
  // second secret would never be put to the test.
  ASSERT_TRUE(tree_->write({{kept, 2, "SECRETVALUE2"}}, {true, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(kept, 3, "PLAINVALUE", {}, changes_));

  // Scanned with the store still open, so that a value which only passed through the journal would
  // be found too.
  const std::string disk = bytesOnDisk();
  EXPECT_NE(disk.find("PLAINVALUE"), std::string::npos) << "the scan reads the real file";
  for (const char* hidden : {"TEMPCHILDVALUE", "TEMPATTRVALUE", "SECRETVALUE1", "SECRETVALUE2"}) {
    EXPECT_EQ(disk.find(hidden), std::string::npos) << hidden;
  }

  reopen();
  EXPECT_FALSE(tree_->exists(temporary));
  EXPECT_FALSE(tree_->exists(belowTemporary));
  EXPECT_EQ(tree_->attribute(kept, 1), nullptr);
  ASSERT_NE(tree_->attribute(kept, 2), nullptr) << "a secret attribute survives without value";
  EXPECT_EQ(value(kept, 2), "");
  EXPECT_TRUE(tree_->attribute(kept, 2)->flags.secret);
}

TEST_F(StoredTreeTest, StoresASubtreeAgainWhenItMovesOutOfATemporaryResource) {
  const int temporary = child(ResourceTree::kRootUid, 1, {false, kReadWrite, true, 0});
  const int stored = child(ResourceTree::kRootUid, 2);
  const int leaf = child(stored, 7);
  ASSERT_TRUE(tree_->createAttribute(leaf, 1, "v", {}, changes_));
  // Moving stored resources below a temporary one has to delete their rows, including those of the
  // leaf and its attribute, or the reopen would bring them back.
  ASSERT_TRUE(tree_->move(stored, temporary, std::nullopt, changes_));
  reopen();
  EXPECT_FALSE(tree_->exists(stored)) << "below a temporary resource, nothing is stored";

  const int again = child(ResourceTree::kRootUid, 2);
  const int temporary2 = child(ResourceTree::kRootUid, 3, {false, kReadWrite, true, 0});
  const int leaf2 = child(temporary2, 7);
  ASSERT_TRUE(tree_->createAttribute(leaf2, 1, "moved", {}, changes_));
  // leaf2 has had no row so far, so this move must insert the resource with its attribute and not
  // just update a parent. It keeps its uid and takes id 8, which gives /2/8.
  ASSERT_TRUE(tree_->move(leaf2, again, 8, changes_));
  reopen();
  EXPECT_EQ(tree_->resolve(ResourceTree::kRootUid, {2, 8}), leaf2);
  EXPECT_EQ(value(leaf2, 1), "moved");
}

TEST_F(StoredTreeTest, RefusesMovesThatWouldBreakTheTree) {
  const int a = child(ResourceTree::kRootUid, 1);
  const int b = child(a, 2);
  const int c = child(ResourceTree::kRootUid, 2);
  // Structural refusals come back as false, not as exceptions; only the depth limit throws.
  EXPECT_FALSE(tree_->move(ResourceTree::kRootUid, a, std::nullopt, changes_)) << "the root";
  EXPECT_FALSE(tree_->move(a, b, std::nullopt, changes_)) << "below itself";
  EXPECT_FALSE(tree_->move(a, a, std::nullopt, changes_)) << "into itself";
  // The move keeps c's own id, 2, and b already holds that id below a. Passing a free id instead
  // of nullopt would avoid the clash.
  EXPECT_FALSE(tree_->move(c, a, std::nullopt, changes_)) << "id 2 is taken in a";
  EXPECT_FALSE(tree_->move(b, a, std::nullopt, changes_)) << "already there";
  // Replacing a drops its whole subtree, and the replacement would be lost with it.
  EXPECT_FALSE(tree_->replace(ResourceTree::kRootUid, a, b, changes_)) << "b is inside a";
  EXPECT_EQ(tree_->pathOf(b), "/1/2");
}

TEST_F(StoredTreeTest, ReplacesAChildInItsPlaceAndDropsTheOldSubtree) {
  const int old = child(ResourceTree::kRootUid, 1);
  const int oldChild = child(old, 1);
  const int fresh = child(ResourceTree::kRootUid, 2);
  changes_.clear();
  // fresh gives up its place at /2 and takes over id 1 from the resource it replaces, so the root
  // ends with a single child.
  ASSERT_TRUE(tree_->replace(ResourceTree::kRootUid, old, fresh, changes_));
  EXPECT_FALSE(tree_->exists(old));
  EXPECT_FALSE(tree_->exists(oldChild));
  EXPECT_EQ(tree_->pathOf(fresh), "/1");
  EXPECT_EQ(tree_->childrenOf(ResourceTree::kRootUid), std::vector<int>{fresh});
  bool replaced = false;
  for (const Change& c : changes_) {
    // The change names the new resource as its subject and the id of the slot it took. Its
    // position in the list is left open, since the dropped subtree may be reported as well.
    replaced |= c.kind == ChangeKind::ChildReplaced && c.subjectUid == fresh && c.resourceId == 1;
  }
  EXPECT_TRUE(replaced);
  reopen();
  EXPECT_EQ(tree_->resolve(ResourceTree::kRootUid, {1}), fresh);
  EXPECT_FALSE(tree_->exists(oldChild));
}

TEST_F(StoredTreeTest, DecidesWritabilityFromTheAttributeThenItsResources) {
  struct AccessCase {
    int parent, resource, attribute;
    bool writable;
  };
  // The nearest setting wins: the attribute, then its resource, then the parent. With a read-only
  // parent, a read-write resource and an inheriting attribute, the resource decides and the write
  // passes. If all three inherit, the attribute is writable.
  const AccessCase cases[] = {
      {kReadWrite, kReadWrite, kReadOnly, false}, {kReadOnly, kReadOnly, kReadWrite, true},
      {kReadWrite, kReadOnly, kInherit, false},   {kReadOnly, kReadWrite, kInherit, true},
      {kReadOnly, kInherit, kInherit, false},     {kInherit, kInherit, kInherit, true},
      {kReadWrite, kReadWrite, 7, true},  // an unknown number inherits
  };
  int id = 0;
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parent << "/" << c.resource << "/" << c.attribute);
    // Each case gets a parent of its own, /1 to /7, because ids must be unique among the children
    // of the root.
    const int parent = child(ResourceTree::kRootUid, ++id, {false, c.parent, false, 0});
    const int resource = child(parent, 1, {false, c.resource, false, 0});
    ASSERT_TRUE(tree_->createAttribute(resource, 1, "initial", {true, c.attribute, false, 0, false},
                                       changes_));
    EXPECT_EQ(tree_->writable(resource, 1), c.writable);
    EXPECT_EQ(tree_->write({{resource, 1, "new"}}, {}, changes_), c.writable);
    EXPECT_EQ(value(resource, 1), c.writable ? "new" : "initial");
  }
}

TEST_F(StoredTreeTest, WritesSeveralAttributesAllOrNothing) {
  const int r = child(ResourceTree::kRootUid, 1);
  ASSERT_TRUE(tree_->createAttribute(r, 1, "a", {}, changes_));
  ASSERT_TRUE(tree_->createAttribute(r, 2, "b", {true, kReadOnly, false, 0, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(r, 3, "c", {true, kInherit, false, 0, true}, changes_));

  // The valid entry stands first in each of these calls, so a write that applied entries while
  // still checking them would leave "A" behind.
  EXPECT_FALSE(tree_->write({{r, 1, "A"}, {r, 2, "B"}}, {}, changes_)) << "2 is read-only";
  EXPECT_FALSE(tree_->write({{r, 1, "A"}, {r, 4, "D"}}, {}, changes_)) << "4 does not exist";
  EXPECT_FALSE(tree_->write({{r, 1, "A"}, {r, 3, "C"}}, {}, changes_)) << "3 is secret";
  EXPECT_EQ(value(r, 1), "a");
  // The reopen shows that the refused writes left no trace in the database either, not only in
  // memory.
  reopen();
  EXPECT_EQ(value(r, 1), "a");

  ASSERT_TRUE(tree_->write({{r, 1, "A"}, {r, 3, "C"}}, {true, false}, changes_));
  EXPECT_EQ(value(r, 1), "A");
  EXPECT_EQ(value(r, 3), "C");
}

TEST_F(StoredTreeTest, ReportsWritesOnlyOfNotifyingAttributesAndNeverASecretValue) {
  const int r = child(ResourceTree::kRootUid, 1);
  ASSERT_TRUE(tree_->createAttribute(r, 1, "", {true, kInherit, false, 0, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(r, 2, "", {false, kInherit, false, 0, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(r, 3, "", {true, kInherit, false, 0, true}, changes_));
  changes_.clear();
  ASSERT_TRUE(
      tree_->write({{r, 1, "one"}, {r, 2, "two"}, {r, 3, "three"}}, {true, true}, changes_));
  // Three values are written but only two changes appear, in the order of the write: attribute 2
  // has notification off.
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[0].attributeId, 1);
  EXPECT_EQ(changes_[0].value, "one");
  EXPECT_TRUE(changes_[0].deprecatedUsage);
  EXPECT_EQ(changes_[1].attributeId, 3);
  // Listeners learn that the secret changed, but the new value is left out of the change.
  EXPECT_EQ(changes_[1].value, "");
  EXPECT_TRUE(changes_[1].secret);
}

TEST_F(StoredTreeTest, ReportsAMoveToBothParentsAndARemovalWithTheWholeSubtree) {
  const int a = child(ResourceTree::kRootUid, 1);
  const int b = child(ResourceTree::kRootUid, 2);
  const int c = child(a, 5);
  const int d = child(c, 6);
  changes_.clear();
  ASSERT_TRUE(tree_->move(c, b, std::nullopt, changes_));
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[0].kind, ChangeKind::ChildRemoved);
  EXPECT_EQ(changes_[0].listenerUid, a);
  // By now c is at /2/5, yet the removal still gives the old path. The path of a change therefore
  // cannot be taken from where its subject is now.
  EXPECT_EQ(tree_->pathOf(changes_[0]), "/1/5");
  EXPECT_EQ(changes_[1].kind, ChangeKind::ChildAdded);
  EXPECT_EQ(changes_[1].listenerUid, b);
  EXPECT_EQ(tree_->pathOf(changes_[1]), "/2/5");

  changes_.clear();
  ASSERT_TRUE(tree_->remove(b, c, changes_));
  // One ChildRemoved for c, then a Discarded for each of the two resources in its subtree, c and
  // d.
  ASSERT_EQ(changes_.size(), 3u);
  EXPECT_EQ(changes_[0].kind, ChangeKind::ChildRemoved);
  EXPECT_EQ(changes_[0].subjectUid, c);
  EXPECT_EQ(changes_[1].kind, ChangeKind::Discarded);
  EXPECT_EQ(changes_[2].kind, ChangeKind::Discarded);
  EXPECT_EQ(changes_[2].subjectUid, d);
  EXPECT_FALSE(tree_->exists(d));
}

// Rows of a table, read through a connection of its own, as another process would.
int RowsSeenByAnotherReader(const std::string& db, const char* table) {
  sqlite3* reader = nullptr;
  sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
  // Stays -1 when the query yields nothing, so a failed read cannot pass for an empty table.
  int rows = -1;
  sqlite3_exec(
      reader, (std::string("SELECT count(*) FROM ") + table).c_str(),
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        // Any value but zero would make sqlite3_exec() stop with an abort error.
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(reader);
  return rows;
}

TEST_F(StoredTreeTest, GroupsChangesIntoABatchAndUndoesAFailedChangeAlone) {
  const int a = child(ResourceTree::kRootUid, 1);
  ASSERT_TRUE(tree_->createAttribute(a, 1, "kept", {}, changes_));
  ASSERT_TRUE(tree_->createAttribute(a, 2, "kept", {}, changes_));
  // The database refuses one value, as a full disk would refuse a write.
  {
    sqlite3* admin = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &admin), SQLITE_OK);
    // The trigger fires on INSERT only, so the test relies on the store writing a changed value as
    // an insert. It is part of the schema and stays in force for the store's own connection.
    ASSERT_EQ(sqlite3_exec(admin,
                           "CREATE TRIGGER refuse BEFORE INSERT ON attributes WHEN "
                           "NEW.value = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(admin);
  }

  store_->beginBatch();
  const int b = child(ResourceTree::kRootUid, 2);
  ASSERT_TRUE(tree_->write({{a, 1, "batched"}}, {}, changes_));
  // The one row is /1, committed on its own before the batch. The root has no row, and /2 is still
  // invisible to other connections.
  EXPECT_EQ(RowsSeenByAnotherReader(db(), "resources"), 1)
      << "nothing of the batch before its commit";
  // RAISE(ABORT) takes back only the statement that failed and leaves the transaction open.
  // Undoing the "undone" entry of the same call, while keeping the earlier "batched" write, is
  // therefore up to the store.
  EXPECT_THROW(tree_->write({{a, 2, "undone"}, {a, 1, "boom"}}, {}, changes_), std::runtime_error);
  EXPECT_EQ(value(a, 2), "kept") << "memory changes after the database only";
  EXPECT_FALSE(store_->batchLost());
  ASSERT_TRUE(store_->batchPending());
  store_->commitBatch();
  EXPECT_EQ(RowsSeenByAnotherReader(db(), "resources"), 2);

  reopen();
  EXPECT_TRUE(tree_->exists(b));
  EXPECT_EQ(value(a, 1), "batched");
  EXPECT_EQ(value(a, 2), "kept") << "the failed change left no row behind";
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `work` on a thread with the stack of a runtime thread (512 KiB).
void OnASmallStack(std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  // The thread gets a pointer to this function's own parameter, which stays valid because
  // pthread_join() waits before the function returns. An ASSERT inside the work leaves only the
  // work, not the test that called it.
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* w) -> void* {
                  (*static_cast<std::function<void()>*>(w))();
                  return nullptr;
                },
                &work),
            0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

// Removing, moving or replacing the top of a chain of 10,000 nested resources overflowed the
// stack of the runtime thread that served it (the subtree was walked by recursion), and a
// stored chain crashed the server again at its next removal after a restart.
TEST_F(StoredTreeTest, BuildsMovesReloadsAndRemovesAChainAsDeepAsItsLimitOnASmallStack) {
  maxDepth_ = 10000;
  reopen();
  int top = -1;
  int bottom = -1;
  OnASmallStack([&] {
    // Outside a batch every creation would be a commit of its own, ten thousand in all.
    store_->beginBatch();
    top = bottom = child(ResourceTree::kRootUid, 1);
    for (int depth = 2; depth <= maxDepth_; ++depth) {
      // The ids cycle through 2, 0 and 1. Repeats do no harm, as each resource of the chain is the
      // only child of its parent.
      bottom = child(bottom, depth % 3);
      changes_.clear();
    }
    // bottom lies at depth 10,000, exactly the limit, so a child of it would be at 10,001.
    EXPECT_THROW(tree_->createChild(bottom, 0, {}, changes_), DepthLimit);
    const int beside = child(ResourceTree::kRootUid, 2);
    // The whole height of the moved subtree counts: top would go from depth 1 to 2 and push bottom
    // to 10,001.
    EXPECT_THROW(tree_->move(top, beside, std::nullopt, changes_), DepthLimit);
    EXPECT_TRUE(tree_->exists(top)) << "a refused change changes nothing";
    // Staying below the root with a new id leaves every depth as it was, so the limit allows it.
    // The chain is now at /3.
    ASSERT_TRUE(tree_->move(top, ResourceTree::kRootUid, 3, changes_));
    store_->commitBatch();
    // Called only once the store's commit has returned, since from then on the tree has nothing to
    // roll back.
    tree_->committed();
  });
  // The list holds one id per level from the root down, so its length is the depth and its first
  // entry is the id just given to top.
  ASSERT_EQ(tree_->idsOf(bottom).size(), std::size_t(maxDepth_));
  EXPECT_EQ(tree_->idsOf(bottom).front(), 3);

  reopen();
  ASSERT_TRUE(tree_->exists(bottom)) << "reloaded whole";
  OnASmallStack([&] {
    changes_.clear();
    ASSERT_TRUE(tree_->remove(ResourceTree::kRootUid, top, changes_));
    EXPECT_FALSE(tree_->exists(bottom));
    EXPECT_EQ(changes_.size(), std::size_t(maxDepth_) + 1) << "the removal and every discard";
  });
  reopen();
  EXPECT_FALSE(tree_->exists(top));
  EXPECT_EQ(RowsSeenByAnotherReader(db(), "resources"), 1) << "only /2 is left";
}

TEST_F(StoredTreeTest, RefusesResourcesDeeperThanItsLimit) {
  maxDepth_ = 2;
  reopen();
  const int a = child(ResourceTree::kRootUid, 1);
  const int b = child(a, 1);
  const int c = child(ResourceTree::kRootUid, 2);
  const int d = child(c, 1);
  // Caught by hand because the text is checked as well: it must state the limit in force and the
  // option that sets it.
  try {
    tree_->createChild(b, 1, {}, changes_);
    FAIL() << "created below the limit";
  } catch (const DepthLimit& refused) {
    EXPECT_STREQ(refused.what(),
                 "the tree may be at most 2 resources deep (karvi-server --max-tree-depth)");
  }
  EXPECT_THROW(tree_->move(c, a, std::nullopt, changes_), DepthLimit) << "/2/1 would be /1/2/1";
  // b sits at depth 2 and c brings a child along, so d would end at depth 3.
  EXPECT_THROW(tree_->replace(a, b, c, changes_), DepthLimit) << "/2/1 would be /1/1/1";
  EXPECT_TRUE(tree_->move(d, a, 7, changes_)) << "a leaf fits at depth 2";
  EXPECT_EQ(tree_->pathOf(d), "/1/7");
}

// What undoes each kind of change, when the batch that holds it is not committed.
struct UndoCase {
  // Also used as the suffix of the test's name, so it must be unique and made of letters, digits
  // and underscores, as GoogleTest demands.
  const char* name;
  // Changes the tree of the fixture below: /1 (:1), /1/10 (:2), /2 (:1), /3 temporary (:1, a
  // secret), and :9 of the root.
  std::function<void(ResourceTree& tree, Changes& changes, const std::map<int, int>& uids)> change;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const UndoCase& c, std::ostream* out) {
  *out << c.name;
}

class AnUncommittedBatch : public StoredTreeTest, public testing::WithParamInterface<UndoCase> {
 protected:
  void SetUp() override {
    // Comes before the base SetUp(), which is where the database is first opened.
    FullDisk::Install();
    StoredTreeTest::SetUp();
  }
  void TearDown() override {
    // The flag is static and outlives a test. A fatal failure between setting and clearing it
    // would otherwise leave the disk full while the store closes and for the tests that follow.
    FullDisk::full = false;
    StoredTreeTest::TearDown();
  }
};

// A commit that failed (a full disk) left memory ahead of the database: the server stopped and
// took every watcher, temporary resource and secret value with it.
TEST_P(AnUncommittedBatch, LeavesTheTreeAsTheDatabaseHoldsIt) {
  std::map<int, int> uids;
  uids[1] = child(ResourceTree::kRootUid, 1);
  uids[10] = child(uids[1], 10);
  uids[2] = child(ResourceTree::kRootUid, 2);
  // This resource and its secret value exist in memory only, so a rollback that merely reloaded
  // the database would lose them.
  uids[3] = child(ResourceTree::kRootUid, 3, {false, kReadWrite, true, 0});
  ASSERT_TRUE(tree_->createAttribute(uids[1], 1, "one", {}, changes_));
  ASSERT_TRUE(tree_->createAttribute(uids[10], 2, "ten", {}, changes_));
  ASSERT_TRUE(tree_->createAttribute(uids[2], 1, "two", {}, changes_));
  ASSERT_TRUE(
      tree_->createAttribute(uids[3], 1, "pin", {true, kInherit, false, 0, true}, changes_));
  ASSERT_TRUE(tree_->createAttribute(ResourceTree::kRootUid, 9, "root", {}, changes_));
  const std::string before = snapshot();

  store_->beginBatch();
  GetParam().change(*tree_, changes_, uids);
  // Keeps a case from passing only because its change did nothing.
  ASSERT_NE(snapshot(), before) << "the case changes something";
  // Set after the change, so that the commit is the step that fails and memory is already ahead of
  // the database.
  FullDisk::full = true;
  try {
    store_->commitBatch();
    FAIL() << "committed on a full disk";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.cause(), StoreCause::kDiskFull) << error.what();
  }
  FullDisk::full = false;
  // Must also restore what the database never held, which is why the whole snapshot is compared,
  // temporary resource and secret included.
  tree_->rollBack();
  EXPECT_EQ(snapshot(), before);

  // The tree goes on: a later batch commits.
  const int later = child(ResourceTree::kRootUid, 4);
  ASSERT_TRUE(tree_->write({{uids[1], 1, "later"}}, {}, changes_));
  store_->commitBatch();
  tree_->committed();
  EXPECT_GT(later, uids[3]);
  reopen();
  EXPECT_EQ(tree_->pathOf(later), "/4");
  EXPECT_EQ(value(uids[1], 1), "later");
  EXPECT_EQ(value(uids[10], 2), "ten");
  EXPECT_EQ(value(uids[2], 1), "two");
  EXPECT_FALSE(tree_->exists(uids[3])) << "temporary";
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfChange, AnUncommittedBatch,
    testing::Values(
        UndoCase{"ACreation",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   ASSERT_TRUE(tree.createChild(uids.at(1), 11, {}, changes));
                 }},
        UndoCase{"AMove",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   ASSERT_TRUE(tree.move(uids.at(10), uids.at(2), 12, changes));
                 }},
        UndoCase{"AMoveIntoATemporaryResource",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   // Takes /1 and /1/10 out of the stored tree. The rollback has to leave their
                   // rows in place, since the final reopen still reads "later" and "ten" from
                   // them.
                   ASSERT_TRUE(tree.move(uids.at(1), uids.at(3), std::nullopt, changes));
                 }},
        UndoCase{"AReplacement",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   // Drops /1 together with /1/10 and puts the former /2 at /1, so both the lost
                   // subtree and the old id have to come back.
                   ASSERT_TRUE(
                       tree.replace(ResourceTree::kRootUid, uids.at(1), uids.at(2), changes));
                 }},
        UndoCase{"ARemoval",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   ASSERT_TRUE(tree.remove(ResourceTree::kRootUid, uids.at(1), changes));
                 }},
        UndoCase{"ANewAttribute",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   ASSERT_TRUE(tree.createAttribute(uids.at(2), 5, "new", {}, changes));
                 }},
        UndoCase{"ADeletedAttribute",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   ASSERT_TRUE(tree.deleteAttribute(uids.at(1), 1, changes));
                 }},
        UndoCase{"WritesOfStoredAndSecretValues",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   WriteOptions secret;
                   // Needed for the entry of /3, whose attribute is secret; without it the whole
                   // write would be refused.
                   secret.secretChannel = true;
                   ASSERT_TRUE(tree.write({{uids.at(1), 1, "x"}, {uids.at(3), 1, "0000"}}, secret,
                                          changes));
                 }},
        UndoCase{"SeveralChangesOneAfterTheOther",
                 [](ResourceTree& tree, Changes& changes, const std::map<int, int>& uids) {
                   // The steps build on each other: /1/10/1 is created, travels to /2/10/1 with
                   // its parent, is written there and then disappears with /2. Undoing them has to
                   // run backwards, because /1/10 can only go home once /2 exists again.
                   auto made = tree.createChild(uids.at(10), 1, {}, changes);
                   ASSERT_TRUE(made);
                   ASSERT_TRUE(tree.createAttribute(*made, 1, "new", {}, changes));
                   ASSERT_TRUE(tree.move(uids.at(10), uids.at(2), std::nullopt, changes));
                   ASSERT_TRUE(tree.write({{*made, 1, "newer"}}, {}, changes));
                   ASSERT_TRUE(tree.remove(ResourceTree::kRootUid, uids.at(2), changes));
                   ASSERT_TRUE(tree.deleteAttribute(ResourceTree::kRootUid, 9, changes));
                 }}),
    [](const testing::TestParamInfo<UndoCase>& p) { return p.param.name; });

// A file of the first schema said nothing about itself (application id and user version 0);
// any SQLite file given got karvi's tables.
TEST_F(StoredTreeTest, MarksItsFileAndUpgradesAFileOfTheFirstSchemaInPlace) {
  tree_.reset();
  store_.reset();
  // SetUp() has already made a file with the current schema. It can be replaced only after both
  // objects have let go of it.
  fs::remove(db());
  {
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &old), SQLITE_OK);
    // The rows describe uid 7 with parent 0, the root, and id 3, hence the path /3 below. next_uid
    // is 8, so a child created after the upgrade must get a uid above 7.
    ASSERT_EQ(sqlite3_exec(old,
                           "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                           "CREATE TABLE resources(uid INTEGER PRIMARY KEY, parent INTEGER NOT "
                           "NULL, rid INTEGER NOT NULL, dynamic_list INTEGER NOT NULL, access "
                           "INTEGER NOT NULL, backup INTEGER NOT NULL);"
                           "CREATE TABLE attributes(resource INTEGER NOT NULL, id INTEGER NOT "
                           "NULL, value TEXT, notification INTEGER NOT NULL, access INTEGER NOT "
                           "NULL, backup INTEGER NOT NULL, secret INTEGER NOT NULL, PRIMARY "
                           "KEY(resource, id));"
                           "INSERT INTO meta VALUES ('next_uid', 8);"
                           "INSERT INTO resources VALUES (7, 0, 3, 0, 1, 0);"
                           "INSERT INTO attributes VALUES (7, 1, 'old', 1, 2, 0, 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(old);
  }
  // SQLite creates the file with its default mode, so this gives it the owner-only mode of a file
  // the store makes itself.
  chmod(db().c_str(), 0600);
  reopen();
  EXPECT_EQ(tree_->pathOf(7), "/3");
  EXPECT_EQ(value(7, 1), "old");
  EXPECT_GT(child(ResourceTree::kRootUid, 4), 7);
  tree_.reset();
  store_.reset();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string ids;
  sqlite3_exec(
      reader, "SELECT * FROM pragma_application_id, pragma_user_version",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = std::string(values[0]) + " " + values[1];
        return 0;
      },
      &ids, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(ids,
            std::to_string(Store::kApplicationId) + " " + std::to_string(Store::kSchemaVersion));
}

TEST_F(StoredTreeTest, LeavesAFileItRefusesAsItWas) {
  tree_.reset();
  store_.reset();
  fs::remove(db());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  // Like a file of the first schema, this one never sets an application id or user version. Only
  // its tables tell the two apart.
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE notes(text); INSERT INTO notes VALUES ('mine')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  chmod(db().c_str(), 0600);
  const std::string before = ReadFileBytes(db());
  EXPECT_THROW(Store refused(db()), std::runtime_error);
  // Compares every byte because a switch to WAL mode is recorded in the database header and would
  // show here even with the tables untouched.
  EXPECT_EQ(ReadFileBytes(db()), before);
  EXPECT_FALSE(fs::exists(db() + "-wal")) << "not even its journal mode was changed";
}

TEST(AStore, NamesTheFileWhenItCannotOpenIt) {
  try {
    // SQLite creates a missing file but not a missing directory, so the open is bound to fail.
    Store store("/nonexistent-karvi-dir/karvi.db");
    FAIL() << "opened";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent-karvi-dir/karvi.db"), std::string::npos);
  }
}

}  // namespace
}  // namespace vornak::iface::karvi::example
