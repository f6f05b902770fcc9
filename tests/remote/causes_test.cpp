// A call that gets no reply says why: through LastCallOutcome, and in a record of the runtime
// written just before the proxy's own "connection was lost" report. Served in this process, so
// that the serving side's report is seen too.
#include <brenn/brenn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/diagnostics.h>
#include <karvitest/mocks.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vornak::iface::karvi;
using karvitest::DiagnosticsCapture;
using testing::HasSubstr;
using testing::NiceMock;
using testing::Not;
using testing::Return;

struct Registrar : IPersist {
  static void Register(std::shared_ptr<IPersist> implementation) {
    RegisterServer(std::move(implementation));
  }
  static void Unregister() { UnregisterServer(); }
};

class AFailedCall : public testing::Test {
 protected:
  AFailedCall() {
    ::setenv("BRENN_TRANSPORT", "inprocess", 1);
    ON_CALL(*persist_, registerClient).WillByDefault(Return(session_));
    ON_CALL(*session_, getRoot).WillByDefault(Return(resource_));
    Registrar::Register(persist_);
    root_ = IPersist::Connect()->registerClient("causes")->getRoot();
  }
  ~AFailedCall() override {
    root_.reset();
    Registrar::Unregister();
  }

  std::string RootId() const {
    return std::to_string(dynamic_cast<vornak::duvamo::brenn::IProxy&>(*root_).GetObjectId());
  }

  std::shared_ptr<NiceMock<karvitest::MockPersist>> persist_ =
      std::make_shared<NiceMock<karvitest::MockPersist>>();
  std::shared_ptr<NiceMock<karvitest::MockServerSession>> session_ =
      std::make_shared<NiceMock<karvitest::MockServerSession>>();
  std::shared_ptr<NiceMock<karvitest::MockResource>> resource_ =
      std::make_shared<NiceMock<karvitest::MockResource>>();
  std::shared_ptr<IResource> root_;
};

TEST_F(AFailedCall, SaysItsCauseJustBeforeTheProxysOwnReport) {
  ASSERT_NE(root_, nullptr);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(IResource&)> call;  // checks the fallback too
    int method;
    const char* proxyFunction;
    const char* cause;   // the exception as the caller sees it
    const char* hidden;  // "" or a text no record and no outcome may hold
  };
  const std::vector<Case> cases = {
      {"an implementation that throws",
       [&] {
         EXPECT_CALL(*resource_, getResourceId).WillOnce([]() -> int {
           throw std::runtime_error("disk on fire");
         });
       },
       [](IResource& root) { EXPECT_EQ(root.getResourceId(), 0); }, 17,
       "vornak::iface::karvi::ResourceProxy::getResourceId",
       "the peer's method threw std::runtime_error: disk on fire", ""},
      {"a secret method that throws",
       [&] {
         EXPECT_CALL(*resource_, getStringAttributeSecret).WillOnce([](int) -> std::string {
           throw std::invalid_argument("pin 4711");
         });
       },
       [](IResource& root) { EXPECT_EQ(root.getStringAttributeSecret(3), ""); }, 52,
       "vornak::iface::karvi::ResourceProxy::getStringAttributeSecret",
       "the peer's method threw std::invalid_argument: service", "pin 4711"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    DiagnosticsCapture diagnostics;
    c.call(*root_);

    const CallOutcome outcome = LastCallOutcome();
    EXPECT_EQ(outcome.cause, CallCause::kRemoteException);
    const std::string where = "service 'KARVI', peer pid " + std::to_string(::getpid()) +
                              ", object " + RootId() + ", method " + std::to_string(c.method);
    EXPECT_THAT(outcome.text, HasSubstr(c.cause));
    EXPECT_THAT(outcome.text, HasSubstr(where));

    const auto fatals = diagnostics.Fatals();
    ASSERT_EQ(fatals.size(), 3u);
    // The serving side: an error naming the exception.
    EXPECT_EQ(fatals[0].component, "BRENN");
    EXPECT_EQ(fatals[0].code, 7120);
    EXPECT_THAT(fatals[0].text, HasSubstr(where));
    // The calling side: the cause, then the library's own report, both under the proxy method.
    EXPECT_EQ(fatals[1].component, "BRENN");
    EXPECT_EQ(fatals[1].code, 7121);
    EXPECT_EQ(fatals[1].function, c.proxyFunction);
    EXPECT_EQ(fatals[1].text, "brenn: remote exception: " + outcome.text);
    EXPECT_EQ(fatals[2].component, "KARVI");
    EXPECT_EQ(fatals[2].function, c.proxyFunction);
    EXPECT_THAT(fatals[2].text, HasSubstr("The connection was lost unexpectedly"));
    if (*c.hidden != 0) {
      EXPECT_THAT(outcome.text, Not(HasSubstr(c.hidden)));
      for (const kel::Record& record : diagnostics.Records()) {
        EXPECT_THAT(record.text, Not(HasSubstr(c.hidden)));
      }
    }

    // The connection goes on, and the next call's outcome is its own.
    EXPECT_CALL(*resource_, getUniqueIdentifier).WillOnce(Return(8));
    EXPECT_EQ(root_->getUniqueIdentifier(), 8);
    EXPECT_EQ(LastCallOutcome().cause, CallCause::kOk);
  }
}

TEST_F(AFailedCall, ToAListenerIsReportedWhereTheListenerLives) {
  auto listener = std::make_shared<NiceMock<karvitest::MockNotifyAttribute>>();
  std::shared_ptr<INotifyAttribute> held;
  EXPECT_CALL(*resource_, notifyAttributeRequest37).WillOnce([&](auto proxy) { held = proxy; });
  root_->notifyAttributeRequest37(listener);
  ASSERT_NE(held, nullptr);
  EXPECT_CALL(*listener, notifyAttribute).WillOnce([](const NotifyAttributeData&) {
    throw std::runtime_error("listener broke");
  });
  DiagnosticsCapture diagnostics;
  held->notifyAttribute(NotifyAttributeData());
  // A void method: no report of the caller's, but the outcome names the cause.
  EXPECT_EQ(LastCallOutcome().cause, CallCause::kRemoteException);
  EXPECT_THAT(LastCallOutcome().text, HasSubstr("std::runtime_error: listener broke"));
  const auto fatals = diagnostics.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].code, 7120);
  EXPECT_THAT(fatals[0].text, HasSubstr("threw std::runtime_error: listener broke"));
  EXPECT_THAT(fatals[0].text, HasSubstr("method 73"));
  held.reset();
}

}  // namespace
