/*
 * Keeps a tree of resources and attributes in one SQLite file that a single server process holds
 * at a time. Opening runs in a fixed order: the path is claimed, a lock file is locked, the schema
 * is checked, and only then may the database be written. Reads and writes go through cached
 * prepared statements. A change is wrapped in a Transaction, which is a transaction of its own or,
 * once batching is on, a savepoint inside the open batch that commitBatch makes durable. SQLite
 * failures in this work leave as StoreError, whose cause is worked out from the error code.
 */
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "log.h"

namespace vornak::iface::karvi::example {

namespace {

// IF NOT EXISTS matters because this also runs on a version 0 file that already holds these
// tables: their rows stay, and the file only gains its marks. The put methods insert without
// naming columns, so their bind order depends on the column order here.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS resources(
  uid INTEGER PRIMARY KEY, parent INTEGER NOT NULL, rid INTEGER NOT NULL,
  dynamic_list INTEGER NOT NULL, access INTEGER NOT NULL, backup INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS attributes(
  resource INTEGER NOT NULL, id INTEGER NOT NULL, value TEXT,
  notification INTEGER NOT NULL, access INTEGER NOT NULL, backup INTEGER NOT NULL,
  secret INTEGER NOT NULL, PRIMARY KEY(resource, id));
)sql";

// The tables of the first schema, which files of schema version 0 hold, sorted.
const std::vector<std::string> kTables = {"attributes", "meta", "resources"};

// Being noreturn, it can end a function that returns a value, as at the end of checkSchema.
[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("refusing database " + path + ": " + why);
}

[[noreturn]] void ReadOnly(const std::string& path, const std::string& why) {
  throw std::runtime_error("database " + path + " is read-only: " + why);
}

// An extended code keeps its primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
// 0xff is 10, SQLITE_IOERR. For that one the system's errno decides, so that a full disk met
// during a sync is still told as a full disk.
StoreCause CauseOf(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return StoreCause::kDiskFull;
    case SQLITE_READONLY:
      return StoreCause::kReadOnly;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreCause::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreCause::kDamaged;
    case SQLITE_IOERR: {
      // A journal or shared memory that cannot grow, a sync that cannot write back.
      const int error = db ? sqlite3_system_errno(db) : 0;
      if (error == ENOSPC || error == EDQUOT) {
        return StoreCause::kDiskFull;
      }
      return error == EROFS ? StoreCause::kReadOnly : StoreCause::kOther;
    }
    default:
      return StoreCause::kOther;
  }
}

