/*
 * Serves reads and changes of the resource tree, commits changes in shared batches and tells
 * listeners about them. Notifications of a batch are staged and go to the delivery queue only
 * after its commit; a failed commit rolls the tree back, puts held listeners back and discards
 * those notifications. storeMutex_ covers the batch and what is staged for it, treeMutex_ the
 * tree, the listener registries and the clients' records, and commitMutex_ the batch results.
 * Where they nest, storeMutex_ is taken first.
 */
#include "service.h"

#include <algorithm>
#include <thread>

#include "objects.h"

namespace vornak::iface::karvi::example {

namespace {

// How long a commit waits for changes that are on their way into its batch.
constexpr auto kJoinWait = std::chrono::microseconds(500);

// What a queued call holds beyond its record's texts, for the queue bounds.
constexpr std::size_t kCallOverhead = 256;

// Runs one listener call and says how it went: an empty text, or why its client is dropped.
template <class Listener, class Call>
std::string Notify(const std::shared_ptr<Listener>& listener, Call call) {
  // An exception is logged and the client stays, because the empty text means "keep it". Only a
  // closed connection or a timeout gives a reason to drop the client.
  try {
    call(*listener);
  } catch (const std::exception& error) {
    Log(kWarning, std::string("a listener call failed: ") + error.what());
    return {};
  }
  // A listener in this process has no connection that could close or time out, so the call outcome
  // is not consulted for it.
  if (!IsRemote(listener)) {
    return {};
  }
  const CallOutcome& outcome = LastCallOutcome();
  switch (outcome.cause) {
    case CallCause::kOk:
      return {};
    case CallCause::kPeerClosed:
      return kConnectionEnded;
    case CallCause::kTimedOut:
      return "a listener call timed out";
    default:
      Log(kWarning, "a listener call failed: " + outcome.text);
      return {};
  }
}

ResourceNotifyType NotifyTypeOf(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::ChildRemoved:
      return RESOURCENOTIFYTYPE_REMOVED;
    case ChangeKind::ChildReplaced:
      return RESOURCENOTIFYTYPE_REPLACED;
    case ChangeKind::ResourceUpdated:
      return RESOURCENOTIFYTYPE_UPDATED;
    // post() deals with Discarded and AttributeWritten before it asks for a type, so the kinds
    // that arrive here and are not listed above are reported as added.
    default:
      return RESOURCENOTIFYTYPE_ADDED;
  }
}

}  // namespace

TreeLock::TreeLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // The default kind lets a steady stream of readers hold off a writer indefinitely. With this one
  // a waiting writer goes ahead of new readers, so a thread that holds the lock shared must not
  // lock it shared again: with a writer waiting in between, both would wait forever.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

TreeLock::~TreeLock() {
  pthread_rwlock_destroy(&lock_);
}

// The initialisers read options_, as the argument has been moved from, and members are built in
// the order of their declaration. options_ must therefore stay declared before store_, tree_ and
// deliveries_, and store_ before tree_.
Service::Service(const std::string& databasePath, ServiceOptions options)
    : options_(std::move(options)),
      store_(databasePath, options_.busyTimeoutMs),
      tree_(std::make_unique<ResourceTree>(store_, options_.maxTreeDepth)),
      deliveries_(
          options_.delivery, [this](ClientKey client) { dropClient(client); },
          [](int priority, const std::string& line) {
            Log(static_cast<Priority>(priority), line);
          }) {
  store_.beginBatch();
}

Service::~Service() {
  // The queue's callback captures this and reaches the listener records through dropClient(), so
  // the queue is stopped before members start to be destroyed.
  deliveries_.stop(std::chrono::milliseconds(0));
}

