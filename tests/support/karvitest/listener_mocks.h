// GMock mocks of the three listener interfaces that a client hands to the service. Constructors,
// destructors and the strict forms are compiled once, in mocks.cpp.
#ifndef KARVITEST_LISTENER_MOCKS_H
#define KARVITEST_LISTENER_MOCKS_H

#include <gmock/gmock.h>
#include <karvi/interfaces.h>

namespace karvitest {

namespace karvi = vornak::iface::karvi;

class MockNotifyResource : public karvi::INotifyResource {
 public:
  MockNotifyResource();
  ~MockNotifyResource() override;
  MOCK_METHOD(void, notifyResource, (const karvi::NotifyResourceData&), (override));
};

class MockNotifyAttribute : public karvi::INotifyAttribute {
 public:
  MockNotifyAttribute();
  ~MockNotifyAttribute() override;
  MOCK_METHOD(void, notifyAttribute, (const karvi::NotifyAttributeData&), (override));
};

class MockServerOperationMonitor : public karvi::IServerOperationMonitor {
 public:
  MockServerOperationMonitor();
  ~MockServerOperationMonitor() override;
  MOCK_METHOD(void, notifyOperation, (bool), (override));
};

}  // namespace karvitest

extern template class testing::StrictMock<karvitest::MockNotifyResource>;
extern template class testing::StrictMock<karvitest::MockNotifyAttribute>;
extern template class testing::StrictMock<karvitest::MockServerOperationMonitor>;

#endif  // KARVITEST_LISTENER_MOCKS_H
