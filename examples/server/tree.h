// The example server's resource tree: resources, attributes and what of them is stored.
//
// Every resource has a unique identifier (uid), never reused, also not across restarts: the
// root has 0, new resources count up from 1 and the next uid is stored with each creation. A
// resource has a resource id within its parent, chosen by the client at creation; children are
// kept in ascending order of their resource id.
//
// Storage: a resource is stored unless it or one of its ancestors is temporary; an attribute is
// stored when its resource is stored and it is not temporary itself; a secret attribute is
// stored without its value, which lives in memory only (after a restart it reads as empty).
// Every change is written to the store, in one transaction, before memory changes: a change the
// store refuses (it throws) leaves the tree as it was. Inside the store's batch the tree keeps
// what undoes each change in memory until the batch is settled: a batch that the database did
// not commit is undone with rollBack(), newest change first, and forgotten with committed().
//
// Depth: a resource's depth is the number of ids in its path (the root's children have 1). A
// change that would put a resource deeper than the tree's limit throws DepthLimit and changes
// nothing. Every walk of the tree is a loop, never a recursion, so a deep tree costs no stack.
//
// Access: an attribute is writable when its access is ACCESSTYPE_READ_WRITE, or when it is
// ACCESSTYPE_INHERIT and its resource is writable. A resource is writable when its access is
// ACCESSTYPE_READ_WRITE, or ACCESSTYPE_INHERIT and its parent is writable; the root is writable.
// Access governs writes of values only: creating and removing resources and attributes is always
// allowed, and createAttribute sets the initial value of a read-only attribute.
//
// Not thread-safe: the server calls it under one mutex. Changes worth a notification are
// appended to the caller's list, which the server delivers after it let go of the mutex.
#ifndef KARVI_EXAMPLES_SERVER_TREE_H
#define KARVI_EXAMPLES_SERVER_TREE_H

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store.h"

namespace vornak::iface::karvi::example {

// Numbers as the service's enumerations have them.
constexpr int kReadOnly = 0;
constexpr int kReadWrite = 1;
constexpr int kInherit = 2;

struct ResourceFlags {
  bool dynamicList = false;
  int access = kReadWrite;
  bool temporary = false;
  int backup = 0;
};

struct AttributeFlags {
  bool notification = true;
  int access = kInherit;
  bool temporary = false;
  int backup = 0;
  bool secret = false;
};

struct Attribute {
  std::string value;
  AttributeFlags flags;
};

enum class ChangeKind {
  ChildAdded,        // to the listeners of `listenerUid`: child `subjectUid` arrived
  ChildRemoved,      // child `subjectUid` left (removed or moved away)
  ChildReplaced,     // child `subjectUid` took the place of another
  ResourceUpdated,   // an attribute of `listenerUid` was created or deleted
  AttributeWritten,  // attribute `attributeId` of `listenerUid` was written (notification on)
  Discarded,         // resource `subjectUid` no longer exists; no notification
};

// The paths a change concerns are asked of the tree (pathOf), only when someone listens: a path
// costs as much as the resource is deep.
struct Change {
  Change(ChangeKind kind_, int listener, int subject, int resourceId_ = 0, int attributeId_ = 0)
      : kind(kind_),
        listenerUid(listener),
        subjectUid(subject),
        resourceId(resourceId_),
        attributeId(attributeId_) {}

  ChangeKind kind;
  int listenerUid = 0;
  int subjectUid = 0;
  int resourceId = 0;  // the subject's resource id (child changes)
  int attributeId = 0;
  std::string value;  // the written value; empty for a secret attribute
  bool secret = false;
  bool deprecatedUsage = false;
};

using Changes = std::vector<Change>;

// A change refused because it would make the tree deeper than its limit.
class DepthLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a write comes from: the *Secret methods may write secret attributes, the others not.
struct WriteOptions {
  bool secretChannel = false;
  bool deprecatedUsage = false;
};

struct AttributeWrite {
  int uid;
  int id;
  std::string value;
};

class ResourceTree {
 public:
  static constexpr int kRootUid = 0;
  // How deep a tree may be unless the server is told otherwise.
  static constexpr int kDefaultMaxDepth = 4096;

