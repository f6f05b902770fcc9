/*
 * Implements the resource service in memory: a tree of resources with text attributes, sessions
 * that address it by path, and an entry object that creates the root and hands out sessions
 * sharing it. One recursive mutex per tree guards children, attributes and listeners, and methods
 * ending in Locked expect the caller to hold it. Changes follow one pattern: alter the tree and
 * copy the listener list under the lock, release it, then call the listeners. Ownership runs
 * downwards through the children, while links to the parent and to the root are weak.
 */
#include "karvitest/memory_service.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace karvitest {

namespace {

// Counts resources, sessions and entry objects together, so a test can tell whether releasing its
// references really destroyed them. Atomic because the objects may be created and destroyed on
// different threads.
std::atomic<int> liveObjects{0};

// Strips spaces and tabs at both ends only; line breaks and inner blanks stay. Text made of blanks
// alone becomes empty.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return std::string();
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "/a/b/7" → ("/a/b", 7), "b/7" → ("b", 7), "7" → ("", 7); false when the last segment is not
// a number.
bool SplitAttributePath(const std::string& path, std::string& resourcePath, int& attributeId) {
  const auto slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  // A path that is empty or ends in a slash has no last segment. strtol would stop at the
  // terminator there and the check below would take it for id 0.
  if (start == path.size()) {
    return false;
  }
  char* end = nullptr;
  const long id = std::strtol(path.c_str() + start, &end, 10);
  if (*end != '\0') {
    return false;
  }
  attributeId = static_cast<int>(id);
  // "/7" has its only slash at position 0, so the resource path is "/" and not empty. The
  // difference matters: empty means the resource that was asked, "/" means the root.
  resourcePath = slash == std::string::npos ? std::string()
                 : slash == 0               ? "/"
                                            : path.substr(0, slash);
  return true;
}

}  // namespace

int LiveMemoryObjects() {
  return liveObjects.load();
}

struct MemoryTree {
  // Recursive because locked methods call others that lock again, such as ResolveLocked calling
  // getChildResourceByPath.
  std::recursive_mutex mutex;
  int nextUniqueId = 1;
  // Weak because each resource holds the tree by shared_ptr; a strong pointer back to the root
  // would form a cycle that is never freed.
  std::weak_ptr<MemoryResource> root;

  // The resource at `path`, or null; `path` is absolute ("/" for the root).
  std::shared_ptr<MemoryResource> Find(const std::string& path) {
    std::shared_ptr<MemoryResource> node = root.lock();
    if (!node || path.empty() || path[0] != '/') {
      return nullptr;
    }
    std::size_t start = 1;
    while (node && start < path.size()) {
      // Without another slash, find returns npos and min turns it into the path's end. For "/a/b"
      // the names are "a" (start 1, end 2) and "b" (start 3, end 4); start then becomes 5 and the
      // loop ends. A trailing slash, as in "/a/", still gives "a", and "/" runs no step and gives
      // the root.
      const auto end = std::min(path.find('/', start), path.size());
      const std::string name = path.substr(start, end - start);
      std::shared_ptr<MemoryResource> next;
      for (const auto& child : node->children_) {
        if (child->name_ == name) {
          next = child;
          break;
        }
      }
      // Null when no child has the name, which ends the loop and becomes the result.
      node = next;
      start = end + 1;
    }
    return node;
  }

  // Depth-first search that checks a node before its children. `node` must not be null, and the
  // caller holds the tree's mutex.
  std::shared_ptr<MemoryResource> FindUnique(const std::shared_ptr<MemoryResource>& node,
                                             int uniqueId) {
    if (node->uniqueId_ == uniqueId) {
      return node;
    }
    for (const auto& child : node->children_) {
      if (auto found = FindUnique(child, uniqueId)) {
        return found;
      }
    }
    return nullptr;
  }
};

MemoryResource::MemoryResource(std::shared_ptr<MemoryTree> tree, int id, std::string name,
                               karvi::ResourceProperties properties)
    : tree_(std::move(tree)),
      id_(id),
      uniqueId_(tree_->nextUniqueId++),
      name_(std::move(name)),
      properties_(std::move(properties)) {
  ++liveObjects;
}