// The mask drops the file type bits: 0100644 becomes "0644". At most four digits remain, which fit
// the buffer with their terminator.
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "data/k.db" gives "data", "k.db" gives "." and "/k.db" gives "/", where cutting at the slash
// would leave an empty name.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file, created exclusively and owner-only; never follows a symbolic link.
int CreateExclusive(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// One bit of `forbidden` found in the mode is enough to refuse. The owner must be the effective
// user of the process.
void CheckOwned(const std::string& path, const std::string& what, const struct stat& info,
                mode_t forbidden) {
  if (info.st_uid != ::geteuid()) {
    Refuse(path, what + " belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  if (info.st_mode & forbidden) {
    Refuse(path, what + " is writable by others than its owner");
  }
}

}  // namespace

// The switch has no default, so a compiler can warn when a new cause lacks a text. The words
// follow a prefix such as "change not made: ", hence no capital and no full stop.
const char* DescribeCause(StoreCause cause) {
  switch (cause) {
    case StoreCause::kDiskFull:
      return "the disk is full";
    case StoreCause::kReadOnly:
      return "the database is read-only";
    case StoreCause::kBusy:
      return "the database is locked by another process";
    case StoreCause::kDamaged:
      return "the database file is damaged";
    case StoreCause::kOther:
      break;
  }
  return "the database failed to store it";
}

// Leaves an existing regular file or a new empty one, which SQLite takes for an empty database, so
// the later open needs no create flag. It throws before SQLite touches the path, with a reason
// more exact than SQLite's own.
void ClaimDatabaseFile(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  struct stat dir {};
  if (::stat(directory.c_str(), &dir) != 0) {
    throw std::runtime_error("cannot open database " + path + ": directory " + directory + ": " +
                             std::strerror(errno));
  }
  // A directory others may write lets them plant or swap the file, its WAL or its shared memory.
  CheckOwned(path, "its directory " + directory, dir, S_IWOTH);
  struct statvfs volume {};
  // A failing statvfs is no reason to stop: the check is then skipped.
  if (::statvfs(directory.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
    ReadOnly(path, "its file system is mounted read-only");
  }
  int fd = CreateExclusive(path);
  if (fd < 0 && errno == EEXIST) {
    // An exclusive create reports a symbolic link as EEXIST too, so it is this open that tells
    // one, by ELOOP. O_NONBLOCK keeps the open from hanging on a FIFO, which the file type test
    // then refuses. Read access is enough here, so that a write-protected file gets its own
    // message below.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
      Refuse(path, "it is a symbolic link");
    }
  }
  if (fd < 0) {
    throw std::runtime_error("cannot open database " + path + ": " + std::strerror(errno));
  }
  struct stat file {};
  // Asking the descriptor, not the path, describes the very file that was opened. It is closed
  // before SQLite opens the database, because closing any descriptor of a file drops the process's
  // record locks on it.
  const int statted = ::fstat(fd, &file);
  ::close(fd);
  if (statted != 0 || !S_ISREG(file.st_mode)) {
    Refuse(path, "it is not a regular file");
  }
  CheckOwned(path, "the file", file, S_IWGRP | S_IWOTH);
  // The journal beside it is made and removed as the server goes.
  if (::access(path.c_str(), W_OK) != 0 && errno == EACCES) {
    ReadOnly(path, "the file is not writable (mode " + Octal(file.st_mode) + ")");
  }
  if (::access(directory.c_str(), W_OK) != 0 && errno == EACCES) {
    ReadOnly(path, "its directory " + directory + " is not writable (mode " + Octal(dir.st_mode) +
                       "), and the journal is made there");
  }
  // Tests the read bits of group and others: 0640 & 044 is 040 and warns, 0600 & 044 is 0 and does
  // not.
  if (file.st_mode & 044) {
    Log(kWarning, "database " + path + " is readable by others than its owner");
  }
}

// A prepared statement of the store's cache, reset when done; binds by position from 1.
class Store::Statement {
 public:
  // Two live Statements with the same SQL text would share one sqlite3_stmt and disturb each
  // other's rows and bindings.
  Statement(Store& store, const char* sql) : store_(store), stmt_(store.prepared(sql)) {}
  // Without the reset a finished or half-read SELECT could keep its read transaction open, and the
  // cached statement could not be bound again.
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int value) {
    check(sqlite3_bind_int(stmt_, ++index_, value));
    return *this;
  }
  // The position is advanced first because both branches use it. SQLITE_TRANSIENT makes SQLite
  // copy the text, so the string need not outlive the call. An empty string is stored as empty
  // text, not as NULL.
  Statement& bind(const std::optional<std::string>& value) {
    ++index_;
    check(value ? sqlite3_bind_text(stmt_, index_, value->data(), static_cast<int>(value->size()),
                                    SQLITE_TRANSIENT)
                : sqlite3_bind_null(stmt_, index_));
    return *this;
  }
  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      // The SQL text still has its ? marks, so no bound value gets into the message.
      store_.fail(sqlite3_sql(stmt_));
    }
    return rc == SQLITE_ROW;
  }
  // Opening the batch first keeps the write from committing on its own while batching is on.
  // Inside a Transaction the batch is already open and this adds nothing.
  void run() {
    store_.beforeWrite();
    step();
  }
  int integer(int column) const { return sqlite3_column_int(stmt_, column); }
  // Reading bytes and their length keeps text with embedded zero bytes whole. The type is asked
  // first because the blob pointer is also null for an empty value: NULL gives nullopt, empty text
  // gives an empty string.
  std::optional<std::string> text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      return std::nullopt;
    }
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return std::string(data ? data : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) {
      store_.fail("binding");
    }
  }
  Store& store_;
  sqlite3_stmt* stmt_ = nullptr;
  // The last position bound. It never goes back to 0, so one Statement object binds its parameters
  // once, in order.
  int index_ = 0;
};

