// A small in-memory persistence service: a tree of resources with attributes, behind IPersist,
// IServerSession and IResource. The tests serve it over real connections; an example server can
// grow from it.
//
// Paths: the root is "/", a child's path is its parent's path, "/" and its name ("/a/b"). An
// attribute's path is its resource's path, "/" and the attribute id ("/a/b/7"); a resource also
// takes paths relative to itself ("b/7", "7"). New children made through createChildResource
// are named by their decimal id.
//
// Values: the unconverted value is the text as stored; the converted value is the same text
// without leading and trailing blanks. A secret attribute's value is read only through the
// ...Secret methods; the other readers give the empty text and "not found" for it.
//
// Listeners: notifyAttributeRequest37/38 add/remove an attribute listener of a resource,
// notifyResourceRequest39/40 a resource listener; 41 to 46 are accepted and ignored. Attribute
// listeners hear every change of a value of that resource; resource listeners hear children
// being added, removed and replaced. They are called after the tree's lock is released. A
// listener whose client is gone (its connection ended) is dropped at once, by a death notice.
//
// Thread safety: one lock per tree guards every resource of it.
#ifndef KARVITEST_MEMORY_SERVICE_H
#define KARVITEST_MEMORY_SERVICE_H

#include <karvi/connection.h>
#include <karvi/interfaces.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace karvitest {

namespace karvi = vornak::iface::karvi;

// How many implementation objects of the in-memory service exist right now.
int LiveMemoryObjects();

struct MemoryTree;