MemoryResource::~MemoryResource() {
  --liveObjects;
}

// Sets up the tree directly: no listener is told and an existing child of the same name is not
// looked for. The name is independent of the id here, unlike in createChildResource.
std::shared_ptr<MemoryResource> MemoryResource::AddChild(const std::string& name, int id) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  auto child = std::make_shared<MemoryResource>(tree_, id, name, karvi::ResourceProperties());
  child->parent_ = shared_from_this();
  children_.push_back(child);
  return child;
}

void MemoryResource::PutAttribute(int attributeId, const std::string& value, bool secret) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  Attribute& attribute = attributes_[attributeId];
  attribute.value = value;
  // Passing false leaves an existing secret mark in place; it does not clear it. The value is
  // created or overwritten without a notice to listeners.
  if (secret) {
    attribute.properties.setSecret(true);
  }
}

// Counts registrations, so a listener added twice counts twice.
std::size_t MemoryResource::ListenerCount() const {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return attributeListeners_.size() + resourceListeners_.size();
}

int MemoryResource::IgnoredRequests() const {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return ignored_;
}

// Requests that have no effect in this implementation end here and are only counted, which lets a
// test see that they arrived.
void MemoryResource::Ignore() {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  ++ignored_;
}

// Built by walking up the parents. The root, like any resource without a parent, gives "/"; its
// child "a" gives "/a" without a doubled slash, and "b" below that gives "/a/b". The caller holds
// the mutex.
std::string MemoryResource::PathLocked() const {
  const auto parent = parent_.lock();
  if (!parent) {
    return "/";
  }
  const std::string above = parent->PathLocked();
  return (above == "/" ? above : above + "/") + name_;
}

int MemoryResource::getResourceId() {
  return id_;
}

std::string MemoryResource::getResourcePath() {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return PathLocked();
}

int MemoryResource::getNofChildResources() {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return static_cast<int>(children_.size());
}

std::shared_ptr<karvi::IResource> MemoryResource::createChildResource(
    int resourceId, const karvi::ResourceProperties& properties, bool& created) {
  std::shared_ptr<MemoryResource> child;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    // The decimal id serves as the name, so id 7 below the root is found at "/7". If that name is
    // taken, the existing child is returned with `created` false, the given properties are not
    // applied and no notice is sent.
    const std::string name = std::to_string(resourceId);
    for (const auto& existing : children_) {
      if (existing->name_ == name) {
        created = false;
        return existing;
      }
    }
    child = std::make_shared<MemoryResource>(tree_, resourceId, name, properties);
    child->parent_ = shared_from_this();
    children_.push_back(child);
  }
  created = true;
  // Sent after the inner block has released the lock, so a listener may call back into the tree,
  // even from another thread, without blocking on it.
  NotifyChild(karvi::RESOURCENOTIFYTYPE_ADDED, child);
  return child;
}

bool MemoryResource::addChildResource(std::shared_ptr<karvi::IResource> child) {
  // Only this service's own objects can join its tree; a proxy never arrives here as one.
  auto own = std::dynamic_pointer_cast<MemoryResource>(child);
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    // Refuses null, foreign implementations, the resource itself and a child that still has a
    // parent. To move a resource, remove it from its old parent first.
    if (!own || own.get() == this || !own->parent_.expired()) {
      return false;
    }
    own->parent_ = shared_from_this();
    children_.push_back(own);
  }
  NotifyChild(karvi::RESOURCENOTIFYTYPE_ADDED, own);
  return true;
}

bool MemoryResource::replaceChildResource(std::shared_ptr<karvi::IResource> oldChild,
                                          std::shared_ptr<karvi::IResource> newChild) {
  auto replacement = std::dynamic_pointer_cast<MemoryResource>(newChild);
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    // Children are compared by identity, not by id or name. The replacement must have no parent,
    // so replacing a child with itself is refused; otherwise it takes over the old child's
    // position.
    const auto found = std::find(children_.begin(), children_.end(), oldChild);
    if (found == children_.end() || !replacement || !replacement->parent_.expired()) {
      return false;
    }
    (*found)->parent_.reset();
    replacement->parent_ = shared_from_this();
    *found = replacement;
  }
  NotifyChild(karvi::RESOURCENOTIFYTYPE_REPLACED, replacement);
  return true;
}

