// The six records: their implementation objects and the machinery they share.
//
// Each implementation class lists its fields once, in field order, through `fields()` and
// `kLabels`; equality, ordering and the text form all walk that one list, so the order of
// construction, comparison, text and wire encoding cannot drift apart.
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

namespace vornak::iface::karvi {

namespace {

constexpr const char kSource[] = "karvistructimpl";

// A scalar optional field: a presence flag beside the value. Clearing keeps the stored value,
// so that a getter on an absent field (after its report) returns what was stored last.
template <class T>
class ScalarOptional {
 public:
  ScalarOptional() = default;
  explicit ScalarOptional(std::optional<T> initial)
      : present_(initial.has_value()), value_(initial.value_or(T{})) {}
  bool has() const { return present_; }
  T stored() const { return value_; }
  void set(T value) {
    value_ = value;
    present_ = true;
  }
  void clear() { present_ = false; }

  friend bool operator==(const ScalarOptional& a, const ScalarOptional& b) {
    return a.present_ == b.present_ && (!a.present_ || a.value_ == b.value_);
  }
  friend bool operator<(const ScalarOptional& a, const ScalarOptional& b) {
    if (a.present_ != b.present_) {
      return !a.present_;  // absent before present
    }
    return a.present_ && a.value_ < b.value_;
  }

 private:
  bool present_ = false;
  T value_{};
};

// A record-typed optional field; clearing destroys the stored record, and an absent field
// yields a default record.
template <class T>
class RecordOptional {
 public:
  RecordOptional() = default;
  explicit RecordOptional(std::optional<T> initial) : value_(std::move(initial)) {}
  bool has() const { return value_.has_value(); }
  T stored() const { return value_ ? *value_ : T(); }
  void set(T value) { value_ = std::move(value); }
  void clear() { value_.reset(); }

  // std::optional's own rules: equal when both absent or both equal, absent before present.
  friend bool operator==(const RecordOptional& a, const RecordOptional& b) {
    return a.value_ == b.value_;
  }
  friend bool operator<(const RecordOptional& a, const RecordOptional& b) {
    return a.value_ < b.value_;
  }

 private:
  std::optional<T> value_;
};

template <class T>
using Optional = std::conditional_t<std::is_scalar_v<T>, ScalarOptional<T>, RecordOptional<T>>;

template <class Impl>
std::shared_ptr<Impl> copyImpl(const Impl* source) {
  return std::make_shared<Impl>(*source);
}

// The value of an optional field for its getter: reported when absent, then the fallback.
template <class T>
T assigned(const Optional<T>& field, const char* function) {
  if (!field.has()) {
    KARVI_FATAL(kSource, function, "Optional not assigned");
  }
  return field.stored();
}

template <class T>
void printValue(std::ostream& out, const T& value) {
  out << '=' << value;
}

// An absent optional field prints "='none'" in place of "=" and a value.
template <class Optional>
void printOptional(std::ostream& out, const Optional& value) {
  if (value.has()) {
    printValue(out, value.stored());
  } else {
    out << "='none'";
  }
}

template <class T>
void printValue(std::ostream& out, const ScalarOptional<T>& value) {
  printOptional(out, value);
}

template <class T>
void printValue(std::ostream& out, const RecordOptional<T>& value) {
  printOptional(out, value);
}

void printValue(std::ostream& out, const std::shared_ptr<IResource>& value) {
  // The address only: the referenced object may be a proxy whose remote side is gone.
  out << '=' << static_cast<const void*>(value.get());
}

template <class Impl, std::size_t... I>
std::string printRecord(const Impl& impl, std::index_sequence<I...>) {
  std::ostringstream out;
  out << Impl::kName;
  const auto fields = impl.fields();
  ((out << "; " << Impl::kLabels[I], printValue(out, std::get<I>(fields))), ...);
  return out.str();
}

template <class Impl>
std::string printRecord(const Impl& impl) {
  return printRecord(impl, std::make_index_sequence<Impl::kLabels.size()>());
}

}  // namespace

// Field-wise equality and ordering come from the tuples of fields: std::tuple compares in
// order, and for every field type here "neither is less" means "equal", so the first differing
// field decides. Strings compare as unsigned bytes, shared pointers by address.

class AttributePropertiesImpl {
 public:
  virtual ~AttributePropertiesImpl() = default;

  static constexpr const char* kName = "AttributeProperties";
  static constexpr std::array<const char*, 5> kLabels{"notification", "access", "temporary",
                                                      "backup", "secret"};
  auto fields() const { return std::tie(notification, access, temporary, backup, secret); }

  bool notification = false;
  AccessType access = ACCESSTYPE_READ_ONLY;
  bool temporary = false;
  BackupType backup = BACKUPTYPE_INHERIT;
  Optional<bool> secret;
};

class ResourcePropertiesImpl {
 public:
  virtual ~ResourcePropertiesImpl() = default;

  static constexpr const char* kName = "ResourceProperties";
  static constexpr std::array<const char*, 4> kLabels{"dynamic_list", "access", "temporary",
                                                      "backup"};
  auto fields() const { return std::tie(dynamicList, access, temporary, backup); }

  bool dynamicList = false;
  AccessType access = ACCESSTYPE_READ_ONLY;
  bool temporary = false;
  BackupType backup = BACKUPTYPE_INHERIT;
};

class AttributeItemImpl {
 public:
  virtual ~AttributeItemImpl() = default;

  static constexpr const char* kName = "AttributeItem";
  static constexpr std::array<const char*, 4> kLabels{"id", "value", "properties", "parentId"};
  auto fields() const { return std::tie(id, value, properties, parentId); }

