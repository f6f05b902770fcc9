/*
 * Keeps the resource tree in one SQLite file, after checking who owns that file and who may write
 * it. Statements are prepared once, cached and borrowed through Statement, whose run() opens the
 * batch's transaction ahead of the first write. In batching mode a Transaction is a savepoint
 * inside that batch, and only commitBatch() makes its changes durable; without batching it is a
 * transaction of its own. SQLite's autocommit flag is consulted wherever an error may already have
 * ended the transaction. Failures are thrown as std::runtime_error.
 */
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "log.h"

namespace vornak::iface::karvi::example {

namespace {

// Runs at each open and leaves existing tables as they are. The inserts below name no columns, so
// their bind order must match the column order here.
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

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("refusing database " + path + ": " + why);
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // "data/tree.db" gives "data" and "tree.db" gives "."; "/tree.db" needs its own case, as cutting
  // at the slash would leave an empty name.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file, created exclusively and owner-only; never follows a symbolic link.
int CreateExclusive(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step; ClaimDatabaseFile() relies on the
  // EEXIST it gives for an existing file.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void CheckOwned(const std::string& path, const std::string& what, const struct stat& info,
                mode_t forbidden) {
  if (info.st_uid != ::geteuid()) {
    Refuse(path, what + " belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  // One forbidden bit is enough: a file of mode 0664 against the mask 022 leaves 020 and is
  // refused, while 0644 passes.
  if (info.st_mode & forbidden) {
    Refuse(path, what + " is writable by others than its owner");
  }
}

}  // namespace

// Must run before SQLite opens the file: closing a descriptor drops the process's POSIX locks on
// that file, including those SQLite relies on. A new file is left empty, which SQLite takes as an
// empty database.
void ClaimDatabaseFile(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  struct stat dir {};
  if (::stat(directory.c_str(), &dir) != 0) {
    throw std::runtime_error("cannot open database " + path + ": directory " + directory + ": " +
                             std::strerror(errno));
  }
  // A directory others may write lets them plant or swap the file, its WAL or its shared memory.
  CheckOwned(path, "its directory " + directory, dir, S_IWOTH);
  int fd = CreateExclusive(path);
  if (fd < 0 && errno == EEXIST) {
    // O_NONBLOCK keeps the open from hanging on a pipe, which the regular-file test then refuses.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
      Refuse(path, "it is a symbolic link");
    }
  }
  if (fd < 0) {
    throw std::runtime_error("cannot open database " + path + ": " + std::strerror(errno));
  }
  struct stat file {};
  // Asks the open descriptor, not the path, so the answer is about the very file that was opened.
  const int statted = ::fstat(fd, &file);
  ::close(fd);
  if (statted != 0 || !S_ISREG(file.st_mode)) {
    Refuse(path, "it is not a regular file");
  }
  CheckOwned(path, "the file", file, S_IWGRP | S_IWOTH);
  // Reading by others only earns a warning: mode 0644 gives 044 here, 0600 gives 0.
  if (file.st_mode & 044) {
    Log(kWarning, "database " + path + " is readable by others than its owner");
  }
}

// A prepared statement of the store's cache, reset when done; binds by position from 1.
class Store::Statement {
 public:
  Statement(Store& store, const char* sql) : store_(store), stmt_(store.prepared(sql)) {}
  // The statement stays in the cache, so it is reset instead of finalized. Without the reset a
  // half-read SELECT would keep its read transaction open. Two live Statements with the same SQL
  // would share one cursor and disturb each other.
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
  Statement& bind(const std::optional<std::string>& value) {
    ++index_;
    // SQLITE_TRANSIENT makes SQLite copy the text, since the argument may be a temporary. No value
    // is bound as NULL, which stays distinct from an empty text.
    check(value ? sqlite3_bind_text(stmt_, index_, value->data(), static_cast<int>(value->size()),
                                    SQLITE_TRANSIENT)
                : sqlite3_bind_null(stmt_, index_));
    return *this;
  }
  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      store_.fail(sqlite3_sql(stmt_));
    }
    return rc == SQLITE_ROW;
  }
  void run() {
    // Only run() opens a batch; a query that uses step() directly leaves batching alone.
    store_.beforeWrite();
    step();
  }
  int integer(int column) const { return sqlite3_column_int(stmt_, column); }
  std::optional<std::string> text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      return std::nullopt;
    }
    // SQLite gives a null pointer for zero-length data, hence the fallback. Taking the length from
    // column_bytes keeps texts with embedded zero bytes whole.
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
  int index_ = 0;
};