bool MemoryResource::removeChildResource(std::shared_ptr<karvi::IResource> child) {
  std::shared_ptr<MemoryResource> removed;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    const auto found = std::find(children_.begin(), children_.end(), child);
    if (found == children_.end()) {
      return false;
    }
    // Keeps the child alive past the erase, which may drop the last other reference, so that the
    // notice can still carry it.
    removed = *found;
    removed->parent_.reset();
    children_.erase(found);
  }
  NotifyChild(karvi::RESOURCENOTIFYTYPE_REMOVED, removed);
  return true;
}

bool MemoryResource::removeChildResourceByAttributeValue(int attributeId,
                                                         const std::string& value) {
  bool found = false;
  auto child = FindChild(attributeId, value, Reading::Converted, found);
  // Search and removal lock separately. If another thread removes the child in between,
  // removeChildResource no longer finds it and the result is false.
  return found && removeChildResource(std::move(child));
}

void MemoryResource::resourceRequest25() {
  Ignore();
}

bool MemoryResource::hasParentResource() {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return !parent_.expired();
}

std::shared_ptr<karvi::IResource> MemoryResource::getParentResource(bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  auto parent = parent_.lock();
  found = parent != nullptr;
  return parent;
}

bool MemoryResource::hasChildResource(int index) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // number.
  return index >= 0 && static_cast<std::size_t>(index) < children_.size();
}

std::shared_ptr<karvi::IResource> MemoryResource::getChildResource(int index) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) {
    return nullptr;
  }
  return children_[static_cast<std::size_t>(index)];
}

std::shared_ptr<karvi::IResource> MemoryResource::getChildResourceByPath(const std::string& path,
                                                                         bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  // The path is taken relative to this resource even with a leading slash: from "/a", both "b" and
  // "/b" lead to "/a/b". An empty path gives "/a/", which is the resource itself.
  const std::string here = PathLocked();
  auto child =
      tree_->Find((here == "/" ? "" : here) + (path.empty() || path[0] != '/' ? "/" : "") + path);
  found = child != nullptr;
  return child;
}

std::shared_ptr<karvi::IResource> MemoryResource::FindChild(int attributeId,
                                                            const std::string& value,
                                                            Reading reading, bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  // The first match in child order wins. Only the stored text is trimmed for a converted reading,
  // not the value searched for. Secret attributes do not match, because neither reading used by
  // the callers may see them.
  for (const auto& child : children_) {
    std::string text;
    if (child->ReadLocked(attributeId, reading, text) && text == value) {
      found = true;
      return child;
    }
  }
  found = false;
  return nullptr;
}

std::shared_ptr<karvi::IResource> MemoryResource::getChildResourceByAttributeValue(
    int attributeId, const std::string& value, bool& found) {
  return FindChild(attributeId, value, Reading::Converted, found);
}

std::shared_ptr<karvi::IResource> MemoryResource::getChildResourceByUnconvertedAttributeValue(
    int attributeId, const std::string& value, bool& found) {
  return FindChild(attributeId, value, Reading::Unconverted, found);
}

std::shared_ptr<karvi::IResource> MemoryResource::getFirstChildResource(bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  found = !children_.empty();
  return found ? children_.front() : nullptr;
}

std::shared_ptr<karvi::IResource> MemoryResource::getNextChildResource(
    std::shared_ptr<karvi::IResource> current, bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  auto at = std::find(children_.begin(), children_.end(), current);
  // The increment runs only if `current` is a child, and the result must then still lie before the
  // end. After the last child, or for a resource that is not a child, `found` is false and the
  // iterator is not dereferenced.
  found = at != children_.end() && ++at != children_.end();
  return found ? *at : nullptr;
}

