// watch: every change of a resource (with --recursive, of its whole subtree), one line each,
// until SIGINT or SIGTERM, or until the watched resource goes away (exit 1).
//
// The listeners only queue what arrives; this thread prints it and makes every call, so that
// no call runs on the runtime's threads and lines come out whole and in order.
//
// The server tells a resource's removal to the listeners of its parent (removed, or replaced
// when another resource took its place), not to the resource's own, which it drops silently.
// So the watch listens on every ancestor of the watched resource as well: the removal of any of
// them is the end of the watch. That the connection ended it learns from the runtime's notice.
#include <karvi/connection.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "karvictl.h"

namespace karvictl {

using namespace vornak::iface::karvi;

namespace {

const char* EventName(ResourceNotifyType type) {
  switch (type) {
    case RESOURCENOTIFYTYPE_ADDED:
      return "added";
    case RESOURCENOTIFYTYPE_REMOVED:
      return "removed";
    case RESOURCENOTIFYTYPE_REPLACED:
      return "replaced";
    case RESOURCENOTIFYTYPE_UPDATED:
      return "updated";
  }
  // Reached only by a value outside the four cases above.
  return "changed";
}

struct Event {
  std::string time;
  std::optional<NotifyResourceData> resource;
  std::optional<NotifyAttributeData> attribute;
  std::string watched;    // the path of the resource whose listener got it
  bool ancestor = false;  // heard by the listener on an ancestor of the watched resource
  bool lost = false;      // the connection to the service ended
};

// Hands events from the listeners' threads to the thread that prints them, in order of arrival.
class Queue {
 public:
  void push(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  std::deque<Event> take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if events are already queued; the predicate also absorbs spurious wakeups.
    // After a timeout the result is an empty deque.
    ready_.wait_for(lock, wait, [&] { return !events_.empty(); });
    // Takes the whole batch under the lock and leaves an empty queue, so that printing and service
    // calls never hold up a listener.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
};

// The listeners of one watched resource. They share the queue, which outlives the watch when a
// callback is still on its way as the watch ends.
class Listener : public INotifyResource, public INotifyAttribute {
 public:
  Listener(std::shared_ptr<Queue> queue, std::string path)
      : queue_(std::move(queue)), path_(std::move(path)) {}
  void notifyResource(const NotifyResourceData& data) override {
    queue_->push({Now(), data, std::nullopt, path_});
  }
  void notifyAttribute(const NotifyAttributeData& data) override {
    queue_->push({Now(), std::nullopt, data, path_});
  }

 private:
  std::shared_ptr<Queue> queue_;
  std::string path_;
};

// The listener on the ancestors of the watched resource: it hears of their children only.
class AncestorListener : public INotifyResource {
 public:
  explicit AncestorListener(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void notifyResource(const NotifyResourceData& data) override {
    Event event{Now(), data, std::nullopt, "", true};
    queue_->push(std::move(event));
  }

 private:
  std::shared_ptr<Queue> queue_;
};

// Whether `path` is `prefix` or lies below it.
bool Within(const std::string& path, const std::string& prefix) {
  return path == prefix || prefix == "/" ||
         (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() &&
          path[prefix.size()] == '/');
}

// Keeps the resource and the listener together, because removeAll() must unregister with the same
// listener that add() registered.
struct Watched {
  std::shared_ptr<IResource> resource;
  std::shared_ptr<Listener> listener;
  std::set<int> secrets;  // ids of its secret attributes, whose values events do not carry
};

class Watch {
 public:
  Watch(Context& context, bool recursive) : context_(context), recursive_(recursive) {}

  // Registers the listeners before reading attributes and children, so that a change during the
  // scan is queued. With recursive_ it descends depth first, each parent before its children.
  void add(const std::shared_ptr<IResource>& resource, const std::string& path) {
    auto listener = std::make_shared<Listener>(queue_, path);
    // Both interface pointers share the ownership count of listener, so the one object lives as
    // long as either is held.
    resource->notifyResourceRequest39(std::shared_ptr<INotifyResource>(listener, listener.get()));
    resource->notifyAttributeRequest37(std::shared_ptr<INotifyAttribute>(listener, listener.get()));
    context_.check();
    // The entry must be in place before loadSecrets(), which looks the resource up by path.
    watched_[path] = {resource, listener, {}};
    loadSecrets(path);
    if (recursive_) {
      const auto children = resource->getAllChildResources();
      context_.check();
      for (const auto& child : children) {
        const std::string childPath = child->getResourcePath();
        context_.check();
        add(child, childPath);
      }
    }
  }

