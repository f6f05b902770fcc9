// The catalogue of remote methods: every method of the six interfaces, once.
//
// Method ids form one sequence over all interfaces, in the order IPersist, IServerSession,
// IResource, INotifyResource, INotifyAttribute, IServerOperationMonitor. Each interface takes one
// id for its release request and then one id per method in slot order; id 0, before them all, is
// the connect request. The lists below are in slot order, so the enumeration that is generated
// from them numbers every method correctly, and the proxies (karviproxy.h) and the stubs'
// dispatch tables (karvistub.cpp) are generated from the same lists.
//
// A list entry is (interface without its leading I, method, loggable): loggable is false for the
// methods whose request or reply carries a secret attribute value; their proxies pass false to
// Send and their stubs answer false from IsLoggable.
#ifndef KARVI_SRC_KARVICATALOGUE_H
#define KARVI_SRC_KARVICATALOGUE_H

#include <karvi/brokers.h>
#include <karvi/interfaces.h>

#include <cstdint>
#include <string>

namespace vornak::iface::karvi {

#define KARVI_PERSIST_METHODS(X) X(Persist, registerClient, true)

#define KARVI_SERVERSESSION_METHODS(X)                               \
  X(ServerSession, serverSessionRequest4, true)                      \
  X(ServerSession, getRoot, true)                                    \
  X(ServerSession, getResourceByPath, true)                          \
  X(ServerSession, getResourceByUniqueIdentifier, true)              \
  X(ServerSession, getStringAttributeByPath, true)                   \
  X(ServerSession, setStringAttributeByPath, true)                   \
  X(ServerSession, getStringAttributeByPathUnconverted, true)        \
  X(ServerSession, getStringAttributeByPathUnconvertedSecret, false) \
  X(ServerSession, setStringAttributeByPathUnconverted, true)        \
  X(ServerSession, setStringAttributeByPathUnconvertedSecret, false) \
  X(ServerSession, operationRequest14, true)                         \
  X(ServerSession, createResource, true)

#define KARVI_RESOURCE_METHODS(X)                                \
  X(Resource, getResourceId, true)                               \
  X(Resource, getResourcePath, true)                             \
  X(Resource, getNofChildResources, true)                        \
  X(Resource, createChildResource, true)                         \
  X(Resource, addChildResource, true)                            \
  X(Resource, replaceChildResource, true)                        \
  X(Resource, removeChildResource, true)                         \
  X(Resource, removeChildResourceByAttributeValue, true)         \
  X(Resource, resourceRequest25, true)                           \
  X(Resource, hasParentResource, true)                           \
  X(Resource, getParentResource, true)                           \
  X(Resource, hasChildResource, true)                            \
  X(Resource, getChildResource, true)                            \
  X(Resource, getChildResourceByPath, true)                      \
  X(Resource, getChildResourceByAttributeValue, true)            \
  X(Resource, getChildResourceByUnconvertedAttributeValue, true) \
  X(Resource, getFirstChildResource, true)                       \
  X(Resource, getNextChildResource, true)                        \
  X(Resource, getAllChildResources, true)                        \
  X(Resource, resourceRequest36, true)                           \
  X(Resource, notifyAttributeRequest37, true)                    \
  X(Resource, notifyAttributeRequest38, true)                    \
  X(Resource, notifyResourceRequest39, true)                     \
  X(Resource, notifyResourceRequest40, true)                     \
  X(Resource, notifyResourceRequest41, true)                     \
  X(Resource, notifyResourceRequest42, true)                     \
  X(Resource, notifyResourceRequest43, true)                     \
  X(Resource, notifyResourceRequest44, true)                     \
  X(Resource, notifyResourceRequest45, true)                     \
  X(Resource, notifyResourceRequest46, true)                     \
  X(Resource, createAttribute, true)                             \
  X(Resource, deleteAttribute, true)                             \
  X(Resource, hasAttribute, true)                                \
  X(Resource, getStringAttributeByPath, true)                    \
  X(Resource, getStringAttribute, true)                          \
  X(Resource, getStringAttributeSecret, false)                   \
  X(Resource, getStringAttributeUnconverted, true)               \
  X(Resource, getIntAttribute, true)                             \
  X(Resource, getBooleanAttribute, true)                         \
  X(Resource, setStringAttribute, true)                          \
  X(Resource, setStringAttributeSecret, false)                   \
  X(Resource, setStringAttributeUnconverted, true)               \
  X(Resource, setStringAttributeUnconvertedSecret, false)        \
  X(Resource, setIntAttribute, true)                             \
  X(Resource, setBooleanAttribute, true)                         \
  X(Resource, deprecatedSetIntAttribute, true)                   \
  X(Resource, getMultipleAttribute, true)                        \
  X(Resource, getAllAttributes, true)                            \
  X(Resource, getMultipleAttributeByPath, true)                  \
  X(Resource, setMultipleAttribute, true)                        \
  X(Resource, setMultipleAttributeByPath, true)                  \
  X(Resource, getUniqueIdentifier, true)                         \
  X(Resource, resourceRequest69, true)

#define KARVI_NOTIFYRESOURCE_METHODS(X) X(NotifyResource, notifyResource, true)
#define KARVI_NOTIFYATTRIBUTE_METHODS(X) X(NotifyAttribute, notifyAttribute, true)
#define KARVI_SERVEROPERATIONMONITOR_METHODS(X) X(ServerOperationMonitor, notifyOperation, true)

// Calls X(Name) for the six interfaces, in method id order.
#define KARVI_FOR_EACH_INTERFACE(X) \
  X(Persist)                        \
  X(ServerSession)                  \
  X(Resource)                       \
  X(NotifyResource)                 \
  X(NotifyAttribute)                \
  X(ServerOperationMonitor)

#define KARVI_METHOD_ENUMERATOR(Name, method, loggable) Name##_##method,

enum class MethodId : std::int32_t {
  Connect = 0,
  PersistRelease,
  KARVI_PERSIST_METHODS(KARVI_METHOD_ENUMERATOR) ServerSessionRelease,
  KARVI_SERVERSESSION_METHODS(KARVI_METHOD_ENUMERATOR) ResourceRelease,
  KARVI_RESOURCE_METHODS(KARVI_METHOD_ENUMERATOR) NotifyResourceRelease,
  KARVI_NOTIFYRESOURCE_METHODS(KARVI_METHOD_ENUMERATOR) NotifyAttributeRelease,
  KARVI_NOTIFYATTRIBUTE_METHODS(KARVI_METHOD_ENUMERATOR) ServerOperationMonitorRelease,
  KARVI_SERVEROPERATIONMONITOR_METHODS(KARVI_METHOD_ENUMERATOR) End
};

#undef KARVI_METHOD_ENUMERATOR

constexpr std::int32_t ToInt(MethodId id) {
  return static_cast<std::int32_t>(id);
}

// The fixed points of the wire numbering; a method added or dropped in a list above moves them.
static_assert(ToInt(MethodId::Persist_registerClient) == 2);
static_assert(ToInt(MethodId::ServerSessionRelease) == 3);
static_assert(ToInt(MethodId::ServerSession_createResource) == 15);
static_assert(ToInt(MethodId::ResourceRelease) == 16);
static_assert(ToInt(MethodId::Resource_getResourceId) == 17);
static_assert(ToInt(MethodId::Resource_getStringAttributeSecret) == 52);
static_assert(ToInt(MethodId::Resource_resourceRequest69) == 69);
static_assert(ToInt(MethodId::NotifyResourceRelease) == 70);
static_assert(ToInt(MethodId::NotifyAttributeRelease) == 72);
static_assert(ToInt(MethodId::ServerOperationMonitorRelease) == 74);
static_assert(ToInt(MethodId::ServerOperationMonitor_notifyOperation) == 75);
static_assert(ToInt(MethodId::End) == 76);

// What the library knows of an interface as a whole. `homeIsServer`: on which side of a
// connection its objects live and have stubs (ConnectionHandler::IsServer() of that side).
template <class Interface>
struct InterfaceInfo;

#define KARVI_INTERFACE_INFO(Name, home)                                                           \
  template <>                                                                                      \
  struct InterfaceInfo<I##Name> {                                                                  \
    static constexpr const char* name = #Name;                                                     \
    static constexpr bool homeIsServer = home;                                                     \
    static constexpr MethodId releaseId = MethodId::Name##Release;                                 \
    static constexpr auto makeProxy = &InterfaceBroker::make##Name##Proxy;                         \
    static constexpr auto makeStub = &InterfaceBroker::make##Name##Stub;                           \
    static constexpr auto getInstance = &InterfaceBroker::get##Name##Instance;                     \
    static constexpr const char* receiveFunction = "vornak::iface::karvi::" #Name "Stub::Receive"; \
    static constexpr const char* decreaseFunction =                                                \
        "vornak::iface::karvi::" #Name "Stub::DecreaseReferenceCount";                             \
    static constexpr const char* decodeFunction =                                                  \
        "vornak::iface::karvi::" #Name "Marshaller::Decode";                                       \
    static constexpr const char* encodeFunction =                                                  \
        "vornak::iface::karvi::" #Name "Marshaller::Encode";                                       \
    static constexpr const char* decodeFailure = "Failed to decode " #Name;                        \
    static constexpr const char* encodeFailure =                                                   \
        "Cannot encode " #Name ": not a proxy of this connection";                                 \
  };

