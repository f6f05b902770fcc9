// The example server's database: an SQLite file that holds the stored part of the tree.
//
// Durability: the database runs in WAL mode with synchronous=FULL, so a change is on disk when
// the commit of its transaction returns. The server groups the changes that arrive while a
// commit is running into the next one (beginBatch/commitBatch) and answers a call only after the
// commit that holds its change returned. WAL lets other processes read the file (a backup,
// `sqlite3 .dump`) while the server writes; a busy timeout covers the moments a checkpoint or
// another writer holds a lock.
//
// The file is the server's own: it is created with mode 0600 (exclusively, never through a
// symbolic link), and an existing file or its directory that belongs to another user, or that
// others may write, is refused. SQLite gives the WAL and shared-memory files the database's
// mode. What is stored is decided by the tree: the store writes what it is told and never sees
// a secret value (the tree hands it none).
//
// One server per database: a store holds a lock on the file PATH.lock beside the database for
// as long as it is open (a record lock, so it goes with the process, however that ends); a
// second store of another process is refused, naming the process that holds it.
//
// The file says what it is: SQLite's application id is kApplicationId and its user version the
// schema version (kSchemaVersion). A file of another application, or of a later schema, is
// refused; a file of the first schema (both numbers 0, and karvi's tables) is upgraded in place.
//
// Not thread-safe: the server calls it under its store mutex.
#ifndef KARVI_EXAMPLES_SERVER_STORE_H
#define KARVI_EXAMPLES_SERVER_STORE_H

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vornak::iface::karvi::example {

// Why a database operation failed, in the terms a client is told.
enum class StoreCause { kDiskFull, kReadOnly, kBusy, kDamaged, kOther };

// What the client of a failed change is told: "the disk is full", ...
const char* DescribeCause(StoreCause cause);

// A failed database operation: what() is the detail for the log (the file, the statement and
// SQLite's message), cause() what it comes to.
class StoreError : public std::runtime_error {
 public:
  StoreError(StoreCause cause, const std::string& detail)
      : std::runtime_error(detail), cause_(cause) {}
  StoreCause cause() const { return cause_; }

 private:
  StoreCause cause_;
};

struct StoredResource {
  int uid = 0;
  int parentUid = 0;
  int resourceId = 0;
  bool dynamicList = false;
  int access = 0;
  int backup = 0;
};

struct StoredAttribute {
  int resourceUid = 0;
  int id = 0;
  std::optional<std::string> value;  // absent for a secret attribute: its value is not stored
  bool notification = false;
  int access = 0;
  int backup = 0;
  bool secret = false;
};

struct StoredTree {
  int nextUid = 1;
  std::vector<StoredResource> resources;
  std::vector<StoredAttribute> attributes;
};

// Checks that `path` may hold the server's database: its directory and (if it exists) the file
// belong to this user and are not writable by others, and the file is a regular file reached
// without a symbolic link. Creates a missing file with mode 0600. Throws std::runtime_error
// naming the file and what is wrong.
void ClaimDatabaseFile(const std::string& path);

class Store {
 public:
  // How long a write waits for a lock another process holds (a checkpointing reader, another
  // writer) before it fails.
  static constexpr int kBusyTimeoutMs = 5000;
  // "KRVI": what SQLite's `PRAGMA application_id` reads in a karvi database.
  static constexpr int kApplicationId = 0x4b525649;
  static constexpr int kSchemaVersion = 1;

  // Opens or creates the database (ClaimDatabaseFile first), takes its lock and upgrades an
  // older schema. Throws std::runtime_error naming the file and the failure: "refusing database
  // PATH: ..." for a file that is not karvi's, "database PATH is read-only: ..." for a file or
  // file system it cannot write, "database PATH is in use by another server (pid N)".
  explicit Store(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  StoredTree load();

  // The writes below throw StoreError naming what failed. Outside a Transaction and a
  // batch each is a transaction of its own.
  void putResource(const StoredResource& resource);
  // Deletes the resources and their attributes.
  void deleteResource(int uid);
  void putAttribute(const StoredAttribute& attribute);
  void deleteAttribute(int resourceUid, int id);
  void setNextUid(int nextUid);

  // Groups writes all or nothing: committed by commit(), rolled back when destroyed before it.
  // Inside a batch it is a savepoint of the batch: commit() keeps its writes for the batch's
  // commit, and a rollback undoes its writes only. Does not nest.
  class Transaction {
   public:
    explicit Transaction(Store& store);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    Store& store_;
    bool open_;
  };

  // From beginBatch on, writes join one open transaction (the batch), started by the first of
  // them; commitBatch commits it (the fsync) and the next write starts the next one. Throws
  // StoreError when the commit fails; the batch's writes are then rolled back.
  void beginBatch();
  void commitBatch();
  // Rolls the open batch back (its writes are lost); the next write starts the next one.
  void abandonBatch();
  // Whether the open batch holds writes that commitBatch has not committed yet.
  bool batchPending() const;
  // Whether a failed write took the batch's earlier writes with it (SQLite rolls a transaction
  // back on some errors, such as a full disk or an I/O error), or could not be undone alone.
  bool batchLost() const;
  // Whether writes join a batch (beginBatch was called).
  bool batching() const { return batching_; }

  // Copies the database `source`, consistently, into the new file `target` (mode 0600; an
  // existing file is refused) with SQLite's online backup. It reads one snapshot and takes no
  // lock that a running server's writes wait for. Throws std::runtime_error naming the file and
  // the failure.
  static void Backup(const std::string& source, const std::string& target);

 private:
  class Statement;
  // Lets go of the statements, the database and its lock.
  void close();
  void exec(const char* sql);
  int pragma(const char* name);
  void lock();
  // Refuses a file that is not karvi's; whether it is marked as karvi's, of this schema.
  bool checkSchema();
  // One statement of constant text, prepared once.
  void step(const char* sql);
  void beforeWrite();
  sqlite3_stmt* prepared(const char* sql);
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  int lockFd_ = -1;
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;  // keyed by the text's address
  bool batching_ = false;
  bool batchOpen_ = false;
  bool savepointStuck_ = false;  // a change's writes could not be rolled back alone
};

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_STORE_H