std::vector<std::shared_ptr<karvi::IResource>> MemoryResource::getAllChildResources() {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return std::vector<std::shared_ptr<karvi::IResource>>(children_.begin(), children_.end());
}

void MemoryResource::resourceRequest36() {
  Ignore();
}

// Shared by both listener lists. Null is ignored; adding the same listener again stores another
// entry, so it is then told twice about a change. The watch drops the entries when the listener's
// client goes away.
template <class Listener>
void MemoryResource::AddListener(std::vector<std::shared_ptr<Listener>>& listeners,
                                 const std::shared_ptr<Listener>& listener) {
  if (!listener) {
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    listeners.push_back(listener);
  }
  // Outside the lock: for a client already gone the notice runs at once, here.
  const void* const key = listener.get();
  karvi::PeerWatch watch = karvi::WatchPeer(listener, [weak = weak_from_this(), key] {
    if (const auto self = weak.lock()) {
      self->DropListenersOf(key);
    }
  });
  if (watch) {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    watches_.emplace(key, std::move(watch));
  }
}

void MemoryResource::DropListenersOf(const void* key) {
  // Released after the lock: the proxies send their releases, the watches cancel.
  std::vector<std::shared_ptr<karvi::INotifyAttribute>> attributes;
  std::vector<std::shared_ptr<karvi::INotifyResource>> resources;
  std::vector<karvi::PeerWatch> watches;
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  // Moves the entries of `key` from one list to the other. The stable partition keeps the
  // remaining listeners in the order they were added, which is also the order they are notified
  // in.
  const auto take = [key](auto& from, auto& into) {
    const auto end = std::stable_partition(from.begin(), from.end(),
                                           [key](const auto& each) { return each.get() != key; });
    into.assign(std::make_move_iterator(end), std::make_move_iterator(from.end()));
    from.erase(end, from.end());
  };
  take(attributeListeners_, attributes);
  take(resourceListeners_, resources);
  TakeUnusedWatchesLocked(key, watches);
}

// Gives up the watches for `key` once neither list holds that listener; as long as one entry is
// left, they must stay to clean it up. They are moved out, not destroyed, so that the caller can
// let them go after unlocking. The key is null when an unsubscribe call passed no listener.
void MemoryResource::TakeUnusedWatchesLocked(const void* key, std::vector<karvi::PeerWatch>& into) {
  const auto listens = [key](const auto& list) {
    return std::any_of(list.begin(), list.end(),
                       [key](const auto& each) { return each.get() == key; });
  };
  if (key == nullptr || listens(attributeListeners_) || listens(resourceListeners_)) {
    return;
  }
  const auto range = watches_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    into.push_back(std::move(it->second));
  }
  watches_.erase(range.first, range.second);
}

void MemoryResource::notifyAttributeRequest37(std::shared_ptr<karvi::INotifyAttribute> listener) {
  AddListener(attributeListeners_, listener);
}

void MemoryResource::notifyAttributeRequest38(std::shared_ptr<karvi::INotifyAttribute> listener) {
  // Declared before the lock: a listener that goes is a proxy whose release is sent only after
  // the lock is given back.
  std::vector<std::shared_ptr<karvi::INotifyAttribute>> removed;
  std::vector<karvi::PeerWatch> watches;
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  // Removes each registration of this listener at once, however often it was added. A listener
  // that is not registered leaves the list as it was.
  const auto end =
      std::stable_partition(attributeListeners_.begin(), attributeListeners_.end(),
                            [&listener](const auto& each) { return each != listener; });
  removed.assign(std::make_move_iterator(end), std::make_move_iterator(attributeListeners_.end()));
  attributeListeners_.erase(end, attributeListeners_.end());
  TakeUnusedWatchesLocked(listener.get(), watches);
}

void MemoryResource::notifyResourceRequest39(std::shared_ptr<karvi::INotifyResource> listener) {
  AddListener(resourceListeners_, listener);
}