KARVI_INTERFACE_INFO(Persist, true)
KARVI_INTERFACE_INFO(ServerSession, true)
KARVI_INTERFACE_INFO(Resource, true)
KARVI_INTERFACE_INFO(NotifyResource, false)
KARVI_INTERFACE_INFO(NotifyAttribute, false)
KARVI_INTERFACE_INFO(ServerOperationMonitor, false)

#undef KARVI_INTERFACE_INFO

// One row per method: its id, its member function, its Send flag, the names under which a lost
// connection is reported and the name of its empty answer in the server base classes.
namespace rows {

#define KARVI_METHOD_ROW(Name, method, flag)                                                       \
  struct Name##_##method {                                                                         \
    static constexpr MethodId id = MethodId::Name##_##method;                                      \
    static constexpr auto member = &I##Name::method;                                               \
    static constexpr bool loggable = flag;                                                         \
    static constexpr const char* proxyFunction = "vornak::iface::karvi::" #Name "Proxy::" #method; \
    static constexpr const char* baseFunction = "vornak::iface::karvi::" #Name "Base::" #method;   \
    static constexpr const char* lostConnection =                                                  \
        "The connection was lost unexpectedly during method call but '" #Name "." #method          \
        "' has a return value or out params!";                                                     \
  };

KARVI_PERSIST_METHODS(KARVI_METHOD_ROW)
KARVI_SERVERSESSION_METHODS(KARVI_METHOD_ROW)
KARVI_RESOURCE_METHODS(KARVI_METHOD_ROW)
KARVI_NOTIFYRESOURCE_METHODS(KARVI_METHOD_ROW)
KARVI_NOTIFYATTRIBUTE_METHODS(KARVI_METHOD_ROW)
KARVI_SERVEROPERATIONMONITOR_METHODS(KARVI_METHOD_ROW)

#undef KARVI_METHOD_ROW

}  // namespace rows

// The interface version that client and server exchange in the connect request; set at load.
extern const std::string kInterfaceVersion;

}  // namespace vornak::iface::karvi

#endif  // KARVI_SRC_KARVICATALOGUE_H
