#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace vornak::iface::karvi::example {

namespace {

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

// Creates the file owner-only before SQLite touches it, so that no byte of the tree is ever in
// a file others may read. An existing file keeps its mode; a loose one is only warned about.
void CreateOwnerOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open database " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) {
    std::cerr << "karvi-server: warning: database " << path
              << " is readable by others than its owner\n";
  }
  ::close(fd);
}

}  // namespace

// A prepared statement that finalises itself; binds by position from 1.
class Store::Statement {
 public:
  Statement(const Store& store, const char* sql) : store_(store) {
    if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      store.fail(std::string("preparing ") + sql);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int value) {
    check(sqlite3_bind_int(stmt_, ++index_, value));
    return *this;
  }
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
      store_.fail("writing");
    }
    return rc == SQLITE_ROW;
  }
  void run() { step(); }
  int integer(int column) const { return sqlite3_column_int(stmt_, column); }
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
  const Store& store_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

Store::Store(const std::string& path) : path_(path) {
  CreateOwnerOnly(path);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database " + path + ": " + message);
  }
  try {
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    exec(kSchema);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  sqlite3_close(db_);
}

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw std::runtime_error("database " + path_ + ": " + sql + ": " + message);
  }
}

void Store::fail(const std::string& what) const {
  throw std::runtime_error("database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

StoredTree Store::load() {
  StoredTree tree;
  {
    Statement next(*this, "SELECT value FROM meta WHERE key='next_uid'");
    if (next.step()) {
      tree.nextUid = next.integer(0);
    }
  }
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
  store_.exec("BEGIN IMMEDIATE");
}

Store::Transaction::~Transaction() {
  if (open_) {
    sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Store::Transaction::commit() {
  store_.exec("COMMIT");
  open_ = false;
}

}  // namespace vornak::iface::karvi::example
