// The core of the example server: the tree behind its locks, the group commit of its changes,
// the listeners and the resource objects handed to clients.
//
// Threading: the runtime may call the server's objects on several threads at once. Reads take
// the tree lock shared and never wait for the disk. A change takes the store mutex, then the
// tree lock exclusively: it is written into the open batch (one SQLite transaction, see
// store.h), applied to memory and its notifications are queued, all in the order of the
// changes. Then, with no lock held, the call waits until its batch is committed: one of the
// waiting callers commits (the fsync) under the store mutex alone, for every change that joined
// the batch meanwhile, and then queues the batch's notifications in one go. The call answers
// after that commit, and its notifications are sent only after it. Lock order: store mutex, tree
// lock, then the deliveries' lock (delivery.h) or the cache of resource objects, which is also
// taken alone.
//
// A batch that the database does not commit (a full disk, an I/O error, a lock held too long),
// or that a failed change takes with it, is undone in memory too: the tree goes back to what
// the database holds (ResourceTree::rollBack), the listeners of resources the batch removed are
// registered again, its notifications are never sent and every caller of the batch is told
// that its change was not made, and why, in words (the detail goes to the log). Reads, the
// listeners and later changes go on; a change succeeds again once the database takes it.
// Listeners of removed resources are let go only when the removal is committed.
//
// Listeners: each registration remembers its client (the connection it came through), whose
// queue of calls is its own (delivery.h). A listener reference is only ever let go on its
// client's turn or after its connection was closed, never with a lock held. Registrations are
// kept by resource and by client, so that adding, removing and dropping a client's listeners
// each cost a lookup per listener under the tree lock; a client and a resource have at most
// ListenerLimits of them, and a registration past either bound is refused (not kept).
//
// Lifetime: each resource has at most one live object at a time (the cache holds it weakly), so
// that a client sees one object id per resource while it holds a reference to it. An object
// outlives its resource when the resource is removed: it then answers every call with the
// empty or false result.
#ifndef KARVI_EXAMPLES_SERVER_SERVICE_H
#define KARVI_EXAMPLES_SERVER_SERVICE_H

#include <karvi/interfaces.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conversions.h"
#include "delivery.h"
#include "log.h"
#include "paths.h"
#include "store.h"
#include "tree.h"

namespace vornak::iface::karvi::example {

// The tree lock: many readers or one writer, and a writer waiting keeps new readers out, so
// that a steady stream of reads never starves the changes.
class TreeLock {
 public:
  TreeLock();
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// How a read treats the stored text (see conversions.h) and secret attributes: only reads and
// writes through the *Secret methods reach a secret attribute's value.
enum class Form { Converted, Unconverted };

// What a change that the database could not store throws, with a text for the client: "change
// not made: the disk is full". The runtime answers the call with its exception frame, so that
// the client gets the method's fallback (false, or the empty result) together with a call
// outcome that names the storage failure: a refusal (a read-only attribute, a missing one) is
// the fallback alone. A change past the tree's depth limit throws DepthLimit (tree.h) alike.
class StorageFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many listeners (of both kinds together) a client and a resource may have.
struct ListenerLimits {
  std::size_t perClient = 65536;
  std::size_t perResource = 4096;
};

struct ServiceOptions {
  DeliveryLimits delivery;
  ListenerLimits listeners;
  int busyTimeoutMs = Store::kBusyTimeoutMs;
  int maxTreeDepth = ResourceTree::kDefaultMaxDepth;
  // On stop, how long queued notifications may still be delivered.
  std::chrono::milliseconds stopGrace{750};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(const std::string& databasePath, ServiceOptions options);
  ~Service();

  // Runs `action(tree)` with the tree lock shared.
  template <class Action>
  auto read(Action action) -> decltype(action(std::declval<const ResourceTree&>())) {
    std::shared_lock<TreeLock> lock(treeMutex_);
    return action(static_cast<const ResourceTree&>(*tree_));
  }

  // Runs `action(tree, changes)` as one change (see above) and answers once it is committed. A
  // database failure is logged and thrown as StorageFailure.
  template <class Action>
  auto write(Action action)
      -> decltype(action(std::declval<ResourceTree&>(), std::declval<Changes&>())) {
    using Result = decltype(action(std::declval<ResourceTree&>(), std::declval<Changes&>()));
    Result result{};
    std::shared_ptr<Batch> batch;
    {
      Arrival arrival(arriving_);
      std::lock_guard<std::mutex> storeLock(storeMutex_);
      std::unique_lock<TreeLock> treeLock(treeMutex_);
      Changes changes;
      try {
        result = action(*tree_, changes);
      } catch (const DepthLimit&) {
        throw;  // refused before anything was written
      } catch (const std::runtime_error& error) {
        throw changeFailed(error);
      }
      if (store_.batchPending()) {
        batch = openBatch_;
      }
      post(changes, batch != nullptr);
    }
    if (batch) {
      awaitCommit(batch);
    }
    return result;
  }

  // The one live object of a uid, created on demand; the caller checks that the resource exists.
  std::shared_ptr<IResource> resource(int uid);
  // The object of `uid` if there is one, with `found` telling whether there is.
  std::shared_ptr<IResource> resource(std::optional<int> uid, bool& found);

  // The uid behind a resource reference, if it is one of this service's objects.
  std::optional<int> uidOf(const std::shared_ptr<IResource>& resource) const;

