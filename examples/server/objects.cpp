/*
 * Answers the calls that clients make on sessions and resources by turning them into operations on
 * one shared Service. A resource object holds just the service and a uid, so what it reports comes
 * from the tree: reads run in a callback given to Service::read, changes in one given to
 * Service::write, which adds a Changes object for the tree's operations. Resource objects passed
 * in by clients are first turned into uids, and uids found in the tree become objects after the
 * callback has returned. Session paths start at the root, resource paths at the resource itself.
 * The server object creates the service and shares it with its sessions.
 */
#include "objects.h"

#include <algorithm>

namespace vornak::iface::karvi::example {

namespace {

// The values are matched by position, so their order must follow the fields of ResourceFlags; a
// swap of two could compile unnoticed.
ResourceFlags FlagsOf(const ResourceProperties& p) {
  return {p.getDynamicList(), p.getAccess(), p.getTemporary(), p.getBackup()};
}

// An item without properties gets the server's defaults (AttributeFlags): notification on,
// access inherited from the resource, stored, not secret.
AttributeFlags FlagsOf(const AttributeItem& item) {
  if (!item.hasProperties()) {
    return {};
  }
  const AttributeProperties p = item.getProperties();
  // The secret flag may be absent from a client's properties, and then counts as false; the other
  // flags are read as they are.
  return {p.getNotification(), p.getAccess(), p.getTemporary(), p.getBackup(),
          p.getOrDefaultSecret(false)};
}

// The way back from the stored flags: access and backup are cast to the interface's enums again,
// and the secret flag is filled in even if the client had left it out.
AttributeProperties PropertiesOf(const AttributeFlags& f) {
  return AttributeProperties(f.notification, static_cast<AccessType>(f.access), f.temporary,
                             static_cast<BackupType>(f.backup), f.secret);
}

// The item a bulk read answers with. A secret attribute's value is left empty: it travels
// only through the *Secret methods.
AttributeItem ItemOf(int uid, int id, const Attribute& a, bool withProperties) {
  // Stays unset when the caller wants values only, so that a client can tell properties not asked
  // for from default ones.
  std::optional<AttributeProperties> properties;
  if (withProperties) {
    properties = PropertiesOf(a.flags);
  }
  // The attribute id goes first and the resource's uid last, the reverse of this function's
  // parameters; both are plain ints, so the compiler would not notice a mix-up.
  return AttributeItem(id, a.flags.secret ? "" : Normalise(a.value), std::move(properties), uid);
}

}  // namespace

// The shared pointer keeps the service alive for as long as the object is held. The uid is taken
// as given, without a look into the tree.
ResourceObject::ResourceObject(std::shared_ptr<Service> service, int uid)
    : service_(std::move(service)), uid_(uid) {}

int ResourceObject::getResourceId() {
  return service_->read([&](const ResourceTree& tree) { return tree.resourceIdOf(uid_); });
}

// Worked out from the tree on each call, so that an object handed out before a move reports the
// path that holds after it.
std::string ResourceObject::getResourcePath() {
  return service_->read([&](const ResourceTree& tree) { return tree.pathOf(uid_); });
}

int ResourceObject::getNofChildResources() {
  return service_->read(
      [&](const ResourceTree& tree) { return static_cast<int>(tree.childrenOf(uid_).size()); });
}

std::shared_ptr<IResource> ResourceObject::createChildResource(int resourceId,
                                                               const ResourceProperties& properties,
                                                               bool& created) {
  auto uid = service_->write([&](ResourceTree& tree, Changes& changes) {
    return tree.createChild(uid_, resourceId, FlagsOf(properties), changes);
  });
  // The object is fetched only after the write has returned, and this lookup is also what sets
  // `created`, from the uid the write gave back.
  return service_->resource(uid, created);
}

bool ResourceObject::addChildResource(std::shared_ptr<IResource> child) {
  auto childUid = service_->uidOf(child);
  // An object that has no uid here gives false before a write begins; the same test guards the
  // dereference inside the callback.
  return childUid && service_->write([&](ResourceTree& tree, Changes& changes) {
    return tree.move(*childUid, uid_, std::nullopt, changes);
  });
}

bool ResourceObject::replaceChildResource(std::shared_ptr<IResource> oldChild,
                                          std::shared_ptr<IResource> newChild) {
  // Both objects must resolve to uids, else nothing is attempted. The exchange is then one tree
  // operation in one write, not a removal followed by an addition.
  auto oldUid = service_->uidOf(oldChild);
  auto newUid = service_->uidOf(newChild);
  return oldUid && newUid && service_->write([&](ResourceTree& tree, Changes& changes) {
    return tree.replace(uid_, *oldUid, *newUid, changes);
  });
}

bool ResourceObject::removeChildResource(std::shared_ptr<IResource> child) {
  auto childUid = service_->uidOf(child);
  return childUid && service_->write([&](ResourceTree& tree, Changes& changes) {
    // The parent's uid goes along with the child's, so the tree is told from which resource the
    // child is to be removed.
    return tree.remove(uid_, *childUid, changes);
  });
}

namespace {

// The first child, in ascending resource id, whose attribute `id` reads `value` in `form`.
// Secret attributes never match, so that their values cannot be guessed this way.
std::optional<int> ChildByValue(const ResourceTree& tree, int uid, int id, const std::string& value,
                                Form form) {
  // For the converted form the sought value is normalised as well; an unconverted search compares
  // the client's text exactly as it was sent.
  const std::string wanted = form == Form::Converted ? Normalise(value) : value;
  for (int child : tree.childrenOf(uid)) {
    // An empty optional is unequal to every string, so a child for which read yields nothing
    // cannot match, whatever value is sought.
    if (Service::read(tree, child, id, form, false) == wanted) {
      return child;
    }
  }
  return std::nullopt;
}

}  // namespace

bool ResourceObject::removeChildResourceByAttributeValue(int attributeId,
                                                         const std::string& value) {
  // Search and removal share one write, so that the child found is the child removed; with a
  // separate read before it, another call could change the tree in between.
  return service_->write([&](ResourceTree& tree, Changes& changes) {
    auto child = ChildByValue(tree, uid_, attributeId, value, Form::Converted);
    // Only the first match goes: if the children with resource ids 3 and 7 both match, 3 is
    // removed and 7 stays. Without a match the tree is left alone and the answer is false.
    return child && tree.remove(uid_, *child, changes);
  });
}

void ResourceObject::resourceRequest25() {}

bool ResourceObject::hasParentResource() {
  return service_->read([&](const ResourceTree& tree) { return tree.parentOf(uid_).has_value(); });
}

std::shared_ptr<IResource> ResourceObject::getParentResource(bool& found) {
  // The tree gives a uid or nothing, and resource turns either into the answer, the object and
  // `found`. The other lookups work in the same two steps.
  auto parent = service_->read([&](const ResourceTree& tree) { return tree.parentOf(uid_); });
  return service_->resource(parent, found);
}

bool ResourceObject::hasChildResource(int resourceId) {
  return service_->read(
      [&](const ResourceTree& tree) { return tree.childOf(uid_, resourceId).has_value(); });
}

std::shared_ptr<IResource> ResourceObject::getChildResource(int resourceId) {
  auto child =
      service_->read([&](const ResourceTree& tree) { return tree.childOf(uid_, resourceId); });
  // The interface has no such flag for this call, so it is dropped here and the client has only
  // the returned pointer to go by.
  bool found = false;
  return service_->resource(child, found);
}

std::shared_ptr<IResource> ResourceObject::getChildResourceByPath(const std::string& path,
                                                                  bool& found) {
  auto child = service_->read([&](const ResourceTree& tree) -> std::optional<int> {
    // A malformed path is answered like one that leads nowhere, with `found` false rather than an
    // error.
    auto ids = ParseResourcePath(path, PathKind::Relative);
    if (!ids || ids->empty()) {
      return std::nullopt;  // "" is the resource itself, not one of its children
    }
    return tree.resolve(uid_, *ids);
  });
  return service_->resource(child, found);
}

// Serves both searches by value; `form` decides how the stored value is read and whether the
// sought one is normalised.
std::shared_ptr<IResource> ResourceObject::childByValue(int attributeId, const std::string& value,
                                                        Form form, bool& found) {
  auto child = service_->read(
      [&](const ResourceTree& tree) { return ChildByValue(tree, uid_, attributeId, value, form); });
  return service_->resource(child, found);
}

std::shared_ptr<IResource> ResourceObject::getChildResourceByAttributeValue(
    int attributeId, const std::string& value, bool& found) {
  return childByValue(attributeId, value, Form::Converted, found);
}

std::shared_ptr<IResource> ResourceObject::getChildResourceByUnconvertedAttributeValue(
    int attributeId, const std::string& value, bool& found) {
  return childByValue(attributeId, value, Form::Unconverted, found);
}

std::shared_ptr<IResource> ResourceObject::getFirstChildResource(bool& found) {
  auto child = service_->read([&](const ResourceTree& tree) -> std::optional<int> {
    auto children = tree.childrenOf(uid_);
    // The explicit optional gives both branches a common type, which nullopt and a plain int do
    // not have.
    return children.empty() ? std::nullopt : std::optional<int>(children.front());
  });
  return service_->resource(child, found);
}

// No cursor is kept between calls: each one looks up the place of `current` afresh. With children
// of uids 12, 15 and 19 in that order, 15 leads to 19, and 19 leads to `found` false. Each step
// scans the list, so for a long one getAllChildResources is cheaper.
std::shared_ptr<IResource> ResourceObject::getNextChildResource(std::shared_ptr<IResource> current,
                                                                bool& found) {
  auto currentUid = service_->uidOf(current);
  auto next = service_->read([&](const ResourceTree& tree) -> std::optional<int> {
    // A child that has been moved to another parent since the last call ends the walk here,
    // instead of letting it go on among the new siblings.
    if (!currentUid || tree.parentOf(*currentUid) != uid_) {
      return std::nullopt;
    }
    auto children = tree.childrenOf(uid_);
    auto it = std::find(children.begin(), children.end(), *currentUid);
    // The iterator is advanced only once it is known not to be at the end; the second comparison
    // then catches the last child.
    if (it == children.end() || ++it == children.end()) {
      return std::nullopt;
    }
    return *it;
  });
  return service_->resource(next, found);
}

std::vector<std::shared_ptr<IResource>> ResourceObject::getAllChildResources() {
  // One read fixes the set of children and the objects are made afterwards, so a change made in
  // between does not show in the list.
  auto children = service_->read([&](const ResourceTree& tree) { return tree.childrenOf(uid_); });
  std::vector<std::shared_ptr<IResource>> objects;
  for (int child : children) {
    objects.push_back(service_->resource(child));
  }
  return objects;
}

void ResourceObject::resourceRequest36() {}

// The listener is registered with the service under the uid, not in this object, so any other
// object of the same resource can be used to remove it.
void ResourceObject::notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> listener) {
  service_->addListener(uid_, std::move(listener));
}

