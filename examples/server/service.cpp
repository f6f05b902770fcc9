#include "service.h"

#include <algorithm>
#include <iostream>

#include "objects.h"

namespace vornak::iface::karvi::example {

void Log(const std::string& line) {
  const std::string text = "karvi-server: " + line + "\n";
  std::cerr << text << std::flush;
}

Notifier::Notifier() : thread_([this] { run(); }) {}

Notifier::~Notifier() {
  stop();
}

void Notifier::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Notifier::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  // Dropped jobs may hold the last reference to a listener proxy, whose destructor talks to
  // the runtime: let them go here, outside the lock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(jobs_);
  }
}

void Notifier::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Service::Service(const std::string& databasePath)
    : store_(databasePath), tree_(std::make_unique<ResourceTree>(store_)) {}

Service::~Service() {
  notifier_.stop();
}

std::shared_ptr<IResource> Service::resource(int uid) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  std::weak_ptr<IResource>& slot = objects_[uid];
  std::shared_ptr<IResource> object = slot.lock();
  if (!object) {
    object = std::make_shared<ResourceObject>(shared_from_this(), uid);
    slot = object;
    // Now and then drop the entries of objects no client holds any more.
    if (++objectsMade_ % 256 == 0) {
      for (auto it = objects_.begin(); it != objects_.end();) {
        it = it->second.expired() ? objects_.erase(it) : std::next(it);
      }
    }
  }
  return object;
}

std::shared_ptr<IResource> Service::resource(std::optional<int> uid, bool& found) {
  found = uid.has_value();
  return found ? resource(*uid) : nullptr;
}

std::optional<int> Service::uidOf(const std::shared_ptr<IResource>& resource) const {
  const auto* object = dynamic_cast<const ResourceObject*>(resource.get());
  if (!object || object->service() != this) {
    return std::nullopt;
  }
  return object->uid();
}

std::optional<std::string> Service::read(const ResourceTree& tree, int uid, int id, Form form,
                                         bool secretChannel) {
  const Attribute* attribute = tree.attribute(uid, id);
  if (!attribute || (attribute->flags.secret && !secretChannel)) {
    return std::nullopt;
  }
  return form == Form::Converted ? Normalise(attribute->value) : attribute->value;
}

std::optional<std::pair<int, int>> Service::locate(const ResourceTree& tree, int fromUid,
                                                   const std::string& path, PathKind kind) {
  auto parsed = ParseAttributePath(path, kind);
  if (!parsed) {
    return std::nullopt;
  }
  auto uid = tree.resolve(fromUid, parsed->resource);
  if (!uid) {
    return std::nullopt;
  }
  return std::make_pair(*uid, parsed->attributeId);
}

std::string Service::readByPath(int fromUid, const std::string& path, PathKind kind, Form form,
                                bool secretChannel, bool& found) {
  auto value = withTree([&](ResourceTree& tree, Changes&) -> std::optional<std::string> {
    auto target = locate(tree, fromUid, path, kind);
    return target ? read(tree, target->first, target->second, form, secretChannel) : std::nullopt;
  });
  found = value.has_value();
  return value.value_or("");
}

bool Service::writeByPath(int fromUid, const std::string& path, PathKind kind,
                          const std::string& value, bool secretChannel) {
  return withTree([&](ResourceTree& tree, Changes& changes) {
    auto target = locate(tree, fromUid, path, kind);
    WriteOptions options;
    options.secretChannel = secretChannel;
    return target && tree.write({{target->first, target->second, value}}, options, changes);
  });
}

template <>
std::map<int, std::vector<std::shared_ptr<INotifyResource>>>& Service::listeners() {
  return resourceListeners_;
}

template <>
std::map<int, std::vector<std::shared_ptr<INotifyAttribute>>>& Service::listeners() {
  return attributeListeners_;
}

template <class Listener>
void Service::addListener(int uid, std::shared_ptr<Listener> listener) {
  if (!listener) {
    return;
  }
  withTree([&](ResourceTree& tree, Changes&) {
    if (tree.exists(uid)) {
      auto& list = listeners<Listener>()[uid];
      if (std::find(list.begin(), list.end(), listener) == list.end()) {
        list.push_back(std::move(listener));
      }
    }
    return true;
  });
}

