// Wire encodings of the service's values. Every class has static SizeOf, Encode and Decode;
// SizeOf always equals the number of bytes Encode writes, and consecutive calls on one stream
// lay their items end to end.
//
// Enumerations travel as 4 raw bytes (two's complement, least significant first), never through
// IntMarshaller, and decode without a range check. A record is its fields in field order with
// nothing between them; an optional field is one raw presence byte (01 present, 00 absent; any
// non-zero byte reads as present) followed by the value only when present. A list is a raw
// 4-byte signed count followed by the elements; a count of 0 or less decodes to an empty list.
//
// Decoders never read past the received data: the byte stream refuses such a read with its
// brenn::StreamError, which passes through. A list's count is trusted and its elements are
// decoded one after the other until the stream refuses; no storage is reserved from a count.
#ifndef KARVI_VALUEMARSHALLERS_H
#define KARVI_VALUEMARSHALLERS_H

#include <karvi/export.h>
#include <karvi/fwd.h>
#include <karvi/values.h>

#include <memory>
#include <vector>

namespace vornak::iface::karvi {

#define KARVI_DECLARE_ENUM_MARSHALLER(Enum)                                                   \
  class KARVI_EXPORT Enum##Marshaller {                                                       \
   public:                                                                                    \
    static int SizeOf(Enum value);                                                            \
    static void Encode(std::shared_ptr<vornak::duvamo::brenn::ByteStream> stream, Enum value, \
                       std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler);    \
    static Enum Decode(std::shared_ptr<vornak::duvamo::brenn::ByteStream> stream,             \
                       std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler);    \
  }

#define KARVI_DECLARE_VALUE_MARSHALLER(Name, Type)                                        \
  class KARVI_EXPORT Name##Marshaller {                                                   \
   public:                                                                                \
    static int SizeOf(const Type& value);                                                 \
    static void Encode(std::shared_ptr<vornak::duvamo::brenn::ByteStream> stream,         \
                       const Type& value,                                                 \
                       std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler, \
                       std::shared_ptr<InterfaceBrokers> brokers);                        \
    static Type Decode(std::shared_ptr<vornak::duvamo::brenn::ByteStream> stream,         \
                       std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler, \
                       std::shared_ptr<InterfaceBrokers> brokers);                        \
  }

KARVI_DECLARE_ENUM_MARSHALLER(AccessType);
KARVI_DECLARE_ENUM_MARSHALLER(BackupType);
KARVI_DECLARE_ENUM_MARSHALLER(ResourceNotifyType);

KARVI_DECLARE_VALUE_MARSHALLER(AttributeProperties, AttributeProperties);
KARVI_DECLARE_VALUE_MARSHALLER(ResourceProperties, ResourceProperties);
KARVI_DECLARE_VALUE_MARSHALLER(AttributeItem, AttributeItem);
KARVI_DECLARE_VALUE_MARSHALLER(AttributeItemByPath, AttributeItemByPath);
KARVI_DECLARE_VALUE_MARSHALLER(NotifyAttributeData, NotifyAttributeData);
KARVI_DECLARE_VALUE_MARSHALLER(NotifyResourceData, NotifyResourceData);

KARVI_DECLARE_VALUE_MARSHALLER(AttributeIds, AttributeIds);
KARVI_DECLARE_VALUE_MARSHALLER(AttributePaths, AttributePaths);
KARVI_DECLARE_VALUE_MARSHALLER(AttributeItems, std::vector<AttributeItem>);
KARVI_DECLARE_VALUE_MARSHALLER(AttributeItemsByPath, std::vector<AttributeItemByPath>);
KARVI_DECLARE_VALUE_MARSHALLER(ResourceItems, std::vector<std::shared_ptr<IResource>>);

#undef KARVI_DECLARE_ENUM_MARSHALLER
#undef KARVI_DECLARE_VALUE_MARSHALLER

}  // namespace vornak::iface::karvi

#endif  // KARVI_VALUEMARSHALLERS_H
