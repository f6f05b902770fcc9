// Wire form of a reference to a remote object: exactly 4 bytes, the object id on this
// connection, least significant byte first. Object id -1 (FF FF FF FF), which the runtime never
// assigns, stands for the empty reference.
//
// On an interface's home side (the server for IPersist, IServerSession and IResource, the client
// for the three listener interfaces) a reference is the application's own object and travels
// through a stub; on the other side it is a proxy and travels as its object id.
#ifndef KARVI_INTERFACEMARSHALLERS_H
#define KARVI_INTERFACEMARSHALLERS_H

#include <karvi/export.h>
#include <karvi/fwd.h>

#include <memory>

namespace vornak::iface::karvi {

#define KARVI_DECLARE_INTERFACE_MARSHALLER(Name)                                                \
  class KARVI_EXPORT Name##Marshaller {                                                         \
   public:                                                                                      \
    static int SizeOf(std::shared_ptr<I##Name> value);                                          \
    static void Encode(std::shared_ptr<vornak::duvamo::brenn::ByteStream> stream,               \
                       std::shared_ptr<I##Name> value,                                          \
                       std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler,       \
                       std::shared_ptr<InterfaceBrokers> brokers);                              \
    static std::shared_ptr<I##Name> Decode(                                                     \
        std::shared_ptr<vornak::duvamo::brenn::ByteStream> stream,                              \
        std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler,                      \
        std::shared_ptr<InterfaceBrokers> brokers);                                             \
  }

KARVI_DECLARE_INTERFACE_MARSHALLER(Persist);
KARVI_DECLARE_INTERFACE_MARSHALLER(ServerSession);
KARVI_DECLARE_INTERFACE_MARSHALLER(Resource);
KARVI_DECLARE_INTERFACE_MARSHALLER(NotifyResource);
KARVI_DECLARE_INTERFACE_MARSHALLER(NotifyAttribute);
KARVI_DECLARE_INTERFACE_MARSHALLER(ServerOperationMonitor);

#undef KARVI_DECLARE_INTERFACE_MARSHALLER

}  // namespace vornak::iface::karvi

#endif  // KARVI_INTERFACEMARSHALLERS_H