Store::Store(const std::string& path, int busyTimeoutMs) : path_(path) {
  ClaimDatabaseFile(path);
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when the open fails, to carry the message, and it
    // must be closed. It is null only when there was no memory for it.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, busyTimeoutMs);
  try {
    // The lock comes before the first statement, so two servers starting together cannot both find
    // the file unmarked and set it up.
    lock();
    // Before anything is written: a file that is not karvi's is left as it was.
    const bool unmarked = !checkSchema();
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit, so a change that was answered survives a
    // power loss.
    exec("PRAGMA synchronous=FULL");
    // Nothing is written to a file that is up to date: a server starts on a full disk too.
    if (unmarked) {
      // Tables and both marks go in one transaction: after a crash the file is either still
      // unmarked, and set up at the next start, or complete.
      exec("BEGIN IMMEDIATE");
      exec(kSchema);
      exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
      exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      exec("COMMIT");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the connection and
    // the lock are let go here.
    close();
    throw;
  }
}

Store::~Store() {
  close();
}

// Statements go first, since sqlite3_close refuses a connection that still has some. An
// uncommitted batch is rolled back by the close. The lock goes last, so that another server gets
// in only after the database is closed.
void Store::close() {
  for (auto& [sql, stmt] : statements_) {
    sqlite3_finalize(stmt);
  }
  statements_.clear();
  sqlite3_close(db_);
  if (lockFd_ >= 0) {
    ::close(lockFd_);
  }
}

// The lock lasts while lockFd_ stays open. Closing any other descriptor of the lock file in this
// process would drop it too, so nothing else here may open that file.
void Store::lock() {
  const std::string lockPath = path_ + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      Refuse(path_, "its lock file " + lockPath + " is a symbolic link");
    }
    throw std::runtime_error("cannot open the lock file " + lockPath + ": " + std::strerror(errno));
  }
  // Kept before the checks, so that close() releases the descriptor when one of them throws.
  lockFd_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Refuse(path_, "its lock file " + lockPath + " is not a regular file");
  }
  CheckOwned(path_, "its lock file " + lockPath, info, S_IWGRP | S_IWOTH);
  // A record lock: the kernel lets go of it when the process ends, however it ends.
  struct flock whole {};
  // Start and length stay 0, which means the whole file however long it grows.
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &whole) != 0) {
    // POSIX allows either code for a lock held elsewhere; F_SETLK does not wait for it.
    if (errno != EACCES && errno != EAGAIN) {
      throw std::runtime_error("cannot lock " + lockPath + ": " + std::strerror(errno));
    }
    // F_GETLK overwrites what it is given. The holder may have gone in the meantime, which gives
    // F_UNLCK, and the message then names no pid.
    struct flock holder = whole;
    std::string who;
    if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0) {
      who = " (pid " + std::to_string(holder.l_pid) + ")";
    }
    throw std::runtime_error("database " + path_ + " is in use by another server" + who +
                             ": one server per database");
  }
  // For whoever looks: the holder's pid.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters for a shorter pid: "99" written over "12345" would leave "99" and
  // then a line "45". A failure only warns, because the lock holds without the text.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    Log(kWarning, "cannot write the pid into " + lockPath + ": " + std::strerror(errno));
  }
}

// `name` is the whole statement text, which is also its key in the cache.
int Store::pragma(const char* name) {
  Statement read(*this, name);
  return read.step() ? read.integer(0) : 0;
}

// Returns true for a marked file, false for one that the constructor has to set up, and throws for
// the rest. It only reads, so a refused file is unchanged.
bool Store::checkSchema() {
  int application = 0;
  try {
    application = pragma("PRAGMA application_id");
  } catch (const StoreError& error) {
    if (sqlite3_errcode(db_) == SQLITE_NOTADB) {
      Refuse(path_, "it is not an SQLite database");
    }
    throw;
  }
  const int version = pragma("PRAGMA user_version");
  if (application == kApplicationId) {
    if (version > kSchemaVersion) {
      Refuse(path_, "it was made by a later karvi-server (schema version " +
                        std::to_string(version) + "; this one knows up to " +
                        std::to_string(kSchemaVersion) + ")");
    }
    return true;  // no older schema to upgrade from yet
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(application));
  if (application != 0) {
    Refuse(path_, std::string("it is not a karvi database (application id ") + id + ")");
  }
  std::vector<std::string> tables;
  {
    // The escape makes the underscore literal; otherwise it would match any character and hide a
    // table named "sqlitex". The order is needed for the comparison with the sorted kTables.
    Statement names(*this,
                    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                    "'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    while (names.step()) {
      tables.push_back(names.text(0).value_or(""));
    }
  }
  // A new file, or one of the first schema, which said nothing about itself.
  if (version == 0 && (tables.empty() || tables == kTables)) {
    return false;
  }
  std::string held;
  for (const std::string& table : tables) {
    held += (held.empty() ? "" : ", ") + table;
  }
  // A file of version 3 with tables notes and tags ends in "(application id 0, user version 3,
  // tables notes, tags)".
  Refuse(path_, "it is not a karvi database (application id 0, user version " +
                    std::to_string(version) + (held.empty() ? "" : ", tables " + held) + ")");
}

