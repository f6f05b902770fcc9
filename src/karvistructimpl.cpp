// The six records: their members, built on the implementation objects of karvirecordimpl.h.
//
// Equality, ordering and the text form all walk each implementation's one list of fields, so
// the order of construction, comparison, text and wire encoding cannot drift apart.
#include <brenn/blockpool.h>
#include <karvi/values.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "karvidiag.h"
#include "karvirecordimpl.h"

namespace vornak::iface::karvi {

namespace {

// Gives six value records their constructors, accessors, comparisons and text, with the data held
// in an implementation object behind each record. The default constructor allocates that object
// through makeImpl and hands RecordStorage copyImpl for duplicating it; the constructors that take
// fields delegate to it first and then overwrite the fields through impl(). Macros stamp out the
// repeated members, one use per field. Text goes from toString() to printRecord, which picks a
// printValue overload by field type. An optional field's getter goes through assigned, which
// reports an absent value under the name in kSource.
constexpr const char kSource[] = "karvistructimpl";

using detail::Optional;
using detail::RecordOptional;
using detail::ScalarOptional;

// Implementation blocks come from each thread's spare blocks: a bulk call makes and drops a
// thousand records at a time, and taking their blocks from the general allocator is most of its
// cost. Each record still has one block of its own (object and counts together, as with
// std::make_shared), owned by that record alone. A thread keeps at most kPooledBlocks free blocks
// of each record type (about 128 KiB for the largest) and gives the rest back to the allocator,
// also when it ends.
constexpr int kPooledBlocks = 1024;

// std::allocate_shared rebinds this allocator to its own node type, which holds the counts and the
// object, so the pooled blocks have the size of that node and not of Impl. 128 KiB over 1024
// blocks comes to about 128 bytes for the largest.
template <class Impl>
using PoolAllocator = vornak::duvamo::brenn::BlockAllocator<Impl, kPooledBlocks>;

template <class Impl, class... Args>
std::shared_ptr<Impl> makeImpl(Args&&... args) {
  // With no arguments this value-initialises the Impl; with a const Impl& it copies one. The
  // shared_ptr keeps a copy of the allocator, so the block goes back through the same allocator
  // when the last reference ends.
  return std::allocate_shared<Impl>(PoolAllocator<Impl>(), std::forward<Args>(args)...);
}

// Makes a second, independent implementation object through Impl's copy constructor. The source is
// dereferenced without a test, so it must not be null. KARVI_RECORD_COMMON passes this function's
// address to RecordStorage, so its signature has to stay the one expected there.
template <class Impl>
std::shared_ptr<Impl> copyImpl(const Impl* source) {
  return makeImpl<Impl>(*source);
}

// The value of an optional field for its getter: reported when absent, then the fallback.
template <class T>
T assigned(const Optional<T>& field, const char* function) {
  if (!field.has()) {
    KARVI_FATAL(kSource, function, "Optional not assigned");
  }
  // Also reached for an absent field if the report returns, and then yields the fallback. Callers
  // that expect absence should ask has...() or use getOrDefault...(), which do not report.
  return field.stored();
}

// The general case. It must stay above printOptional, which finds it by ordinary lookup:
// argument-dependent lookup does not search an unnamed namespace. A bool comes out as 1 or 0,
// since the stream has no boolalpha set.
template <class T>
void printValue(std::ostream& out, const T& value) {
  out << '=' << value;
}

// An absent optional field prints "='none'" in place of "=" and a value.
template <class Optional>
void printOptional(std::ostream& out, const Optional& value) {
  // stored() is read only behind this test, so printing a record with an absent field does not
  // raise the report that its getter would.
  if (value.has()) {
    printValue(out, value.stored());
  } else {
    out << "='none'";
  }
}

// More specialised than the general template, so overload resolution prefers it. An int field
// holding 5 prints "=5", an absent one "='none'".
template <class T>
void printValue(std::ostream& out, const ScalarOptional<T>& value) {
  printOptional(out, value);
}

// The stored record prints through its own operator<<, so its whole text, name and fields, follows
// the "=". Nothing brackets it: the outer record's next field follows after the same "; ".
template <class T>
void printValue(std::ostream& out, const RecordOptional<T>& value) {
  printOptional(out, value);
}

// As a non-template it wins over the general template. Comparison goes by address too, as
// std::shared_ptr defines it: two records are equal only if they refer to the same resource
// object, and their order may change from run to run.
void printValue(std::ostream& out, const std::shared_ptr<IResource>& value) {
  // The address only: the referenced object may be a proxy whose remote side is gone.
  out << '=' << static_cast<const void*>(value.get());
}

// Joins name, labels and values in index order. A record named R with labels a and b, holding 1
// and an absent optional, gives "R; a=1; b='none'". The printValue overloads must be declared
// above this point to be found.
template <class Impl, std::size_t... I>
std::string printRecord(const Impl& impl, std::index_sequence<I...>) {
  // A fresh stream, so flags such as std::hex on the caller's stream do not change how the fields
  // print.
  std::ostringstream out;
  out << Impl::kName;
  const auto fields = impl.fields();
  ((out << "; " << Impl::kLabels[I], printValue(out, std::get<I>(fields))), ...);
  return out.str();
}

template <class Impl>
std::string printRecord(const Impl& impl) {
  // The number of labels sets how many fields are printed. A label too many fails to compile in
  // std::get; a label too few drops the last field from the text, while equality still compares
  // it.
  return printRecord(impl, std::make_index_sequence<Impl::kLabels.size()>());
}

}  // namespace

// The members every record has in the same form, and its free operators.
#define KARVI_RECORD_COMMON(Record)                                                      \
  Record::Record() : RecordStorage(&copyImpl<Record##Impl>, makeImpl<Record##Impl>()) {} \
  bool Record::equals(const Record& other) const {                                       \
    return impl().fields() == other.impl().fields();                                     \
  }                                                                                      \
  bool Record::lessThan(const Record& other) const {                                     \
    return impl().fields() < other.impl().fields();                                      \
  }                                                                                      \
  std::string Record::toString() const {                                                 \
    return printRecord(impl());                                                          \
  }                                                                                      \
  bool operator==(const Record& a, const Record& b) {                                    \
    return a.equals(b);                                                                  \
  }                                                                                      \
  bool operator!=(const Record& a, const Record& b) {                                    \
    return !a.equals(b);                                                                 \
  }                                                                                      \
  bool operator<(const Record& a, const Record& b) {                                     \
    return a.lessThan(b);                                                                \
  }                                                                                      \
  bool operator>(const Record& a, const Record& b) {                                     \
    return b.lessThan(a);                                                                \
  }                                                                                      \
  bool operator<=(const Record& a, const Record& b) {                                    \
    return !b.lessThan(a);                                                               \
  }                                                                                      \
  bool operator>=(const Record& a, const Record& b) {                                    \
    return !a.lessThan(b);                                                               \
  }                                                                                      \
  std::ostream& operator<<(std::ostream& out, const Record& value) {                     \
    return out << value.toString();                                                      \
  }

// The getter and setter of a plain field.
#define KARVI_PLAIN_FIELD(Record, Type, Name, member) \
  Type Record::get##Name() const {                    \
    return impl().member;                             \
  }                                                   \
  void Record::set##Name(Type value) {                \
    impl().member = std::move(value);                 \
  }

