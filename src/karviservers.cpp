// The base classes of <karvi/servers.h>: every method gives the empty or refusing result.
#include <karvi/servers.h>
#include <kel/kel.h>

#include <mutex>
#include <set>
#include <string>

namespace vornak::iface::karvi {

namespace {

// Says once per method, at trace level 1, that the server left it to the base class.
void Unanswered(const char* method) {
  if (!trace_enabled(1)) {
    return;
  }
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!told.insert(method).second) {
      return;
    }
  }
  const std::string function = std::string("vornak::iface::karvi::") + method;
  kel_trc_log("karviservers", __LINE__, function.c_str(), "KARVI",
              kel_trc_msg("not implemented by this server; answering the empty result"));
}

}  // namespace

void PersistBase::serve() {
  RegisterServer(shared_from_this());
}

void PersistBase::withdraw() {
  UnregisterServer();
}

std::shared_ptr<IServerSession> PersistBase::registerClient(const std::string& /*clientName*/) {
  Unanswered("PersistBase::registerClient");
  return {};
}

void ServerSessionBase::serverSessionRequest4() {
  Unanswered("ServerSessionBase::serverSessionRequest4");
}

std::shared_ptr<IResource> ServerSessionBase::getRoot() {
  Unanswered("ServerSessionBase::getRoot");
  return {};
}

std::shared_ptr<IResource> ServerSessionBase::getResourceByPath(const std::string& /*path*/,
                                                                bool& found) {
  found = false;
  Unanswered("ServerSessionBase::getResourceByPath");
  return {};
}

std::shared_ptr<IResource> ServerSessionBase::getResourceByUniqueIdentifier(
    int /*uniqueIdentifier*/, bool& found) {
  found = false;
  Unanswered("ServerSessionBase::getResourceByUniqueIdentifier");
  return {};
}

std::string ServerSessionBase::getStringAttributeByPath(const std::string& /*path*/, bool& found) {
  found = false;
  Unanswered("ServerSessionBase::getStringAttributeByPath");
  return {};
}

bool ServerSessionBase::setStringAttributeByPath(const std::string& /*path*/,
                                                 const std::string& /*value*/) {
  Unanswered("ServerSessionBase::setStringAttributeByPath");
  return {};
}

std::string ServerSessionBase::getStringAttributeByPathUnconverted(const std::string& /*path*/,
                                                                   bool& found) {
  found = false;
  Unanswered("ServerSessionBase::getStringAttributeByPathUnconverted");
  return {};
}

std::string ServerSessionBase::getStringAttributeByPathUnconvertedSecret(
    const std::string& /*path*/, bool& found) {
  found = false;
  Unanswered("ServerSessionBase::getStringAttributeByPathUnconvertedSecret");
  return {};
}

bool ServerSessionBase::setStringAttributeByPathUnconverted(const std::string& /*path*/,
                                                            const std::string& /*value*/) {
  Unanswered("ServerSessionBase::setStringAttributeByPathUnconverted");
  return {};
}

bool ServerSessionBase::setStringAttributeByPathUnconvertedSecret(const std::string& /*path*/,
                                                                  const std::string& /*value*/) {
  Unanswered("ServerSessionBase::setStringAttributeByPathUnconvertedSecret");
  return {};
}

void ServerSessionBase::operationRequest14(const std::string& /*operation*/,
                                           std::shared_ptr<IServerOperationMonitor> /*monitor*/) {
  Unanswered("ServerSessionBase::operationRequest14");
}

std::shared_ptr<IResource> ServerSessionBase::createResource(
    int /*resourceId*/, const ResourceProperties& /*properties*/, bool& created) {
  created = false;
  Unanswered("ServerSessionBase::createResource");
  return {};
}

int ResourceBase::getResourceId() {
  Unanswered("ResourceBase::getResourceId");
  return {};
}

std::string ResourceBase::getResourcePath() {
  Unanswered("ResourceBase::getResourcePath");
  return {};
}

