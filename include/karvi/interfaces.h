// The six remote interfaces of the persistence service.
//
// A server implements IPersist, IServerSession and IResource and registers its IPersist object;
// a client reaches them through proxies. The three listener interfaces run the other way: the
// client implements them and the server calls them back through proxies.
//
// The order of the methods is the wire contract: a method's id is its interface's first method
// id plus its slot, so methods are never reordered, inserted or overloaded. Parameters follow
// one rule everywhere: int and bool by value, strings, records and lists by const reference,
// interface references as std::shared_ptr by value, out-parameters as non-const references
// whose previous content is replaced. Every reference to a remote object is a std::shared_ptr.
//
// What a method means is the service's: the comments say what the example server
// (docs/example-server.md) does, which is what karvictl and the guide expect. Methods whose name
// ends in a number carry no meaning of their own in their name; their comments say what they do.
// A server that starts from the base classes of <karvi/servers.h> overrides only what it serves.
#ifndef KARVI_INTERFACES_H
#define KARVI_INTERFACES_H

#include <karvi/export.h>
#include <karvi/fwd.h>
#include <karvi/values.h>

#include <memory>
#include <string>
#include <vector>

namespace vornak::iface::karvi {

// The service's entry object. A client gets a proxy of it from Connect; a server derives from
// it and offers itself with RegisterServer.
struct KARVI_EXPORT IPersist {
  virtual std::shared_ptr<IServerSession> registerClient(const std::string& clientName) = 0;
  virtual ~IPersist();

  // Connects to the service, checks its interface version and returns its IPersist object.
  // Each call asks the runtime for a connection anew; the runtime's exceptions (service not
  // running) pass to the caller unchanged.
  static std::shared_ptr<IPersist> Connect();
  static std::shared_ptr<IPersist> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Offer `implementation` to clients as the service (replacing an earlier registration), and
  // withdraw it. Registration must not overlap itself; clients may arrive at any time, and once
  // UnregisterServer returns no new client is served. An empty implementation, bundle or broker
  // is reported (fatal diagnostic) and changes nothing.
  static void RegisterServer(std::shared_ptr<IPersist> implementation);
  static void RegisterServerUsingBrokers(std::shared_ptr<IPersist> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  static void UnregisterServer();
};

// A client's session with the service: the way into the tree and path-based shortcuts.
struct KARVI_EXPORT IServerSession {
  // Accepted and ignored.
  virtual void serverSessionRequest4() = 0;
  virtual std::shared_ptr<IResource> getRoot() = 0;
  // Paths here are absolute: "/" the root, "/1/20" a resource, "/1/20:5" an attribute.
  virtual std::shared_ptr<IResource> getResourceByPath(const std::string& path, bool& found) = 0;
  virtual std::shared_ptr<IResource> getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                                   bool& found) = 0;
  // Converted value at an attribute path; the Unconverted forms read and write the stored text,
  // the Secret forms reach secret attributes too.
  virtual std::string getStringAttributeByPath(const std::string& path, bool& found) = 0;
  virtual bool setStringAttributeByPath(const std::string& path, const std::string& value) = 0;
  virtual std::string getStringAttributeByPathUnconverted(const std::string& path, bool& found) = 0;
  virtual std::string getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                                bool& found) = 0;
  virtual bool setStringAttributeByPathUnconverted(const std::string& path,
                                                   const std::string& value) = 0;
  virtual bool setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                         const std::string& value) = 0;
  // Runs the named server operation ("sync" in the example server), then calls
  // monitor->notifyOperation(succeeded); an empty monitor is not called.
  virtual void operationRequest14(const std::string& operation,
                                  std::shared_ptr<IServerOperationMonitor> monitor) = 0;
  // createChildResource on the root.
  virtual std::shared_ptr<IResource> createResource(int resourceId,
                                                    const ResourceProperties& properties,
                                                    bool& created) = 0;
  virtual ~IServerSession();
};

