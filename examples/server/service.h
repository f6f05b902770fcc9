// The core of the example server: the tree behind its mutex, the listeners, the resource
// objects handed to clients and the thread that calls listeners back.
//
// Threading: the runtime may call the server's objects on several threads at once. The tree and
// the listener lists are guarded by one mutex; the cache of resource objects has a mutex of its
// own, taken inside the first or alone, never the other way round. No listener is ever called
// with a mutex held: changes are collected under the lock and handed to the notifier thread,
// which calls the listeners one at a time in the order the changes happened. A call therefore
// returns before its listeners heard of it.
//
// Lifetime: each resource has at most one live object at a time (the cache holds it weakly), so
// that a client sees one object id per resource while it holds a reference to it. An object
// outlives its resource when the resource is removed: it then answers every call with the
// empty or false result.
#ifndef KARVI_EXAMPLES_SERVER_SERVICE_H
#define KARVI_EXAMPLES_SERVER_SERVICE_H

#include <karvi/interfaces.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "conversions.h"
#include "paths.h"
#include "store.h"
#include "tree.h"

namespace vornak::iface::karvi::example {

// One line on standard error, prefixed with the program's name.
void Log(const std::string& line);

// Runs jobs on one thread of its own, in the order they were posted.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  void post(std::function<void()> job);
  // Ends the thread after the job in progress; jobs not yet started are dropped.
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// How a read treats the stored text (see conversions.h) and secret attributes: only reads and
// writes through the *Secret methods reach a secret attribute's value.
enum class Form { Converted, Unconverted };

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(const std::string& databasePath);
  ~Service();

  // Runs `action(tree, changes)` under the tree mutex, then posts the listener calls for the
  // collected changes. A database failure is logged and gives the value-initialised result.
  template <class Action>
  auto withTree(Action action)
      -> decltype(action(std::declval<ResourceTree&>(), std::declval<Changes&>())) {
    using Result = decltype(action(std::declval<ResourceTree&>(), std::declval<Changes&>()));
    Changes changes;
    Result result{};
    std::vector<std::shared_ptr<void>> released;  // let go after the lock: see released_
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        result = action(*tree_, changes);
      } catch (const std::runtime_error& error) {
        Log(std::string("change not made: ") + error.what());
        return Result{};
      }
      post(changes);
      released.swap(released_);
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

  // Runs a named operation and tells the monitor its outcome, from the notifier thread.
  void runOperation(const std::string& name, std::shared_ptr<IServerOperationMonitor> monitor);

  // Stops calling listeners and lets them go. Calls arriving later are still served.
  void shutdown();

 private:
  template <class Listener>
  std::map<int, std::vector<std::shared_ptr<Listener>>>& listeners();
  // Under the tree mutex: turns changes into listener calls for the notifier and forgets the
  // listeners of discarded resources. Posting calls no listener.
  void post(const Changes& changes);
  template <class Listener>
  void release(std::map<int, std::vector<std::shared_ptr<Listener>>>& all, int uid);

  std::mutex mutex_;  // guards tree_ and the listener maps
  Store store_;
  std::unique_ptr<ResourceTree> tree_;
  std::map<int, std::vector<std::shared_ptr<INotifyResource>>> resourceListeners_;
  std::map<int, std::vector<std::shared_ptr<INotifyAttribute>>> attributeListeners_;
  // Listeners dropped under the lock. Their last release sends a message through the runtime,
  // which must not happen with the tree mutex held; withTree releases them after unlocking.
  std::vector<std::shared_ptr<void>> released_;

  mutable std::mutex cacheMutex_;
  std::map<int, std::weak_ptr<IResource>> objects_;
  std::size_t objectsMade_ = 0;

  Notifier notifier_;
};

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_SERVICE_H
