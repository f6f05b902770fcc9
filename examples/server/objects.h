// The example server's objects as clients reach them: the IPersist entry object, one session
// per registerClient and one resource object per live resource. docs/example-server.md says
// what each method does.
#ifndef KARVI_EXAMPLES_SERVER_OBJECTS_H
#define KARVI_EXAMPLES_SERVER_OBJECTS_H

#include <karvi/interfaces.h>

#include <memory>
#include <string>
#include <vector>

#include "service.h"

namespace vornak::iface::karvi::example {

// Declares what a client can hold: the entry object that hands out sessions, the session that
// looks things up by absolute path, and the resource handle that works on one resource and on what
// lies below it. None of them stores tree data. A handle is just a service pointer and a uid, and
// all three classes share ownership of the Service that holds the tree, the store and the
// listeners. Service::resource() makes the handles and Service::uidOf() turns one that a caller
// passes back into its uid.
class ResourceObject : public IResource {
 public:
  // Service::resource() builds these and caches them by uid, so get handles there: one built
  // directly would be a second object for the same uid. Neither place checks that the uid exists
  // in the tree.
  ResourceObject(std::shared_ptr<Service> service, int uid);

  int uid() const { return uid_; }
  // Service::uidOf() compares this address with its own, so a handle that belongs to another
  // Service in the same process is turned down. Its uid would name an unrelated resource in this
  // tree.
  const Service* service() const { return service_.get(); }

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
  // Attribute listeners are kept per resource, not per attribute: the service files them under the
  // uid, and a write to whichever attribute is reported to all listeners found there.
  void notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> listener) override;
  void notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> listener) override;
  // The service has one registry for resource listeners, keyed by uid and then by the listener's
  // address, so the same object given twice for a resource is entered once.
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
  // Service::read() treats an attribute flagged secret as absent when it is asked without the
  // secret channel, so a caller there cannot tell a hidden attribute from a missing one.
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

 private:
  // Takes what Service::read() takes after its tree and uid. An empty optional differs from an
  // empty text: the latter is a value that is there and has no characters.
  std::optional<std::string> readOwn(int attributeId, Form form, bool secretChannel);
  bool writeOwn(int attributeId, const std::string& value, const WriteOptions& options);
  // The signature of the two public lookups by attribute value, with the form added to tell a
  // converted comparison from an unconverted one.
  std::shared_ptr<IResource> childByValue(int attributeId, const std::string& value, Form form,
                                          bool& found);

  // Owning, so a handle that a client keeps holds the service alive even after the entry object is
  // gone. The service's cache points back weakly; an owning pointer there would form a cycle and
  // neither side would be freed.
  std::shared_ptr<Service> service_;
  // The key into the tree and into the service's object cache. Holding a handle does not keep the
  // resource in the tree, which is why Service::addListener() checks that the uid still exists.
  int uid_;
};

class SessionObject : public IServerSession {
 public:
  SessionObject(std::shared_ptr<Service> service, std::string clientName);

  void serverSessionRequest4() override;
  std::shared_ptr<IResource> getRoot() override;
  std::shared_ptr<IResource> getResourceByPath(const std::string& path, bool& found) override;
  std::shared_ptr<IResource> getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                           bool& found) override;
  // found is what separates a missing attribute from an empty one: Service::readByPath() gives ""
  // in both cases and sets found to false only when there is nothing to read.
  std::string getStringAttributeByPath(const std::string& path, bool& found) override;
  bool setStringAttributeByPath(const std::string& path, const std::string& value) override;
  // Unconverted means the stored text as it stands; the converted form passes through Normalise()
  // in Service::read().
  std::string getStringAttributeByPathUnconverted(const std::string& path, bool& found) override;
  std::string getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                        bool& found) override;
  bool setStringAttributeByPathUnconverted(const std::string& path,
                                           const std::string& value) override;
  bool setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                 const std::string& value) override;
  // Returns nothing, so the outcome can reach the caller only through the monitor.
  // Service::runOperation() accepts a null monitor and then gives no answer.
  void operationRequest14(const std::string& operation,
                          std::shared_ptr<IServerOperationMonitor> monitor) override;
  std::shared_ptr<IResource> createResource(int resourceId, const ResourceProperties& properties,
                                            bool& created) override;

 private:
  // Keeps the service usable for as long as a client holds the session, whatever becomes of the
  // entry object.
  std::shared_ptr<Service> service_;
  std::string clientName_;
};

// The service's entry object. start() offers it to clients under the name "KARVI" and stop()
// withdraws it; both run on the thread that owns the server.
class PersistServer : public IPersist, public std::enable_shared_from_this<PersistServer> {
 public:
  // Opens or creates the database; throws std::runtime_error naming it when that fails.
  explicit PersistServer(const std::string& databasePath, ServiceOptions options = {});

  std::shared_ptr<IServerSession> registerClient(const std::string& clientName) override;

  void start();
  void stop();

 private:
  // Has to be a Service created under a shared_ptr: building a handle calls shared_from_this(),
  // which throws std::bad_weak_ptr on an object that no shared_ptr owns.
  std::shared_ptr<Service> service_;
};

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_OBJECTS_H
