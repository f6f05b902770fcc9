/*
 * Serves resource and session calls from constants, the caller's own arguments and one prebuilt
 * list, with no store behind them, so a read gives the same answer before and after a set. A
 * client enters through registerClient, which wraps the shared root in a new session; further
 * resources are made on demand and live as long as someone holds them. Sessions, resources and
 * persist objects each add one to a shared atomic count while they exist, and LiveServiceObjects
 * reads it.
 */
#include "benchservice.h"

#include <atomic>

namespace karvibench {
namespace {

using karvi::AttributeIds;
using karvi::AttributeItem;
using karvi::AttributeItemByPath;
using karvi::AttributePaths;
using karvi::INotifyAttribute;
using karvi::INotifyResource;
using karvi::IResource;
using karvi::IServerOperationMonitor;
using karvi::ResourceProperties;

// Relaxed order is enough: the count must not lose updates, but no other data is published through
// it.
std::atomic<long> liveObjects{0};

// Counts one live object of the service for as long as it exists.
struct Counted {
  // BenchResource and BenchSession inherit this, so every way of making or destroying one is
  // counted without code of their own.
  Counted() { liveObjects.fetch_add(1, std::memory_order_relaxed); }
  // An implicit copy would skip the increment yet still run the destructor's decrement, and the
  // count would drift low.
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }
};

// Counted is destroyed after the members, so the count falls only once listener_ has been
// released.
class BenchResource : public IResource, private Counted {
 public:
  explicit BenchResource(int id) : id_(id) {}

