// The base classes of <karvi/servers.h>: every method gives the empty or refusing result.
#include <karvi/servers.h>
#include <kel/kel.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "karvicall.h"

namespace vornak::iface::karvi {

namespace {

// Supplies default bodies for the persist, session and resource interfaces, so that a server class
// overrides just the calls it supports. Each request method passes its catalogue row and its
// parameters, in declaration order, to Unanswered, which takes the signature from the row, clears
// the out-parameters through ResetOuts and ResetOut, and returns an empty result. No method here
// calls another, so overriding one leaves its relatives refusing. PersistBase::serve and withdraw
// differ: they register and unregister the server and use no row. The state shared between calls
// is one once-flag per row, for the trace.
template <class P, class Arg>
void ResetOut(Arg& arg) {
  // Param is asked about the declared type P, not the deduced Arg, because Arg has already lost
  // the reference that tells `bool&` from `bool`. For an in-parameter the branch is discarded at
  // compile time, so a `const std::string` argument need not be assignable.
  if constexpr (call::Param<P>::out) {
    // The assignment goes through the reference to the caller's own variable: a flag left true by
    // an earlier call becomes false, and a list loses its old entries.
    arg = typename call::Param<P>::Value();
  }
}

// Pairs declared parameter types with given arguments by position, left to right. For (int, bool&)
// index 0 is skipped and index 1 is set to false. With no parameters the fold expands to nothing,
// so the same call serves those methods too.
template <class Params, class... Given, std::size_t... I>
void ResetOuts(std::index_sequence<I...>, Given&... given) {
  (ResetOut<std::tuple_element_t<I, Params>>(given), ...);
}

// The empty answer of catalogue row `Row`: out-parameters reset, the value-initialised result,
// and, once per method, a trace record at level 1 saying that the server left it to the base
// class.
template <class Row, class... Given>
auto Unanswered(Given&... given) {
  using Signature = call::Signature<std::remove_const_t<decltype(Row::member)>>;
  using Params = typename Signature::Params;
  // Tested before the flag is touched: calls made while level 1 is off do not use the flag up, so
  // the record still appears on the first call after tracing is switched on.
  if (trace_enabled(1)) {
    // Being local to a function template, the flag belongs to the row and not to an object: a
    // thousand sessions that leave getRoot() alone give one record between them.
    static std::once_flag told;
    // Concurrent first callers wait here until the record is written. If the lambda throws, the
    // flag stays unset and a later call tries again.
    std::call_once(told, [] {
      // __LINE__ is the same for all rows, since the call sits in the shared template;
      // Row::baseFunction is what tells the methods apart. The text holds no argument values, so
      // what is passed to the Secret setters does not enter this record.
      kel_trc_log("karviservers", __LINE__, Row::baseFunction, "KARVI",
                  kel_trc_msg("not implemented by this server; answering the empty result"));
    });
  }
  // Runs whether or not tracing is on. The index sequence counts the given arguments, not the
  // declared ones: one left out at the end would go unreset without a compile error, while a
  // surplus one fails in tuple_element_t.
  ResetOuts<Params>(std::index_sequence_for<Given...>(), given...);
  // Value-initialisation gives 0, false, a null pointer or an empty string or vector. For a void
  // result, `void()` is a valid return expression, so no separate branch is needed.
  return typename Signature::Result();
}

}  // namespace

// shared_from_this() needs an object already owned by a std::shared_ptr. Calling this from a
// constructor, or on an object on the stack, throws std::bad_weak_ptr, so create the server with
// std::make_shared first and serve it afterwards.
void PersistBase::serve() {
  RegisterServer(shared_from_this());
}

// UnregisterServer gets no argument, so the call does not say which server is meant: withdrawing
// through an object that was not served reaches it just the same.
void PersistBase::withdraw() {
  UnregisterServer();
}

// The null session is the only sign of refusal, so a caller has to test the pointer before using
// it.
std::shared_ptr<IServerSession> PersistBase::registerClient(const std::string& clientName) {
  return Unanswered<rows::Persist_registerClient>(clientName);
}

void ServerSessionBase::serverSessionRequest4() {
  Unanswered<rows::ServerSession_serverSessionRequest4>();
}

std::shared_ptr<IResource> ServerSessionBase::getRoot() {
  return Unanswered<rows::ServerSession_getRoot>();
}

// Refuses twice over, with a null pointer and with `found` false. The path is not looked at, so an
// empty one gets the same answer.
std::shared_ptr<IResource> ServerSessionBase::getResourceByPath(const std::string& path,
                                                                bool& found) {
  return Unanswered<rows::ServerSession_getResourceByPath>(path, found);
}

std::shared_ptr<IResource> ServerSessionBase::getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                                            bool& found) {
  return Unanswered<rows::ServerSession_getResourceByUniqueIdentifier>(uniqueIdentifier, found);
}

