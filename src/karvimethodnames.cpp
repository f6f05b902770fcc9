// The names of the catalogue's method ids for the runtime's snapshots: "connect", then per
// interface "<Interface>.release" and "<Interface>.<method>" in id order. Registered when the
// library is loaded, so that a server's census and a client's snapshot name every call.
#include <brenn/census.h>

#include <string>
#include <vector>

#include "karvicatalogue.h"

namespace vornak::iface::karvi {
namespace {

#define KARVI_METHOD_NAME(Name, method, loggable) #Name "." #method,
#define KARVI_INTERFACE_NAMES(Name) #Name ".release", KARVI_##Name##_METHODS(KARVI_METHOD_NAME)

// The macro lists are named in upper case: spell each interface's out.
#define KARVI_Persist_METHODS KARVI_PERSIST_METHODS
#define KARVI_ServerSession_METHODS KARVI_SERVERSESSION_METHODS
#define KARVI_Resource_METHODS KARVI_RESOURCE_METHODS
#define KARVI_NotifyResource_METHODS KARVI_NOTIFYRESOURCE_METHODS
#define KARVI_NotifyAttribute_METHODS KARVI_NOTIFYATTRIBUTE_METHODS
#define KARVI_ServerOperationMonitor_METHODS KARVI_SERVEROPERATIONMONITOR_METHODS

constexpr const char* kMethodNames[] = {"connect", KARVI_FOR_EACH_INTERFACE(KARVI_INTERFACE_NAMES)};

#undef KARVI_METHOD_NAME
#undef KARVI_INTERFACE_NAMES

static_assert(sizeof kMethodNames / sizeof kMethodNames[0] == ToInt(MethodId::End),
              "one name per method id");

const bool kNamesRegistered = [] {
  vornak::duvamo::brenn::RegisterMethodNames(
      std::vector<std::string>(std::begin(kMethodNames), std::end(kMethodNames)));
  return true;
}();

}  // namespace
}  // namespace vornak::iface::karvi
