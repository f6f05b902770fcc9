// GMock mocks of the six remote interfaces: recording implementations for the stubs' tests.
// The three listener mocks live in listener_mocks.h, for tests that need only those. Constructors,
// destructors and the strict forms are compiled once, in mocks.cpp.
#ifndef KARVITEST_MOCKS_H
#define KARVITEST_MOCKS_H

#include <gmock/gmock.h>
#include <karvi/interfaces.h>
#include <karvitest/listener_mocks.h>

#include <memory>
#include <string>
#include <vector>

namespace karvitest {

namespace karvi = vornak::iface::karvi;
using ResourcePtr = std::shared_ptr<karvi::IResource>;
using ResourceList = std::vector<ResourcePtr>;
using ItemList = std::vector<karvi::AttributeItem>;
using ItemByPathList = std::vector<karvi::AttributeItemByPath>;

// The interfaces hand each other out: registerClient returns a session, and the session's lookups
// return resources. A test therefore builds the chain from the far end: a MockResource, then a
// MockServerSession that returns it, then this mock returning that session. Return takes a
// shared_ptr to a mock because it converts to one of the interface. With no action set, the call
// returns an empty pointer.
class MockPersist : public karvi::IPersist {
 public:
  MockPersist();
  // GMock verifies the expectations as the mock is destroyed, so a shared_ptr that outlives the
  // test body also delays its verdict.
  ~MockPersist() override;
  MOCK_METHOD(std::shared_ptr<karvi::IServerSession>, registerClient, (const std::string&),
              (override));
};

// Methods with a bool& answer through it as well as by their return value. GMock's default action
// leaves the reference alone, so a call with no action returns an empty pointer or string and the
// flag stays as the caller set it. To answer getResourceByPath in full, use
// DoAll(SetArgReferee<1>(true), Return(resource)).
class MockServerSession : public karvi::IServerSession {
 public:
  MockServerSession();
  ~MockServerSession() override;
  MOCK_METHOD(void, serverSessionRequest4, (), (override));
  MOCK_METHOD(ResourcePtr, getRoot, (), (override));
  MOCK_METHOD(ResourcePtr, getResourceByPath, (const std::string&, bool&), (override));
  MOCK_METHOD(ResourcePtr, getResourceByUniqueIdentifier, (int, bool&), (override));
  // The three string getters share one signature, and so do the three setters, so an expectation
  // on the wrong variant still compiles. A StrictMock then fails the call that does arrive, while
  // a plain mock warns and returns the default.
  MOCK_METHOD(std::string, getStringAttributeByPath, (const std::string&, bool&), (override));
  MOCK_METHOD(bool, setStringAttributeByPath, (const std::string&, const std::string&), (override));
  MOCK_METHOD(std::string, getStringAttributeByPathUnconverted, (const std::string&, bool&),
              (override));
  MOCK_METHOD(std::string, getStringAttributeByPathUnconvertedSecret, (const std::string&, bool&),
              (override));
  MOCK_METHOD(bool, setStringAttributeByPathUnconverted, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(bool, setStringAttributeByPathUnconvertedSecret,
              (const std::string&, const std::string&), (override));
  // The monitor comes by value as a shared_ptr. SaveArg<1> keeps it for a later call back, and the
  // saved copy shares ownership until it is reset.
  MOCK_METHOD(void, operationRequest14,
              (const std::string&, std::shared_ptr<karvi::IServerOperationMonitor>), (override));
  // The flag is the third argument here, so it is set with SetArgReferee<2>, not <1> as in the
  // lookups above.
  MOCK_METHOD(ResourcePtr, createResource, (int, const karvi::ResourceProperties&, bool&),
              (override));
};

// Return(pointer) stores a copy of the shared_ptr in the expectation. If a parent returns a child
// from getChildResource and that child returns the parent from getParentResource, the two keep
// each other alive: neither is destroyed, so neither is verified, and GMock reports them as leaked
// at exit. Return one side from a lambda holding a weak_ptr, or end the ring with
// Mock::VerifyAndClear.
class MockResource : public karvi::IResource {
 public:
  MockResource();
  ~MockResource() override;
  MOCK_METHOD(int, getResourceId, (), (override));
  MOCK_METHOD(std::string, getResourcePath, (), (override));
  MOCK_METHOD(int, getNofChildResources, (), (override));
  MOCK_METHOD(ResourcePtr, createChildResource, (int, const karvi::ResourceProperties&, bool&),
              (override));
  MOCK_METHOD(bool, addChildResource, (ResourcePtr), (override));
  MOCK_METHOD(bool, replaceChildResource, (ResourcePtr, ResourcePtr), (override));
  MOCK_METHOD(bool, removeChildResource, (ResourcePtr), (override));
  MOCK_METHOD(bool, removeChildResourceByAttributeValue, (int, const std::string&), (override));
  MOCK_METHOD(void, resourceRequest25, (), (override));
  MOCK_METHOD(bool, hasParentResource, (), (override));
  // The flag's index varies: 0 here and in getFirstChildResource, 1 in getChildResourceByPath and
  // getNextChildResource, 2 in the two lookups by attribute value.
  MOCK_METHOD(ResourcePtr, getParentResource, (bool&), (override));
  MOCK_METHOD(bool, hasChildResource, (int), (override));
  MOCK_METHOD(ResourcePtr, getChildResource, (int), (override));
  MOCK_METHOD(ResourcePtr, getChildResourceByPath, (const std::string&, bool&), (override));
  MOCK_METHOD(ResourcePtr, getChildResourceByAttributeValue, (int, const std::string&, bool&),
              (override));
  MOCK_METHOD(ResourcePtr, getChildResourceByUnconvertedAttributeValue,
              (int, const std::string&, bool&), (override));
  MOCK_METHOD(ResourcePtr, getFirstChildResource, (bool&), (override));
  // Match on the first argument when scripting a walk: one repeated Return for any argument yields
  // the same child at each step.
  MOCK_METHOD(ResourcePtr, getNextChildResource, (ResourcePtr, bool&), (override));
  MOCK_METHOD(ResourceList, getAllChildResources, (), (override));
  MOCK_METHOD(void, resourceRequest36, (), (override));
  MOCK_METHOD(void, notifyAttributeRequest37, (std::shared_ptr<karvi::INotifyAttribute>),
              (override));
  MOCK_METHOD(void, notifyAttributeRequest38, (std::shared_ptr<karvi::INotifyAttribute>),
              (override));
  // Requests 39 to 46 have identical signatures, so only the number tells them apart. A stub that
  // calls 41 for 40 compiles, and it takes an expectation on the exact method to notice.
  MOCK_METHOD(void, notifyResourceRequest39, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest40, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest41, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest42, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest43, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest44, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest45, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(void, notifyResourceRequest46, (std::shared_ptr<karvi::INotifyResource>), (override));
  MOCK_METHOD(bool, createAttribute, (const karvi::AttributeItem&), (override));
  MOCK_METHOD(bool, deleteAttribute, (int), (override));
  MOCK_METHOD(bool, hasAttribute, (int), (override));
  MOCK_METHOD(std::string, getStringAttributeByPath, (const std::string&, bool&), (override));
  MOCK_METHOD(std::string, getStringAttribute, (int), (override));
  MOCK_METHOD(std::string, getStringAttributeSecret, (int), (override));
  MOCK_METHOD(std::string, getStringAttributeUnconverted, (int, bool&), (override));
  MOCK_METHOD(int, getIntAttribute, (int), (override));
  MOCK_METHOD(bool, getBooleanAttribute, (int), (override));
  MOCK_METHOD(bool, setStringAttribute, (int, const std::string&), (override));
  MOCK_METHOD(bool, setStringAttributeSecret, (int, const std::string&), (override));
  MOCK_METHOD(bool, setStringAttributeUnconverted, (int, const std::string&), (override));
  MOCK_METHOD(bool, setStringAttributeUnconvertedSecret, (int, const std::string&), (override));
  MOCK_METHOD(bool, setIntAttribute, (int, int), (override));
  MOCK_METHOD(bool, setBooleanAttribute, (int, bool), (override));
  MOCK_METHOD(bool, deprecatedSetIntAttribute, (int, int), (override));
  // The result goes into argument 1, so an action needs SetArgReferee<1>(items) besides its
  // Return. By default the call returns false and leaves the list as it was.
  MOCK_METHOD(bool, getMultipleAttribute, (const karvi::AttributeIds&, ItemList&), (override));
  MOCK_METHOD(ItemList, getAllAttributes, (bool), (override));
  MOCK_METHOD(bool, getMultipleAttributeByPath, (const karvi::AttributePaths&, ItemList&),
              (override));
  MOCK_METHOD(bool, setMultipleAttribute, (const ItemList&), (override));
  MOCK_METHOD(bool, setMultipleAttributeByPath, (const ItemByPathList&), (override));
  MOCK_METHOD(int, getUniqueIdentifier, (), (override));
  MOCK_METHOD(void, resourceRequest69, (int), (override));
};

}  // namespace karvitest

// These keep an including file from instantiating the strict forms itself, so a test that uses
// them must link mocks.cpp. They stand after the classes, which must be complete, and outside
// karvitest, because an explicit instantiation has to sit in a namespace enclosing its template.
extern template class testing::StrictMock<karvitest::MockPersist>;
extern template class testing::StrictMock<karvitest::MockServerSession>;
extern template class testing::StrictMock<karvitest::MockResource>;

#endif  // KARVITEST_MOCKS_H