  int getResourceId() override { return id_; }
  std::string getResourcePath() override { return "/" + std::to_string(id_); }
  int getNofChildResources() override { return 0; }
  // The new resource is not recorded here: getNofChildResources still answers 0 afterwards, and
  // the caller's reference decides how long it lives.
  std::shared_ptr<IResource> createChildResource(int resourceId, const ResourceProperties&,
                                                 bool& created) override {
    created = true;
    return std::make_shared<BenchResource>(resourceId);
  }
  bool addChildResource(std::shared_ptr<IResource> child) override { return child != nullptr; }
  bool replaceChildResource(std::shared_ptr<IResource> oldChild,
                            std::shared_ptr<IResource> newChild) override {
    return oldChild != nullptr && newChild != nullptr;
  }
  bool removeChildResource(std::shared_ptr<IResource> child) override { return child != nullptr; }
  bool removeChildResourceByAttributeValue(int, const std::string&) override { return false; }
  void resourceRequest25() override {}
  bool hasParentResource() override { return false; }
  std::shared_ptr<IResource> getParentResource(bool& found) override {
    found = false;
    return nullptr;
  }
  bool hasChildResource(int) override { return true; }
  // Any index is accepted, in step with hasChildResource. Asking twice for index 3 gives two
  // objects with id 3, and the live count rises by 2.
  std::shared_ptr<IResource> getChildResource(int index) override {
    return std::make_shared<BenchResource>(index);
  }
  // The lookups that find nothing still write `found`, so the caller never reads a stale value
  // from an earlier call.
  std::shared_ptr<IResource> getChildResourceByPath(const std::string&, bool& found) override {
    found = false;
    return nullptr;
  }
  std::shared_ptr<IResource> getChildResourceByAttributeValue(int, const std::string&,
                                                              bool& found) override {
    found = false;
    return nullptr;
  }
  std::shared_ptr<IResource> getChildResourceByUnconvertedAttributeValue(int, const std::string&,
                                                                         bool& found) override {
    found = false;
    return nullptr;
  }
  std::shared_ptr<IResource> getFirstChildResource(bool& found) override {
    found = true;
    return std::make_shared<BenchResource>(1);
  }
  // Hands back the object it was given, so no resource is made and the live count stays as it was;
  // null gives found = false.
  std::shared_ptr<IResource> getNextChildResource(std::shared_ptr<IResource> current,
                                                  bool& found) override {
    found = current != nullptr;
    return current;
  }
  std::vector<std::shared_ptr<IResource>> getAllChildResources() override { return {}; }
  void resourceRequest36() override {}
  void notifyAttributeRequest37(std::shared_ptr<INotifyAttribute>) override {}
  void notifyAttributeRequest38(std::shared_ptr<INotifyAttribute>) override {}
  void notifyResourceRequest39(std::shared_ptr<INotifyResource> listener) override {
    {
      // The lock ends before the callback below. std::mutex is not recursive, so a listener that
      // registers again from inside notifyResource would deadlock if it were still held.
      std::lock_guard<std::mutex> lock(mutex_);
      // One listener is kept per resource: a later one replaces it, and null clears it without a
      // callback.
      listener_ = listener;
    }
    if (listener) listener->notifyResource(Change());
  }
  // Leaves listener_ alone, so a listener kept by notifyResourceRequest39 stays registered.
  void notifyResourceRequest40(std::shared_ptr<INotifyResource> listener) override {
    if (listener) listener->notifyResource(Change());
  }
  void notifyResourceRequest41(std::shared_ptr<INotifyResource>) override {}
  void notifyResourceRequest42(std::shared_ptr<INotifyResource>) override {}
  void notifyResourceRequest43(std::shared_ptr<INotifyResource>) override {}
  void notifyResourceRequest44(std::shared_ptr<INotifyResource>) override {}
  void notifyResourceRequest45(std::shared_ptr<INotifyResource>) override {}
  void notifyResourceRequest46(std::shared_ptr<INotifyResource>) override {}
  bool createAttribute(const AttributeItem&) override { return true; }
  bool deleteAttribute(int) override { return true; }
  bool hasAttribute(int) override { return true; }
  std::string getStringAttributeByPath(const std::string&, bool& found) override {
    found = true;
    return "value";
  }
  std::string getStringAttribute(int) override { return "value"; }
  std::string getStringAttributeSecret(int) override { return "secret"; }
  std::string getStringAttributeUnconverted(int, bool& found) override {
    found = true;
    return "value";
  }
  // Echoes its argument, so attribute 17 reads as 17 and a caller can tell that the id arrived
  // intact.
  int getIntAttribute(int attributeId) override { return attributeId; }
  bool getBooleanAttribute(int) override { return true; }
  bool setStringAttribute(int, const std::string&) override { return true; }
  bool setStringAttributeSecret(int, const std::string&) override { return true; }
  bool setStringAttributeUnconverted(int, const std::string&) override { return true; }
  bool setStringAttributeUnconvertedSecret(int, const std::string&) override { return true; }
  bool setIntAttribute(int, int) override { return true; }
  bool setBooleanAttribute(int, bool) override { return true; }
  bool deprecatedSetIntAttribute(int, int) override { return true; }
  bool getMultipleAttribute(const AttributeIds& ids, std::vector<AttributeItem>& items) override {
    // The caller's vector may hold earlier results; without this the new items would be appended
    // to them.
    items.clear();
    // One item per requested id, in order and with duplicates kept: ids {5, 7} on resource 1 give
    // items 5 and 7, both "value" and both ending in 1. No ids give an empty list and still true.
    for (int id : ids) items.emplace_back(id, "value", std::nullopt, id_);
    return true;
  }
  // Returning by value copies the shared list, so each call pays for a vector of kBulkItems items.
  std::vector<AttributeItem> getAllAttributes(bool) override { return BulkItems(); }
  bool getMultipleAttributeByPath(const AttributePaths&,
                                  std::vector<AttributeItem>& items) override {
    items.clear();
    return true;
  }
  bool setMultipleAttribute(const std::vector<AttributeItem>& items) override {
    return !items.empty();
  }
  bool setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& items) override {
    return !items.empty();
  }
  int getUniqueIdentifier() override { return id_; }
  void resourceRequest69(int) override {}

