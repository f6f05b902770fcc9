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
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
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
using vornak::duvamo::brenn::StreamError;
using vornak::duvamo::brenn::StringMarshaller;

// The stream, handler and brokers of one Encode or Decode, handed unchanged to every nested
// marshaller (each call gets its own copies of the shared pointers).
struct Wire {
  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<ConnectionHandler> handler;
  std::shared_ptr<InterfaceBrokers> brokers;
};

// What a std::string holds without a heap block of its own.
const std::size_t kInlineStringCapacity = std::string().capacity();
// What one heap block costs beyond its bytes (a shared object's control block, the allocator's
// header), as the decode budget below counts it.
constexpr std::size_t kBlockOverhead = 16;

// Wire items. Each has size, encode, decode, the fewest bytes it takes on the wire (`kMinBytes`)
// and `heap`: the bytes a decoded value holds on the heap beyond its own object. The scalar
// items write and read the stream directly, in the bytes of the runtime's own marshallers: no
// shared pointer is copied per field.

struct IntItem {
  static constexpr unsigned int kMinBytes = IntMarshaller::kBytes;
  static int size(int value) { return IntMarshaller::SizeOf(value); }
  static void encode(const Wire& w, int value) { IntMarshaller::EncodeTo(*w.stream, value); }
  static int decode(const Wire& w) { return IntMarshaller::DecodeFrom(*w.stream); }
  static std::size_t heap(int) { return 0; }
};

struct BoolItem {
  [[maybe_unused]] static constexpr unsigned int kMinBytes = 1;
  static int size(bool value) { return BoolMarshaller::SizeOf(value); }
  static void encode(const Wire& w, bool value) { BoolMarshaller::EncodeTo(*w.stream, value); }
  static bool decode(const Wire& w) { return BoolMarshaller::DecodeFrom(*w.stream); }
  static std::size_t heap(bool) { return 0; }
};

struct StringItem {
  static constexpr unsigned int kMinBytes = IntMarshaller::kBytes;
  static int size(const std::string& value) { return StringMarshaller::SizeOf(value); }
  static void encode(const Wire& w, const std::string& value) {
    StringMarshaller::EncodeTo(*w.stream, value);
  }
  static std::string decode(const Wire& w) { return StringMarshaller::DecodeFrom(*w.stream); }
  static std::size_t heap(const std::string& value) {
    return value.capacity() > kInlineStringCapacity ? value.capacity() + 1 : 0;
  }
};