void MemoryResource::notifyResourceRequest40(std::shared_ptr<karvi::INotifyResource> listener) {
  std::vector<std::shared_ptr<karvi::INotifyResource>> removed;  // released after the lock
  std::vector<karvi::PeerWatch> watches;
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  const auto end =
      std::stable_partition(resourceListeners_.begin(), resourceListeners_.end(),
                            [&listener](const auto& each) { return each != listener; });
  removed.assign(std::make_move_iterator(end), std::make_move_iterator(resourceListeners_.end()));
  resourceListeners_.erase(end, resourceListeners_.end());
  TakeUnusedWatchesLocked(listener.get(), watches);
}

void MemoryResource::notifyResourceRequest41(std::shared_ptr<karvi::INotifyResource>) {
  Ignore();
}
void MemoryResource::notifyResourceRequest42(std::shared_ptr<karvi::INotifyResource>) {
  Ignore();
}
void MemoryResource::notifyResourceRequest43(std::shared_ptr<karvi::INotifyResource>) {
  Ignore();
}
void MemoryResource::notifyResourceRequest44(std::shared_ptr<karvi::INotifyResource>) {
  Ignore();
}
void MemoryResource::notifyResourceRequest45(std::shared_ptr<karvi::INotifyResource>) {
  Ignore();
}
void MemoryResource::notifyResourceRequest46(std::shared_ptr<karvi::INotifyResource>) {
  Ignore();
}

bool MemoryResource::createAttribute(const karvi::AttributeItem& item) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  // An existing attribute is refused and keeps its value; use a setter to change it. Without
  // properties in the item, the defaults apply and the attribute is not secret. No listener is
  // notified.
  if (attributes_.count(item.getId()) != 0) {
    return false;
  }
  Attribute& attribute = attributes_[item.getId()];
  attribute.value = item.getValue();
  if (item.hasProperties()) {
    attribute.properties = item.getProperties();
  }
  return true;
}

bool MemoryResource::deleteAttribute(int attributeId) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return attributes_.erase(attributeId) != 0;
}

bool MemoryResource::hasAttribute(int attributeId) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  return attributes_.count(attributeId) != 0;
}

// The common gate for reading. A secret attribute answers only to Reading::Secret and an ordinary
// one only to the other two; on a mismatch or a missing id, `value` is left untouched. Getters
// that ignore the result therefore return their initial empty string.
bool MemoryResource::ReadLocked(int attributeId, Reading reading, std::string& value) const {
  const auto found = attributes_.find(attributeId);
  if (found == attributes_.end()) {
    return false;
  }
  const bool secret = found->second.properties.getOrDefaultSecret(false);
  if (secret != (reading == Reading::Secret)) {
    return false;
  }
  // Values are stored as written and trimmed here, at reading time: a stored " 5 " reads as "5"
  // converted and as " 5 " unconverted.
  value = reading == Reading::Converted ? Trimmed(found->second.value) : found->second.value;
  return true;
}

// A leading slash means from the root here, unlike in getChildResourceByPath. Without one the path
// starts at this resource, and an empty path is the resource itself.
std::shared_ptr<MemoryResource> MemoryResource::ResolveLocked(const std::string& resourcePath) {
  if (resourcePath.empty()) {
    return shared_from_this();
  }
  if (resourcePath[0] == '/') {
    return tree_->Find(resourcePath);
  }
  bool found = false;
  // The static cast is valid because the children are MemoryResource objects. `found` can be
  // ignored, as a failed search returns null.
  return std::static_pointer_cast<MemoryResource>(getChildResourceByPath(resourcePath, found));
}

std::string MemoryResource::getStringAttributeByPath(const std::string& path, bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  std::string value;
  std::string resourcePath;
  int attributeId = 0;
  found = false;
  if (SplitAttributePath(path, resourcePath, attributeId)) {
    const auto target = ResolveLocked(resourcePath);
    found = target && target->ReadLocked(attributeId, Reading::Converted, value);
  }
  return value;
}

std::string MemoryResource::getStringAttribute(int attributeId) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  std::string value;
  ReadLocked(attributeId, Reading::Converted, value);
  return value;
}