int ResourceBase::getNofChildResources() {
  Unanswered("ResourceBase::getNofChildResources");
  return {};
}

std::shared_ptr<IResource> ResourceBase::createChildResource(
    int /*resourceId*/, const ResourceProperties& /*properties*/, bool& created) {
  created = false;
  Unanswered("ResourceBase::createChildResource");
  return {};
}

bool ResourceBase::addChildResource(std::shared_ptr<IResource> /*child*/) {
  Unanswered("ResourceBase::addChildResource");
  return {};
}

bool ResourceBase::replaceChildResource(std::shared_ptr<IResource> /*oldChild*/,
                                        std::shared_ptr<IResource> /*newChild*/) {
  Unanswered("ResourceBase::replaceChildResource");
  return {};
}

bool ResourceBase::removeChildResource(std::shared_ptr<IResource> /*child*/) {
  Unanswered("ResourceBase::removeChildResource");
  return {};
}

bool ResourceBase::removeChildResourceByAttributeValue(int /*attributeId*/,
                                                       const std::string& /*value*/) {
  Unanswered("ResourceBase::removeChildResourceByAttributeValue");
  return {};
}

void ResourceBase::resourceRequest25() {
  Unanswered("ResourceBase::resourceRequest25");
}

bool ResourceBase::hasParentResource() {
  Unanswered("ResourceBase::hasParentResource");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getParentResource(bool& found) {
  found = false;
  Unanswered("ResourceBase::getParentResource");
  return {};
}

bool ResourceBase::hasChildResource(int /*resourceId*/) {
  Unanswered("ResourceBase::hasChildResource");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getChildResource(int /*resourceId*/) {
  Unanswered("ResourceBase::getChildResource");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getChildResourceByPath(const std::string& /*path*/,
                                                                bool& found) {
  found = false;
  Unanswered("ResourceBase::getChildResourceByPath");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getChildResourceByAttributeValue(
    int /*attributeId*/, const std::string& /*value*/, bool& found) {
  found = false;
  Unanswered("ResourceBase::getChildResourceByAttributeValue");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getChildResourceByUnconvertedAttributeValue(
    int /*attributeId*/, const std::string& /*value*/, bool& found) {
  found = false;
  Unanswered("ResourceBase::getChildResourceByUnconvertedAttributeValue");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getFirstChildResource(bool& found) {
  found = false;
  Unanswered("ResourceBase::getFirstChildResource");
  return {};
}

std::shared_ptr<IResource> ResourceBase::getNextChildResource(
    std::shared_ptr<IResource> /*current*/, bool& found) {
  found = false;
  Unanswered("ResourceBase::getNextChildResource");
  return {};
}

std::vector<std::shared_ptr<IResource>> ResourceBase::getAllChildResources() {
  Unanswered("ResourceBase::getAllChildResources");
  return {};
}

void ResourceBase::resourceRequest36() {
  Unanswered("ResourceBase::resourceRequest36");
}

void ResourceBase::notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> /*listener*/) {
  Unanswered("ResourceBase::notifyAttributeRequest37");
}

void ResourceBase::notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> /*listener*/) {
  Unanswered("ResourceBase::notifyAttributeRequest38");
}

void ResourceBase::notifyResourceRequest39(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest39");
}

void ResourceBase::notifyResourceRequest40(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest40");
}

void ResourceBase::notifyResourceRequest41(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest41");
}

void ResourceBase::notifyResourceRequest42(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest42");
}

void ResourceBase::notifyResourceRequest43(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest43");
}

void ResourceBase::notifyResourceRequest44(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest44");
}

void ResourceBase::notifyResourceRequest45(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest45");
}

void ResourceBase::notifyResourceRequest46(std::shared_ptr<INotifyResource> /*listener*/) {
  Unanswered("ResourceBase::notifyResourceRequest46");
}

bool ResourceBase::createAttribute(const AttributeItem& /*item*/) {
  Unanswered("ResourceBase::createAttribute");
  return {};
}

bool ResourceBase::deleteAttribute(int /*attributeId*/) {
  Unanswered("ResourceBase::deleteAttribute");
  return {};
}

bool ResourceBase::hasAttribute(int /*attributeId*/) {
  Unanswered("ResourceBase::hasAttribute");
  return {};
}

std::string ResourceBase::getStringAttributeByPath(const std::string& /*path*/, bool& found) {
  found = false;
  Unanswered("ResourceBase::getStringAttributeByPath");
  return {};
}

std::string ResourceBase::getStringAttribute(int /*attributeId*/) {
  Unanswered("ResourceBase::getStringAttribute");
  return {};
}

std::string ResourceBase::getStringAttributeSecret(int /*attributeId*/) {
  Unanswered("ResourceBase::getStringAttributeSecret");
  return {};
}

std::string ResourceBase::getStringAttributeUnconverted(int /*attributeId*/, bool& found) {
  found = false;
  Unanswered("ResourceBase::getStringAttributeUnconverted");
  return {};
}

int ResourceBase::getIntAttribute(int /*attributeId*/) {
  Unanswered("ResourceBase::getIntAttribute");
  return {};
}

bool ResourceBase::getBooleanAttribute(int /*attributeId*/) {
  Unanswered("ResourceBase::getBooleanAttribute");
  return {};
}

bool ResourceBase::setStringAttribute(int /*attributeId*/, const std::string& /*value*/) {
  Unanswered("ResourceBase::setStringAttribute");
  return {};
}

bool ResourceBase::setStringAttributeSecret(int /*attributeId*/, const std::string& /*value*/) {
  Unanswered("ResourceBase::setStringAttributeSecret");
  return {};
}

bool ResourceBase::setStringAttributeUnconverted(int /*attributeId*/,
                                                 const std::string& /*value*/) {
  Unanswered("ResourceBase::setStringAttributeUnconverted");
  return {};
}

bool ResourceBase::setStringAttributeUnconvertedSecret(int /*attributeId*/,
                                                       const std::string& /*value*/) {
  Unanswered("ResourceBase::setStringAttributeUnconvertedSecret");
  return {};
}

bool ResourceBase::setIntAttribute(int /*attributeId*/, int /*value*/) {
  Unanswered("ResourceBase::setIntAttribute");
  return {};
}

bool ResourceBase::setBooleanAttribute(int /*attributeId*/, bool /*value*/) {
  Unanswered("ResourceBase::setBooleanAttribute");
  return {};
}

bool ResourceBase::deprecatedSetIntAttribute(int /*attributeId*/, int /*value*/) {
  Unanswered("ResourceBase::deprecatedSetIntAttribute");
  return {};
}

bool ResourceBase::getMultipleAttribute(const AttributeIds& /*ids*/,
                                        std::vector<AttributeItem>& items) {
  items.clear();
  Unanswered("ResourceBase::getMultipleAttribute");
  return {};
}

std::vector<AttributeItem> ResourceBase::getAllAttributes(bool /*withProperties*/) {
  Unanswered("ResourceBase::getAllAttributes");
  return {};
}

bool ResourceBase::getMultipleAttributeByPath(const AttributePaths& /*paths*/,
                                              std::vector<AttributeItem>& items) {
  items.clear();
  Unanswered("ResourceBase::getMultipleAttributeByPath");
  return {};
}

bool ResourceBase::setMultipleAttribute(const std::vector<AttributeItem>& /*items*/) {
  Unanswered("ResourceBase::setMultipleAttribute");
  return {};
}

bool ResourceBase::setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& /*items*/) {
  Unanswered("ResourceBase::setMultipleAttributeByPath");
  return {};
}

int ResourceBase::getUniqueIdentifier() {
  Unanswered("ResourceBase::getUniqueIdentifier");
  return {};
}

void ResourceBase::resourceRequest69(int /*value*/) {
  Unanswered("ResourceBase::resourceRequest69");
}

}  // namespace vornak::iface::karvi