class MemoryResource : public karvi::IResource,
                       public std::enable_shared_from_this<MemoryResource> {
 public:
  MemoryResource(std::shared_ptr<MemoryTree> tree, int id, std::string name,
                 karvi::ResourceProperties properties);
  ~MemoryResource() override;

  // Building a tree directly, without notifications.
  std::shared_ptr<MemoryResource> AddChild(const std::string& name, int id);
  void PutAttribute(int attributeId, const std::string& value, bool secret = false);
  std::size_t ListenerCount() const;
  // How often each of the methods without effect was called (25, 36, 69 and 41 to 46).
  int IgnoredRequests() const;

  int getResourceId() override;
  std::string getResourcePath() override;
  int getNofChildResources() override;
  std::shared_ptr<karvi::IResource> createChildResource(int resourceId,
                                                        const karvi::ResourceProperties& properties,
                                                        bool& created) override;
  bool addChildResource(std::shared_ptr<karvi::IResource> child) override;
  bool replaceChildResource(std::shared_ptr<karvi::IResource> oldChild,
                            std::shared_ptr<karvi::IResource> newChild) override;
  bool removeChildResource(std::shared_ptr<karvi::IResource> child) override;
  bool removeChildResourceByAttributeValue(int attributeId, const std::string& value) override;
  void resourceRequest25() override;
  bool hasParentResource() override;
  std::shared_ptr<karvi::IResource> getParentResource(bool& found) override;
  bool hasChildResource(int index) override;
  std::shared_ptr<karvi::IResource> getChildResource(int index) override;
  std::shared_ptr<karvi::IResource> getChildResourceByPath(const std::string& path,
                                                           bool& found) override;
  std::shared_ptr<karvi::IResource> getChildResourceByAttributeValue(int attributeId,
                                                                     const std::string& value,
                                                                     bool& found) override;
  std::shared_ptr<karvi::IResource> getChildResourceByUnconvertedAttributeValue(
      int attributeId, const std::string& value, bool& found) override;
  std::shared_ptr<karvi::IResource> getFirstChildResource(bool& found) override;
  std::shared_ptr<karvi::IResource> getNextChildResource(std::shared_ptr<karvi::IResource> current,
                                                         bool& found) override;
  std::vector<std::shared_ptr<karvi::IResource>> getAllChildResources() override;
  void resourceRequest36() override;
  void notifyAttributeRequest37(std::shared_ptr<karvi::INotifyAttribute> listener) override;
  void notifyAttributeRequest38(std::shared_ptr<karvi::INotifyAttribute> listener) override;
  void notifyResourceRequest39(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest40(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest41(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest42(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest43(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest44(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest45(std::shared_ptr<karvi::INotifyResource> listener) override;
  void notifyResourceRequest46(std::shared_ptr<karvi::INotifyResource> listener) override;
  bool createAttribute(const karvi::AttributeItem& item) override;
  bool deleteAttribute(int attributeId) override;
  bool hasAttribute(int attributeId) override;
  std::string getStringAttributeByPath(const std::string& path, bool& found) override;
  std::string getStringAttribute(int attributeId) override;
  std::string getStringAttributeSecret(int attributeId) override;
  std::string getStringAttributeUnconverted(int attributeId, bool& found) override;
  int getIntAttribute(int attributeId) override;
  bool getBooleanAttribute(int attributeId) override;
  bool setStringAttribute(int attributeId, const std::string& value) override;
  bool setStringAttributeSecret(int attributeId, const std::string& value) override;
  bool setStringAttributeUnconverted(int attributeId, const std::string& value) override;
  bool setStringAttributeUnconvertedSecret(int attributeId, const std::string& value) override;
  bool setIntAttribute(int attributeId, int value) override;
  bool setBooleanAttribute(int attributeId, bool value) override;
  bool deprecatedSetIntAttribute(int attributeId, int value) override;
  bool getMultipleAttribute(const karvi::AttributeIds& ids,
                            std::vector<karvi::AttributeItem>& items) override;
  std::vector<karvi::AttributeItem> getAllAttributes(bool withProperties) override;
  bool getMultipleAttributeByPath(const karvi::AttributePaths& paths,
                                  std::vector<karvi::AttributeItem>& items) override;
  bool setMultipleAttribute(const std::vector<karvi::AttributeItem>& items) override;
  bool setMultipleAttributeByPath(const std::vector<karvi::AttributeItemByPath>& items) override;
  int getUniqueIdentifier() override;
  void resourceRequest69(int value) override;

 private:
  friend struct MemoryTree;
  friend class MemorySession;
  friend class MemoryPersist;
  struct Attribute {
    std::string value;
    karvi::AttributeProperties properties;
  };
  // Which value a reader wants, and whether it may see secrets.
  enum class Reading { Converted, Unconverted, Secret };

  std::string PathLocked() const;
  // A resource path relative to this one; absolute when it starts with "/", this one when empty.
  std::shared_ptr<MemoryResource> ResolveLocked(const std::string& resourcePath);
  bool ReadLocked(int attributeId, Reading reading, std::string& value) const;
  karvi::AttributeItem ItemLocked(int attributeId, bool withProperties) const;
  bool Write(int attributeId, const std::string& value, bool secret);
  std::shared_ptr<karvi::IResource> FindChild(int attributeId, const std::string& value,
                                              Reading reading, bool& found);
  void NotifyChild(karvi::ResourceNotifyType type, const std::shared_ptr<MemoryResource>& child);
  // Adds a listener and watches its client: when the client's connection ends, every listener
  // of that object is dropped.
  template <class Listener>
  void AddListener(std::vector<std::shared_ptr<Listener>>& listeners,
                   const std::shared_ptr<Listener>& listener);
  void DropListenersOf(const void* key);
  // Moves the watches of `key` into `into` once no listener of that address is left.
  void TakeUnusedWatchesLocked(const void* key, std::vector<karvi::PeerWatch>& into);
  void Ignore();

  const std::shared_ptr<MemoryTree> tree_;
  const int id_;
  const int uniqueId_;
  std::string name_;
  karvi::ResourceProperties properties_;
  std::weak_ptr<MemoryResource> parent_;
  std::vector<std::shared_ptr<MemoryResource>> children_;
  std::map<int, Attribute> attributes_;
  std::vector<std::shared_ptr<karvi::INotifyAttribute>> attributeListeners_;
  std::vector<std::shared_ptr<karvi::INotifyResource>> resourceListeners_;
  std::multimap<const void*, karvi::PeerWatch> watches_;  // by the listener's address
  int ignored_ = 0;
};

class MemorySession : public karvi::IServerSession {
 public:
  explicit MemorySession(std::shared_ptr<MemoryResource> root);
  ~MemorySession() override;

  void serverSessionRequest4() override;
  std::shared_ptr<karvi::IResource> getRoot() override;
  std::shared_ptr<karvi::IResource> getResourceByPath(const std::string& path,
                                                      bool& found) override;
  std::shared_ptr<karvi::IResource> getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                                  bool& found) override;
  std::string getStringAttributeByPath(const std::string& path, bool& found) override;
  bool setStringAttributeByPath(const std::string& path, const std::string& value) override;
  std::string getStringAttributeByPathUnconverted(const std::string& path, bool& found) override;
  std::string getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                        bool& found) override;
  bool setStringAttributeByPathUnconverted(const std::string& path,
                                           const std::string& value) override;
  bool setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                 const std::string& value) override;
  // Reports the operation's end to the monitor, if there is one.
  void operationRequest14(const std::string& operation,
                          std::shared_ptr<karvi::IServerOperationMonitor> monitor) override;
  // Creates a child of the root.
  std::shared_ptr<karvi::IResource> createResource(int resourceId,
                                                   const karvi::ResourceProperties& properties,
                                                   bool& created) override;

 private:
  const std::shared_ptr<MemoryResource> root_;
};

// The service object. `Register` and `Unregister` reach the protected entry points.
class MemoryPersist : public karvi::IPersist {
 public:
  MemoryPersist();
  ~MemoryPersist() override;

  std::shared_ptr<karvi::IServerSession> registerClient(const std::string& clientName) override;

  const std::shared_ptr<MemoryResource>& Root() const { return root_; }
  std::vector<std::string> Clients() const;

  static void Register(std::shared_ptr<karvi::IPersist> implementation);
  static void RegisterUsingBrokers(std::shared_ptr<karvi::IPersist> implementation,
                                   std::shared_ptr<karvi::InterfaceBrokers> brokers);
  static void Unregister();

 private:
  const std::shared_ptr<MemoryResource> root_;
  mutable std::mutex mutex_;
  std::vector<std::string> clients_;
};

}  // namespace karvitest

#endif  // KARVITEST_MEMORY_SERVICE_H
