// Base classes for a server: each answers every method of its interface with the empty or
// refusing result (an empty pointer or text, 0, false, out-parameters reset: `found` and
// `created` false, lists empty), and says so once per method in a trace record of level 1
// (component "KARVI"). A server derives from them and overrides what it serves:
//
//   struct Root : ResourceBase { std::string getStringAttribute(int id) override; ... };
//   struct Session : ServerSessionBase { std::shared_ptr<IResource> getRoot() override; };
//   struct Server : PersistBase { std::shared_ptr<IServerSession> registerClient(...) override; };
//
//   auto server = std::make_shared<Server>();
//   server->serve();      // RegisterServer(server): clients can connect
//   ...
//   server->withdraw();   // UnregisterServer()
//
// docs/guide.md has a whole server in about 30 lines.
#ifndef KARVI_SERVERS_H
#define KARVI_SERVERS_H

#include <karvi/export.h>
#include <karvi/interfaces.h>
#include <karvi/lists.h>
#include <karvi/records.h>

#include <memory>
#include <string>
#include <vector>

namespace vornak::iface::karvi {

// The service's entry object. registerClient answers no session until it is overridden.
class KARVI_EXPORT PersistBase : public IPersist, public std::enable_shared_from_this<PersistBase> {
 public:
  std::shared_ptr<IServerSession> registerClient(const std::string& clientName) override;

  // Offers this object as the service "KARVI" (IPersist::RegisterServer; the runtime's
  // exceptions, such as a service name already taken, pass to the caller), and withdraws it.
  // Registration must not overlap itself: call both from one thread. Clients may arrive at any
  // time; once withdraw returns, no new client is served.
  void serve();
  void withdraw();
};

// A client's session: no root, no resource, no attribute until overridden.
class KARVI_EXPORT ServerSessionBase : public IServerSession {
 public:
  void serverSessionRequest4() override;
  std::shared_ptr<IResource> getRoot() override;
  std::shared_ptr<IResource> getResourceByPath(const std::string& path, bool& found) override;
  std::shared_ptr<IResource> getResourceByUniqueIdentifier(int uniqueIdentifier,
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
  void operationRequest14(const std::string& operation,
                          std::shared_ptr<IServerOperationMonitor> monitor) override;
  std::shared_ptr<IResource> createResource(int resourceId, const ResourceProperties& properties,
                                            bool& created) override;
};

// A resource with no children and no attributes that refuses every change until overridden.
class KARVI_EXPORT ResourceBase : public IResource {
 public:
  int getResourceId() override;
  std::string getResourcePath() override;
  int getNofChildResources() override;
  std::shared_ptr<IResource> createChildResource(int resourceId,
                                                 const ResourceProperties& properties,
                                                 bool& created) override;
  bool addChildResource(std::shared_ptr<IResource> child) override;
  bool replaceChildResource(std::shared_ptr<IResource> oldChild,
                            std::shared_ptr<IResource> newChild) override;
  bool removeChildResource(std::shared_ptr<IResource> child) override;
  bool removeChildResourceByAttributeValue(int attributeId, const std::string& value) override;
  void resourceRequest25() override;
  bool hasParentResource() override;
  std::shared_ptr<IResource> getParentResource(bool& found) override;
  bool hasChildResource(int resourceId) override;
  std::shared_ptr<IResource> getChildResource(int resourceId) override;
  std::shared_ptr<IResource> getChildResourceByPath(const std::string& path, bool& found) override;
  std::shared_ptr<IResource> getChildResourceByAttributeValue(int attributeId,
                                                              const std::string& value,
                                                              bool& found) override;
  std::shared_ptr<IResource> getChildResourceByUnconvertedAttributeValue(int attributeId,
                                                                         const std::string& value,
                                                                         bool& found) override;
  std::shared_ptr<IResource> getFirstChildResource(bool& found) override;
  std::shared_ptr<IResource> getNextChildResource(std::shared_ptr<IResource> current,
                                                  bool& found) override;
  std::vector<std::shared_ptr<IResource>> getAllChildResources() override;
  void resourceRequest36() override;
  void notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> listener) override;
  void notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> listener) override;
  void notifyResourceRequest39(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest40(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest41(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest42(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest43(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest44(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest45(std::shared_ptr<INotifyResource> listener) override;
  void notifyResourceRequest46(std::shared_ptr<INotifyResource> listener) override;
  bool createAttribute(const AttributeItem& item) override;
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
  bool getMultipleAttribute(const AttributeIds& ids, std::vector<AttributeItem>& items) override;
  std::vector<AttributeItem> getAllAttributes(bool withProperties) override;
  bool getMultipleAttributeByPath(const AttributePaths& paths,
                                  std::vector<AttributeItem>& items) override;
  bool setMultipleAttribute(const std::vector<AttributeItem>& items) override;
  bool setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& items) override;
  int getUniqueIdentifier() override;
  void resourceRequest69(int value) override;
};

}  // namespace vornak::iface::karvi

#endif  // KARVI_SERVERS_H