// Gives the same object for a uid as long as someone holds it, and a fresh one after that. The uid
// is not checked against the tree. The service must be owned by a shared_ptr, as
// shared_from_this() throws otherwise.
std::shared_ptr<IResource> Service::resource(int uid) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // For a new uid this inserts an empty weak pointer, whose lock() gives null just as an expired
  // one does, so both cases take the same branch.
  std::weak_ptr<IResource>& slot = objects_[uid];
  std::shared_ptr<IResource> object = slot.lock();
  if (!object) {
    object = std::make_shared<ResourceObject>(shared_from_this(), uid);
    slot = object;
    // Now and then drop the entries of objects no client holds any more.
    if (++objectsMade_ % 256 == 0) {
      // Runs when the 256th, 512th and so on object is made. The entry filled just above survives,
      // because the local pointer still holds its object.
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

// Gives nullopt for null, for another implementation of IResource and for a handle of a different
// Service, so a caller has one check to make for all three.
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
  // A secret attribute asked for without the secret channel looks the same as one that does not
  // exist.
  if (!attribute || (attribute->flags.secret && !secretChannel)) {
    return std::nullopt;
  }
  return form == Form::Converted ? Normalise(attribute->value) : attribute->value;
}

// Leads from a path to a pair of resource uid and attribute id. With "/1/20:5" the ids 1 and 20
// are resolved from fromUid and 5 is passed on unchecked: the resource exists, the attribute may
// not. Use the pair within the same tree access, as a later change may remove the resource.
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
  // The path is resolved and the value read in one callback, on the same view of the tree, so the
  // resource cannot go away between the two steps.
  auto value = read([&](const ResourceTree& tree) -> std::optional<std::string> {
    auto target = locate(tree, fromUid, path, kind);
    return target ? read(tree, target->first, target->second, form, secretChannel) : std::nullopt;
  });
  found = value.has_value();
  return value.value_or("");
}

bool Service::writeByPath(int fromUid, const std::string& path, PathKind kind,
                          const std::string& value, bool secretChannel) {
  return write([&](ResourceTree& tree, Changes& changes) {
    auto target = locate(tree, fromUid, path, kind);
    WriteOptions options;
    options.secretChannel = secretChannel;
    // A path that is malformed or leads to no resource gives false before the tree's write is
    // tried.
    return target && tree.write({{target->first, target->second, value}}, options, changes);
  });
}

// One waiting caller commits for all. If A is committing while B and C have changes in the next
// batch, both sleep; when A ends, one of them commits that batch and the other finds it done. Call
// it without storeMutex_ or commitMutex_ held, as both are locked here.
void Service::awaitCommit(const std::shared_ptr<Batch>& batch) {
  std::unique_lock<std::mutex> lock(commitMutex_);
  while (!batch->done) {
    if (committing_) {
      commitDone_.wait(lock);
      continue;
    }
    committing_ = true;
    // finishBatch() locks commitMutex_ while storeMutex_ is held, so this thread must let go of it
    // first; it would otherwise block on its own lock. committing_ keeps other callers from
    // starting a commit meanwhile.
    lock.unlock();
    // The changes that piled up during the last commit are on their way in (one of them is this
    // caller's, which is in already): let them join this commit, for a moment at most.
    const auto joinUntil = std::chrono::steady_clock::now() + kJoinWait;
    // The time limit matters as much as the count: with new changes arriving all the time,
    // arriving_ might not reach zero, and the callers already waiting would not be answered.
    while (arriving_.load() > 0 && std::chrono::steady_clock::now() < joinUntil) {
      std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> storeLock(storeMutex_);
      // The commit and the switch to a new batch happen under one hold of storeMutex_, so no
      // change can slip into a batch that has been committed but not yet replaced.
      finishBatch(commitOpenBatch());
    }
    lock.lock();
    committing_ = false;
    // Callers of the next batch may be waiting for this commit to end: one of them commits next.
    commitDone_.notify_all();
  }
  // The result belongs to the batch, so each caller waiting on it throws the same failure,
  // whichever thread ran the commit.
  if (batch->failure) {
    throw StorageFailure(std::string("change not made: ") + DescribeCause(*batch->failure));
  }
}

