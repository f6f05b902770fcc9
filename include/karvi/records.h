// The service's value records: property records, attribute items and notification records.
//
// Every record is a value type whose fields live in an implementation object (`XImpl`, defined
// in the library) that the record owns alone. Copying a record copies that object deeply through
// the record's copy function; the only things two copies share are the remote objects their
// `std::shared_ptr<IResource>` fields point to. A moved-from record holds no implementation
// object: it may be destroyed or assigned a new value, nothing else.
//
// Records are plain values without locks: any number of threads may read one record at once,
// a thread that modifies a record must have it to itself.
#ifndef KARVI_RECORDS_H
#define KARVI_RECORDS_H

#include <karvi/enums.h>
#include <karvi/export.h>
#include <karvi/fwd.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vornak::iface::karvi {

namespace detail {

// Reads and fills records' fields in place for the library's own encoders and decoders.
struct RecordAccess;

// The two members of every record: the copy function of its implementation class and the
// implementation object itself. Copies are deep, moves take the object over and allocate
// nothing; a source without implementation object copies to a record without one.
template <class Impl>
class RecordStorage {
 public:
  using CopyFunction = std::shared_ptr<Impl> (*)(const Impl* source);

  RecordStorage(const RecordStorage& other)
      : copy_(other.copy_), impl_(other.impl_ ? other.copy_(other.impl_.get()) : nullptr) {}
  RecordStorage(RecordStorage&& other) noexcept
      : copy_(other.copy_), impl_(std::move(other.impl_)) {}
  RecordStorage& operator=(const RecordStorage& other) {
    if (this != &other) {
      // The new object exists before the old one goes: a failed copy leaves the old value.
      std::shared_ptr<Impl> fresh = other.impl_ ? other.copy_(other.impl_.get()) : nullptr;
      copy_ = other.copy_;
      impl_ = std::move(fresh);
    }
    return *this;
  }
  RecordStorage& operator=(RecordStorage&& other) noexcept {
    if (this != &other) {
      copy_ = other.copy_;
      impl_ = std::move(other.impl_);
    }
    return *this;
  }

 protected:
  RecordStorage(CopyFunction copy, std::shared_ptr<Impl> impl) noexcept
      : copy_(copy), impl_(std::move(impl)) {}
  ~RecordStorage() = default;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  CopyFunction copy_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace detail

class AttributePropertiesImpl;
class ResourcePropertiesImpl;
class AttributeItemImpl;
class AttributeItemByPathImpl;
class NotifyAttributeDataImpl;
class NotifyResourceDataImpl;

// How the service treats an attribute. Text form:
// AttributeProperties; notification=0; access=ACCESSTYPE_READ_ONLY; temporary=0;
// backup=BACKUPTYPE_INHERIT; secret='none'
class KARVI_EXPORT AttributeProperties : private detail::RecordStorage<AttributePropertiesImpl> {
 public:
  friend struct detail::RecordAccess;

  AttributeProperties();
  AttributeProperties(bool notification, AccessType access, bool temporary, BackupType backup,
                      std::optional<bool> secret);

  bool getNotification() const;
  void setNotification(bool notification);
  AccessType getAccess() const;
  void setAccess(AccessType access);
  bool getTemporary() const;
  void setTemporary(bool temporary);
  BackupType getBackup() const;
  void setBackup(BackupType backup);

  bool hasSecret() const;
  // Reports "Optional not assigned" when absent, then returns the value last stored (false if
  // none ever was).
  bool getSecret() const;
  bool getOrDefaultSecret(bool defaultValue) const;
  void setSecret(bool secret);
  void clearSecret();

  bool equals(const AttributeProperties& other) const;
  bool lessThan(const AttributeProperties& other) const;
  std::string toString() const;
};

// How the service treats a resource. Text form:
// ResourceProperties; dynamic_list=0; access=ACCESSTYPE_READ_ONLY; temporary=0;
// backup=BACKUPTYPE_INHERIT
class KARVI_EXPORT ResourceProperties : private detail::RecordStorage<ResourcePropertiesImpl> {
 public:
  friend struct detail::RecordAccess;

  ResourceProperties();
  ResourceProperties(bool dynamicList, AccessType access, bool temporary, BackupType backup);

  bool getDynamicList() const;
  void setDynamicList(bool dynamicList);
  AccessType getAccess() const;
  void setAccess(AccessType access);
  bool getTemporary() const;
  void setTemporary(bool temporary);
  BackupType getBackup() const;
  void setBackup(BackupType backup);

  bool equals(const ResourceProperties& other) const;
  bool lessThan(const ResourceProperties& other) const;
  std::string toString() const;
};

// An attribute named by its numeric id, with its value as text. Text form:
// AttributeItem; id=0; value=; properties='none'; parentId=0
class KARVI_EXPORT AttributeItem : private detail::RecordStorage<AttributeItemImpl> {
 public:
  friend struct detail::RecordAccess;

  AttributeItem();
  AttributeItem(int id, std::string value, std::optional<AttributeProperties> properties,
                int parentId);

  int getId() const;
  void setId(int id);
  std::string getValue() const;
  void setValue(std::string value);

  bool hasProperties() const;
  // Reports "Optional not assigned" when absent, then returns a default AttributeProperties.
  AttributeProperties getProperties() const;
  AttributeProperties getOrDefaultProperties(const AttributeProperties& defaultValue) const;
  void setProperties(AttributeProperties properties);
  void clearProperties();