void ResourceObject::notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> listener) {
  service_->removeListener(uid_, listener);
}

void ResourceObject::notifyResourceRequest39(std::shared_ptr<INotifyResource> listener) {
  service_->addListener(uid_, std::move(listener));
}

void ResourceObject::notifyResourceRequest40(std::shared_ptr<INotifyResource> listener) {
  service_->removeListener(uid_, listener);
}

// Requests 41 to 46 are accepted and ignored; the listener is not kept.
void ResourceObject::notifyResourceRequest41(std::shared_ptr<INotifyResource>) {}
void ResourceObject::notifyResourceRequest42(std::shared_ptr<INotifyResource>) {}
void ResourceObject::notifyResourceRequest43(std::shared_ptr<INotifyResource>) {}
void ResourceObject::notifyResourceRequest44(std::shared_ptr<INotifyResource>) {}
void ResourceObject::notifyResourceRequest45(std::shared_ptr<INotifyResource>) {}
void ResourceObject::notifyResourceRequest46(std::shared_ptr<INotifyResource>) {}

bool ResourceObject::createAttribute(const AttributeItem& item) {
  return service_->write([&](ResourceTree& tree, Changes& changes) {
    // The value goes to the tree as sent, without the Normalise that setStringAttribute applies;
    // ItemOf and the converted getters ask for the converted form when reading.
    return tree.createAttribute(uid_, item.getId(), item.getValue(), FlagsOf(item), changes);
  });
}