Store::Store(const std::string& path, int busyTimeoutMs) : path_(path) {
  ClaimDatabaseFile(path);
  // There is no create flag, because ClaimDatabaseFile() has already made the file. A failed open
  // can still leave a handle, which must be closed after its message has been copied.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, busyTimeoutMs);
  try {
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode, FULL syncs the log at each commit, so a finished commit survives a power cut.
    exec("PRAGMA synchronous=FULL");
    exec(kSchema);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection is closed here.
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  // sqlite3_close() refuses a connection that still has statements, so they are finalized first.
  for (auto& [sql, stmt] : statements_) {
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db_);
}

sqlite3_stmt* Store::prepared(const char* sql) {
  sqlite3_stmt*& stmt = statements_[sql];
  if (!stmt &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    // Removes the empty entry that the lookup added, so that a failed SQL text leaves nothing in
    // the cache.
    statements_.erase(sql);
    fail(std::string("preparing ") + sql);
  }
  return stmt;
}

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw std::runtime_error("database " + path_ + ": " + sql + ": " + message);
  }
}

void Store::step(const char* sql) {
  sqlite3_stmt* stmt = prepared(sql);
  const int rc = sqlite3_step(stmt);
  // Resetting before the check frees the statement on failure too; the reset reports the step's
  // error again, so fail() still finds its message.
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fail(sql);
  }
}

// sqlite3_errmsg() tells of the latest call on the connection, so no other SQLite call that could
// replace the error may come first.
void Store::fail(const std::string& what) const {
  throw std::runtime_error("database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void Store::beforeWrite() {
  if (batching_ && !batchOpen_) {
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // halfway through a change. The flag is set afterwards, so a failed BEGIN leaves no batch
    // open.
    exec("BEGIN IMMEDIATE");
    batchOpen_ = true;
  }
}

void Store::beginBatch() {
  batching_ = true;
}

bool Store::batchPending() const {
  return batchOpen_;
}

bool Store::batchLost() const {
  // Autocommit is off inside a transaction. If it is on while a batch should be open, SQLite has
  // rolled the batch back itself, as it may on a full disk or an I/O error.
  return batchOpen_ && sqlite3_get_autocommit(db_) != 0;
}

void Store::commitBatch() {
  if (!batchOpen_) {
    return;
  }
  // Cleared before the COMMIT, so that the next write begins a new transaction whether this one
  // succeeds or fails.
  batchOpen_ = false;
  try {
    exec("COMMIT");
  } catch (...) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
    // rollback's own result is ignored in favour of the first error.
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

StoredTree Store::load() {
  StoredTree tree;
  {
    Statement next(*this, "SELECT value FROM meta WHERE key='next_uid'");
    if (next.step()) {
      tree.nextUid = next.integer(0);
    }
  }
  // The rows come in no promised order, so a child may precede its parent; the attributes below
  // are sorted.
  Statement resources(*this,
                      "SELECT uid, parent, rid, dynamic_list, access, backup FROM resources");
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

// Removes this uid's rows only; descendants need calls of their own. Outside a batch or
// Transaction the two deletes commit separately.
void Store::deleteResource(int uid) {
  Statement(*this, "DELETE FROM attributes WHERE resource=?").bind(uid).run();
  Statement(*this, "DELETE FROM resources WHERE uid=?").bind(uid).run();
}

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
    // The batch must be open first, because a savepoint outside a transaction starts one, and
    // releasing it would then commit.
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
  if (!store_.batching_) {
    sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  } else if (sqlite3_get_autocommit(store_.db_) == 0) {
    sqlite3_exec(store_.db_, "ROLLBACK TO change; RELEASE change", nullptr, nullptr, nullptr);
  }
}

void Store::Transaction::commit() {
  if (store_.batching_) {
    store_.step("RELEASE change");
  } else {
    store_.exec("COMMIT");
  }
  // Reached only on success, so that after a throw the destructor still rolls back.
  open_ = false;
}

void Store::Backup(const std::string& source, const std::string& target) {
  struct stat info {};
  // Checked first, so that a missing source doesn't leave an empty target behind. An existing
  // target makes the creation fail and is never overwritten.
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
      // -1 asks for all remaining pages; anything but SQLITE_DONE means the copy is incomplete.
      const int rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) {
        failure = "backup of " + source + ": " + sqlite3_errstr(rc);
      }
    }
  }
  // Closing a null handle does nothing, so every branch above can end here.
  sqlite3_close(to);
  sqlite3_close(from);
  // The target was created by this call, so deleting it after a failure removes only the partial
  // copy.
  if (!failure.empty()) {
    ::unlink(target.c_str());
    throw std::runtime_error(failure);
  }
}

}  // namespace vornak::iface::karvi::example
