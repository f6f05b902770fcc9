// Forward declarations of the library's public types.
#ifndef KARVI_FWD_H
#define KARVI_FWD_H

namespace vornak::duvamo::brenn {
class ByteStream;
class ConnectionHandler;
struct IProxy;
struct IStub;
}  // namespace vornak::duvamo::brenn

namespace vornak::iface::karvi {

struct IPersist;
struct IServerSession;
// Breaks a cycle: records hold std::shared_ptr<IResource>, while IResource's methods take records
// by reference.
struct IResource;
struct INotifyResource;
struct INotifyAttribute;
struct IServerOperationMonitor;

class InterfaceBroker;
struct InterfaceBrokers;

class AttributeProperties;
class ResourceProperties;
class AttributeItem;
class AttributeItemByPath;
class NotifyAttributeData;
class NotifyResourceData;
// Both lists are classes derived from std::vector, so they can be declared here; a using alias in
// lists.h would conflict with these lines.
class AttributeIds;
class AttributePaths;

}  // namespace vornak::iface::karvi

#endif  // KARVI_FWD_H