bool ResourceObject::deleteAttribute(int attributeId) {
  return service_->write([&](ResourceTree& tree, Changes& changes) {
    return tree.deleteAttribute(uid_, attributeId, changes);
  });
}

// This is true for secret attributes too, since it tells that the attribute exists and nothing of
// its value.
bool ResourceObject::hasAttribute(int attributeId) {
  return service_->read(
      [&](const ResourceTree& tree) { return tree.attribute(uid_, attributeId) != nullptr; });
}

std::string ResourceObject::getStringAttributeByPath(const std::string& path, bool& found) {
  return service_->readByPath(uid_, path, PathKind::Relative, Form::Converted, false, found);
}

// The getters for a single attribute of this resource all come through here. An empty result means
// that nothing could be read, and each getter decides whether to pass that on or to flatten it
// into a plain value.
std::optional<std::string> ResourceObject::readOwn(int attributeId, Form form, bool secretChannel) {
  return service_->read([&](const ResourceTree& tree) {
    return Service::read(tree, uid_, attributeId, form, secretChannel);
  });
}

// Nothing to read and an empty value look the same to the caller; getStringAttributeUnconverted
// tells them apart through `found`.
std::string ResourceObject::getStringAttribute(int attributeId) {
  return readOwn(attributeId, Form::Converted, false).value_or("");
}