// The five members of an optional field.
#define KARVI_OPTIONAL_FIELD(Record, Type, DefaultParameter, Name, member)                \
  bool Record::has##Name() const {                                                        \
    return impl().member.has();                                                           \
  }                                                                                       \
  Type Record::get##Name() const {                                                        \
    return assigned<Type>(impl().member, "vornak::iface::karvi::" #Record "::get" #Name); \
  }                                                                                       \
  Type Record::getOrDefault##Name(DefaultParameter defaultValue) const {                  \
    return impl().member.has() ? impl().member.stored() : Type(defaultValue);             \
  }                                                                                       \
  void Record::set##Name(Type value) {                                                    \
    impl().member.set(std::move(value));                                                  \
  }                                                                                       \
  void Record::clear##Name() {                                                            \
    impl().member.clear();                                                                \
  }

// Comparison is lexicographic: the first differing field in the list decides, and later ones are
// not consulted. The operators rest on equals and lessThan alone, so a <= b is computed as !(b <
// a), which needs a strict ordering of each field's type.
KARVI_RECORD_COMMON(AttributeProperties)
KARVI_PLAIN_FIELD(AttributeProperties, bool, Notification, notification)
KARVI_PLAIN_FIELD(AttributeProperties, AccessType, Access, access)
KARVI_PLAIN_FIELD(AttributeProperties, bool, Temporary, temporary)
KARVI_PLAIN_FIELD(AttributeProperties, BackupType, Backup, backup)
KARVI_OPTIONAL_FIELD(AttributeProperties, bool, bool, Secret, secret)