// One node of the service's tree: its ids and path, its children and its attributes.
struct KARVI_EXPORT IResource {
  // The id within the parent (0 for the root), the absolute path, the unique identifier.
  virtual int getResourceId() = 0;
  virtual std::string getResourcePath() = 0;
  virtual int getNofChildResources() = 0;
  // A new child with that resource id; empty and `created` false when the id is taken.
  virtual std::shared_ptr<IResource> createChildResource(int resourceId,
                                                         const ResourceProperties& properties,
                                                         bool& created) = 0;
  // Moves `child` (one of this server's resources) with its subtree below this resource.
  virtual bool addChildResource(std::shared_ptr<IResource> child) = 0;
  virtual bool replaceChildResource(std::shared_ptr<IResource> oldChild,
                                    std::shared_ptr<IResource> newChild) = 0;
  virtual bool removeChildResource(std::shared_ptr<IResource> child) = 0;
  // Removes the first child whose attribute `attributeId` reads `value`.
  virtual bool removeChildResourceByAttributeValue(int attributeId, const std::string& value) = 0;
  // Accepted and ignored.
  virtual void resourceRequest25() = 0;
  virtual bool hasParentResource() = 0;
  virtual std::shared_ptr<IResource> getParentResource(bool& found) = 0;
  // The child with that resource id (not a position).
  virtual bool hasChildResource(int resourceId) = 0;
  virtual std::shared_ptr<IResource> getChildResource(int resourceId) = 0;
  // Paths here are relative: "2/7" a descendant, ":5" an attribute of this resource.
  virtual std::shared_ptr<IResource> getChildResourceByPath(const std::string& path,
                                                            bool& found) = 0;
  virtual std::shared_ptr<IResource> getChildResourceByAttributeValue(int attributeId,
                                                                      const std::string& value,
                                                                      bool& found) = 0;
  virtual std::shared_ptr<IResource> getChildResourceByUnconvertedAttributeValue(
      int attributeId, const std::string& value, bool& found) = 0;
  // The children in ascending resource id; `found` false after the last.
  virtual std::shared_ptr<IResource> getFirstChildResource(bool& found) = 0;
  virtual std::shared_ptr<IResource> getNextChildResource(std::shared_ptr<IResource> current,
                                                          bool& found) = 0;
  virtual std::vector<std::shared_ptr<IResource>> getAllChildResources() = 0;
  // Accepted and ignored.
  virtual void resourceRequest36() = 0;
  // Registers an attribute listener: it is told of every write of an attribute of this resource
  // whose notification is on.
  virtual void notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> listener) = 0;
  // Removes an attribute listener registered with notifyAttributeRequest37.
  virtual void notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> listener) = 0;
  // Registers a resource listener: it is told of children added, removed and replaced, and of
  // attributes created or deleted (RESOURCENOTIFYTYPE_UPDATED).
  virtual void notifyResourceRequest39(std::shared_ptr<INotifyResource> listener) = 0;
  // Removes a resource listener registered with notifyResourceRequest39.
  virtual void notifyResourceRequest40(std::shared_ptr<INotifyResource> listener) = 0;
  // 41 to 46: accepted and ignored; the listener is not kept.
  virtual void notifyResourceRequest41(std::shared_ptr<INotifyResource> listener) = 0;
  virtual void notifyResourceRequest42(std::shared_ptr<INotifyResource> listener) = 0;
  virtual void notifyResourceRequest43(std::shared_ptr<INotifyResource> listener) = 0;
  virtual void notifyResourceRequest44(std::shared_ptr<INotifyResource> listener) = 0;
  virtual void notifyResourceRequest45(std::shared_ptr<INotifyResource> listener) = 0;
  virtual void notifyResourceRequest46(std::shared_ptr<INotifyResource> listener) = 0;
  // A new attribute with the item's id, value (stored as given) and properties; false if it exists.
  virtual bool createAttribute(const AttributeItem& item) = 0;
  virtual bool deleteAttribute(int attributeId) = 0;
  virtual bool hasAttribute(int attributeId) = 0;
  virtual std::string getStringAttributeByPath(const std::string& path, bool& found) = 0;
  // Reads and writes of one value: converted (trimmed, normalised) unless Unconverted; secret
  // attributes only through the Secret forms; false when missing, read-only or secret.
  virtual std::string getStringAttribute(int attributeId) = 0;
  virtual std::string getStringAttributeSecret(int attributeId) = 0;
  virtual std::string getStringAttributeUnconverted(int attributeId, bool& found) = 0;
  virtual int getIntAttribute(int attributeId) = 0;
  virtual bool getBooleanAttribute(int attributeId) = 0;
  virtual bool setStringAttribute(int attributeId, const std::string& value) = 0;
  virtual bool setStringAttributeSecret(int attributeId, const std::string& value) = 0;
  virtual bool setStringAttributeUnconverted(int attributeId, const std::string& value) = 0;
  virtual bool setStringAttributeUnconvertedSecret(int attributeId, const std::string& value) = 0;
  virtual bool setIntAttribute(int attributeId, int value) = 0;
  virtual bool setBooleanAttribute(int attributeId, bool value) = 0;
  // setIntAttribute, reported to listeners as a deprecated update.
  virtual bool deprecatedSetIntAttribute(int attributeId, int value) = 0;
  // Bulk reads and writes; the writes are all or nothing.
  virtual bool getMultipleAttribute(const AttributeIds& ids, std::vector<AttributeItem>& items) = 0;
  virtual std::vector<AttributeItem> getAllAttributes(bool withProperties) = 0;
  virtual bool getMultipleAttributeByPath(const AttributePaths& paths,
                                          std::vector<AttributeItem>& items) = 0;
  virtual bool setMultipleAttribute(const std::vector<AttributeItem>& items) = 0;
  virtual bool setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& items) = 0;
  virtual int getUniqueIdentifier() = 0;
  // Accepted and ignored.
  virtual void resourceRequest69(int value) = 0;
  virtual ~IResource();
};

// Callback of a client that watches resources (child added, removed, replaced, updated).
struct KARVI_EXPORT INotifyResource {
  virtual void notifyResource(const NotifyResourceData& data) = 0;
  virtual ~INotifyResource();
};

// Callback of a client that watches attributes.
struct KARVI_EXPORT INotifyAttribute {
  virtual void notifyAttribute(const NotifyAttributeData& data) = 0;
  virtual ~INotifyAttribute();
};

// Callback of a client that follows the course of a server operation.
struct KARVI_EXPORT IServerOperationMonitor {
  virtual void notifyOperation(bool finished) = 0;
  virtual ~IServerOperationMonitor();
};

}  // namespace vornak::iface::karvi

#endif  // KARVI_INTERFACES_H