std::string ResourceObject::getStringAttributeSecret(int attributeId) {
  return readOwn(attributeId, Form::Converted, true).value_or("");
}

std::string ResourceObject::getStringAttributeUnconverted(int attributeId, bool& found) {
  auto value = readOwn(attributeId, Form::Unconverted, false);
  found = value.has_value();
  return value.value_or("");
}

int ResourceObject::getIntAttribute(int attributeId) {
  // The number is parsed from the unconverted text. A missing attribute reaches IntOf as empty
  // text, so the result does not show its absence; hasAttribute does.
  return IntOf(readOwn(attributeId, Form::Unconverted, false).value_or(""));
}

bool ResourceObject::getBooleanAttribute(int attributeId) {
  return BoolOf(readOwn(attributeId, Form::Unconverted, false).value_or(""));
}

// A single write is a batch of one and so takes the same way through the tree as
// setMultipleAttribute. The value is passed on untouched: normalising it, where wanted, is up to
// the caller.
bool ResourceObject::writeOwn(int attributeId, const std::string& value,
                              const WriteOptions& options) {
  return service_->write([&](ResourceTree& tree, Changes& changes) {
    return tree.write({{uid_, attributeId, value}}, options, changes);
  });
}

bool ResourceObject::setStringAttribute(int attributeId, const std::string& value) {
  return writeOwn(attributeId, Normalise(value), {});
}

bool ResourceObject::setStringAttributeSecret(int attributeId, const std::string& value) {
  // The first option is what sets the Secret setters apart from the plain ones; the second is the
  // one that deprecatedSetIntAttribute turns on.
  return writeOwn(attributeId, Normalise(value), {true, false});
}

bool ResourceObject::setStringAttributeUnconverted(int attributeId, const std::string& value) {
  return writeOwn(attributeId, value, {});
}

bool ResourceObject::setStringAttributeUnconvertedSecret(int attributeId,
                                                         const std::string& value) {
  return writeOwn(attributeId, value, {true, false});
}

bool ResourceObject::setIntAttribute(int attributeId, int value) {
  return writeOwn(attributeId, TextOf(value), {});
}

bool ResourceObject::setBooleanAttribute(int attributeId, bool value) {
  return writeOwn(attributeId, TextOf(value), {});
}