// `found` is what separates this answer from an attribute that really holds an empty string.
std::string ServerSessionBase::getStringAttributeByPath(const std::string& path, bool& found) {
  return Unanswered<rows::ServerSession_getStringAttributeByPath>(path, found);
}

bool ServerSessionBase::setStringAttributeByPath(const std::string& path,
                                                 const std::string& value) {
  return Unanswered<rows::ServerSession_setStringAttributeByPath>(path, value);
}

// Does not fall back on getStringAttributeByPath: a server that overrides only that one still
// reports "not found" here.
std::string ServerSessionBase::getStringAttributeByPathUnconverted(const std::string& path,
                                                                   bool& found) {
  return Unanswered<rows::ServerSession_getStringAttributeByPathUnconverted>(path, found);
}

std::string ServerSessionBase::getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                                         bool& found) {
  return Unanswered<rows::ServerSession_getStringAttributeByPathUnconvertedSecret>(path, found);
}

bool ServerSessionBase::setStringAttributeByPathUnconverted(const std::string& path,
                                                            const std::string& value) {
  return Unanswered<rows::ServerSession_setStringAttributeByPathUnconverted>(path, value);
}

bool ServerSessionBase::setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                                  const std::string& value) {
  return Unanswered<rows::ServerSession_setStringAttributeByPathUnconvertedSecret>(path, value);
}

// The monitor is not called and its reference is dropped on return, so a caller waiting on it gets
// no event from this method.
void ServerSessionBase::operationRequest14(const std::string& operation,
                                           std::shared_ptr<IServerOperationMonitor> monitor) {
  Unanswered<rows::ServerSession_operationRequest14>(operation, monitor);
}

std::shared_ptr<IResource> ServerSessionBase::createResource(int resourceId,
                                                             const ResourceProperties& properties,
                                                             bool& created) {
  return Unanswered<rows::ServerSession_createResource>(resourceId, properties, created);
}

// The 0 is just an empty int and looks like a real id of 0; a server whose resources have ids must
// override this.
int ResourceBase::getResourceId() {
  return Unanswered<rows::Resource_getResourceId>();
}

std::string ResourceBase::getResourcePath() {
  return Unanswered<rows::Resource_getResourcePath>();
}

// Agrees with the empty vector of getAllChildResources, but neither is computed from the other, so
// override them together.
int ResourceBase::getNofChildResources() {
  return Unanswered<rows::Resource_getNofChildResources>();
}

std::shared_ptr<IResource> ResourceBase::createChildResource(int resourceId,
                                                             const ResourceProperties& properties,
                                                             bool& created) {
  return Unanswered<rows::Resource_createChildResource>(resourceId, properties, created);
}

// The child is not kept: this method's reference to it ends with the call.
bool ResourceBase::addChildResource(std::shared_ptr<IResource> child) {
  return Unanswered<rows::Resource_addChildResource>(child);
}

bool ResourceBase::replaceChildResource(std::shared_ptr<IResource> oldChild,
                                        std::shared_ptr<IResource> newChild) {
  return Unanswered<rows::Resource_replaceChildResource>(oldChild, newChild);
}

