// The service's three enumerations, their text forms and parsing.
//
// The numbers are fixed: each travels on the wire as a 4-byte value. A variable of these types
// may hold any 32-bit value (decoders store what arrives unchecked), and every text conversion
// has an output for values outside the tables.
#ifndef KARVI_ENUMS_H
#define KARVI_ENUMS_H

#include <karvi/export.h>

#include <iosfwd>
#include <string>

namespace vornak::iface::karvi {

enum AccessType : int {
  ACCESSTYPE_READ_ONLY = 0,
  ACCESSTYPE_READ_WRITE = 1,
  ACCESSTYPE_INHERIT = 2,
};

enum BackupType : int {
  BACKUPTYPE_INHERIT = 0,
  BACKUPTYPE_NONE = 1,
  BACKUPTYPE_USER = 2,
  BACKUPTYPE_USERINSTANCE = 3,
  BACKUPTYPE_ENGINE = 4,
  BACKUPTYPE_SERVICE = 5,
};

enum ResourceNotifyType : int {
  RESOURCENOTIFYTYPE_ADDED = 0,
  RESOURCENOTIFYTYPE_REMOVED = 1,
  RESOURCENOTIFYTYPE_REPLACED = 2,
  RESOURCENOTIFYTYPE_UPDATED = 3,
};

// The enumerator whose name equals `text` exactly (case-sensitive, no trimming, no prefix
// match). Any other text is reported as a fatal diagnostic, after which the enumerator numbered
// 0 is returned. Instantiated for the three enumerations above.
template <class E>
KARVI_EXPORT E FromString(const std::string& text);

// Inserts the enumerator's name, or "unknown AccessType" (and so on) for a value outside the
// table; nothing else is written.
KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const AccessType& value);
KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const BackupType& value);
KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const ResourceNotifyType& value);

// Parses the stream's whole buffer (its str(), however much was read already) with FromString.
// Nothing is consumed and no state flag changes, so a second extraction yields the same value.
KARVI_EXPORT std::istream& operator>>(std::istringstream& in, AccessType& value);
KARVI_EXPORT std::istream& operator>>(std::istringstream& in, BackupType& value);
KARVI_EXPORT std::istream& operator>>(std::istringstream& in, ResourceNotifyType& value);

}  // namespace vornak::iface::karvi

#endif  // KARVI_ENUMS_H
