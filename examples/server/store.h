// The example server's database: an SQLite file that holds the stored part of the tree.
//
// Durability: the database runs with a rollback journal and synchronous=FULL, so a change is on
// disk when its transaction's commit returns. The server commits before it answers a call.
//
// The file is created with mode 0600 before SQLite opens it; SQLite gives its journal the mode
// of the database file. What is stored is decided by the tree: the store writes what it is told
// and never sees a secret value (the tree hands it none).
//
// Not thread-safe: the server calls it under its tree mutex.
#ifndef KARVI_EXAMPLES_SERVER_STORE_H
#define KARVI_EXAMPLES_SERVER_STORE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vornak::iface::karvi::example {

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

class Store {
 public:
  // Opens or creates the database. Throws std::runtime_error naming the file and the failure.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  StoredTree load();

  // The writes below throw std::runtime_error naming what failed. Outside a Transaction each is
  // a transaction of its own.
  void putResource(const StoredResource& resource);
  // Deletes the resources and their attributes.
  void deleteResource(int uid);
  void putAttribute(const StoredAttribute& attribute);
  void deleteAttribute(int resourceUid, int id);
  void setNextUid(int nextUid);

  // Groups writes into one transaction: committed by commit(), rolled back when destroyed
  // before it. Does not nest.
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

 private:
  class Statement;
  void exec(const char* sql);
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_STORE_H