bool ResourceBase::removeChildResource(std::shared_ptr<IResource> child) {
  return Unanswered<rows::Resource_removeChildResource>(child);
}

bool ResourceBase::removeChildResourceByAttributeValue(int attributeId, const std::string& value) {
  return Unanswered<rows::Resource_removeChildResourceByAttributeValue>(attributeId, value);
}

void ResourceBase::resourceRequest25() {
  Unanswered<rows::Resource_resourceRequest25>();
}

// Matches the `found` false of getParentResource; a server that has parents must override both to
// stay consistent.
bool ResourceBase::hasParentResource() {
  return Unanswered<rows::Resource_hasParentResource>();
}

std::shared_ptr<IResource> ResourceBase::getParentResource(bool& found) {
  return Unanswered<rows::Resource_getParentResource>(found);
}

bool ResourceBase::hasChildResource(int resourceId) {
  return Unanswered<rows::Resource_hasChildResource>(resourceId);
}

std::shared_ptr<IResource> ResourceBase::getChildResource(int resourceId) {
  return Unanswered<rows::Resource_getChildResource>(resourceId);
}

std::shared_ptr<IResource> ResourceBase::getChildResourceByPath(const std::string& path,
                                                                bool& found) {
  return Unanswered<rows::Resource_getChildResourceByPath>(path, found);
}

std::shared_ptr<IResource> ResourceBase::getChildResourceByAttributeValue(int attributeId,
                                                                          const std::string& value,
                                                                          bool& found) {
  return Unanswered<rows::Resource_getChildResourceByAttributeValue>(attributeId, value, found);
}

std::shared_ptr<IResource> ResourceBase::getChildResourceByUnconvertedAttributeValue(
    int attributeId, const std::string& value, bool& found) {
  return Unanswered<rows::Resource_getChildResourceByUnconvertedAttributeValue>(attributeId, value,
                                                                                found);
}

// A walk over the children sees `found` false at once and ends before it needs
// getNextChildResource.
std::shared_ptr<IResource> ResourceBase::getFirstChildResource(bool& found) {
  return Unanswered<rows::Resource_getFirstChildResource>(found);
}

std::shared_ptr<IResource> ResourceBase::getNextChildResource(std::shared_ptr<IResource> current,
                                                              bool& found) {
  return Unanswered<rows::Resource_getNextChildResource>(current, found);
}

std::vector<std::shared_ptr<IResource>> ResourceBase::getAllChildResources() {
  return Unanswered<rows::Resource_getAllChildResources>();
}

void ResourceBase::resourceRequest36() {
  Unanswered<rows::Resource_resourceRequest36>();
}

// The listener is not stored, and the void result cannot tell the subscriber that no notification
// will come from here.
void ResourceBase::notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> listener) {
  Unanswered<rows::Resource_notifyAttributeRequest37>(listener);
}

void ResourceBase::notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> listener) {
  Unanswered<rows::Resource_notifyAttributeRequest38>(listener);
}

void ResourceBase::notifyResourceRequest39(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest39>(listener);
}

void ResourceBase::notifyResourceRequest40(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest40>(listener);
}

void ResourceBase::notifyResourceRequest41(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest41>(listener);
}

void ResourceBase::notifyResourceRequest42(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest42>(listener);
}

void ResourceBase::notifyResourceRequest43(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest43>(listener);
}

void ResourceBase::notifyResourceRequest44(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest44>(listener);
}

void ResourceBase::notifyResourceRequest45(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest45>(listener);
}

void ResourceBase::notifyResourceRequest46(std::shared_ptr<INotifyResource> listener) {
  Unanswered<rows::Resource_notifyResourceRequest46>(listener);
}

bool ResourceBase::createAttribute(const AttributeItem& item) {
  return Unanswered<rows::Resource_createAttribute>(item);
}

bool ResourceBase::deleteAttribute(int attributeId) {
  return Unanswered<rows::Resource_deleteAttribute>(attributeId);
}