 private:
  // Builds the notification for this resource from its id alone: id 7 gives 7, 7 and "/7". The
  // null last argument means no extra resource is made, so notifying does not disturb the live
  // count.
  karvi::NotifyResourceData Change() const {
    return karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_UPDATED, id_, id_,
                                     "/" + std::to_string(id_), nullptr);
  }

  const int id_;
  // Guards listener_ only; id_ is const and needs no lock.
  std::mutex mutex_;
  std::shared_ptr<INotifyResource> listener_;
};

class BenchSession : public karvi::IServerSession, private Counted {
 public:
  explicit BenchSession(std::shared_ptr<IResource> root) : root_(std::move(root)) {}

  void serverSessionRequest4() override {}
  std::shared_ptr<IResource> getRoot() override { return root_; }
  // The path is not looked at: any string finds the root, and no new resource is made.
  std::shared_ptr<IResource> getResourceByPath(const std::string&, bool& found) override {
    found = true;
    return root_;
  }
  std::shared_ptr<IResource> getResourceByUniqueIdentifier(int, bool& found) override {
    found = true;
    return root_;
  }
  std::string getStringAttributeByPath(const std::string&, bool& found) override {
    found = true;
    return "value";
  }
  bool setStringAttributeByPath(const std::string&, const std::string&) override { return true; }
  std::string getStringAttributeByPathUnconverted(const std::string&, bool& found) override {
    found = true;
    return "value";
  }
  std::string getStringAttributeByPathUnconvertedSecret(const std::string&, bool& found) override {
    found = true;
    return "secret";
  }
  bool setStringAttributeByPathUnconverted(const std::string&, const std::string&) override {
    return true;
  }
  bool setStringAttributeByPathUnconvertedSecret(const std::string&, const std::string&) override {
    return true;
  }
  // The monitor is called before this method returns, so the caller has its notification by the
  // time the call ends. A null monitor is skipped.
  void operationRequest14(const std::string&,
                          std::shared_ptr<IServerOperationMonitor> monitor) override {
    if (monitor) monitor->notifyOperation(true);
  }
  std::shared_ptr<IResource> createResource(int resourceId, const ResourceProperties&,
                                            bool& created) override {
    created = true;
    return std::make_shared<BenchResource>(resourceId);
  }

 private:
  // Shared with the persist object and its other sessions, so the root outlives the persist object
  // while a session remains.
  std::shared_ptr<IResource> root_;
};

}  // namespace

const std::vector<AttributeItem>& BulkItems() {
  // Built once, on the first call, and thread-safe as a function-local static; that first caller
  // bears the cost of building it.
  static const std::vector<AttributeItem> items = [] {
    std::vector<AttributeItem> made;
    for (int i = 0; i < kBulkItems; ++i) {
      // The letter repeats every 26 items: item 0 is all 'a', item 25 all 'z', item 26 all 'a'
      // again. The parentheses matter, since braces would make a two-character string.
      std::string value(kBulkValueBytes, static_cast<char>('a' + i % 26));
      made.emplace_back(i, std::move(value), std::nullopt, 1);
    }
    return made;
  }();
  return items;
}

long LiveServiceObjects() {
  // An object being destroyed on another thread may still be included, so the figure can lag
  // briefly behind a release.
  return liveObjects.load(std::memory_order_relaxed);
}

// Raises the count by 2: the root counts itself through Counted, and the body adds the persist
// object, which does not inherit it. With one session the count is 3, and ten held children make
// it 13.
BenchPersist::BenchPersist() : root_(std::make_shared<BenchResource>(1)) {
  liveObjects.fetch_add(1, std::memory_order_relaxed);
}

// root_ is released after this body; the root's own count goes only when no session or other
// holder still has it.
BenchPersist::~BenchPersist() {
  liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

// The name is ignored, so registering twice under one name gives two separate sessions on the same
// root.
std::shared_ptr<karvi::IServerSession> BenchPersist::registerClient(const std::string&) {
  return std::make_shared<BenchSession>(root_);
}

void BenchPersist::Offer(std::shared_ptr<BenchPersist> self) {
  RegisterServer(std::move(self));
}

void BenchPersist::Withdraw() {
  UnregisterServer();
}

}  // namespace karvibench