AttributeProperties::AttributeProperties(bool notification, AccessType access, bool temporary,
                                         BackupType backup, std::optional<bool> secret)
    : AttributeProperties() {
  // The delegated constructor has already allocated the implementation, so this reference has an
  // object to refer to and the body only replaces its default values.
  AttributePropertiesImpl& fields = impl();
  fields.notification = notification;
  fields.access = access;
  fields.temporary = temporary;
  fields.backup = backup;
  // Keeps "not given" apart from an explicit false, which hasSecret() can then tell from each
  // other.
  fields.secret = Optional<bool>(secret);
}

// All fields are plain, so no getter of this record can report an absent value.
KARVI_RECORD_COMMON(ResourceProperties)
KARVI_PLAIN_FIELD(ResourceProperties, bool, DynamicList, dynamicList)
KARVI_PLAIN_FIELD(ResourceProperties, AccessType, Access, access)
KARVI_PLAIN_FIELD(ResourceProperties, bool, Temporary, temporary)
KARVI_PLAIN_FIELD(ResourceProperties, BackupType, Backup, backup)

ResourceProperties::ResourceProperties(bool dynamicList, AccessType access, bool temporary,
                                       BackupType backup)
    : ResourceProperties() {
  // dynamicList and temporary are both bool: swapping them in a call or in these assignments still
  // compiles.
  ResourcePropertiesImpl& fields = impl();
  fields.dynamicList = dynamicList;
  fields.access = access;
  fields.temporary = temporary;
  fields.backup = backup;
}

// getProperties() returns a copy with its own block, so changing the result does not alter the
// item; pass it back through setProperties(). getOrDefaultProperties() takes its default by
// reference and copies it only when the field is absent.
KARVI_RECORD_COMMON(AttributeItem)
KARVI_PLAIN_FIELD(AttributeItem, int, Id, id)
KARVI_PLAIN_FIELD(AttributeItem, std::string, Value, value)
KARVI_OPTIONAL_FIELD(AttributeItem, AttributeProperties, const AttributeProperties&, Properties,
                     properties)
KARVI_PLAIN_FIELD(AttributeItem, int, ParentId, parentId)

AttributeItem::AttributeItem(int id, std::string value,
                             std::optional<AttributeProperties> properties, int parentId)
    : AttributeItem() {
  AttributeItemImpl& fields = impl();
  fields.id = id;
  // The parameter is taken by value and moved on, so a caller passing a temporary pays for no copy
  // of the text.
  fields.value = std::move(value);
  fields.properties = Optional<AttributeProperties>(std::move(properties));
  fields.parentId = parentId;
}