std::string MemoryResource::getStringAttributeSecret(int attributeId) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  std::string value;
  ReadLocked(attributeId, Reading::Secret, value);
  return value;
}

std::string MemoryResource::getStringAttributeUnconverted(int attributeId, bool& found) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  std::string value;
  found = ReadLocked(attributeId, Reading::Unconverted, value);
  return value;
}

int MemoryResource::getIntAttribute(int attributeId) {
  // A missing, secret or non-numeric value gives 0, and text after leading digits is ignored, so
  // "12x" gives 12.
  return std::atoi(getStringAttribute(attributeId).c_str());
}

bool MemoryResource::getBooleanAttribute(int attributeId) {
  const std::string value = getStringAttribute(attributeId);
  // The comparison is exact after trimming: "TRUE", "yes" and a missing attribute are all false.
  return value == "1" || value == "true";
}

// The setters for single attributes end here. The attribute must exist and its secret mark must
// equal `secret`, so an ordinary setter cannot overwrite a secret value, nor the reverse. A notice
// goes out even if the new value equals the old one.
bool MemoryResource::Write(int attributeId, const std::string& value, bool secret) {
  karvi::NotifyAttributeData change;
  std::vector<std::shared_ptr<karvi::INotifyAttribute>> listeners;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    const auto found = attributes_.find(attributeId);
    if (found == attributes_.end() ||
        found->second.properties.getOrDefaultSecret(false) != secret) {
      return false;
    }
    found->second.value = value;
    // For a secret, listeners learn that it changed but get an empty value.
    change = karvi::NotifyAttributeData(attributeId, uniqueId_, secret ? std::string() : value,
                                        std::nullopt, PathLocked(), false, shared_from_this());
    // The copy lets a listener unsubscribe during its own call without disturbing the loop. One
    // removed by another thread after this point can still receive this notice.
    listeners = attributeListeners_;
  }
  for (const auto& listener : listeners) {
    listener->notifyAttribute(change);
  }
  return true;
}

bool MemoryResource::setStringAttribute(int attributeId, const std::string& value) {
  return Write(attributeId, value, false);
}

bool MemoryResource::setStringAttributeSecret(int attributeId, const std::string& value) {
  return Write(attributeId, value, true);
}

bool MemoryResource::setStringAttributeUnconverted(int attributeId, const std::string& value) {
  // The same as the converted setter, since conversion happens only in ReadLocked.
  return Write(attributeId, value, false);
}

bool MemoryResource::setStringAttributeUnconvertedSecret(int attributeId,
                                                         const std::string& value) {
  return Write(attributeId, value, true);
}

bool MemoryResource::setIntAttribute(int attributeId, int value) {
  return Write(attributeId, std::to_string(value), false);
}

bool MemoryResource::setBooleanAttribute(int attributeId, bool value) {
  return Write(attributeId, value ? "1" : "0", false);
}

bool MemoryResource::deprecatedSetIntAttribute(int attributeId, int value) {
  return setIntAttribute(attributeId, value);
}

karvi::AttributeItem MemoryResource::ItemLocked(int attributeId, bool withProperties) const {
  // Throws std::out_of_range for an unknown id, so callers pass ids they have found under the same
  // lock. A secret keeps its entry but shows an empty value.
  const Attribute& attribute = attributes_.at(attributeId);
  const bool secret = attribute.properties.getOrDefaultSecret(false);
  return karvi::AttributeItem(attributeId, secret ? std::string() : Trimmed(attribute.value),
                              withProperties
                                  ? std::optional<karvi::AttributeProperties>(attribute.properties)
                                  : std::nullopt,
                              id_);
}

bool MemoryResource::getMultipleAttribute(const karvi::AttributeIds& ids,
                                          std::vector<karvi::AttributeItem>& items) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  bool all = true;
  for (int id : ids) {
    // Missing ids are skipped and make the result false, while the rest are still appended. A
    // secret attribute counts as present and comes with an empty value.
    if (attributes_.count(id) == 0) {
      all = false;
      continue;
    }
    items.push_back(ItemLocked(id, false));
  }
  return all;
}