  int getParentId() const;
  void setParentId(int parentId);

  bool equals(const AttributeItem& other) const;
  bool lessThan(const AttributeItem& other) const;
  std::string toString() const;
};

// An attribute named by its path. Text form:
// AttributeItemByPath; path=; value=; properties='none'
class KARVI_EXPORT AttributeItemByPath : private detail::RecordStorage<AttributeItemByPathImpl> {
 public:
  friend struct detail::RecordAccess;

  AttributeItemByPath();
  AttributeItemByPath(std::string path, std::string value,
                      std::optional<AttributeProperties> properties);

  std::string getPath() const;
  void setPath(std::string path);
  std::string getValue() const;
  void setValue(std::string value);

  bool hasProperties() const;
  // Reports "Optional not assigned" when absent, then returns a default AttributeProperties.
  AttributeProperties getProperties() const;
  AttributeProperties getOrDefaultProperties(const AttributeProperties& defaultValue) const;
  void setProperties(AttributeProperties properties);
  void clearProperties();

  bool equals(const AttributeItemByPath& other) const;
  bool lessThan(const AttributeItemByPath& other) const;
  std::string toString() const;
};

// A change of an attribute, as an attribute listener receives it. The parent resource is a
// shared reference to a (usually remote) object that the record keeps alive; the text form
// prints only its address and never calls it. Text form:
// NotifyAttributeData; id=0; unique_id=0; str_value=; int_value='none'; resource_path=;
// deprecated_update_usage=0; parent_resource=<address>
class KARVI_EXPORT NotifyAttributeData : private detail::RecordStorage<NotifyAttributeDataImpl> {
 public:
  friend struct detail::RecordAccess;

  NotifyAttributeData();
  NotifyAttributeData(int id, int uniqueId, std::string strValue, std::optional<int> intValue,
                      std::string resourcePath, bool deprecatedUpdateUsage,
                      std::shared_ptr<IResource> parentResource);

  int getId() const;
  void setId(int id);
  int getUniqueId() const;
  void setUniqueId(int uniqueId);
  std::string getStrValue() const;
  void setStrValue(std::string strValue);

  bool hasIntValue() const;
  // Reports "Optional not assigned" when absent, then returns the value last stored (0 if none
  // ever was).
  int getIntValue() const;
  int getOrDefaultIntValue(int defaultValue) const;
  void setIntValue(int intValue);
  void clearIntValue();

  std::string getResourcePath() const;
  void setResourcePath(std::string resourcePath);
  bool getDeprecatedUpdateUsage() const;
  void setDeprecatedUpdateUsage(bool deprecatedUpdateUsage);
  std::shared_ptr<IResource> getParentResource() const;
  void setParentResource(std::shared_ptr<IResource> parentResource);

  bool equals(const NotifyAttributeData& other) const;
  bool lessThan(const NotifyAttributeData& other) const;
  std::string toString() const;
};

// A change of a resource, as a resource listener receives it. Text form:
// NotifyResourceData; notify_type=RESOURCENOTIFYTYPE_ADDED; id=0; unique_id=0; resource_path=;
// resource_item=<address>
class KARVI_EXPORT NotifyResourceData : private detail::RecordStorage<NotifyResourceDataImpl> {
 public:
  friend struct detail::RecordAccess;

  NotifyResourceData();
  NotifyResourceData(ResourceNotifyType notifyType, int id, int uniqueId, std::string resourcePath,
                     std::shared_ptr<IResource> resourceItem);

  ResourceNotifyType getNotifyType() const;
  void setNotifyType(ResourceNotifyType notifyType);
  int getId() const;
  void setId(int id);
  int getUniqueId() const;
  void setUniqueId(int uniqueId);
  std::string getResourcePath() const;
  void setResourcePath(std::string resourcePath);
  std::shared_ptr<IResource> getResourceItem() const;
  void setResourceItem(std::shared_ptr<IResource> resourceItem);

  bool equals(const NotifyResourceData& other) const;
  bool lessThan(const NotifyResourceData& other) const;
  std::string toString() const;
};

// The comparison operators of a record (== is equals, < is lessThan, the others follow from
// those two) and its insertion, which writes toString().
#define KARVI_DECLARE_RECORD_OPERATORS(Record)                    \
  KARVI_EXPORT bool operator==(const Record& a, const Record& b); \
  KARVI_EXPORT bool operator!=(const Record& a, const Record& b); \
  KARVI_EXPORT bool operator<(const Record& a, const Record& b);  \
  KARVI_EXPORT bool operator>(const Record& a, const Record& b);  \
  KARVI_EXPORT bool operator<=(const Record& a, const Record& b); \
  KARVI_EXPORT bool operator>=(const Record& a, const Record& b); \
  KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const Record& value)

KARVI_DECLARE_RECORD_OPERATORS(AttributeProperties);
KARVI_DECLARE_RECORD_OPERATORS(ResourceProperties);
KARVI_DECLARE_RECORD_OPERATORS(AttributeItem);
KARVI_DECLARE_RECORD_OPERATORS(AttributeItemByPath);
KARVI_DECLARE_RECORD_OPERATORS(NotifyAttributeData);
KARVI_DECLARE_RECORD_OPERATORS(NotifyResourceData);

#undef KARVI_DECLARE_RECORD_OPERATORS

}  // namespace vornak::iface::karvi

#endif  // KARVI_RECORDS_H