// Prepares a text at its first use and then returns the same statement until close(). A text that
// fails to prepare leaves no entry behind.
sqlite3_stmt* Store::prepared(const char* sql) {
  sqlite3_stmt*& stmt = statements_[sql];
  if (!stmt &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    statements_.erase(sql);
    fail(std::string("preparing ") + sql);
  }
  return stmt;
}

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed.
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw StoreError(CauseOf(db_, sqlite3_extended_errcode(db_)),
                     "database " + path_ + ": " + sql + ": " + message);
  }
}

void Store::step(const char* sql) {
  sqlite3_stmt* stmt = prepared(sql);
  const int rc = sqlite3_step(stmt);
  // Reset before the test, so the statement is ready for its next use even on failure. The reset
  // reports the step's error again, so fail() still finds it.
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fail(sql);
  }
}

// Reads the connection's latest error, so call it before anything else uses db_.
void Store::fail(const std::string& what) const {
  throw StoreError(CauseOf(db_, sqlite3_extended_errcode(db_)),
                   "database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void Store::beforeWrite() {
  if (batching_ && !batchOpen_) {
    // IMMEDIATE takes the write lock now, so a busy database fails here and not halfway through a
    // change. The flag is set afterwards: if this throws, the next write tries again.
    exec("BEGIN IMMEDIATE");
    batchOpen_ = true;
  }
}

// Only sets the mode. The transaction starts with the first write, and after a commit with the
// next one.
void Store::beginBatch() {
  batching_ = true;
}

bool Store::batchPending() const {
  return batchOpen_;
}

bool Store::batchLost() const {
  // SQLite may roll back the whole transaction itself on errors such as a full disk. Autocommit is
  // then on again although batchOpen_ is still set, and the earlier changes of the batch are gone.
  return batchOpen_ && (savepointStuck_ || sqlite3_get_autocommit(db_) != 0);
}

void Store::abandonBatch() {
  // A ROLLBACK without a transaction would be an error. The flags are cleared either way, so the
  // next write opens a new batch.
  if (sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  batchOpen_ = false;
  savepointStuck_ = false;
}

void Store::commitBatch() {
  if (!batchOpen_) {
    return;
  }
  try {
    exec("COMMIT");
  } catch (...) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open; without
    // this, later changes would join the failed ones.
    abandonBatch();
    throw;
  }
  batchOpen_ = false;
}

StoredTree Store::load() {
  StoredTree tree;
  {
    Statement next(*this, "SELECT value FROM meta WHERE key='next_uid'");
    // Without the row, as in a new file, nextUid keeps its initial value.
    if (next.step()) {
      tree.nextUid = next.integer(0);
    }
  }
  Statement resources(*this,
                      "SELECT uid, parent, rid, dynamic_list, access, backup FROM resources");
  // The query sets no order, so a child may come before its parent.
  while (resources.step()) {
    tree.resources.push_back({resources.integer(0), resources.integer(1), resources.integer(2),
                              resources.integer(3) != 0, resources.integer(4),
                              resources.integer(5)});
  }
  Statement attributes(*this,
                       "SELECT resource, id, value, notification, access, backup, secret "
                       "FROM attributes ORDER BY resource, id");
  while (attributes.step()) {
    tree.attributes.push_back({attributes.integer(0), attributes.integer(1), attributes.text(2),
                               attributes.integer(3) != 0, attributes.integer(4),
                               attributes.integer(5), attributes.integer(6) != 0});
  }
  return tree;
}

void Store::putResource(const StoredResource& r) {
  Statement(*this, "INSERT OR REPLACE INTO resources VALUES (?, ?, ?, ?, ?, ?)")
      .bind(r.uid)
      .bind(r.parentUid)
      .bind(r.resourceId)
      .bind(r.dynamicList ? 1 : 0)
      .bind(r.access)
      .bind(r.backup)
      .run();
}

// The schema has no foreign keys, so the attributes need their own delete. Run it inside a
// Transaction to get both deletes or neither. Child resources are not touched.
void Store::deleteResource(int uid) {
  Statement(*this, "DELETE FROM attributes WHERE resource=?").bind(uid).run();
  Statement(*this, "DELETE FROM resources WHERE uid=?").bind(uid).run();
}

// The value of a secret attribute is never written: with secret set, "abc" is stored as NULL, and
// load() returns the attribute without a value.
void Store::putAttribute(const StoredAttribute& a) {
  Statement(*this, "INSERT OR REPLACE INTO attributes VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind(a.resourceUid)
      .bind(a.id)
      .bind(a.secret ? std::nullopt : a.value)
      .bind(a.notification ? 1 : 0)
      .bind(a.access)
      .bind(a.backup)
      .bind(a.secret ? 1 : 0)
      .run();
}

void Store::deleteAttribute(int resourceUid, int id) {
  Statement(*this, "DELETE FROM attributes WHERE resource=? AND id=?")
      .bind(resourceUid)
      .bind(id)
      .run();
}

void Store::setNextUid(int nextUid) {
  Statement(*this, "INSERT OR REPLACE INTO meta VALUES ('next_uid', ?)").bind(nextUid).run();
}

Store::Transaction::Transaction(Store& store) : store_(store), open_(true) {
  if (store_.batching_) {
    // The batch must be open first: a savepoint outside a transaction would start one itself, and
    // its release would commit it.
    store_.beforeWrite();
    store_.step("SAVEPOINT change");
  } else {
    store_.exec("BEGIN IMMEDIATE");
  }
}

Store::Transaction::~Transaction() {
  if (!open_) {
    return;
  }
  // Results are not thrown from a destructor. In a batch, ROLLBACK TO undoes the change but leaves
  // the savepoint, so RELEASE removes it. If autocommit is on, SQLite has already undone
  // everything and batchLost() tells so.
  if (!store_.batching_) {
    sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  } else if (sqlite3_get_autocommit(store_.db_) == 0 &&
             sqlite3_exec(store_.db_, "ROLLBACK TO change; RELEASE change", nullptr, nullptr,
                          nullptr) != SQLITE_OK) {
    // The change's writes would go with the batch: the batch has to go instead.
    store_.savepointStuck_ = true;
  }
}

void Store::Transaction::commit() {
  if (store_.batching_) {
    // Merges the change into the batch; it becomes durable with commitBatch.
    store_.step("RELEASE change");
  } else {
    store_.exec("COMMIT");
  }
  // Cleared last, so that a commit that throws is still rolled back by the destructor.
  open_ = false;
}

// The source is checked before the target is created, so a missing source leaves no file. An
// existing target is never overwritten.
void Store::Backup(const std::string& source, const std::string& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    throw std::runtime_error("cannot back up database " + source + ": " + std::strerror(errno));
  }
  const int fd = CreateExclusive(target);
  if (fd < 0) {
    throw std::runtime_error("cannot create backup " + target + ": " + std::strerror(errno));
  }
  ::close(fd);
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  // Failures are collected, not thrown at once, so that both connections are closed and the
  // unfinished target is removed first.
  std::string failure;
  if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    failure = "database " + source + ": " + (from ? sqlite3_errmsg(from) : "out of memory");
  } else if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr) != SQLITE_OK) {
    failure = "backup " + target + ": " + (to ? sqlite3_errmsg(to) : "out of memory");
  } else {
    sqlite3_busy_timeout(from, kBusyTimeoutMs);
    sqlite3_busy_timeout(to, kBusyTimeoutMs);
    // One step over every page reads one snapshot of the source: a copy of one moment.
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) {
      failure = "backup " + target + ": " + sqlite3_errmsg(to);
    } else {
      const int rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) {
        failure = "backup of " + source + ": " + sqlite3_errstr(rc);
      }
    }
  }
  sqlite3_close(to);
  sqlite3_close(from);
  if (!failure.empty()) {
    ::unlink(target.c_str());
    throw std::runtime_error(failure);
  }
}

}  // namespace vornak::iface::karvi::example