// Returns nullopt on success and the cause on failure; the caller holds storeMutex_ and passes the
// result to finishBatch(). The tree lock is taken only for the parts that touch the tree or the
// listener records, not during the write to disk, so readers are not held up by it.
std::optional<StoreCause> Service::commitOpenBatch() {
  try {
    store_.commitBatch();
  } catch (const std::runtime_error& error) {
    Log(kError, std::string("cannot commit: ") + error.what());
    std::unique_lock<TreeLock> treeLock(treeMutex_);
    undoBatch();
    const auto* stored = dynamic_cast<const StoreError*>(&error);
    return stored ? stored->cause() : StoreCause::kOther;
  }
  tree_->committed();
  // These listeners sat on resources discarded in this batch. The commit makes the removal final,
  // so restore() will not need them any more.
  if (!heldResourceListeners_.empty() || !heldAttributeListeners_.empty()) {
    std::unique_lock<TreeLock> treeLock(treeMutex_);  // for the clients' records
    release(heldResourceListeners_);
    release(heldAttributeListeners_);
  }
  // Under the store mutex still, so that calls queued by later changes come after these.
  deliveries_.post(std::move(staged_));
  // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly
  // before the next batch adds to it.
  staged_.clear();
  return std::nullopt;
}

// Turns a store error into the exception for the caller to throw. If the batch survived, only this
// change fails and the others can still be committed. If the batch is lost, all of it is undone
// and those waiting for it get the same cause. No lock is taken for undoBatch() here, so the
// caller must already hold storeMutex_ and the tree lock exclusively.
StorageFailure Service::changeFailed(const std::runtime_error& error) {
  Log(kError, std::string("change not made: ") + error.what());
  const auto* stored = dynamic_cast<const StoreError*>(&error);
  const StoreCause cause = stored ? stored->cause() : StoreCause::kOther;
  if (store_.batchLost()) {
    Log(kError, "the changes committed together with it are not made either");
    undoBatch();
    finishBatch(cause);
  }
  return StorageFailure(std::string("change not made: ") + DescribeCause(cause));
}

// Needs storeMutex_ and the exclusive tree lock. Store, tree and listeners go back together, so
// that listeners of a discarded resource are registered again once the resource is back. The
// staged calls are thrown away because they tell of changes that did not last; staged operations
// are left for finishBatch() to answer.
void Service::undoBatch() {
  store_.abandonBatch();
  tree_->rollBack();
  restore(heldResourceListeners_, resourceListeners_);
  restore(heldAttributeListeners_, attributeListeners_);
  staged_.clear();
}

void Service::finishBatch(std::optional<StoreCause> failure) {
  // Whatever became of the changes, the operations waited for them: they are answered now.
  if (!stagedOperations_.empty()) {
    // On success commitOpenBatch() has already posted the batch's notifications, so an operation's
    // answer is queued behind them.
    deliveries_.post(std::move(stagedOperations_));
    stagedOperations_.clear();
  }
  // Waiting callers hold their own pointer to the old batch and read its result from there. The
  // new one is in place before they are woken, so a change made next does not join a finished
  // batch.
  std::shared_ptr<Batch> finished = std::move(openBatch_);
  openBatch_ = std::make_shared<Batch>();
  std::lock_guard<std::mutex> lock(commitMutex_);
  finished->done = true;
  finished->failure = failure;
  commitDone_.notify_all();
}

template <>
Service::Registry<INotifyResource>& Service::listeners() {
  return resourceListeners_;
}

template <>
Service::Registry<INotifyAttribute>& Service::listeners() {
  return attributeListeners_;
}

// Marks an entry in a client's record with its listener type, since the record stores both types
// in one set. dropClient() reads the mark to choose the registry, so the two values must differ.
template <>
constexpr int Service::kindOf<INotifyAttribute>() {
  return 0;
}

template <>
constexpr int Service::kindOf<INotifyResource>() {
  return 1;
}

// Both listener types count towards one limit: 3 resource listeners and 2 attribute listeners on a
// uid make 5. Listeners held for an uncommitted removal are not included.
std::size_t Service::listenersOn(int uid) const {
  std::size_t count = 0;
  if (auto it = resourceListeners_.find(uid); it != resourceListeners_.end()) {
    count += it->second.size();
  }
  if (auto it = attributeListeners_.find(uid); it != attributeListeners_.end()) {
    count += it->second.size();
  }
  return count;
}