template <class Listener>
void Service::removeListener(int uid, const std::shared_ptr<Listener>& listener) {
  std::vector<std::shared_ptr<Listener>> removed;  // released after the lock
  withTree([&](ResourceTree&, Changes&) {
    auto& all = listeners<Listener>();
    auto it = all.find(uid);
    if (it != all.end()) {
      auto& list = it->second;
      auto keep = std::stable_partition(list.begin(), list.end(),
                                        [&](const auto& l) { return l != listener; });
      removed.assign(keep, list.end());
      list.erase(keep, list.end());
      if (list.empty()) {
        all.erase(it);
      }
    }
    return true;
  });
}

template void Service::addListener(int, std::shared_ptr<INotifyResource>);
template void Service::addListener(int, std::shared_ptr<INotifyAttribute>);
template void Service::removeListener(int, const std::shared_ptr<INotifyResource>&);
template void Service::removeListener(int, const std::shared_ptr<INotifyAttribute>&);

namespace {

ResourceNotifyType NotifyTypeOf(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::ChildRemoved:
      return RESOURCENOTIFYTYPE_REMOVED;
    case ChangeKind::ChildReplaced:
      return RESOURCENOTIFYTYPE_REPLACED;
    case ChangeKind::ResourceUpdated:
      return RESOURCENOTIFYTYPE_UPDATED;
    default:
      return RESOURCENOTIFYTYPE_ADDED;
  }
}

// Calls every listener with the record. A listener whose call throws (its client went away) is
// logged; the others are still called.
template <class Listener, class Record, class Call>
std::function<void()> CallAll(std::vector<std::shared_ptr<Listener>> listeners, Record record,
                              Call call) {
  return [listeners = std::move(listeners), record = std::move(record), call] {
    for (const auto& listener : listeners) {
      try {
        call(*listener, record);
      } catch (const std::exception& error) {
        Log(std::string("a listener call failed: ") + error.what());
      }
    }
  };
}

}  // namespace

template <class Listener>
void Service::release(std::map<int, std::vector<std::shared_ptr<Listener>>>& all, int uid) {
  auto it = all.find(uid);
  if (it != all.end()) {
    released_.insert(released_.end(), it->second.begin(), it->second.end());
    all.erase(it);
  }
}

void Service::post(const Changes& changes) {
  for (const Change& change : changes) {
    if (change.kind == ChangeKind::Discarded) {
      release(resourceListeners_, change.subjectUid);
      release(attributeListeners_, change.subjectUid);
      continue;
    }
    if (change.kind == ChangeKind::AttributeWritten) {
      auto it = attributeListeners_.find(change.listenerUid);
      if (it == attributeListeners_.end()) {
        continue;
      }
      std::optional<int> number;
      if (!change.secret) {
        number = ParseInt(change.value);
      }
      NotifyAttributeData data(change.attributeId, change.listenerUid, change.value, number,
                               change.path, change.deprecatedUsage, resource(change.listenerUid));
      notifier_.post(
          CallAll(it->second, std::move(data),
                  [](INotifyAttribute& l, const NotifyAttributeData& d) { l.notifyAttribute(d); }));
      continue;
    }
    auto it = resourceListeners_.find(change.listenerUid);
    if (it == resourceListeners_.end()) {
      continue;
    }
    NotifyResourceData data(NotifyTypeOf(change.kind), change.resourceId, change.subjectUid,
                            change.path, resource(change.subjectUid));
    notifier_.post(
        CallAll(it->second, std::move(data),
                [](INotifyResource& l, const NotifyResourceData& d) { l.notifyResource(d); }));
  }
}

void Service::runOperation(const std::string& name,
                           std::shared_ptr<IServerOperationMonitor> monitor) {
  // Every change is on disk when its call returns, so "sync" has nothing left to do but say so.
  const bool known = name == "sync";
  if (!known) {
    Log("unknown operation '" + name + "'");
  }
  if (monitor) {
    notifier_.post(CallAll(std::vector<std::shared_ptr<IServerOperationMonitor>>{monitor}, known,
                           [](IServerOperationMonitor& m, bool ok) { m.notifyOperation(ok); }));
  }
}

void Service::shutdown() {
  notifier_.stop();
  std::map<int, std::vector<std::shared_ptr<INotifyResource>>> resources;
  std::map<int, std::vector<std::shared_ptr<INotifyAttribute>>> attributes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resources.swap(resourceListeners_);
    attributes.swap(attributeListeners_);
  }
}

}  // namespace vornak::iface::karvi::example
