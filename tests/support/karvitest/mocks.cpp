// The mocks' constructors, destructors and tables of virtual functions, and their strict forms,
// are instantiated here once: every MOCK_METHOD brings a heavy mocker object, and a test file
// that only holds a mock (rather than setting expectations on it) need not compile them again.
#include "karvitest/mocks.h"

namespace karvitest {

MockPersist::MockPersist() = default;
MockPersist::~MockPersist() = default;
MockServerSession::MockServerSession() = default;
MockServerSession::~MockServerSession() = default;
MockResource::MockResource() = default;
MockResource::~MockResource() = default;
MockNotifyResource::MockNotifyResource() = default;
MockNotifyResource::~MockNotifyResource() = default;
MockNotifyAttribute::MockNotifyAttribute() = default;
MockNotifyAttribute::~MockNotifyAttribute() = default;
MockServerOperationMonitor::MockServerOperationMonitor() = default;
MockServerOperationMonitor::~MockServerOperationMonitor() = default;

}  // namespace karvitest

template class testing::StrictMock<karvitest::MockPersist>;
template class testing::StrictMock<karvitest::MockServerSession>;
template class testing::StrictMock<karvitest::MockResource>;
template class testing::StrictMock<karvitest::MockNotifyResource>;
template class testing::StrictMock<karvitest::MockNotifyAttribute>;
template class testing::StrictMock<karvitest::MockServerOperationMonitor>;