std::vector<karvi::AttributeItem> MemoryResource::getAllAttributes(bool withProperties) {
  std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
  std::vector<karvi::AttributeItem> items;
  for (const auto& entry : attributes_) {
    items.push_back(ItemLocked(entry.first, withProperties));
  }
  return items;
}

bool MemoryResource::getMultipleAttributeByPath(const karvi::AttributePaths& paths,
                                                std::vector<karvi::AttributeItem>& items) {
  bool all = true;
  for (const std::string& path : paths) {
    bool found = false;
    // Each path is read under its own lock, so the values need not belong to one moment. A secret
    // attribute counts as not found here and yields no item, unlike in getMultipleAttribute.
    const std::string value = getStringAttributeByPath(path, found);
    all = all && found;
    if (found) {
      std::string resourcePath;
      int attributeId = 0;
      SplitAttributePath(path, resourcePath, attributeId);
      items.emplace_back(attributeId, value, std::nullopt, id_);
    }
  }
  return all;
}

bool MemoryResource::setMultipleAttribute(const std::vector<karvi::AttributeItem>& items) {
  bool all = true;
  for (const auto& item : items) {
    // The setter stands before `all` on purpose: with the operands swapped, the first failure
    // would skip the remaining writes. As written, later items are still set and the result
    // reports whether each one succeeded.
    all = setStringAttribute(item.getId(), item.getValue()) && all;
  }
  return all;
}

bool MemoryResource::setMultipleAttributeByPath(
    const std::vector<karvi::AttributeItemByPath>& items) {
  bool all = true;
  for (const auto& item : items) {
    std::string resourcePath;
    int attributeId = 0;
    std::shared_ptr<MemoryResource> target;
    if (SplitAttributePath(item.getPath(), resourcePath, attributeId)) {
      // The lock covers only the search for the target. Writing under it would call the listeners
      // with the mutex held.
      std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
      target = ResolveLocked(resourcePath);
    }
    all = target && target->setStringAttribute(attributeId, item.getValue()) && all;
  }
  return all;
}

int MemoryResource::getUniqueIdentifier() {
  return uniqueId_;
}

void MemoryResource::resourceRequest69(int) {
  Ignore();
}

// Call this without holding the mutex: it locks only to build the notice and copy the list, then
// calls the listeners unlocked. They hear of changes to the direct children of this resource, not
// of deeper ones.
void MemoryResource::NotifyChild(karvi::ResourceNotifyType type,
                                 const std::shared_ptr<MemoryResource>& child) {
  karvi::NotifyResourceData change;
  std::vector<std::shared_ptr<karvi::INotifyResource>> listeners;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex);
    change =
        karvi::NotifyResourceData(type, child->id_, child->uniqueId_, child->PathLocked(), child);
    listeners = resourceListeners_;
  }
  for (const auto& listener : listeners) {
    listener->notifyResource(change);
  }
}

MemorySession::MemorySession(std::shared_ptr<MemoryResource> root) : root_(std::move(root)) {
  ++liveObjects;
}

MemorySession::~MemorySession() {
  --liveObjects;
}

void MemorySession::serverSessionRequest4() {}

std::shared_ptr<karvi::IResource> MemorySession::getRoot() {
  return root_;
}

std::shared_ptr<karvi::IResource> MemorySession::getResourceByPath(const std::string& path,
                                                                   bool& found) {
  if (path == "/") {
    found = true;
    return root_;
  }
  // Relative to the root, "a/b" and "/a/b" name the same resource, and an empty path also gives
  // the root.
  return root_->getChildResourceByPath(path, found);
}

std::shared_ptr<karvi::IResource> MemorySession::getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                                               bool& found) {
  // The lambda keeps the lock to the search alone; the shared pointer it returns keeps the
  // resource alive afterwards.
  auto resource = [&] {
    std::lock_guard<std::recursive_mutex> lock(root_->tree_->mutex);
    return root_->tree_->FindUnique(root_, uniqueIdentifier);
  }();
  found = resource != nullptr;
  return resource;
}

