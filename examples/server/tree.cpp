/*
 * Holds the tree as heap nodes owned by nodes_ and linked by raw parent and child pointers, with a
 * database copy of the nodes flagged as stored. The constructor rebuilds the nodes from the stored
 * rows; afterwards a mutating call checks its arguments, writes to the store, edits the nodes,
 * queues a closure that reverses the edit and appends to the caller's Changes. The closures hold
 * node pointers, so they are only valid when run newest first, as rollBack() does. The owner of
 * the batch has to settle it here too, with committed() or rollBack(), or the closures pile up.
 */
#include "tree.h"

#include <algorithm>
#include <climits>
#include <set>

#include "log.h"
#include "paths.h"

namespace vornak::iface::karvi::example {

namespace {

[[noreturn]] void TooDeep(int maxDepth) {
  throw DepthLimit("the tree may be at most " + std::to_string(maxDepth) +
                   " resources deep (karvi-server --max-tree-depth)");
}

}  // namespace

ResourceTree::ResourceTree(Store& store, int maxDepth) : store_(store), maxDepth_(maxDepth) {
  // The root is made here and not read from a row. It has depth 0 and counts as stored, which lets
  // its non-temporary children be stored.
  auto root = std::make_unique<Node>(Node{kRootUid, 0, nullptr, 0, ResourceFlags{}, true, {}, {}});
  nodes_.emplace(kRootUid, std::move(root));

  StoredTree stored = store_.load();
  nextUid_ = std::max(stored.nextUid, 1);
  // Points into stored.resources, which must stay unchanged while this index is in use.
  std::multimap<int, const StoredResource*> byParent;
  for (const StoredResource& row : stored.resources) {
    byParent.emplace(row.parentUid, &row);
  }
  // Attach from the root down, so that rows whose parent is missing (or that form a cycle) are
  // never reached.
  std::vector<Node*> pending{find(kRootUid)};
  while (!pending.empty()) {
    Node* parent = pending.back();
    pending.pop_back();
    auto [begin, end] = byParent.equal_range(parent->uid);
    for (auto it = begin; it != end; ++it) {
      const StoredResource& row = *it->second;
      // A row is passed over if it claims the root's uid, a uid already attached, or a resource id
      // already taken under this parent, so the first row attached wins.
      if (row.uid == kRootUid || nodes_.count(row.uid) || parent->children.count(row.resourceId)) {
        continue;
      }
      ResourceFlags flags{row.dynamicList, row.access, false, row.backup};
      auto node = std::make_unique<Node>(
          Node{row.uid, row.resourceId, parent, parent->depth + 1, flags, true, {}, {}});
      // The raw pointer is handed out before ownership moves into nodes_ below; the node's address
      // stays the same through that move.
      parent->children[row.resourceId] = node.get();
      pending.push_back(node.get());
      // Guards against a stored counter that lags behind the rows: with a stored next uid of 5 and
      // an attached row of uid 9, the next resource gets 10.
      nextUid_ = std::max(nextUid_, row.uid + 1);
      nodes_.emplace(row.uid, std::move(node));
    }
  }
  // The added 1 stands for the root, which is in nodes_ without a row. With 10 rows of which 8
  // were attached, nodes_ holds 9 and 10 + 1 - 9 gives 2 skipped.
  std::size_t skipped = stored.resources.size() + 1 - nodes_.size();
  for (const StoredAttribute& row : stored.attributes) {
    Node* node = find(row.resourceUid);
    if (!node) {
      ++skipped;
      continue;
    }
    AttributeFlags flags{row.notification, row.access, false, row.backup, row.secret};
    node->attributes[row.id] = Attribute{row.secret ? "" : row.value.value_or(""), flags};
  }
  if (skipped) {
    Log(kWarning,
        "skipped " + std::to_string(skipped) + " stored rows that do not hang below the root");
  }
}

ResourceTree::~ResourceTree() = default;

// Call it after the edit in memory is done. Outside a batch the closure is dropped at once, along
// with anything it keeps alive.
void ResourceTree::onRollBack(std::function<void()> undo) {
  if (store_.batching()) {
    undo_.push_back(std::move(undo));
  }
}

void ResourceTree::committed() {
  undo_.clear();
}

// Touches memory only; the database side must have been rolled back by the store. Reverse order
// matters because an older closure expects the tree as it was just after its own change.
void ResourceTree::rollBack() {
  for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
    (*undo)();
  }
  undo_.clear();
}