  int id = 0;
  std::string value;
  Optional<AttributeProperties> properties;
  int parentId = 0;
};

class AttributeItemByPathImpl {
 public:
  virtual ~AttributeItemByPathImpl() = default;

  static constexpr const char* kName = "AttributeItemByPath";
  static constexpr std::array<const char*, 3> kLabels{"path", "value", "properties"};
  auto fields() const { return std::tie(path, value, properties); }

  std::string path;
  std::string value;
  Optional<AttributeProperties> properties;
};

class NotifyAttributeDataImpl {
 public:
  virtual ~NotifyAttributeDataImpl() = default;

  static constexpr const char* kName = "NotifyAttributeData";
  static constexpr std::array<const char*, 7> kLabels{"id",
                                                      "unique_id",
                                                      "str_value",
                                                      "int_value",
                                                      "resource_path",
                                                      "deprecated_update_usage",
                                                      "parent_resource"};
  auto fields() const {
    return std::tie(id, uniqueId, strValue, intValue, resourcePath, deprecatedUpdateUsage,
                    parentResource);
  }

  int id = 0;
  int uniqueId = 0;
  std::string strValue;
  Optional<int> intValue;
  std::string resourcePath;
  bool deprecatedUpdateUsage = false;
  std::shared_ptr<IResource> parentResource;
};

class NotifyResourceDataImpl {
 public:
  virtual ~NotifyResourceDataImpl() = default;

  static constexpr const char* kName = "NotifyResourceData";
  static constexpr std::array<const char*, 5> kLabels{"notify_type", "id", "unique_id",
                                                      "resource_path", "resource_item"};
  auto fields() const { return std::tie(notifyType, id, uniqueId, resourcePath, resourceItem); }

  ResourceNotifyType notifyType = RESOURCENOTIFYTYPE_ADDED;
  int id = 0;
  int uniqueId = 0;
  std::string resourcePath;
  std::shared_ptr<IResource> resourceItem;
};

// The members every record has in the same form, and its free operators.
#define KARVI_RECORD_COMMON(Record)                                                              \
  Record::Record() : RecordStorage(&copyImpl<Record##Impl>, std::make_shared<Record##Impl>()) {} \
  bool Record::equals(const Record& other) const {                                               \
    return impl().fields() == other.impl().fields();                                             \
  }                                                                                              \
  bool Record::lessThan(const Record& other) const {                                             \
    return impl().fields() < other.impl().fields();                                              \
  }                                                                                              \
  std::string Record::toString() const {                                                         \
    return printRecord(impl());                                                                  \
  }                                                                                              \
  bool operator==(const Record& a, const Record& b) {                                            \
    return a.equals(b);                                                                          \
  }                                                                                              \
  bool operator!=(const Record& a, const Record& b) {                                            \
    return !a.equals(b);                                                                         \
  }                                                                                              \
  bool operator<(const Record& a, const Record& b) {                                             \
    return a.lessThan(b);                                                                        \
  }                                                                                              \
  bool operator>(const Record& a, const Record& b) {                                             \
    return b.lessThan(a);                                                                        \
  }                                                                                              \
  bool operator<=(const Record& a, const Record& b) {                                            \
    return !b.lessThan(a);                                                                       \
  }                                                                                              \
  bool operator>=(const Record& a, const Record& b) {                                            \
    return !a.lessThan(b);                                                                       \
  }                                                                                              \
  std::ostream& operator<<(std::ostream& out, const Record& value) {                             \
    return out << value.toString();                                                              \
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

KARVI_RECORD_COMMON(AttributeProperties)
KARVI_PLAIN_FIELD(AttributeProperties, bool, Notification, notification)
KARVI_PLAIN_FIELD(AttributeProperties, AccessType, Access, access)
KARVI_PLAIN_FIELD(AttributeProperties, bool, Temporary, temporary)
KARVI_PLAIN_FIELD(AttributeProperties, BackupType, Backup, backup)
KARVI_OPTIONAL_FIELD(AttributeProperties, bool, bool, Secret, secret)

AttributeProperties::AttributeProperties(bool notification, AccessType access, bool temporary,
                                         BackupType backup, std::optional<bool> secret)
    : AttributeProperties() {
  AttributePropertiesImpl& fields = impl();
  fields.notification = notification;
  fields.access = access;
  fields.temporary = temporary;
  fields.backup = backup;
  fields.secret = Optional<bool>(secret);
}

KARVI_RECORD_COMMON(ResourceProperties)
KARVI_PLAIN_FIELD(ResourceProperties, bool, DynamicList, dynamicList)
KARVI_PLAIN_FIELD(ResourceProperties, AccessType, Access, access)
KARVI_PLAIN_FIELD(ResourceProperties, bool, Temporary, temporary)
KARVI_PLAIN_FIELD(ResourceProperties, BackupType, Backup, backup)

ResourceProperties::ResourceProperties(bool dynamicList, AccessType access, bool temporary,
                                       BackupType backup)
    : ResourceProperties() {
  ResourcePropertiesImpl& fields = impl();
  fields.dynamicList = dynamicList;
  fields.access = access;
  fields.temporary = temporary;
  fields.backup = backup;
}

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
  fields.value = std::move(value);
  fields.properties = Optional<AttributeProperties>(std::move(properties));
  fields.parentId = parentId;
}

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
  fields.intValue = Optional<int>(intValue);
  fields.resourcePath = std::move(resourcePath);
  fields.deprecatedUpdateUsage = deprecatedUpdateUsage;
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
  NotifyResourceDataImpl& fields = impl();
  fields.notifyType = notifyType;
  fields.id = id;
  fields.uniqueId = uniqueId;
  fields.resourcePath = std::move(resourcePath);
  fields.resourceItem = std::move(resourceItem);
}

}  // namespace vornak::iface::karvi