bool ResourceObject::deprecatedSetIntAttribute(int attributeId, int value) {
  return writeOwn(attributeId, TextOf(value), {false, true});
}

// Gives back what exists even when the answer is false: asked for ids 1, 2 and 3 with 2 missing,
// `items` holds 1 and 3. An empty request yields true and no items.
bool ResourceObject::getMultipleAttribute(const AttributeIds& ids,
                                          std::vector<AttributeItem>& items) {
  std::vector<AttributeItem> found;
  const bool all = service_->read([&](const ResourceTree& tree) {
    bool every = true;
    for (int id : ids) {
      // The pointer refers to the tree's own data, so the item must be built before the callback
      // ends.
      const Attribute* a = tree.attribute(uid_, id);
      every = every && a;
      if (a) {
        found.push_back(ItemOf(uid_, id, *a, true));
      }
    }
    return every;
  });
  // Whatever the caller's vector held is replaced, also when some ids were missing.
  items = std::move(found);
  return all;
}

std::vector<AttributeItem> ResourceObject::getAllAttributes(bool withProperties) {
  return service_->read([&](const ResourceTree& tree) {
    std::vector<AttributeItem> items;
    for (const auto& [id, attribute] : tree.attributesOf(uid_)) {
      // Secret attributes are listed like the others but with their value blanked; with properties
      // included, the client can see from the secret flag why.
      items.push_back(ItemOf(uid_, id, *attribute, withProperties));
    }
    return items;
  });
}

bool ResourceObject::getMultipleAttributeByPath(const AttributePaths& paths,
                                                std::vector<AttributeItem>& items) {
  std::vector<AttributeItem> found;
  const bool all = service_->read([&](const ResourceTree& tree) {
    bool every = true;
    for (const std::string& path : paths) {
      auto target = Service::locate(tree, uid_, path, PathKind::Relative);
      // A path that cannot be located counts as a missing attribute: it makes the result false,
      // but the remaining paths are still answered.
      const Attribute* a = target ? tree.attribute(target->first, target->second) : nullptr;
      every = every && a;
      if (a) {
        // The paths may lead to different resources, so each item carries the uid of its own. The
        // path is not returned; uid and id together identify the attribute.
        found.push_back(ItemOf(target->first, target->second, *a, true));
      }
    }
    return every;
  });
  items = std::move(found);
  return all;
}

bool ResourceObject::setMultipleAttribute(const std::vector<AttributeItem>& items) {
  std::vector<AttributeWrite> writes;
  for (const AttributeItem& item : items) {
    // Only id and value are taken over; properties in an item have no effect here.
    writes.push_back({uid_, item.getId(), Normalise(item.getValue())});
  }
  return service_->write(
      [&](ResourceTree& tree, Changes& changes) { return tree.write(writes, {}, changes); });
}

bool ResourceObject::setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& items) {
  // The paths are resolved inside the write, so that they are looked up in the same state of the
  // tree that is then changed.
  return service_->write([&](ResourceTree& tree, Changes& changes) {
    std::vector<AttributeWrite> writes;
    for (const AttributeItemByPath& item : items) {
      auto target = Service::locate(tree, uid_, item.getPath(), PathKind::Relative);
      if (!target) {
        // One path that cannot be located refuses the whole call before tree.write is reached, so
        // the items ahead of it are not written either.
        return false;
      }
      writes.push_back({target->first, target->second, Normalise(item.getValue())});
    }
    return tree.write(writes, {}, changes);
  });
}

int ResourceObject::getUniqueIdentifier() {
  // Needs no read, as the uid is given to the object when it is made. It is the number that
  // getResourceByUniqueIdentifier takes.
  return uid_;
}

void ResourceObject::resourceRequest69(int) {}

SessionObject::SessionObject(std::shared_ptr<Service> service, std::string clientName)
    : service_(std::move(service)), clientName_(std::move(clientName)) {}

void SessionObject::serverSessionRequest4() {}

std::shared_ptr<IResource> SessionObject::getRoot() {
  return service_->resource(ResourceTree::kRootUid);
}