bool ResourceBase::hasAttribute(int attributeId) {
  return Unanswered<rows::Resource_hasAttribute>(attributeId);
}

std::string ResourceBase::getStringAttributeByPath(const std::string& path, bool& found) {
  return Unanswered<rows::Resource_getStringAttributeByPath>(path, found);
}

// Without a `found` flag, the empty string can also be read as a stored empty value;
// getStringAttributeUnconverted reports the difference.
std::string ResourceBase::getStringAttribute(int attributeId) {
  return Unanswered<rows::Resource_getStringAttribute>(attributeId);
}

std::string ResourceBase::getStringAttributeSecret(int attributeId) {
  return Unanswered<rows::Resource_getStringAttributeSecret>(attributeId);
}

std::string ResourceBase::getStringAttributeUnconverted(int attributeId, bool& found) {
  return Unanswered<rows::Resource_getStringAttributeUnconverted>(attributeId, found);
}

int ResourceBase::getIntAttribute(int attributeId) {
  return Unanswered<rows::Resource_getIntAttribute>(attributeId);
}

// False stands both for a stored false and for "not implemented".
bool ResourceBase::getBooleanAttribute(int attributeId) {
  return Unanswered<rows::Resource_getBooleanAttribute>(attributeId);
}

bool ResourceBase::setStringAttribute(int attributeId, const std::string& value) {
  return Unanswered<rows::Resource_setStringAttribute>(attributeId, value);
}

bool ResourceBase::setStringAttributeSecret(int attributeId, const std::string& value) {
  return Unanswered<rows::Resource_setStringAttributeSecret>(attributeId, value);
}

bool ResourceBase::setStringAttributeUnconverted(int attributeId, const std::string& value) {
  return Unanswered<rows::Resource_setStringAttributeUnconverted>(attributeId, value);
}

bool ResourceBase::setStringAttributeUnconvertedSecret(int attributeId, const std::string& value) {
  return Unanswered<rows::Resource_setStringAttributeUnconvertedSecret>(attributeId, value);
}

bool ResourceBase::setIntAttribute(int attributeId, int value) {
  return Unanswered<rows::Resource_setIntAttribute>(attributeId, value);
}

bool ResourceBase::setBooleanAttribute(int attributeId, bool value) {
  return Unanswered<rows::Resource_setBooleanAttribute>(attributeId, value);
}

// Has a row of its own and does not forward to setIntAttribute, so overriding that one leaves this
// one refusing.
bool ResourceBase::deprecatedSetIntAttribute(int attributeId, int value) {
  return Unanswered<rows::Resource_deprecatedSetIntAttribute>(attributeId, value);
}

// Entries the caller already had in `items` are gone afterwards, although the call returns false.
bool ResourceBase::getMultipleAttribute(const AttributeIds& ids,
                                        std::vector<AttributeItem>& items) {
  return Unanswered<rows::Resource_getMultipleAttribute>(ids, items);
}

std::vector<AttributeItem> ResourceBase::getAllAttributes(bool withProperties) {
  return Unanswered<rows::Resource_getAllAttributes>(withProperties);
}

bool ResourceBase::getMultipleAttributeByPath(const AttributePaths& paths,
                                              std::vector<AttributeItem>& items) {
  return Unanswered<rows::Resource_getMultipleAttributeByPath>(paths, items);
}

bool ResourceBase::setMultipleAttribute(const std::vector<AttributeItem>& items) {
  return Unanswered<rows::Resource_setMultipleAttribute>(items);
}

bool ResourceBase::setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& items) {
  return Unanswered<rows::Resource_setMultipleAttributeByPath>(items);
}

int ResourceBase::getUniqueIdentifier() {
  return Unanswered<rows::Resource_getUniqueIdentifier>();
}

void ResourceBase::resourceRequest69(int value) {
  Unanswered<rows::Resource_resourceRequest69>(value);
}

}  // namespace vornak::iface::karvi
