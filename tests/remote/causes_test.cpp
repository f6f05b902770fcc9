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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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
  void SetUp() override {
    ::setenv("BRENN_TRANSPORT", "inprocess", 1);
    Serve();
  }
  void Serve() {
    ON_CALL(*persist_, registerClient).WillByDefault(Return(session_));
    // Not Return(resource_): the action would hold the object for good.
    ON_CALL(*session_, getRoot).WillByDefault([this] { return resource_; });
    Registrar::Register(persist_);
    session_proxy_ = IPersist::Connect()->registerClient("causes");
    root_ = session_proxy_->getRoot();
    ASSERT_NE(root_, nullptr);
  }
  void TearDown() override {
    root_.reset();
    session_proxy_.reset();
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
  std::shared_ptr<IServerSession> session_proxy_;
  std::shared_ptr<IResource> root_;
};

TEST_F(AFailedCall, SaysItsCauseJustBeforeTheProxysOwnReport) {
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

// The same service over the socket transport, in this process, with a call timeout of 100 ms.
class ATimedOutCall : public AFailedCall {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/karvi-causes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("BRENN_TRANSPORT", "socket", 1);
    ::setenv("BRENN_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("BRENN_CALL_TIMEOUT_MS", "100", 1);
    Serve();
  }
  void TearDown() override {
    AFailedCall::TearDown();
    ::unsetenv("BRENN_CALL_TIMEOUT_MS");
    ::unsetenv("BRENN_RUNTIME_DIR");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Polls until `condition` holds, calling through the connection meanwhile (a client without
  // listeners reads what arrives only in its calls); false after 20 s.
  bool EventuallyWhileCalling(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      EXPECT_EQ(root_->getUniqueIdentifier(), 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string dir_;
};

TEST_F(ATimedOutCall, LeavesTheConnectionUsableAndReleasesWhatItsLateReplyCreated) {
  ON_CALL(*resource_, getUniqueIdentifier).WillByDefault(Return(8));
  std::weak_ptr<IResource> child;
  std::atomic<bool> made{false};  // set (release) once `child` is
  EXPECT_CALL(*resource_, getChildResource(0)).WillOnce([&](int) -> std::shared_ptr<IResource> {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto fresh = std::make_shared<NiceMock<karvitest::MockResource>>();
    child = fresh;
    made = true;
    return fresh;
  });
  {
    DiagnosticsCapture diagnostics;
    EXPECT_EQ(root_->getChildResource(0), nullptr);
    EXPECT_EQ(LastCallOutcome().cause, CallCause::kTimedOut);
    EXPECT_THAT(LastCallOutcome().text,
                HasSubstr("the call timed out after 100 ms; the connection goes on: service "
                          "'KARVI', peer pid " +
                          std::to_string(::getpid()) + ", object " + RootId() + ", method 29"));
    const auto fatals = diagnostics.Fatals();
    ASSERT_EQ(fatals.size(), 2u);
    EXPECT_EQ(fatals[0].text, "brenn: timed out: " + LastCallOutcome().text);
    EXPECT_THAT(fatals[1].text, HasSubstr("'Resource.getChildResource' has a return value"));
  }
  // The late reply made a stub on the server; decoding it here and dropping the proxy releases
  // that stub, and with it the child.
  EXPECT_TRUE(EventuallyWhileCalling([&] { return made && child.expired(); }));

  // A late reply naming an object this side already holds raises that proxy's count, as the
  // server raised its stub's: when the last holder lets go, the server lets go of the object.
  std::atomic<bool> answered{false};
  EXPECT_CALL(*session_, getRoot).WillOnce([&]() -> std::shared_ptr<IResource> {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::shared_ptr<IResource> same = resource_;  // read before the test may let go of it
    answered = true;
    return same;
  });
  EXPECT_EQ(session_proxy_->getRoot(), nullptr);
  EXPECT_EQ(LastCallOutcome().cause, CallCause::kTimedOut);
  EXPECT_TRUE(EventuallyWhileCalling([&] { return answered.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(root_->getUniqueIdentifier(), 8);  // reads the late reply if it is still unread
  const std::weak_ptr<IResource> served = resource_;
  resource_.reset();
  root_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(served.expired()) << "the server still holds the root for this client";
}

}  // namespace