template <class Listener>
void Service::forgetEntry(ClientKey client, int uid, const Listener* listener) {
  auto it = clientListeners_.find(client);
  if (it == clientListeners_.end()) {
    return;
  }
  it->second.entries.erase(ClientEntry(kindOf<Listener>(), uid, listener));
  // A record without entries is removed, and its refused mark goes with it, so a later refusal of
  // that client is logged again.
  if (it->second.entries.empty()) {
    clientListeners_.erase(it);
  }
}

template <class Listener>
void Service::addListener(int uid, std::shared_ptr<Listener> listener) {
  if (!listener) {
    return;
  }
  const ClientKey client = PeerIdentity(listener);
  if (!deliveries_.attach(client, listener)) {
    return;
  }
  std::string refusal;
  {
    std::unique_lock<TreeLock> lock(treeMutex_);
    // Checked under the tree lock: a drop marks the client before it takes the lock to forget
    // its listeners, so a listener added here is either refused or forgotten by that drop.
    if (!tree_->exists(uid) || !deliveries_.live(client)) {
      return;
    }
    // The subscript creates an empty entry if the uid has none, and so does the one for the
    // client's record below. That is why the refusal path removes both again when they are still
    // empty.
    auto& onResource = listeners<Listener>()[uid];
    if (onResource.count(listener.get()) != 0) {
      return;  // registered once however often it is given
    }
    ClientListeners& mine = clientListeners_[client];
    const std::size_t onUid = listenersOn(uid);
    if (mine.entries.size() < options_.listeners.perClient &&
        onUid < options_.listeners.perResource) {
      mine.entries.emplace(kindOf<Listener>(), uid, listener.get());
      // Taken before the listener is moved into the registration, which leaves the local pointer
      // null.
      const Listener* key = listener.get();
      onResource.emplace(key, Registration<Listener>{std::move(listener), client});
      return;
    }
    if (onResource.empty()) {
      listeners<Listener>().erase(uid);
    }
    // One warning per client record, so a client that keeps asking past its bound does not fill
    // the log. The text is built here, while the counts are protected, and logged after the lock
    // is released.
    if (!mine.refused) {
      mine.refused = true;
      refusal = mine.entries.size() >= options_.listeners.perClient
                    ? "it has " + std::to_string(mine.entries.size()) +
                          " listeners, the most a client may have"
                    : "resource " + std::to_string(uid) + " has " + std::to_string(onUid) +
                          " listeners, the most a resource may have";
    }
    if (mine.entries.empty()) {
      clientListeners_.erase(client);
    }
  }
  // The refused listener goes here, with no lock held (a client's first one: a call to it).
  if (!refusal.empty()) {
    Log(kWarning,
        "refused the listeners of client on " + ServedClient() + " past its bound: " + refusal);
  }
}

// Finds the listener by address, the key it was added under. An unknown uid or listener is
// ignored, so removing twice does no harm.
template <class Listener>
void Service::removeListener(int uid, const std::shared_ptr<Listener>& listener) {
  std::unique_lock<TreeLock> lock(treeMutex_);
  auto& all = listeners<Listener>();
  auto it = all.find(uid);
  if (it == all.end()) {
    return;
  }
  auto registered = it->second.find(listener.get());
  if (registered == it->second.end()) {
    return;
  }
  Registration<Listener>& removed = registered->second;
  // The client and key are read from the registration, so the record is updated before the entry
  // is erased. The stored reference is handed to the delivery queue instead of being dropped here
  // under the tree lock.
  forgetEntry(removed.client, uid, registered->first);
  deliveries_.release(removed.client, std::move(removed.listener));
  it->second.erase(registered);
  if (it->second.empty()) {
    all.erase(it);
  }
}

// The template bodies are in this source file, so other files can link only to the versions
// instantiated here. A further listener type would need its own lines here and its own listeners()
// and kindOf().
template void Service::addListener(int, std::shared_ptr<INotifyResource>);
template void Service::addListener(int, std::shared_ptr<INotifyAttribute>);
template void Service::removeListener(int, const std::shared_ptr<INotifyResource>&);
template void Service::removeListener(int, const std::shared_ptr<INotifyAttribute>&);