  // Listens on the ancestors of `resource`, found at `path`, and on the connection; then asks
  // once whether it is still there, which closes the gap before the listeners were in place.
  // False when it is gone.
  bool guard(const std::shared_ptr<IResource>& resource, const std::string& path) {
    if (!peerWatch_) {
      peerWatch_ = WatchPeer(resource, [queue = queue_] {
        Event event;
        event.lost = true;
        queue->push(std::move(event));
      });
    }
    unguard();
    for (std::string ancestor = path; ancestor != "/";) {
      const std::size_t slash = ancestor.rfind('/');
      ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
      bool found = false;
      auto a = context_.session().getResourceByPath(ancestor, found);
      context_.check();
      if (!found || !a) {
        return false;
      }
      a->notifyResourceRequest39(ancestorListener_);
      context_.check();
      ancestors_.push_back(a);
    }
    guarded_ = resource;
    guardedPath_ = resource->getResourcePath();
    context_.check();
    return path == "/" || !guardedPath_.empty();
  }

  // Prints what arrived within `wait`. False when the watched resource went away.
  bool drain(std::chrono::milliseconds wait) {
    for (Event& event : queue_->take(wait)) {
      if (event.lost) {
        throw Failure{kUnreachable, "lost the connection to the service KARVI"};
      } else if (event.ancestor) {
        if (!stillThere(*event.resource)) {
          return false;
        }
      } else if (event.attribute) {
        printAttribute(event);
      } else {
        printResource(event);
      }
    }
    return true;
  }

  void removeAll() {
    peerWatch_.Cancel();
    unguard();
    for (auto& [path, w] : watched_) {
      w.resource->notifyAttributeRequest38(
          std::shared_ptr<INotifyAttribute>(w.listener, w.listener.get()));
      w.resource->notifyResourceRequest40(
          std::shared_ptr<INotifyResource>(w.listener, w.listener.get()));
    }
    watched_.clear();
  }

 private:
  // Rebuilds the set from nothing, so ids of deleted attributes disappear. The path must already
  // be in watched_: operator[] would otherwise create an entry with a null resource, which is then
  // dereferenced.
  void loadSecrets(const std::string& path) {
    Watched& w = watched_[path];
    w.secrets.clear();
    for (const AttributeItem& item : w.resource->getAllAttributes(true)) {
      if (item.getOrDefaultProperties(AttributeProperties()).getOrDefaultSecret(false)) {
        w.secrets.insert(item.getId());
      }
    }
    context_.check();
  }

  // Drops the entries of path and of its whole subtree, without calling the service. For "/1",
  // "/1/20" goes because a slash follows the prefix, while "/10" stays; for "/" every entry goes.
  void forget(const std::string& path) {
    for (auto it = watched_.begin(); it != watched_.end();) {
      const std::string& p = it->first;
      const bool inside =
          p == path || (p.compare(0, path.size(), path) == 0 && p.size() > path.size() &&
                        (path == "/" || p[path.size()] == '/'));
      // erase() returns the next valid iterator; advancing the erased one would be undefined.
      it = inside ? watched_.erase(it) : std::next(it);
    }
  }

  void printAttribute(const Event& event) {
    const NotifyAttributeData& d = *event.attribute;
    const std::string path = d.getResourcePath();
    std::optional<std::string> value = d.getStrValue();
    auto it = watched_.find(event.watched);
    // The ids were read beforehand by loadSecrets(), since the event itself does not say that its
    // value is secret. Without --show-secret the empty value is printed as "<secret>", or as null
    // in JSON.
    if (it != watched_.end() && it->second.secrets.count(d.getId())) {
      value = std::nullopt;
      if (context_.options().showSecret) {
        // Asks for the value at printing time, so it may already be newer than the change that
        // caused the event.
        value = it->second.resource->getStringAttributeSecret(d.getId());
        context_.check();
      }
    }
    Json json{
        {"time", event.time}, {"event", "attribute"}, {"attribute", AttributeName(path, d.getId())},
        {"path", path},       {"id", d.getId()},      {"uid", d.getUniqueId()}};
    PutValue(json, value);
    context_.print(json, event.time + " " + AttributeName(path, d.getId()) + " = " + Shown(value));
  }