// Only the height of the subtree below `node` counts, not where it hangs now. If `node` is at
// depth 2, its deepest descendant at 4 and `parent` at 5, the deepest resource would land at 5 + 1
// + 4 - 2 = 8.
void ResourceTree::checkDepth(Node& node, const Node& parent) const {
  int deepest = node.depth;
  for (const Node* n : collect(node)) {
    deepest = std::max(deepest, n->depth);
  }
  if (parent.depth + 1 + deepest - node.depth > maxDepth_) {
    TooDeep(maxDepth_);
  }
}

ResourceTree::Node* ResourceTree::find(int uid) const {
  auto it = nodes_.find(uid);
  return it == nodes_.end() ? nullptr : it->second.get();
}

bool ResourceTree::exists(int uid) const {
  return find(uid) != nullptr;
}

// Follows one child link per id. An empty `ids` gives `fromUid` itself if it exists; an unknown
// start or a missing step gives none.
std::optional<int> ResourceTree::resolve(int fromUid, const std::vector<int>& ids) const {
  const Node* node = find(fromUid);
  for (int id : ids) {
    if (!node) {
      break;
    }
    auto it = node->children.find(id);
    node = it == node->children.end() ? nullptr : it->second;
  }
  if (!node) {
    return std::nullopt;
  }
  return node->uid;
}