  // Attribute values, with secret attributes hidden unless `secretChannel`.
  static std::optional<std::string> read(const ResourceTree& tree, int uid, int id, Form form,
                                         bool secretChannel);
  // The attribute an attribute path names, from `fromUid`.
  static std::optional<std::pair<int, int>> locate(const ResourceTree& tree, int fromUid,
                                                   const std::string& path, PathKind kind);
  std::string readByPath(int fromUid, const std::string& path, PathKind kind, Form form,
                         bool secretChannel, bool& found);
  bool writeByPath(int fromUid, const std::string& path, PathKind kind, const std::string& value,
                   bool secretChannel);

  template <class Listener>
  void addListener(int uid, std::shared_ptr<Listener> listener);
  template <class Listener>
  void removeListener(int uid, const std::shared_ptr<Listener>& listener);

  // Runs a named operation and tells the monitor its outcome, on the monitor's client's turn.
  void runOperation(const std::string& name, std::shared_ptr<IServerOperationMonitor> monitor);

  // Delivers what it can within the stop grace, then closes the connections of the clients
  // with listeners and lets the listeners go. Calls arriving later are still served.
  void shutdown();

  const Deliveries& deliveries() const { return deliveries_; }
  // Listeners registered now, of either kind.
  std::size_t listenerCount();

 private:
  template <class Listener>
  struct Registration {
    std::shared_ptr<Listener> listener;
    ClientKey client;
  };
  // By resource uid, then by listener.
  template <class Listener>
  using Registry = std::map<int, std::map<const Listener*, Registration<Listener>>>;
  // What one client has registered: which kind (0 attribute, 1 resource), resource uid and
  // listener.
  using ClientEntry = std::tuple<int, int, const void*>;
  struct ClientListeners {
    std::set<ClientEntry> entries;
    bool refused = false;  // a registration of it was refused (logged once)
  };

  template <class Listener>
  Registry<Listener>& listeners();
  template <class Listener>
  static constexpr int kindOf();
  // Under the tree lock: the registration's entry leaves its client's record.
  template <class Listener>
  void forgetEntry(ClientKey client, int uid, const Listener* listener);
  // Under the tree lock: the listeners of both kinds on `uid`.
  std::size_t listenersOn(int uid) const;
  // One batch of changes: done once committed or undone; `failure` says why it was undone.
  struct Batch {
    bool done = false;
    std::optional<StoreCause> failure;
  };

  // Under the store mutex and the tree lock: makes the listener calls for the changes and takes
  // the listeners of discarded resources out of the registries. When `staged` the calls and
  // the listeners wait for the open batch's commit, else they are queued and let go at once.
  void post(const Changes& changes, bool staged);
  template <class Listener>
  void discard(Registry<Listener>& all, Registry<Listener>& held, int uid, bool staged);
  // Lets the listeners of these resources go (under the store mutex, or the tree lock too).
  template <class Listener>
  void release(Registry<Listener>& all);
  // Under the tree lock: registers held listeners again, but those of dropped clients.
  template <class Listener>
  void restore(Registry<Listener>& held, Registry<Listener>& all);
  // Waits until `batch` is committed, committing it if no other caller is; throws
  // StorageFailure if it was undone.
  void awaitCommit(const std::shared_ptr<Batch>& batch);
  // Under the store mutex: commits the open batch, or undoes it; the failure if it failed.
  std::optional<StoreCause> commitOpenBatch();
  // Under the store mutex and the tree lock: logs a failed change and, when it took the open
  // batch with it, undoes the batch; what its caller throws.
  StorageFailure changeFailed(const std::runtime_error& error);
  // Under the store mutex and the tree lock: undoes the open batch (see above).
  void undoBatch();
  // Under the store mutex: ends the open batch, done with this outcome, and opens the next.
  void finishBatch(std::optional<StoreCause> failure);
  // The warden's drop: forgets every listener of the client.
  void dropClient(ClientKey client);

  // Counts the changes on their way into the open batch, so that a commit can let them join.
  struct Arrival {
    explicit Arrival(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~Arrival() { count_.fetch_sub(1); }
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;
    std::atomic<int>& count_;
  };

  const ServiceOptions options_;

  std::atomic<int> arriving_{0};
  std::mutex storeMutex_;  // guards store_, openBatch_, the staged calls and the held listeners
  Store store_;
  std::shared_ptr<Batch> openBatch_ = std::make_shared<Batch>();  // the one changes join now
  // The listener calls of the open batch, in the order of its changes, queued by its commit;
  // an undone batch drops them.
  std::vector<std::pair<ClientKey, Delivery>> staged_;
  // The operation monitors' calls that wait for the open batch, queued however it ends.
  std::vector<std::pair<ClientKey, Delivery>> stagedOperations_;
  // The listeners of resources the open batch removed: let go by its commit, registered again
  // when it is undone.
  Registry<INotifyResource> heldResourceListeners_;
  Registry<INotifyAttribute> heldAttributeListeners_;

  std::mutex commitMutex_;  // guards committing_ and every Batch's fields
  std::condition_variable commitDone_;
  bool committing_ = false;

  TreeLock treeMutex_;  // guards tree_ and the listener registries
  std::unique_ptr<ResourceTree> tree_;
  Registry<INotifyResource> resourceListeners_;
  Registry<INotifyAttribute> attributeListeners_;
  std::unordered_map<ClientKey, ClientListeners> clientListeners_;

  mutable std::mutex cacheMutex_;
  std::map<int, std::weak_ptr<IResource>> objects_;
  std::size_t objectsMade_ = 0;

  Deliveries deliveries_;
};

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_SERVICE_H