  void printResource(const Event& event) {
    const NotifyResourceData& d = *event.resource;
    const ResourceNotifyType type = d.getNotifyType();
    const std::string path = d.getResourcePath();
    Json json{{"time", event.time}, {"event", EventName(type)}, {"resource", event.watched},
              {"path", path},       {"id", d.getId()},          {"uid", d.getUniqueId()}};
    if (type == RESOURCENOTIFYTYPE_UPDATED) {
      context_.print(json, event.time + " " + event.watched +
                               ": updated (an attribute was created or deleted)");
      // The set is reloaded because a newly created attribute may be secret. The entry may have
      // been forgotten while the event was queued, and loadSecrets() must not run without one.
      if (watched_.count(event.watched)) {
        loadSecrets(event.watched);
      }
      return;
    }
    context_.print(json, event.time + " " + event.watched + ": " + EventName(type) + " " + path +
                             " (uid " + std::to_string(d.getUniqueId()) + ")");
    if (!recursive_) {
      return;
    }
    // A replacement runs both steps, and in this order: forgetting after add() would erase the new
    // resource's entry.
    if (type == RESOURCENOTIFYTYPE_REMOVED || type == RESOURCENOTIFYTYPE_REPLACED) {
      forget(path);
    }
    if (type == RESOURCENOTIFYTYPE_ADDED || type == RESOURCENOTIFYTYPE_REPLACED) {
      // An event without a resource item is printed but adds nothing to follow.
      if (auto child = d.getResourceItem()) {
        add(child, path);
      }
    }
  }

  // After an ancestor heard of a child that left: asks whether the watched resource is still
  // there when the child was it or one of its ancestors. A resource that was moved is found at
  // its new place, and the ancestors there are listened on instead.
  bool stillThere(const NotifyResourceData& d) {
    const ResourceNotifyType type = d.getNotifyType();
    if ((type != RESOURCENOTIFYTYPE_REMOVED && type != RESOURCENOTIFYTYPE_REPLACED) ||
        !Within(guardedPath_, d.getResourcePath())) {
      return true;
    }
    const std::string now = guarded_->getResourcePath();
    context_.check();
    if (now.empty()) {
      return false;
    }
    return now == guardedPath_ || guard(guarded_, now);
  }

  void unguard() {
    for (const auto& a : ancestors_) {
      a->notifyResourceRequest40(ancestorListener_);
    }
    ancestors_.clear();
  }

  Context& context_;
  bool recursive_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::map<std::string, Watched> watched_;
  std::shared_ptr<INotifyResource> ancestorListener_ = std::make_shared<AncestorListener>(queue_);
  std::vector<std::shared_ptr<IResource>> ancestors_;
  std::shared_ptr<IResource> guarded_;
  std::string guardedPath_;
  PeerWatch peerWatch_;
};

}  // namespace

Runner DefineWatch(CLI::App& command) {
  struct State {
    std::string path;
    bool recursive = false;
  };
  auto s = std::make_shared<State>();
  command.add_option("PATH", s->path, "Resource path")->required();
  command.add_flag("--recursive,-r", s->recursive, "Follow the whole subtree");
  return [s](Context& context) {
    auto root = context.resource(s->path);
    Watch watch(context, s->recursive);
    watch.add(root, s->path);
    bool there = watch.guard(root, s->path);
    std::cerr << "karvictl: watching " << s->path << (s->recursive ? " and its subtree" : "")
              << " (interrupt to stop)" << std::endl;
    // The loop wakes a few times a second only to see whether a signal asked it to stop.
    constexpr auto kTick = std::chrono::milliseconds(100);
    while (there && !StopRequested()) {
      there = watch.drain(kTick);
    }
    if (!there) {
      watch.drain(std::chrono::milliseconds(0));
      const std::string time = Now();
      context.print({{"time", time}, {"event", "gone"}, {"resource", s->path}, {"path", s->path}},
                    time + " " + s->path + ": gone");
      throw Failure{kNotFound, "the watched resource " + s->path + " went away"};
    }
    watch.removeAll();
  };
}

}  // namespace karvictl