// Takes all listeners off a resource that is going away. With staged set they move to held, where
// restore() can fetch them if the batch fails; without it they are released at once. In the staged
// case the local registry stays empty and the release below does nothing.
template <class Listener>
void Service::discard(Registry<Listener>& all, Registry<Listener>& held, int uid, bool staged) {
  auto it = all.find(uid);
  if (it == all.end()) {
    return;
  }
  // Held, they stay in their clients' records: a drop meanwhile forgets those.
  Registry<Listener> now;
  (staged ? held : now)[uid] = std::move(it->second);
  all.erase(it);
  release(now);
}

// Needs the exclusive tree lock, because it edits the clients' records. The registry is cleared
// only after the loop, so the iteration stays valid.
template <class Listener>
void Service::release(Registry<Listener>& all) {
  for (auto& [uid, onResource] : all) {
    for (auto& [key, registration] : onResource) {
      forgetEntry(registration.client, uid, key);
      deliveries_.release(registration.client, std::move(registration.listener));
    }
  }
  all.clear();
}

template <class Listener>
void Service::restore(Registry<Listener>& held, Registry<Listener>& all) {
  for (auto& [uid, onResource] : held) {
    for (auto& [key, registration] : onResource) {
      // A client dropped meanwhile has been told its listeners are gone.
      if (deliveries_.live(registration.client)) {
        // discard() left the listener in its client's record, so putting it back in the registry
        // is all that is needed.
        all[uid].emplace(key, std::move(registration));
      } else {
        // dropClient() searches only the live registries, so a held listener of a dropped client
        // is let go here. If the record is already gone, forgetEntry() does nothing.
        forgetEntry(registration.client, uid, key);
        deliveries_.release(registration.client, std::move(registration.listener));
      }
    }
  }
  held.clear();
}

// Turns changes into listener calls, in the order they were made. With staged set the calls wait
// in staged_ for the commit; otherwise they are posted together at the end. A Discarded change
// takes its listeners away from that point on, while calls built earlier in the loop keep their
// own reference to the listener.
void Service::post(const Changes& changes, bool staged) {
  std::vector<std::pair<ClientKey, Delivery>> calls;
  std::vector<std::pair<ClientKey, Delivery>>& out = staged ? staged_ : calls;
  for (const Change& change : changes) {
    if (change.kind == ChangeKind::Discarded) {
      discard(resourceListeners_, heldResourceListeners_, change.subjectUid, staged);
      discard(attributeListeners_, heldAttributeListeners_, change.subjectUid, staged);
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
      const std::string path = tree_->pathOf(change);
      // Built once, and only if somebody listens, then shared read-only by all the calls for this
      // change.
      auto data = std::make_shared<const NotifyAttributeData>(
          change.attributeId, change.listenerUid, change.value, number, path,
          change.deprecatedUsage, resource(change.listenerUid));
      // A value of 10 bytes and a path of 5 count as 256 + 10 + 5 = 271. Each listener's call is
      // charged in full, although they share the data.
      const std::size_t bytes = kCallOverhead + change.value.size() + path.size();
      for (const auto& [key, registration] : it->second) {
        Delivery delivery;
        delivery.call = [listener = registration.listener, data] {
          return Notify(listener, [&](INotifyAttribute& l) { l.notifyAttribute(*data); });
        };
        delivery.bytes = bytes;
        // Names listener, resource and attribute, so the queue can recognise calls that report the
        // same attribute to the same listener. Resource calls below set no such key.
        delivery.coalesce = CoalesceKey(key, change.listenerUid, change.attributeId);
        out.emplace_back(registration.client, std::move(delivery));
      }
      continue;
    }
    auto it = resourceListeners_.find(change.listenerUid);
    if (it == resourceListeners_.end()) {
      continue;
    }
    const std::string path = tree_->pathOf(change);
    auto data = std::make_shared<const NotifyResourceData>(NotifyTypeOf(change.kind),
                                                           change.resourceId, change.subjectUid,
                                                           path, resource(change.subjectUid));
    for (const auto& [key, registration] : it->second) {
      Delivery delivery;
      delivery.call = [listener = registration.listener, data] {
        return Notify(listener, [&](INotifyResource& l) { l.notifyResource(*data); });
      };
      delivery.bytes = kCallOverhead + path.size();
      out.emplace_back(registration.client, std::move(delivery));
    }
  }
  if (!calls.empty()) {
    deliveries_.post(std::move(calls));
  }
}

