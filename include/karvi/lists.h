// The id and path lists, and the text form of every list type the service uses.
#ifndef KARVI_LISTS_H
#define KARVI_LISTS_H

#include <karvi/export.h>
#include <karvi/fwd.h>
#include <karvi/records.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vornak::iface::karvi {

// Attribute ids in the caller's order; duplicates allowed, nothing sorted or removed.
class KARVI_EXPORT AttributeIds : public std::vector<int> {
 public:
  using std::vector<int>::vector;
};

// Attribute paths in the caller's order; duplicates allowed, nothing sorted or removed.
class KARVI_EXPORT AttributePaths : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

// "[", the elements separated by ", ", "]"; an empty list gives "[]". Paths print unchanged
// (no quotes, no escaping), items by their toString(), resource references by their address.
KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const AttributeIds& list);
KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const AttributePaths& list);
KARVI_EXPORT std::ostream& operator<<(std::ostream& out, const std::vector<AttributeItem>& list);
KARVI_EXPORT std::ostream& operator<<(std::ostream& out,
                                      const std::vector<AttributeItemByPath>& list);
KARVI_EXPORT std::ostream& operator<<(std::ostream& out,
                                      const std::vector<std::shared_ptr<IResource>>& list);

}  // namespace vornak::iface::karvi

#endif  // KARVI_LISTS_H