// An enumeration: its number as 4 raw bytes, never range-checked.
template <class E>
struct EnumItem {
  static int size(E) { return IntMarshaller::kBytes; }
  static void encode(const Wire& w, E value) {
    IntMarshaller::EncodeTo(*w.stream, static_cast<std::int32_t>(value));
  }
  static E decode(const Wire& w) { return static_cast<E>(IntMarshaller::DecodeFrom(*w.stream)); }
  static constexpr unsigned int kMinBytes = IntMarshaller::kBytes;
  static std::size_t heap(E) { return 0; }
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
  static constexpr unsigned int kMinBytes = IntMarshaller::kBytes;
  // A decoded reference may be a fresh proxy: counted as a small block.
  static std::size_t heap(const std::shared_ptr<IResource>& value) {
    return value ? kProxyEstimate : 0;
  }
  static constexpr std::size_t kProxyEstimate = 128;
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
  static constexpr unsigned int kMinBytes = Item::kMinBytes;
  template <class R>
  static std::size_t heap(const R& record) {
    return Item::heap(RecordAccess::fields(record).*Member);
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
    BoolItem::encode(w, field.has());  // the presence byte
    if (field.has()) {
      Item::encode(w, field.present());
    }
  }
  template <class R>
  static void decode(const Wire& w, R& record) {
    if (BoolItem::decode(w)) {
      (RecordAccess::fields(record).*Member).set(Item::decode(w));
    }
  }
  static constexpr unsigned int kMinBytes = 1;
  template <class R>
  static std::size_t heap(const R& record) {
    const auto& field = RecordAccess::fields(record).*Member;
    return field.has() ? Item::heap(field.present()) : 0;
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
    decodeInto(w, record);
    return record;
  }
  // Into a record just made with its default fields (a list's new element, in place).
  static void decodeInto(const Wire& w, R& record) {
    (Fields::decode(w, record), ...);  // a comma fold runs left to right: wire order
  }
  static constexpr unsigned int kMinBytes = (0 + ... + Fields::kMinBytes);
  // The implementation block and what its fields hold.
  static std::size_t heap(const R& record) {
    using Impl = std::decay_t<decltype(RecordAccess::fields(record))>;
    return kBlockOverhead + sizeof(Impl) + (0 + ... + Fields::heap(record));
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

// What decoding one list of a request may make the serving side hold: kDecodeFactor times the
// bytes left in the request when the list starts, plus kDecodeSlack. Past it the request is
// refused like a short frame. Replies (decoded by a client that chose its server) are not bounded.
constexpr std::size_t kDecodeFactor = 8;
constexpr std::size_t kDecodeSlack = std::size_t{1} << 20;

class DecodeBudget {
 public:
  DecodeBudget(const Wire& w, const ByteStream& stream)
      : bytes_(w.handler && w.handler->IsServer()
                   ? kDecodeFactor * stream.Remaining() + kDecodeSlack
                   : std::numeric_limits<std::size_t>::max()),
        frame_(stream.Size()) {}
  void Check(std::size_t held) const {
    if (held > bytes_) {
      throw StreamError("brenn: a list in a request of " + std::to_string(frame_) +
                        " bytes decodes to more than " + std::to_string(bytes_) + " bytes");
    }
  }

 private:
  const std::size_t bytes_;
  const unsigned int frame_;
};

template <class Item>
struct IsLayout : std::false_type {};
template <class R, class... Fields>
struct IsLayout<Layout<R, Fields...>> : std::true_type {};

// Where a thread decodes the elements of a list before the list itself exists. The list's
// storage is one large allocation; made first, right after the thousand small frees of the
// previous bulk call's records, it makes the allocator consolidate its free lists, and the
// elements' own small allocations then come from the consolidated chunks, the slow way. Made
// after its elements (which took those small chunks back), it costs the allocator little: a
// bulk decode is about a tenth faster. The elements are moved into the finished list, which is
// allocated at its exact size.
//
// A thread keeps at most kScratchBytes of element slots, none of them holding anything between
// two decodes. A longer list, or one decoded while the thread's scratch is in use or after its
// cleanup ran, is decoded straight into its own storage, as before.
constexpr std::size_t kScratchBytes = std::size_t{64} << 10;

template <class T>
struct Scratch {
  // Trivially destructible, so that it stays usable while the thread's other objects are
  // destroyed; `closed` is set once the thread's cleanup has run.
  struct State {
    std::vector<T>* slots;
    bool busy;
    bool closed;
  };
  static thread_local State state;
  struct Cleanup {
    ~Cleanup() {
      delete state.slots;
      state.slots = nullptr;
      state.closed = true;
    }
  };
  static thread_local Cleanup cleanup;

  static constexpr std::size_t kMaxSlots = kScratchBytes / sizeof(T);

  // The thread's slots for a list of up to `count` elements, empty, for as long as the lease
  // lasts (also when a decode throws); none when there are none to lend.
  class Lease {
   public:
    explicit Lease(std::size_t count) {
      if (count > kMaxSlots || state.busy || state.closed) {
        return;
      }
      if (state.slots == nullptr) {
        (void)&cleanup;  // this thread frees its slots when it ends
        state.slots = new std::vector<T>();
      }
      state.busy = true;
      state.slots->reserve(count);
      slots_ = state.slots;
    }
    ~Lease() {
      if (slots_ != nullptr) {
        slots_->clear();
        state.busy = false;
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::vector<T>* get() const { return slots_; }

   private:
    std::vector<T>* slots_ = nullptr;
  };
};
template <class T>
thread_local typename Scratch<T>::State Scratch<T>::state
    __attribute__((tls_model("initial-exec"))) = typename Scratch<T>::State{};
template <class T>
thread_local typename Scratch<T>::Cleanup Scratch<T>::cleanup;

// A list: a raw 4-byte signed count, then the elements end to end.
template <class List, class Item>
struct ListLayout {
  using Element = typename List::value_type;
  // Elements that hold heap blocks of their own are decoded before their list (see Scratch).
  static constexpr bool kElementsFirst = !std::is_scalar_v<Element>;
  // Records are decoded in place, in the element the list has just made.
  static constexpr bool kRecords = IsLayout<Item>::value;

  static int size(const List& list) {
    int total = IntMarshaller::kBytes;
    for (const auto& element : list) {
      total += Item::size(element);
    }
    return total;
  }
  static void encode(const Wire& w, const List& list) {
    IntMarshaller::EncodeTo(*w.stream, static_cast<std::int32_t>(list.size()));
    for (const auto& element : list) {
      Item::encode(w, element);
    }
  }
  static List decode(const Wire& w) {
    ByteStream& stream = *w.stream;
    const std::int32_t count = IntMarshaller::DecodeFrom(stream);
    if (count <= 0) {
      return List();  // a negative count means an empty list, not an error
    }
    // The count is the peer's word. Storage is reserved only for as many elements as the bytes
    // left in the frame can hold, so the list never grows: a larger count ends in the stream's
    // own refusal to read past the received data.
    const DecodeBudget budget(w, stream);
    const std::size_t slots = std::min<std::size_t>(static_cast<std::size_t>(count),
                                                    stream.Remaining() / Item::kMinBytes);
    std::size_t held = slots * sizeof(Element);
    budget.Check(held);
    if constexpr (kElementsFirst) {
      const typename Scratch<Element>::Lease lease(slots);
      if (std::vector<Element>* elements = lease.get()) {
        fill(w, count, budget, held, *elements);
        return List(std::make_move_iterator(elements->begin()),
                    std::make_move_iterator(elements->end()));
      }
    }
    List list;
    list.reserve(slots);
    fill(w, count, budget, held, list);
    return list;
  }

 private:
  static void fill(const Wire& w, std::int32_t count, const DecodeBudget& budget, std::size_t& held,
                   std::vector<Element>& into) {
    for (std::int32_t i = 0; i < count; ++i) {
      if constexpr (kRecords) {
        Item::decodeInto(w, into.emplace_back());
      } else {
        into.push_back(Item::decode(w));
      }
      held += Item::heap(into.back());
      budget.Check(held);
    }
  }
};

using AttributeIdsLayout = ListLayout<AttributeIds, IntItem>;
using AttributePathsLayout = ListLayout<AttributePaths, StringItem>;
using AttributeItemsLayout = ListLayout<std::vector<AttributeItem>, AttributeItemLayout>;
using AttributeItemsByPathLayout =
    ListLayout<std::vector<AttributeItemByPath>, AttributeItemByPathLayout>;
using ResourceItemsLayout = ListLayout<std::vector<std::shared_ptr<IResource>>, ResourceItem>;

// The stream of a public marshaller call, refused when there is none (as the runtime's own
// marshallers refuse it).
std::shared_ptr<ByteStream> checked(std::shared_ptr<ByteStream> stream) {
  if (!stream) {
    throw StreamError("brenn: a marshaller was given no stream");
  }
  return stream;
}

}  // namespace

#define KARVI_DEFINE_ENUM_MARSHALLER(Enum)                                                        \
  int Enum##Marshaller::SizeOf(Enum value) {                                                      \
    return EnumItem<Enum>::size(value);                                                           \
  }                                                                                               \
  void Enum##Marshaller::Encode(std::shared_ptr<ByteStream> stream, Enum value,                   \
                                std::shared_ptr<ConnectionHandler> handler) {                     \
    EnumItem<Enum>::encode(Wire{checked(std::move(stream)), std::move(handler), nullptr}, value); \
  }                                                                                               \
  Enum Enum##Marshaller::Decode(std::shared_ptr<ByteStream> stream,                               \
                                std::shared_ptr<ConnectionHandler> handler) {                     \
    return EnumItem<Enum>::decode(Wire{checked(std::move(stream)), std::move(handler), nullptr}); \
  }

#define KARVI_DEFINE_VALUE_MARSHALLER(Name, Type, Wired)                                    \
  int Name##Marshaller::SizeOf(const Type& value) {                                         \
    return Wired::size(value);                                                              \
  }                                                                                         \
  void Name##Marshaller::Encode(std::shared_ptr<ByteStream> stream, const Type& value,      \
                                std::shared_ptr<ConnectionHandler> handler,                 \
                                std::shared_ptr<InterfaceBrokers> brokers) {                \
    Wired::encode(Wire{checked(std::move(stream)), std::move(handler), std::move(brokers)}, \
                  value);                                                                   \
  }                                                                                         \
  Type Name##Marshaller::Decode(std::shared_ptr<ByteStream> stream,                         \
                                std::shared_ptr<ConnectionHandler> handler,                 \
                                std::shared_ptr<InterfaceBrokers> brokers) {                \
    return Wired::decode(                                                                   \
        Wire{checked(std::move(stream)), std::move(handler), std::move(brokers)});          \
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
