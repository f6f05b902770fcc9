/*
 * Checks a resource tree kept in an SQLite file, with a new temporary directory for each fixture
 * test. A test changes the tree through its methods, then often destroys tree and store and builds
 * both again on the same file, so that later reads show what had reached the disk. Reports of
 * changes gather in one shared list, which a test must clear before it counts or indexes them.
 * Where the tree's own answers are not enough, tests read the raw file bytes or count rows through
 * a second connection.
 */
#include "tree.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vornak::iface::karvi::example {
namespace {

namespace fs = std::filesystem;

// A database in a private directory, reopened at will as a server restart would.
class StoredTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/karvi-tree-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Also does the first open: both pointers are still null then, and resetting them does
    // nothing.
    reopen();
  }
  void TearDown() override {
    // The tree was built on a reference to the store, so it goes first. The store follows before
    // its directory is deleted.
    tree_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  void reopen() {
    // Both old objects are gone before the new store opens the file. Assigning the new store
    // directly would construct it while the old one still had the database open.
    tree_.reset();
    store_.reset();
    store_ = std::make_unique<Store>(db());
    tree_ = std::make_unique<ResourceTree>(*store_);
  }
  std::string db() const { return dir_ + "/karvi.db"; }
  // Every byte of the database and of any journal beside it.
  std::string bytesOnDisk() const {
    std::string bytes;
    // Files are joined without a separator, in whatever order the directory yields them, so the
    // result suits substring searches and nothing finer.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }
  // Uses EXPECT because ASSERT needs a void function. A refused creation is recorded as a failure
  // and yields -1, and the test goes on.
  int child(int parent, int id, ResourceFlags flags = {}) {
    auto uid = tree_->createChild(parent, id, flags, changes_);
    EXPECT_TRUE(uid);
    return uid.value_or(-1);
  }
  // The marker keeps an absent attribute apart from one whose value is empty, a difference the
  // test of secret values depends on.
  std::string value(int uid, int id) const {
    const Attribute* a = tree_->attribute(uid, id);
    return a ? a->value : "<missing>";
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ResourceTree> tree_;
  Changes changes_;
};

TEST_F(StoredTreeTest, CreatesTheDatabaseReadableByItsOwnerOnly) {
  struct stat info {};
  // The file exists already, because SetUp opened the store. The mask 0777 drops the file type
  // bits, leaving the permissions: 0600 is read and write for the owner, nothing for group and
  // others.
  ASSERT_EQ(stat(db().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StoredTreeTest, KeepsResourcesAttributesAndPropertiesAcrossAReopen) {
  const int a = child(ResourceTree::kRootUid, 1, {true, kReadOnly, false, 4});
  // Ids may be negative: this child is found by the steps {1, -20} and its path reads "/1/-20".
  const int b = child(a, -20);
  ASSERT_TRUE(
      tree_->createAttribute(b, 5, "hello", {false, kReadWrite, false, 3, false}, changes_));
  // Overwrites the created value, so that finding "changed" after the reopen proves that writes
  // are stored as well as creations.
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
  // Created after the reopen with default flags, so the refusal below can come only from the
  // access of resource a, which was loaded from the file.
  ASSERT_TRUE(tree_->createAttribute(a, 1, "x", {}, changes_));
  EXPECT_FALSE(tree_->writable(a, 1)) << "the resource's read-only access survived";
}

TEST_F(StoredTreeTest, NeverReusesAUniqueIdentifierAfterARemovalAndAReopen) {
  const int first = child(ResourceTree::kRootUid, 1);
  // A temporary resource uses up a unique identifier but leaves no row. After the removal and the
  // reopen neither identifier can be found among the stored resources, so taking the highest
  // stored one plus one would hand them out again.
  const int temporary = child(ResourceTree::kRootUid, 2, {false, kReadWrite, true, 0});
  ASSERT_TRUE(tree_->remove(ResourceTree::kRootUid, first, changes_));
  reopen();
  const int next = child(ResourceTree::kRootUid, 1);
  EXPECT_GT(next, first);
  EXPECT_GT(next, temporary);
}

TEST_F(StoredTreeTest, StoresNeitherTemporaryDataNorSecretValues) {
  const int kept = child(ResourceTree::kRootUid, 1);
  const int temporary = child(ResourceTree::kRootUid, 2, {false, kReadWrite, true, 0});
  // Has default flags itself: it is kept off the disk only because its parent is temporary.
  const int belowTemporary = child(temporary, 3);
  ASSERT_TRUE(tree_->createAttribute(belowTemporary, 1, "TEMPCHILDVALUE", {}, changes_));
  ASSERT_TRUE(
      tree_->createAttribute(kept, 1, "TEMPATTRVALUE", {true, kInherit, true, 0, false}, changes_));
  ASSERT_TRUE(
      tree_->createAttribute(kept, 2, "SECRETVALUE1", {true, kInherit, false, 0, true}, changes_));
  // Covers the second way a secret could reach the file, an update after the creation. The first
  // option must be true here, since without it a write to a secret attribute is refused.
  ASSERT_TRUE(tree_->write({{kept, 2, "SECRETVALUE2"}}, {true, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(kept, 3, "PLAINVALUE", {}, changes_));

  // Searches raw bytes instead of querying, so a value left behind in a freed page or in a journal
  // would be found too.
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
  // Without a new id the resource keeps its 2. The move must delete the rows of the whole subtree,
  // which had been stored until now.
  ASSERT_TRUE(tree_->move(stored, temporary, std::nullopt, changes_));
  reopen();
  EXPECT_FALSE(tree_->exists(stored)) << "below a temporary resource, nothing is stored";

  // Id 2 is free again under the root, because the subtree that carried it was lost in the reopen.
  const int again = child(ResourceTree::kRootUid, 2);
  const int temporary2 = child(ResourceTree::kRootUid, 3, {false, kReadWrite, true, 0});
  const int leaf2 = child(temporary2, 7);
  ASSERT_TRUE(tree_->createAttribute(leaf2, 1, "moved", {}, changes_));
  // Moves and renumbers in one step, from 7 to 8. Nothing of this leaf was on disk before, so the
  // move has to store the resource and its attribute, not just a changed parent.
  ASSERT_TRUE(tree_->move(leaf2, again, 8, changes_));
  reopen();
  EXPECT_EQ(tree_->resolve(ResourceTree::kRootUid, {2, 8}), leaf2);
  EXPECT_EQ(value(leaf2, 1), "moved");
}

TEST_F(StoredTreeTest, RefusesMovesThatWouldBreakTheTree) {
  const int a = child(ResourceTree::kRootUid, 1);
  const int b = child(a, 2);
  const int c = child(ResourceTree::kRootUid, 2);
  EXPECT_FALSE(tree_->move(ResourceTree::kRootUid, a, std::nullopt, changes_)) << "the root";
  EXPECT_FALSE(tree_->move(a, b, std::nullopt, changes_)) << "below itself";
  EXPECT_FALSE(tree_->move(a, a, std::nullopt, changes_)) << "into itself";
  EXPECT_FALSE(tree_->move(c, a, std::nullopt, changes_)) << "id 2 is taken in a";
  EXPECT_FALSE(tree_->move(b, a, std::nullopt, changes_)) << "already there";
  // Replacing drops the subtree of a, and b, the intended successor, would go with it.
  EXPECT_FALSE(tree_->replace(ResourceTree::kRootUid, a, b, changes_)) << "b is inside a";
  EXPECT_EQ(tree_->pathOf(b), "/1/2");
}

TEST_F(StoredTreeTest, ReplacesAChildInItsPlaceAndDropsTheOldSubtree) {
  const int old = child(ResourceTree::kRootUid, 1);
  const int oldChild = child(old, 1);
  const int fresh = child(ResourceTree::kRootUid, 2);
  // Discards the reports of the three creations, leaving those of the replacement.
  changes_.clear();
  ASSERT_TRUE(tree_->replace(ResourceTree::kRootUid, old, fresh, changes_));
  EXPECT_FALSE(tree_->exists(old));
  EXPECT_FALSE(tree_->exists(oldChild));
  EXPECT_EQ(tree_->pathOf(fresh), "/1");
  // The successor is listed once: it left its old place under id 2 when it took over id 1.
  EXPECT_EQ(tree_->childrenOf(ResourceTree::kRootUid), std::vector<int>{fresh});
  bool replaced = false;
  for (const Change& c : changes_) {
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
  // The attribute's own access decides first, then the nearest resource upwards that does not
  // inherit. In the fourth row a read-write resource below a read-only parent makes an inheriting
  // attribute writable; in the fifth the resource inherits too, and the parent forbids it. When
  // all inherit, writing is allowed.
  const AccessCase cases[] = {
      {kReadWrite, kReadWrite, kReadOnly, false}, {kReadOnly, kReadOnly, kReadWrite, true},
      {kReadWrite, kReadOnly, kInherit, false},   {kReadOnly, kReadWrite, kInherit, true},
      {kReadOnly, kInherit, kInherit, false},     {kInherit, kInherit, kInherit, true},
      {kReadWrite, kReadWrite, 7, true},  // an unknown number inherits
  };
  int id = 0;
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parent << "/" << c.resource << "/" << c.attribute);
    // A new id for each case keeps the parents from colliding under the root, where they all stay
    // until the test ends.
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

  // The permitted entry comes first in each refused call, so a write that applied entries as it
  // checked them would leave "A" behind.
  EXPECT_FALSE(tree_->write({{r, 1, "A"}, {r, 2, "B"}}, {}, changes_)) << "2 is read-only";
  EXPECT_FALSE(tree_->write({{r, 1, "A"}, {r, 4, "D"}}, {}, changes_)) << "4 does not exist";
  EXPECT_FALSE(tree_->write({{r, 1, "A"}, {r, 3, "C"}}, {}, changes_)) << "3 is secret";
  EXPECT_EQ(value(r, 1), "a");
  // Looks at the file as well: a partial write could be absent from memory and still have been
  // stored.
  reopen();
  EXPECT_EQ(value(r, 1), "a");

  ASSERT_TRUE(tree_->write({{r, 1, "A"}, {r, 3, "C"}}, {true, false}, changes_));
  EXPECT_EQ(value(r, 1), "A");
  EXPECT_EQ(value(r, 3), "C");
}

TEST_F(StoredTreeTest, ReportsWritesOnlyOfNotifyingAttributesAndNeverASecretValue) {
  const int r = child(ResourceTree::kRootUid, 1);
  // The three attributes differ in their first and last flags: 1 notifies, 2 does not, 3 notifies
  // and is secret. Writing all of them must therefore give two reports, in the order of the
  // writes, the one for 3 with an empty value.
  ASSERT_TRUE(tree_->createAttribute(r, 1, "", {true, kInherit, false, 0, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(r, 2, "", {false, kInherit, false, 0, false}, changes_));
  ASSERT_TRUE(tree_->createAttribute(r, 3, "", {true, kInherit, false, 0, true}, changes_));
  changes_.clear();
  ASSERT_TRUE(
      tree_->write({{r, 1, "one"}, {r, 2, "two"}, {r, 3, "three"}}, {true, true}, changes_));
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[0].attributeId, 1);
  EXPECT_EQ(changes_[0].value, "one");
  EXPECT_TRUE(changes_[0].deprecatedUsage);
  EXPECT_EQ(changes_[1].attributeId, 3);
  EXPECT_EQ(changes_[1].value, "");
  EXPECT_TRUE(changes_[1].secret);
}

TEST_F(StoredTreeTest, ReportsAMoveToBothParentsAndARemovalWithTheWholeSubtree) {
  const int a = child(ResourceTree::kRootUid, 1);
  const int b = child(ResourceTree::kRootUid, 2);
  const int c = child(a, 5);
  const int d = child(c, 6);
  changes_.clear();
  // Each parent hears of the move with the path that concerns it: the old one gets "/1/5", the new
  // one "/2/5", removal before addition.
  ASSERT_TRUE(tree_->move(c, b, std::nullopt, changes_));
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[0].kind, ChangeKind::ChildRemoved);
  EXPECT_EQ(changes_[0].listenerUid, a);
  EXPECT_EQ(changes_[0].path, "/1/5");
  EXPECT_EQ(changes_[1].kind, ChangeKind::ChildAdded);
  EXPECT_EQ(changes_[1].listenerUid, b);
  EXPECT_EQ(changes_[1].path, "/2/5");

  changes_.clear();
  // One ChildRemoved for the top of the subtree, then a Discarded for each resource that ceased to
  // exist: with c and d that makes three.
  ASSERT_TRUE(tree_->remove(b, c, changes_));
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
  int rows = -1;
  sqlite3_exec(
      reader, (std::string("SELECT count(*) FROM ") + table).c_str(),
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        // Any other result would make sqlite3_exec stop with an abort error.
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
    // Installed before the batch begins, as an open write transaction would lock this second
    // writer out. RAISE(ABORT) undoes the refused statement but leaves the surrounding transaction
    // open, so the batch can outlive the failure.
    sqlite3* admin = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &admin), SQLITE_OK);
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
  // Only a is committed so far. The new resource b is in the open batch, and the count becomes 2
  // after the commit.
  EXPECT_EQ(RowsSeenByAnotherReader(db(), "resources"), 1)
      << "nothing of the batch before its commit";
  // The acceptable entry precedes the refused one, so its row must be taken back as well, while
  // "batched" from the earlier write in the same batch has to stay.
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

TEST(AStore, NamesTheFileWhenItCannotOpenIt) {
  try {
    // The parent directory does not exist, so the file cannot be created. The exception is caught
    // by hand because the test has to read its text.
    Store store("/nonexistent-karvi-dir/karvi.db");
    FAIL() << "opened";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent-karvi-dir/karvi.db"), std::string::npos);
  }
}

}  // namespace
}  // namespace vornak::iface::karvi::example