// Climbs to the root and then reverses. The root adds no id, so the root and an unknown uid both
// give an empty list.
std::vector<int> ResourceTree::idsOf(int uid) const {
  std::vector<int> ids;
  for (const Node* node = find(uid); node && node->parent; node = node->parent) {
    ids.push_back(node->resourceId);
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::string ResourceTree::pathOf(int uid) const {
  return find(uid) ? FormatPath(idsOf(uid)) : "";
}

std::string ResourceTree::pathOf(const Change& change) const {
  switch (change.kind) {
    case ChangeKind::ChildAdded:
    case ChangeKind::ChildRemoved:
    case ChangeKind::ChildReplaced: {
      // Built from the parent's path plus the id kept in the change, because a removed child is no
      // longer in the tree and a moved one already has another path.
      std::vector<int> ids = idsOf(change.listenerUid);
      ids.push_back(change.resourceId);
      return FormatPath(ids);
    }
    default:
      return pathOf(change.listenerUid);
  }
}

int ResourceTree::resourceIdOf(int uid) const {
  const Node* node = find(uid);
  return node ? node->resourceId : 0;
}

std::optional<int> ResourceTree::parentOf(int uid) const {
  const Node* node = find(uid);
  if (!node || !node->parent) {
    return std::nullopt;
  }
  return node->parent->uid;
}

std::vector<int> ResourceTree::childrenOf(int uid) const {
  std::vector<int> uids;
  if (const Node* node = find(uid)) {
    for (const auto& [id, child] : node->children) {
      uids.push_back(child->uid);
    }
  }
  return uids;
}

std::optional<int> ResourceTree::childOf(int uid, int resourceId) const {
  return resolve(uid, {resourceId});
}

// Costs one step per level above `uid`. An unknown `uid` gives false, even when both arguments are
// equal.
bool ResourceTree::isAncestorOrSelf(int ancestor, int uid) const {
  for (const Node* node = find(uid); node; node = node->parent) {
    if (node->uid == ancestor) {
      return true;
    }
  }
  return false;
}

// Callers depend on a parent coming before its children: storeMove reads the parent's result while
// working on the child. It follows child links only, so it also works on a detached node.
std::vector<ResourceTree::Node*> ResourceTree::collect(Node& node) const {
  std::vector<Node*> out;
  std::vector<Node*> pending{&node};
  while (!pending.empty()) {
    Node* next = pending.back();
    pending.pop_back();
    out.push_back(next);
    // Reversed onto the stack, so that children come out in ascending resource id.
    for (auto child = next->children.rbegin(); child != next->children.rend(); ++child) {
      pending.push_back(child->second);
    }
  }
  return out;
}

StoredResource ResourceTree::rowOf(const Node& node) const {
  return {node.uid,          node.parent ? node.parent->uid : kRootUid,
          node.resourceId,   node.flags.dynamicList,
          node.flags.access, node.flags.backup};
}

StoredAttribute ResourceTree::rowOf(const Node& node, int id, const Attribute& attribute) const {
  const AttributeFlags& f = attribute.flags;
  std::optional<std::string> value;
  // Leaving the value absent is what keeps a secret out of the store; rows reach putAttribute
  // through this function.
  if (!f.secret) {
    value = attribute.value;
  }
  return {node.uid, id, std::move(value), f.notification, f.access, f.backup, f.secret};
}

void ResourceTree::storeNode(const Node& node) {
  store_.putResource(rowOf(node));
  for (const auto& [id, attribute] : node.attributes) {
    if (!attribute.flags.temporary) {
      store_.putAttribute(rowOf(node, id, attribute));
    }
  }
}

// Deletes row by row, since each node has its own stored flag. Memory stays unchanged, and the
// caller supplies the transaction.
void ResourceTree::unstoreSubtree(Node& node) {
  for (Node* n : collect(node)) {
    if (n->stored) {
      store_.deleteResource(n->uid);
    }
  }
}

// Requires a node that has a parent. Anything still needed from node.parent must be read before
// this call.
void ResourceTree::detach(Node& node) {
  node.parent->children.erase(node.resourceId);
  node.parent = nullptr;
}

// Takes the subtree out of memory only; its rows must already be deleted. Outside a batch the
// nodes are freed by the time this returns, so callers must not use `node` afterwards.
void ResourceTree::discardSubtree(Node& node, Changes& changes) {
  Node* parent = node.parent;
  detach(node);
  const std::vector<Node*> subtree = collect(node);
  for (Node* n : subtree) {
    changes.emplace_back(ChangeKind::Discarded, n->uid, n->uid);
  }
  // Shared ownership because std::function needs a copyable closure, which a vector of unique_ptr
  // is not. Keeping the nodes alive also keeps pointers in older closures valid until they run.
  auto buried = std::make_shared<std::vector<std::unique_ptr<Node>>>();
  for (Node* n : subtree) {
    auto it = nodes_.find(n->uid);
    buried->push_back(std::move(it->second));
    nodes_.erase(it);
  }
  onRollBack([this, &node, parent, buried] {
    for (auto& n : *buried) {
      const int uid = n->uid;
      nodes_.emplace(uid, std::move(n));
    }
    node.parent = parent;
    parent->children[node.resourceId] = &node;
  });
}

std::optional<int> ResourceTree::createChild(int parentUid, int resourceId,
                                             const ResourceFlags& flags, Changes& changes) {
  Node* parent = find(parentUid);
  // Stopping at INT_MAX keeps nextUid_ + 1 from overflowing.
  if (!parent || parent->children.count(resourceId) || nextUid_ == INT_MAX) {
    return std::nullopt;
  }
  // The child would sit at parent->depth + 1, so with a limit of 4 a parent at depth 3 passes and
  // one at depth 4 throws.
  if (parent->depth >= maxDepth_) {
    TooDeep(maxDepth_);
  }
  auto node = std::make_unique<Node>(Node{nextUid_,
                                          resourceId,
                                          parent,
                                          parent->depth + 1,
                                          flags,
                                          !flags.temporary && parent->stored,
                                          {},
                                          {}});
  {
    Store::Transaction tx(store_);
    // Written for temporary resources as well, so that their uids are not handed out again after a
    // restart.
    store_.setNextUid(nextUid_ + 1);
    if (node->stored) {
      storeNode(*node);
    }
    tx.commit();
  }
  // A uid is never given twice: a rollback leaves nextUid_ as it is.
  ++nextUid_;
  const int uid = node->uid;
  parent->children[resourceId] = node.get();
  nodes_.emplace(uid, std::move(node));
  onRollBack([this, parent, resourceId, uid] {
    parent->children.erase(resourceId);
    nodes_.erase(uid);
  });
  Change change{ChangeKind::ChildAdded, parentUid, uid, resourceId};
  changes.push_back(change);
  return uid;
}

// Reads the nodes but does not change them, so a failing write leaves memory untouched. A move can
// change what is stored: below a temporary parent the rows of the subtree are deleted, and back
// below a stored parent the non-temporary ones are written again.
std::map<ResourceTree::Node*, bool> ResourceTree::storeMove(Node& node, Node& parent, int newId) {
  const std::vector<Node*> subtree = collect(node);
  std::map<Node*, bool> storedAfter;
  for (Node* n : subtree) {
    // The moved node looks at its new parent, since its parent pointer still names the old one;
    // the nodes below look at the result already computed for their parent.
    const bool parentStored = n == &node ? parent.stored : storedAfter[n->parent];
    storedAfter[n] = !n->flags.temporary && parentStored;
  }
  for (Node* n : subtree) {
    const bool now = storedAfter[n];
    if (n->stored && !now) {
      store_.deleteResource(n->uid);
    } else if (now && !n->stored) {
      storeNode(*n);
    }
    // Only the top node needs its row changed, because descendants refer to their parent by uid.
    // The row is built from the node, which still has its old place, so both fields are
    // overridden.
    if (now && n == &node) {
      StoredResource row = rowOf(*n);
      row.parentUid = parent.uid;
      row.resourceId = newId;
      store_.putResource(row);
    }
  }
  return storedAfter;
}

void ResourceTree::applyMove(Node& node, Node& parent, int newId,
                             const std::map<Node*, bool>& storedAfter, ChangeKind arrival,
                             Changes& changes) {
  // Filled in before detach() clears the parent and the resource id is replaced.
  Change left{ChangeKind::ChildRemoved, node.parent->uid, node.uid, node.resourceId};
  const bool sameParent = node.parent == &parent;
  Node* oldParent = node.parent;
  const int oldId = node.resourceId;
  std::map<Node*, bool> storedBefore;
  for (const auto& [n, stored] : storedAfter) {
    storedBefore[n] = n->stored;
  }
  // The same shift applies to the whole subtree: a node at depth 3 moved below a parent at depth 5
  // gives 5 + 1 - 3 = 3, so it ends at 6 and its children at 7. The undo subtracts it again.
  const int deeper = parent.depth + 1 - node.depth;
  detach(node);
  node.parent = &parent;
  node.resourceId = newId;
  parent.children[newId] = &node;
  // The subtree is what storedAfter holds.
  for (const auto& [n, stored] : storedAfter) {
    n->stored = stored;
    n->depth += deeper;
  }
  onRollBack([&node, &parent, newId, oldParent, oldId, storedBefore, deeper] {
    parent.children.erase(newId);
    node.parent = oldParent;
    node.resourceId = oldId;
    oldParent->children[oldId] = &node;
    for (const auto& [n, stored] : storedBefore) {
      n->stored = stored;
      n->depth -= deeper;
    }
  });
  // A child that changes its place within one parent is reported there once, as its arrival.
  if (!sameParent) {
    changes.push_back(left);
  }
  Change arrived{arrival, parent.uid, node.uid, newId};
  changes.push_back(arrived);
}

// Refuses unknown nodes, the root (it has no parent) and a target inside the moved subtree, which
// would form a cycle cut off from the root.
bool ResourceTree::movable(const Node* node, const Node* parent) const {
  return node && parent && node->parent && !isAncestorOrSelf(node->uid, parent->uid);
}

bool ResourceTree::move(int uid, int parentUid, std::optional<int> resourceId, Changes& changes) {
  Node* node = find(uid);
  Node* parent = find(parentUid);
  if (!movable(node, parent)) {
    return false;
  }
  const int newId = resourceId.value_or(node->resourceId);
  if (parent->children.count(newId)) {
    return false;  // also refuses adding a child to the parent it already has, under its own id
  }
  checkDepth(*node, *parent);
  // If a write or the commit throws, the transaction's destructor rolls back, and applyMove has
  // not yet touched memory.
  Store::Transaction tx(store_);
  auto storedAfter = storeMove(*node, *parent, newId);
  tx.commit();
  applyMove(*node, *parent, newId, storedAfter, ChangeKind::ChildAdded, changes);
  return true;
}

bool ResourceTree::replace(int parentUid, int oldUid, int newUid, Changes& changes) {
  Node* parent = find(parentUid);
  Node* old = find(oldUid);
  Node* fresh = find(newUid);
  // `fresh` may not lie inside `old`, since it would be discarded with it. The slot needs no check
  // for being free, as `old` is known to hold it.
  if (!old || old->parent != parent || !movable(fresh, parent) ||
      isAncestorOrSelf(oldUid, newUid)) {
    return false;
  }
  // Copied now because `old` may be freed by discardSubtree before applyMove needs the id.
  const int slot = old->resourceId;
  checkDepth(*fresh, *parent);
  Store::Transaction tx(store_);
  unstoreSubtree(*old);
  auto storedAfter = storeMove(*fresh, *parent, slot);
  tx.commit();
  // Must come before applyMove: detaching `old` erases whatever the slot holds, which would
  // otherwise be the new child. Rolling back runs the other way round, freeing the slot before
  // `old` returns to it.
  discardSubtree(*old, changes);
  applyMove(*fresh, *parent, slot, storedAfter, ChangeKind::ChildReplaced, changes);
  return true;
}

bool ResourceTree::remove(int parentUid, int childUid, Changes& changes) {
  Node* node = find(childUid);
  if (!node || !node->parent || node->parent->uid != parentUid) {
    return false;
  }
  {
    Store::Transaction tx(store_);
    unstoreSubtree(*node);
    tx.commit();
  }
  // Built before discardSubtree, after which `node` may no longer exist. The removal is thus
  // listed ahead of the Discarded entries.
  Change left{ChangeKind::ChildRemoved, parentUid, childUid, node->resourceId};
  changes.push_back(left);
  discardSubtree(*node, changes);
  return true;
}

bool ResourceTree::createAttribute(int uid, int id, const std::string& value,
                                   const AttributeFlags& flags, Changes& changes) {
  Node* node = find(uid);
  if (!node || node->attributes.count(id)) {
    return false;
  }
  Attribute attribute{value, flags};
  if (node->stored && !flags.temporary) {
    // A single write needs no Transaction here. It comes before the map is changed, so a throw
    // leaves the attribute absent in both places.
    store_.putAttribute(rowOf(*node, id, attribute));
  }
  node->attributes.emplace(id, std::move(attribute));
  onRollBack([node, id] { node->attributes.erase(id); });
  Change change{ChangeKind::ResourceUpdated, uid, uid, node->resourceId, id};
  changes.push_back(change);
  return true;
}

bool ResourceTree::deleteAttribute(int uid, int id, Changes& changes) {
  Node* node = find(uid);
  if (!node || !node->attributes.count(id)) {
    return false;
  }
  if (node->stored && !node->attributes[id].flags.temporary) {
    store_.deleteAttribute(uid, id);
  }
  // Taking the entry out whole keeps its value and flags for the undo, including a secret value
  // that the store does not have.
  auto gone = node->attributes.extract(id);
  onRollBack([node, id, attribute = std::move(gone.mapped())] {
    node->attributes.emplace(id, attribute);
  });
  Change change{ChangeKind::ResourceUpdated, uid, uid, node->resourceId, id};
  changes.push_back(change);
  return true;
}

// The pointer leads into the node's map: it survives changes to other attributes, shows later
// writes to this one, and dangles once the attribute or its resource is gone.
const Attribute* ResourceTree::attribute(int uid, int id) const {
  const Node* node = find(uid);
  if (!node) {
    return nullptr;
  }
  auto it = node->attributes.find(id);
  return it == node->attributes.end() ? nullptr : &it->second;
}

std::vector<std::pair<int, const Attribute*>> ResourceTree::attributesOf(int uid) const {
  std::vector<std::pair<int, const Attribute*>> out;
  if (const Node* node = find(uid)) {
    for (const auto& [id, attribute] : node->attributes) {
      out.emplace_back(id, &attribute);
    }
  }
  return out;
}

// The nearest resource that does not inherit decides. An inheriting child of a read-only parent is
// not writable, even if the grandparent is read-write.
bool ResourceTree::resourceWritable(const Node& node) const {
  for (const Node* n = &node; n; n = n->parent) {
    if (n->flags.access == kReadOnly) {
      return false;
    }
    if (n->flags.access == kReadWrite) {
      return true;
    }
  }
  return true;  // inherited all the way up: the root is writable
}

bool ResourceTree::writable(int uid, int id) const {
  const Attribute* a = attribute(uid, id);
  if (!a) {
    return false;
  }
  if (a->flags.access == kReadOnly || a->flags.access == kReadWrite) {
    return a->flags.access == kReadWrite;
  }
  return resourceWritable(*find(uid));
}

// Works in passes so that nothing changes until every target has been checked and the commit has
// returned. An empty list succeeds without changes.
bool ResourceTree::write(const std::vector<AttributeWrite>& writes, const WriteOptions& options,
                         Changes& changes) {
  for (const AttributeWrite& w : writes) {
    const Attribute* a = attribute(w.uid, w.id);
    if (!a || !writable(w.uid, w.id) || (a->flags.secret && !options.secretChannel)) {
      return false;
    }
  }
  {
    Store::Transaction tx(store_);
    for (const AttributeWrite& w : writes) {
      Node* node = find(w.uid);
      // A copy, so that the new value can go to the store while memory keeps the old one.
      Attribute updated = node->attributes[w.id];
      updated.value = w.value;
      if (node->stored && !updated.flags.temporary && !updated.flags.secret) {
        store_.putAttribute(rowOf(*node, w.id, updated));
      }
    }
    tx.commit();
  }
  // If one attribute is listed twice, both entries hold the value from before the call. With "1"
  // in memory and writes of "2" then "3", the result is "3" and a rollback restores "1".
  std::vector<AttributeWrite> before;
  for (const AttributeWrite& w : writes) {
    before.push_back({w.uid, w.id, find(w.uid)->attributes[w.id].value});
  }
  onRollBack([this, before = std::move(before)] {
    for (auto w = before.rbegin(); w != before.rend(); ++w) {
      find(w->uid)->attributes[w->id].value = w->value;
    }
  });
  for (const AttributeWrite& w : writes) {
    Attribute& a = find(w.uid)->attributes[w.id];
    a.value = w.value;
    if (a.flags.notification) {
      Change change{ChangeKind::AttributeWritten, w.uid, w.uid, resourceIdOf(w.uid), w.id};
      change.secret = a.flags.secret;
      // The listener learns that a secret was written, but its value stays out of the change.
      change.value = a.flags.secret ? "" : w.value;
      change.deprecatedUsage = options.deprecatedUsage;
      changes.push_back(change);
    }
  }
  return true;
}

}  // namespace vornak::iface::karvi::example
