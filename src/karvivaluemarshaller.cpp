// Wire encodings of enumerations, records and lists.
//
// Each record's layout is written down once, as a list of its wire items in field order; the
// size, the encoding and the decoding are all derived from that list, which keeps SizeOf equal
// to what Encode writes. Fields are read in place (no getter copies a string or a nested record
// on the way out) and decoded values are moved into the record being built. Raw 32-bit items
// (enumerations, list counts) are two's complement, least significant byte first; presence bytes
// are 01 or 00 and read any non-zero byte as present.
#include <brenn/bytestream.h>
#include <brenn/marshallers.h>
#include <brenn/objects.h>
#include <karvi/interfacemarshallers.h>
#include <karvi/valuemarshallers.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "karvirecordimpl.h"

namespace vornak::iface::karvi {

namespace {

using detail::RecordAccess;
using vornak::duvamo::brenn::BoolMarshaller;
using vornak::duvamo::brenn::ByteStream;
using vornak::duvamo::brenn::ConnectionHandler;
using vornak::duvamo::brenn::IntMarshaller;
using vornak::duvamo::brenn::StringMarshaller;

// The stream, handler and brokers of one Encode or Decode, handed unchanged to every nested
// marshaller (each call gets its own copies of the shared pointers).
struct Wire {
  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<ConnectionHandler> handler;
  std::shared_ptr<InterfaceBrokers> brokers;
};

constexpr int kRawInt32Size = 4;

void writeRawInt32(ByteStream& stream, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  const unsigned char bytes[kRawInt32Size] = {
      static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
      static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  stream.Write(bytes, kRawInt32Size);
}

std::int32_t readRawInt32(ByteStream& stream) {
  const unsigned char* bytes = stream.Read(kRawInt32Size);
  const std::uint32_t bits =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return static_cast<std::int32_t>(bits);
}

// Wire items. Each has size, encode and decode.

struct IntItem {
  static int size(int value) { return IntMarshaller::SizeOf(value); }
  static void encode(const Wire& w, int value) {
    IntMarshaller::Encode(w.stream, value, w.handler);
  }
  static int decode(const Wire& w) { return IntMarshaller::Decode(w.stream, w.handler); }
};

struct BoolItem {
  static int size(bool value) { return BoolMarshaller::SizeOf(value); }
  static void encode(const Wire& w, bool value) {
    BoolMarshaller::Encode(w.stream, value, w.handler);
  }
  static bool decode(const Wire& w) { return BoolMarshaller::Decode(w.stream, w.handler); }
};

struct StringItem {
  static int size(const std::string& value) { return StringMarshaller::SizeOf(value); }
  static void encode(const Wire& w, const std::string& value) {
    StringMarshaller::Encode(w.stream, value, w.handler);
  }
  static std::string decode(const Wire& w) { return StringMarshaller::Decode(w.stream, w.handler); }
};

// An enumeration: its number as 4 raw bytes, never range-checked.
template <class E>
struct EnumItem {
  static int size(E) { return kRawInt32Size; }
  static void encode(const Wire& w, E value) {
    writeRawInt32(*w.stream, static_cast<std::int32_t>(value));
  }
  static E decode(const Wire& w) { return static_cast<E>(readRawInt32(*w.stream)); }
};

// A resource reference; its 4 bytes (the empty pointer included) are ResourceMarshaller's.
struct ResourceItem {
  static int size(const std::shared_ptr<IResource>& value) {
    return ResourceMarshaller::SizeOf(value);
  }
  static void encode(const Wire& w, const std::shared_ptr<IResource>& value) {
    ResourceMarshaller::Encode(w.stream, value, w.handler, w.brokers);
  }
  static std::shared_ptr<IResource> decode(const Wire& w) {
    return ResourceMarshaller::Decode(w.stream, w.handler, w.brokers);
  }
};

// A plain field, read in place and filled by moving the decoded value in.
template <class Item, auto Member>
struct Field {
  template <class R>
  static int size(const R& record) {
    return Item::size(RecordAccess::fields(record).*Member);
  }
  template <class R>
  static void encode(const Wire& w, const R& record) {
    Item::encode(w, RecordAccess::fields(record).*Member);
  }
  template <class R>
  static void decode(const Wire& w, R& record) {
    RecordAccess::fields(record).*Member = Item::decode(w);
  }
};

// An optional field: a presence byte, then the value only when present. Encoding asks `has`
// first, so it never reads the value of an absent field.
template <class Item, auto Member>
struct OptionalField {
  template <class R>
  static int size(const R& record) {
    const auto& field = RecordAccess::fields(record).*Member;
    return 1 + (field.has() ? Item::size(field.present()) : 0);
  }
  template <class R>
  static void encode(const Wire& w, const R& record) {
    const auto& field = RecordAccess::fields(record).*Member;
    const unsigned char presence = field.has() ? 0x01 : 0x00;
    w.stream->Write(&presence, 1);
    if (field.has()) {
      Item::encode(w, field.present());
    }
  }
  template <class R>
  static void decode(const Wire& w, R& record) {
    if (*w.stream->Read(1) != 0) {
      (RecordAccess::fields(record).*Member).set(Item::decode(w));
    }
  }
};

// A record: its fields end to end, no header, length or end mark. Decoding builds the record
// once, with its default fields, and moves each decoded value into place.
template <class R, class... Fields>
struct Layout {
  static int size(const R& record) { return (0 + ... + Fields::size(record)); }
  static void encode(const Wire& w, const R& record) { (Fields::encode(w, record), ...); }
  static R decode(const Wire& w) {
    R record;
    (Fields::decode(w, record), ...);  // a comma fold runs left to right: wire order
    return record;
  }
};

using AttributePropertiesLayout =
    Layout<AttributeProperties, Field<BoolItem, &AttributePropertiesImpl::notification>,
           Field<EnumItem<AccessType>, &AttributePropertiesImpl::access>,
           Field<BoolItem, &AttributePropertiesImpl::temporary>,
           Field<EnumItem<BackupType>, &AttributePropertiesImpl::backup>,
           OptionalField<BoolItem, &AttributePropertiesImpl::secret>>;

using ResourcePropertiesLayout =
    Layout<ResourceProperties, Field<BoolItem, &ResourcePropertiesImpl::dynamicList>,
           Field<EnumItem<AccessType>, &ResourcePropertiesImpl::access>,
           Field<BoolItem, &ResourcePropertiesImpl::temporary>,
           Field<EnumItem<BackupType>, &ResourcePropertiesImpl::backup>>;

using AttributeItemLayout =
    Layout<AttributeItem, Field<IntItem, &AttributeItemImpl::id>,
           Field<StringItem, &AttributeItemImpl::value>,
           OptionalField<AttributePropertiesLayout, &AttributeItemImpl::properties>,
           Field<IntItem, &AttributeItemImpl::parentId>>;

using AttributeItemByPathLayout =
    Layout<AttributeItemByPath, Field<StringItem, &AttributeItemByPathImpl::path>,
           Field<StringItem, &AttributeItemByPathImpl::value>,
           OptionalField<AttributePropertiesLayout, &AttributeItemByPathImpl::properties>>;

using NotifyAttributeDataLayout =
    Layout<NotifyAttributeData, Field<IntItem, &NotifyAttributeDataImpl::id>,
           Field<IntItem, &NotifyAttributeDataImpl::uniqueId>,
           Field<StringItem, &NotifyAttributeDataImpl::strValue>,
           OptionalField<IntItem, &NotifyAttributeDataImpl::intValue>,
           Field<StringItem, &NotifyAttributeDataImpl::resourcePath>,
           Field<BoolItem, &NotifyAttributeDataImpl::deprecatedUpdateUsage>,
           Field<ResourceItem, &NotifyAttributeDataImpl::parentResource>>;

using NotifyResourceDataLayout = Layout<
    NotifyResourceData, Field<EnumItem<ResourceNotifyType>, &NotifyResourceDataImpl::notifyType>,
    Field<IntItem, &NotifyResourceDataImpl::id>, Field<IntItem, &NotifyResourceDataImpl::uniqueId>,
    Field<StringItem, &NotifyResourceDataImpl::resourcePath>,
    Field<ResourceItem, &NotifyResourceDataImpl::resourceItem>>;

// A list: a raw 4-byte signed count, then the elements end to end.
template <class List, class Item>
struct ListLayout {
  static int size(const List& list) {
    int total = kRawInt32Size;
    for (const auto& element : list) {
      total += Item::size(element);
    }
    return total;
  }
  static void encode(const Wire& w, const List& list) {
    writeRawInt32(*w.stream, static_cast<std::int32_t>(list.size()));
    for (const auto& element : list) {
      Item::encode(w, element);
    }
  }
  static List decode(const Wire& w) {
    const std::int32_t count = readRawInt32(*w.stream);
    List list;
    if (count <= 0) {
      return list;  // a negative count means an empty list, not an error
    }
    // The count is trusted but reserves nothing: the list grows element by element, and every
    // element takes at least one byte, so a count larger than the elements sent ends in the
    // stream's own refusal to read past the received data.
    for (std::int32_t i = 0; i < count; ++i) {
      list.push_back(Item::decode(w));
    }
    return list;
  }
};

using AttributeIdsLayout = ListLayout<AttributeIds, IntItem>;
using AttributePathsLayout = ListLayout<AttributePaths, StringItem>;
using AttributeItemsLayout = ListLayout<std::vector<AttributeItem>, AttributeItemLayout>;
using AttributeItemsByPathLayout =
    ListLayout<std::vector<AttributeItemByPath>, AttributeItemByPathLayout>;
using ResourceItemsLayout = ListLayout<std::vector<std::shared_ptr<IResource>>, ResourceItem>;

}  // namespace

#define KARVI_DEFINE_ENUM_MARSHALLER(Enum)                                               \
  int Enum##Marshaller::SizeOf(Enum value) {                                             \
    return EnumItem<Enum>::size(value);                                                  \
  }                                                                                      \
  void Enum##Marshaller::Encode(std::shared_ptr<ByteStream> stream, Enum value,          \
                                std::shared_ptr<ConnectionHandler> handler) {            \
    EnumItem<Enum>::encode(Wire{std::move(stream), std::move(handler), nullptr}, value); \
  }                                                                                      \
  Enum Enum##Marshaller::Decode(std::shared_ptr<ByteStream> stream,                      \
                                std::shared_ptr<ConnectionHandler> handler) {            \
    return EnumItem<Enum>::decode(Wire{std::move(stream), std::move(handler), nullptr}); \
  }