void Service::runOperation(const std::string& name,
                           std::shared_ptr<IServerOperationMonitor> monitor) {
  // Every change is on disk when its call returns, so "sync" has nothing left to do but say so,
  // after the changes already made.
  const bool known = name == "sync";
  if (!known) {
    Log(kWarning, "unknown operation '" + name + "'");
  }
  if (!monitor) {
    return;
  }
  const ClientKey client = PeerIdentity(monitor);
  if (!deliveries_.attach(client, monitor)) {
    return;
  }
  Delivery delivery;
  // The copied pointer keeps the monitor alive until the call has run, even if the client lets go
  // of it first.
  delivery.call = [monitor, known] {
    return Notify(monitor, [&](IServerOperationMonitor& m) { m.notifyOperation(known); });
  };
  delivery.bytes = kCallOverhead;
  // Held across both the test and the queuing. Otherwise a commit could finish in between, and the
  // answer would be staged for a batch that is already over and wait for the next one.
  std::lock_guard<std::mutex> storeLock(storeMutex_);
  // After the changes made before it: with them, once they are committed (or undone).
  if (store_.batchPending()) {
    stagedOperations_.emplace_back(client, std::move(delivery));
  } else {
    deliveries_.post(client, std::move(delivery));
  }
}

// Removes all of a client's registered listeners, going by its record instead of searching every
// resource. It takes the tree lock itself, so the caller must not hold it.
void Service::dropClient(ClientKey client) {
  std::vector<std::shared_ptr<void>> dropped;  // let go after the lock
  std::unique_lock<TreeLock> lock(treeMutex_);
  auto mine = clientListeners_.find(client);
  if (mine == clientListeners_.end()) {
    return;
  }
  auto forget = [&](auto& all, int uid, const void* key) {
    auto it = all.find(uid);
    // Not finding the uid is normal: its listeners may be held for an uncommitted removal, and
    // release() or restore() then deals with them.
    if (it == all.end()) {
      return;
    }
    using Key = typename std::decay_t<decltype(it->second)>::key_type;
    // The record stores the address without its type, so it is cast back to the key type of the
    // registry being searched.
    auto registered = it->second.find(static_cast<Key>(key));
    if (registered != it->second.end()) {
      dropped.push_back(std::move(registered->second.listener));
      it->second.erase(registered);
    }
    if (it->second.empty()) {
      all.erase(it);
    }
  };
  for (const auto& [kind, uid, key] : mine->second.entries) {
    if (kind == kindOf<INotifyAttribute>()) {
      forget(attributeListeners_, uid, key);
    } else {
      forget(resourceListeners_, uid, key);
    }
  }
  // Erased only after the loop, which walks the record's own entries. For the same reason the
  // lambda does not call forgetEntry(), which would change that set during the walk.
  clientListeners_.erase(mine);
  lock.unlock();
}

// Counts from the clients' records, not the registries, so listeners held for an uncommitted
// removal are included.
std::size_t Service::listenerCount() {
  std::shared_lock<TreeLock> lock(treeMutex_);
  std::size_t count = 0;
  for (const auto& [client, mine] : clientListeners_) {
    count += mine.entries.size();
  }
  return count;
}

void Service::shutdown() {
  // Stopped first and without the tree lock, since a client drop still running in the queue needs
  // that lock to finish.
  deliveries_.stop(options_.stopGrace);
  Registry<INotifyResource> resources;
  Registry<INotifyAttribute> attributes;
  {
    std::unique_lock<TreeLock> lock(treeMutex_);
    // Swapped into locals declared outside the locked block, so the last references to listeners
    // are let go after the lock is released.
    resources.swap(resourceListeners_);
    attributes.swap(attributeListeners_);
    clientListeners_.clear();
  }
}

}  // namespace vornak::iface::karvi::example
