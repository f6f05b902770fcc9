// The implementation objects of the six records, shared by the records themselves
// (karvistructimpl.cpp) and their wire encodings (karvivaluemarshaller.cpp).
//
// Each implementation class lists its fields once, in field order, through `fields()` and
// `kLabels`; equality, ordering, the text form and the wire layout all walk that one order.
// The marshallers read the fields in place through `detail::RecordAccess`, so sizing and
// encoding a record copies nothing.
#ifndef KARVI_SRC_KARVIRECORDIMPL_H
#define KARVI_SRC_KARVIRECORDIMPL_H

#include <karvi/values.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vornak::iface::karvi {

namespace detail {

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
  // The value in place, for the encoders; only while has() is true.
  const T& present() const { return value_; }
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
  // The stored record in place; only while has() is true.
  const T& present() const { return *value_; }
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

// Const access to a record's fields in place, and mutable access for a decoder filling a record
// it has just built. It is a friend of every record, which alone lets it reach the private
// storage base.
struct RecordAccess {
  template <class Record>
  static const auto& fields(const Record& record) {
    return record.impl();
  }
  template <class Record>
  static auto& fields(Record& record) {
    return record.impl();
  }
};

}  // namespace detail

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
  detail::Optional<bool> secret;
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
  detail::Optional<AttributeProperties> properties;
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
  detail::Optional<AttributeProperties> properties;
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
  detail::Optional<int> intValue;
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

}  // namespace vornak::iface::karvi

#endif  // KARVI_SRC_KARVIRECORDIMPL_H