#define KARVI_DEFINE_VALUE_MARSHALLER(Name, Type, Wired)                                   \
  int Name##Marshaller::SizeOf(const Type& value) {                                        \
    return Wired::size(value);                                                             \
  }                                                                                        \
  void Name##Marshaller::Encode(std::shared_ptr<ByteStream> stream, const Type& value,     \
                                std::shared_ptr<ConnectionHandler> handler,                \
                                std::shared_ptr<InterfaceBrokers> brokers) {               \
    Wired::encode(Wire{std::move(stream), std::move(handler), std::move(brokers)}, value); \
  }                                                                                        \
  Type Name##Marshaller::Decode(std::shared_ptr<ByteStream> stream,                        \
                                std::shared_ptr<ConnectionHandler> handler,                \
                                std::shared_ptr<InterfaceBrokers> brokers) {               \
    return Wired::decode(Wire{std::move(stream), std::move(handler), std::move(brokers)}); \
  }

KARVI_DEFINE_ENUM_MARSHALLER(AccessType)
KARVI_DEFINE_ENUM_MARSHALLER(BackupType)
KARVI_DEFINE_ENUM_MARSHALLER(ResourceNotifyType)

KARVI_DEFINE_VALUE_MARSHALLER(AttributeProperties, AttributeProperties, AttributePropertiesLayout)
KARVI_DEFINE_VALUE_MARSHALLER(ResourceProperties, ResourceProperties, ResourcePropertiesLayout)
KARVI_DEFINE_VALUE_MARSHALLER(AttributeItem, AttributeItem, AttributeItemLayout)
KARVI_DEFINE_VALUE_MARSHALLER(AttributeItemByPath, AttributeItemByPath, AttributeItemByPathLayout)
KARVI_DEFINE_VALUE_MARSHALLER(NotifyAttributeData, NotifyAttributeData, NotifyAttributeDataLayout)
KARVI_DEFINE_VALUE_MARSHALLER(NotifyResourceData, NotifyResourceData, NotifyResourceDataLayout)

KARVI_DEFINE_VALUE_MARSHALLER(AttributeIds, AttributeIds, AttributeIdsLayout)
KARVI_DEFINE_VALUE_MARSHALLER(AttributePaths, AttributePaths, AttributePathsLayout)
KARVI_DEFINE_VALUE_MARSHALLER(AttributeItems, std::vector<AttributeItem>, AttributeItemsLayout)
KARVI_DEFINE_VALUE_MARSHALLER(AttributeItemsByPath, std::vector<AttributeItemByPath>,
                              AttributeItemsByPathLayout)
KARVI_DEFINE_VALUE_MARSHALLER(ResourceItems, std::vector<std::shared_ptr<IResource>>,
                              ResourceItemsLayout)

}  // namespace vornak::iface::karvi