std::shared_ptr<IResource> SessionObject::getResourceByPath(const std::string& path, bool& found) {
  auto uid = service_->read([&](const ResourceTree& tree) -> std::optional<int> {
    auto ids = ParseResourcePath(path, PathKind::Absolute);
    // An empty list of ids is resolved like any other and not refused as in
    // getChildResourceByPath, because a session may ask for the root itself.
    return ids ? tree.resolve(ResourceTree::kRootUid, *ids) : std::nullopt;
  });
  return service_->resource(uid, found);
}

std::shared_ptr<IResource> SessionObject::getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                                        bool& found) {
  auto uid = service_->read([&](const ResourceTree& tree) -> std::optional<int> {
    // The number comes from the client, so it is checked against the tree before an object is
    // requested for it.
    return tree.exists(uniqueIdentifier) ? std::optional<int>(uniqueIdentifier) : std::nullopt;
  });
  return service_->resource(uid, found);
}

std::string SessionObject::getStringAttributeByPath(const std::string& path, bool& found) {
  return service_->readByPath(ResourceTree::kRootUid, path, PathKind::Absolute, Form::Converted,
                              false, found);
}

// The session's setters by path differ in two points: whether the value is normalised first, and
// the last argument, which selects the secret channel.
bool SessionObject::setStringAttributeByPath(const std::string& path, const std::string& value) {
  return service_->writeByPath(ResourceTree::kRootUid, path, PathKind::Absolute, Normalise(value),
                               false);
}

std::string SessionObject::getStringAttributeByPathUnconverted(const std::string& path,
                                                               bool& found) {
  return service_->readByPath(ResourceTree::kRootUid, path, PathKind::Absolute, Form::Unconverted,
                              false, found);
}

std::string SessionObject::getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                                     bool& found) {
  // The `true` selects the secret channel; apart from it this is the same read as
  // getStringAttributeByPathUnconverted.
  return service_->readByPath(ResourceTree::kRootUid, path, PathKind::Absolute, Form::Unconverted,
                              true, found);
}

bool SessionObject::setStringAttributeByPathUnconverted(const std::string& path,
                                                        const std::string& value) {
  return service_->writeByPath(ResourceTree::kRootUid, path, PathKind::Absolute, value, false);
}

bool SessionObject::setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                              const std::string& value) {
  return service_->writeByPath(ResourceTree::kRootUid, path, PathKind::Absolute, value, true);
}

void SessionObject::operationRequest14(const std::string& operation,
                                       std::shared_ptr<IServerOperationMonitor> monitor) {
  service_->runOperation(operation, std::move(monitor));
}

std::shared_ptr<IResource> SessionObject::createResource(int resourceId,
                                                         const ResourceProperties& properties,
                                                         bool& created) {
  // Goes through the root's own object, so that a resource created from a session is made just
  // like any other child. This relies on the root having an object at all times.
  return service_->resource(ResourceTree::kRootUid)
      ->createChildResource(resourceId, properties, created);
}

// An exception from the Service constructor passes through to main, which logs it and exits with
// the code for a runtime failure.
PersistServer::PersistServer(const std::string& databasePath, ServiceOptions options)
    : service_(std::make_shared<Service>(databasePath, std::move(options))) {}

std::shared_ptr<IServerSession> PersistServer::registerClient(const std::string& clientName) {
  // One line per call: for the debug level only.
  Log(kDebug, "client '" + clientName + "' registered on " + ServedClient());
  // All sessions share the one service, and with it the tree; only the client's name is their own.
  return std::make_shared<SessionObject>(service_, clientName);
}

void PersistServer::start() {
  // The server must already be owned by a shared_ptr, as it is in main through make_shared;
  // otherwise shared_from_this throws.
  RegisterServer(shared_from_this());
}

void PersistServer::stop() {
  // Unregistering comes first, so that the server is no longer offered when its service shuts
  // down; in the reverse order clients could still find a server whose service has stopped.
  UnregisterServer();
  service_->shutdown();
}

}  // namespace vornak::iface::karvi::example