std::string MemorySession::getStringAttributeByPath(const std::string& path, bool& found) {
  return root_->getStringAttributeByPath(path, found);
}

bool MemorySession::setStringAttributeByPath(const std::string& path, const std::string& value) {
  // Goes through the list form with a single item, so path splitting, the refusal of secrets and
  // the notices are the same as there.
  return root_->setMultipleAttributeByPath({karvi::AttributeItemByPath(path, value, std::nullopt)});
}

std::string MemorySession::getStringAttributeByPathUnconverted(const std::string& path,
                                                               bool& found) {
  std::string resourcePath;
  int attributeId = 0;
  found = false;
  if (!SplitAttributePath(path, resourcePath, attributeId)) {
    return std::string();
  }
  bool resourceFound = false;
  // For a path such as "7" the resource path is empty, which leads to the root, as "/7" does.
  // `found` stays false unless the attribute itself can be read: a resource that exists is not
  // enough.
  auto target = getResourceByPath(resourcePath, resourceFound);
  return resourceFound ? target->getStringAttributeUnconverted(attributeId, found) : std::string();
}

std::string MemorySession::getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                                     bool& found) {
  std::string resourcePath;
  int attributeId = 0;
  found = false;
  bool resourceFound = false;
  if (SplitAttributePath(path, resourcePath, attributeId)) {
    auto target = getResourceByPath(resourcePath, resourceFound);
    if (resourceFound) {
      found = target->hasAttribute(attributeId);
      return target->getStringAttributeSecret(attributeId);
    }
  }
  return std::string();
}

bool MemorySession::setStringAttributeByPathUnconverted(const std::string& path,
                                                        const std::string& value) {
  return setStringAttributeByPath(path, value);
}

bool MemorySession::setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                              const std::string& value) {
  std::string resourcePath;
  int attributeId = 0;
  bool found = false;
  if (!SplitAttributePath(path, resourcePath, attributeId)) {
    return false;
  }
  auto target = getResourceByPath(resourcePath, found);
  // Fails for an attribute that is not marked secret, by the check in Write.
  return found && target->setStringAttributeSecret(attributeId, value);
}

void MemorySession::operationRequest14(const std::string&,
                                       std::shared_ptr<karvi::IServerOperationMonitor> monitor) {
  if (monitor) {
    // Reports success at once, on the calling thread and before this method returns; the text
    // argument is not used.
    monitor->notifyOperation(true);
  }
}

std::shared_ptr<karvi::IResource> MemorySession::createResource(
    int resourceId, const karvi::ResourceProperties& properties, bool& created) {
  return root_->createChildResource(resourceId, properties, created);
}

// The root gets id 0, an empty name and, as the first resource of a new tree, unique id 1.
MemoryPersist::MemoryPersist()
    : root_(std::make_shared<MemoryResource>(std::make_shared<MemoryTree>(), 0, std::string(),
                                             karvi::ResourceProperties())) {
  // Possible only now, because the root needs the tree in order to be constructed. Until this is
  // set, Find returns null for any path.
  root_->tree_->root = root_;
  ++liveObjects;
}

MemoryPersist::~MemoryPersist() {
  --liveObjects;
}

std::shared_ptr<karvi::IServerSession> MemoryPersist::registerClient(
    const std::string& clientName) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(clientName);
  }
  // Sessions share one root, so what one client changes the others see. The name is only recorded,
  // and the same name may register again. The list of names has its own mutex, separate from the
  // tree's.
  return std::make_shared<MemorySession>(root_);
}

std::vector<std::string> MemoryPersist::Clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

void MemoryPersist::Register(std::shared_ptr<karvi::IPersist> implementation) {
  RegisterServer(std::move(implementation));
}

void MemoryPersist::RegisterUsingBrokers(std::shared_ptr<karvi::IPersist> implementation,
                                         std::shared_ptr<karvi::InterfaceBrokers> brokers) {
  RegisterServerUsingBrokers(std::move(implementation), std::move(brokers));
}

void MemoryPersist::Unregister() {
  UnregisterServer();
}

}  // namespace karvitest