  // Loads the stored tree. Rows that do not hang below the root are skipped with a warning.
  explicit ResourceTree(Store& store, int maxDepth = kDefaultMaxDepth);
  ~ResourceTree();
  ResourceTree(const ResourceTree&) = delete;
  ResourceTree& operator=(const ResourceTree&) = delete;

  // The batch's changes are committed: what would undo them is let go.
  void committed();
  // The batch's changes were not committed: memory is put back as it was before the first of
  // them, newest change first.
  void rollBack();

  bool exists(int uid) const;
  std::optional<int> resolve(int fromUid, const std::vector<int>& ids) const;
  std::string pathOf(int uid) const;
  // The subject's path of a child change (its place in `listenerUid`), else the path of the
  // resource whose attribute changed; for the tree right after the change.
  std::string pathOf(const Change& change) const;
  std::vector<int> idsOf(int uid) const;
  int resourceIdOf(int uid) const;             // 0 for the root or an unknown uid
  std::optional<int> parentOf(int uid) const;  // none for the root or an unknown uid
  std::vector<int> childrenOf(int uid) const;  // uids, in ascending resource id
  std::optional<int> childOf(int uid, int resourceId) const;
  bool isAncestorOrSelf(int ancestor, int uid) const;

  // A new child, or none when `parentUid` is unknown, the id is taken or the uids are used up.
  std::optional<int> createChild(int parentUid, int resourceId, const ResourceFlags& flags,
                                 Changes& changes);
  // Moves `uid` (with its subtree) below `parentUid` under `resourceId` (default: its own).
  // Refused for the root, for a move below itself, or when the id is taken there.
  bool move(int uid, int parentUid, std::optional<int> resourceId, Changes& changes);
  // `newUid` takes the place and the resource id of `oldUid`, which is removed with its subtree.
  bool replace(int parentUid, int oldUid, int newUid, Changes& changes);
  bool remove(int parentUid, int childUid, Changes& changes);

  bool createAttribute(int uid, int id, const std::string& value, const AttributeFlags& flags,
                       Changes& changes);
  bool deleteAttribute(int uid, int id, Changes& changes);
  const Attribute* attribute(int uid, int id) const;
  std::vector<std::pair<int, const Attribute*>> attributesOf(int uid) const;
  bool writable(int uid, int id) const;
  // All writes or none: every target must exist, be writable and, unless the secret channel is
  // used, not be secret.
  bool write(const std::vector<AttributeWrite>& writes, const WriteOptions& options,
             Changes& changes);

 private:
  struct Node {
    int uid;
    int resourceId;
    Node* parent;
    int depth;  // the ids in its path
    ResourceFlags flags;
    bool stored;
    std::map<int, Node*> children;
    std::map<int, Attribute> attributes;
  };

  Node* find(int uid) const;
  bool resourceWritable(const Node& node) const;
  // The subtree of `node`, in preorder (each node after its parent).
  std::vector<Node*> collect(Node& node) const;
  // Throws DepthLimit unless the subtree of `node` fits below `parent`.
  void checkDepth(Node& node, const Node& parent) const;
  // Keeps `undo` until the batch is settled; nothing outside a batch, whose changes are final.
  void onRollBack(std::function<void()> undo);
  // Takes the subtree of `node` (already detached) out of the tree; a rollback puts it back.
  void bury(Node& node);
  StoredResource rowOf(const Node& node) const;
  StoredAttribute rowOf(const Node& node, int id, const Attribute& attribute) const;
  void storeNode(const Node& node);
  void unstoreSubtree(Node& node);
  void discardSubtree(Node& node, Changes& changes);
  void detach(Node& node);
  bool movable(const Node* node, const Node* parent) const;
  // Writes what moving `node` below `parent` as `newId` changes in the store, inside the
  // caller's transaction, and returns the stored flag of each node of the subtree afterwards.
  std::map<Node*, bool> storeMove(Node& node, Node& parent, int newId);
  void applyMove(Node& node, Node& parent, int newId, const std::map<Node*, bool>& storedAfter,
                 ChangeKind arrival, Changes& changes);

  Store& store_;
  const int maxDepth_;
  int nextUid_ = 1;
  std::unordered_map<int, std::unique_ptr<Node>> nodes_;
  std::vector<std::function<void()>> undo_;  // of the open batch, oldest first
};

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_TREE_H