// Addressed by path where AttributeItem has an id, and without a parent id; the properties behave
// the same in both.
KARVI_RECORD_COMMON(AttributeItemByPath)
KARVI_PLAIN_FIELD(AttributeItemByPath, std::string, Path, path)
KARVI_PLAIN_FIELD(AttributeItemByPath, std::string, Value, value)
KARVI_OPTIONAL_FIELD(AttributeItemByPath, AttributeProperties, const AttributeProperties&,
                     Properties, properties)

AttributeItemByPath::AttributeItemByPath(std::string path, std::string value,
                                         std::optional<AttributeProperties> properties)
    : AttributeItemByPath() {
  AttributeItemByPathImpl& fields = impl();
  fields.path = std::move(path);
  fields.value = std::move(value);
  fields.properties = Optional<AttributeProperties>(std::move(properties));
}

// StrValue and IntValue are independent fields: setting one does not update or clear the other.
KARVI_RECORD_COMMON(NotifyAttributeData)
KARVI_PLAIN_FIELD(NotifyAttributeData, int, Id, id)
KARVI_PLAIN_FIELD(NotifyAttributeData, int, UniqueId, uniqueId)
KARVI_PLAIN_FIELD(NotifyAttributeData, std::string, StrValue, strValue)
KARVI_OPTIONAL_FIELD(NotifyAttributeData, int, int, IntValue, intValue)
KARVI_PLAIN_FIELD(NotifyAttributeData, std::string, ResourcePath, resourcePath)
KARVI_PLAIN_FIELD(NotifyAttributeData, bool, DeprecatedUpdateUsage, deprecatedUpdateUsage)
KARVI_PLAIN_FIELD(NotifyAttributeData, std::shared_ptr<IResource>, ParentResource, parentResource)

NotifyAttributeData::NotifyAttributeData(int id, int uniqueId, std::string strValue,
                                         std::optional<int> intValue, std::string resourcePath,
                                         bool deprecatedUpdateUsage,
                                         std::shared_ptr<IResource> parentResource)
    : NotifyAttributeData() {
  NotifyAttributeDataImpl& fields = impl();
  fields.id = id;
  fields.uniqueId = uniqueId;
  fields.strValue = std::move(strValue);
  // An argument of 0 is a present value; only std::nullopt leaves the field absent.
  fields.intValue = Optional<int>(intValue);
  fields.resourcePath = std::move(resourcePath);
  fields.deprecatedUpdateUsage = deprecatedUpdateUsage;
  // The record shares ownership, so the parent resource lives at least as long as a record that
  // refers to it.
  fields.parentResource = std::move(parentResource);
}

KARVI_RECORD_COMMON(NotifyResourceData)
KARVI_PLAIN_FIELD(NotifyResourceData, ResourceNotifyType, NotifyType, notifyType)
KARVI_PLAIN_FIELD(NotifyResourceData, int, Id, id)
KARVI_PLAIN_FIELD(NotifyResourceData, int, UniqueId, uniqueId)
KARVI_PLAIN_FIELD(NotifyResourceData, std::string, ResourcePath, resourcePath)
KARVI_PLAIN_FIELD(NotifyResourceData, std::shared_ptr<IResource>, ResourceItem, resourceItem)

NotifyResourceData::NotifyResourceData(ResourceNotifyType notifyType, int id, int uniqueId,
                                       std::string resourcePath,
                                       std::shared_ptr<IResource> resourceItem)
    : NotifyResourceData() {
  // A field forgotten below would keep its default without a compile error, so a new parameter
  // needs its own assignment here.
  NotifyResourceDataImpl& fields = impl();
  fields.notifyType = notifyType;
  // id and uniqueId are adjacent ints in the parameter list, so the compiler does not notice when
  // they are exchanged.
  fields.id = id;
  fields.uniqueId = uniqueId;
  fields.resourcePath = std::move(resourcePath);
  fields.resourceItem = std::move(resourceItem);
}

}  // namespace vornak::iface::karvi
