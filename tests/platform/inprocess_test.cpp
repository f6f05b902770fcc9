/*
 * Runs a client and a server inside one process and checks calls in both directions, failure
 * causes, stub lifetimes, closing, registration and the call log. The fixture chooses the
 * transport, registers a Counter that starts at 100 and then connects. Tests call through a
 * CounterProxy, or send a request built by hand where they need an unusual id or the loggable
 * flag. They then look at the Counter, the stub counts and what the recording connectors noted.
 * The cause of a failure is read from LastCallOutcome, which the next call replaces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testobjects.h"

namespace platformtest {
namespace {

using brenn::ByteStream;
using brenn::ConnectionHandler;
using testing::HasSubstr;

// Runs the action and gives back the message of its std::runtime_error. If nothing is thrown the
// test is marked as failed and the result is empty; an exception of another type passes through to
// the test framework.
std::string ErrorOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no std::runtime_error";
  return "";
}

// The handler must be a brenn::Connection, because the result of the cast is used without a check.
std::size_t StubsOf(const std::shared_ptr<ConnectionHandler>& handler) {
  return std::dynamic_pointer_cast<brenn::Connection>(handler)->StubCount();
}

// A registered server and one connected client, both in this process. The client opens the
// connection with the module "test" only, so that it has module id 1 on both ends.
class AnInProcessConnection : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a service name of its own. The name also appears in error messages, which
    // some tests compare.
    name_ = std::string("TEST_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // The server lists the module second but the client asks for it alone, so id 1 at both ends
    // shows that the numbering follows the client's list.
    server_->RegisterServerImpl(name_, false, kInterface, root_.get(), CounterStubFactory(root_),
                                {"other", kModule});
    client_ = Connect();
  }
  void TearDown() override { server_->UnregisterServerImpl(); }

  std::shared_ptr<ConnectionHandler> Connect() {
    return clientConnector_->ConnectImpl(name_, "", {kModule});
  }
  // This is the end accepted first. With no client accepted, at() throws instead of reading past
  // the end.
  std::shared_ptr<ConnectionHandler> ServerEnd() const {
    return server_->Clients().at(0)->Handler();
  }

  ScopedEnvironment transport_{"BRENN_TRANSPORT", "inprocess"};
  ScopedEnvironment noCallLog_{"BRENN_CALL_LOG", nullptr};
  std::shared_ptr<Counter> root_ = std::make_shared<Counter>(100);
  std::shared_ptr<RecordingConnector> server_ = std::make_shared<RecordingConnector>();
  std::shared_ptr<RecordingConnector> clientConnector_ = std::make_shared<RecordingConnector>();
  std::string name_;
  std::shared_ptr<ConnectionHandler> client_;
};

TEST_F(AnInProcessConnection, ServesTheRegisteredObjectAsObjectZero) {
  EXPECT_FALSE(client_->IsServer());
  ASSERT_EQ(server_->Clients().size(), 1u);
  const std::shared_ptr<brenn::Ipc::DataConnection> accepted = server_->Clients()[0];
  EXPECT_TRUE(accepted->Handler()->IsServer());
  // Both ends belong to this process, so the peer's ids are the test's own.
  EXPECT_EQ(accepted->PeerUid(), static_cast<long>(::getuid()));
  EXPECT_EQ(accepted->PeerPid(), static_cast<long>(::getpid()));
  EXPECT_EQ(client_->GetModuleId(kModule), 1);
  EXPECT_EQ(accepted->Handler()->GetModuleId(kModule), 1);

  EXPECT_EQ(CounterProxy::For(0, client_)->Add(1, 2), 103);
  EXPECT_EQ(root_->calls, 1);
}

// The server has to call back while the client still waits for its own answer. A client that
// served nothing while waiting would leave both ends stuck.
TEST_F(AnInProcessConnection, ServesTheServersCallToTheClientDuringTheClientsCall) {
  auto listener = std::make_shared<Counter>(10);
  // The listener becomes an object that the client end serves, and the server learns of it only
  // through the id passed as an argument.
  const int listenerId =
      client_->GetOrCreateStub(listener.get(), kInterface, CounterStubFactory(listener))
          ->GetObjectId();
  EXPECT_EQ(CounterProxy::For(0, client_)->AddThroughListener(listenerId, 1, 2), 1013);
  EXPECT_EQ(listener->calls, 1);
  // The server's proxy of the listener went at the end of the call and released the stub.
  EXPECT_EQ(StubsOf(client_), 0u);
  // Only the test's own pointer is left, so neither the stub nor its factory still holds the
  // listener.
  EXPECT_EQ(listener.use_count(), 1);
}

// Each case fails in its own way on the same connection and is followed by a normal call, which
// must succeed.
TEST_F(AnInProcessConnection, AnswersBadRequestsWithTheirCauseAndGoesOnServing) {
  const struct {
    const char* name;
    int object;
    int method;
    bool loggable;
    brenn::CallCause cause;
    const char* text;
  } cases[] = {
      {"unknown object", 77, kAdd, true, brenn::CallCause::kRefused,
       "the peer refused the request (no such object, or no answer to the method): service "
       "'TEST_AnswersBadRequestsWithTheirCauseAndGoesOnServing', peer pid "},
      {"throwing stub", 0, kThrow, true, brenn::CallCause::kRemoteException,
       "the peer's method threw std::runtime_error: the implementation failed: service"},
      {"throwing secret call", 0, kThrow, false, brenn::CallCause::kRemoteException,
       "the peer's method threw std::runtime_error: service"},
      {"no reply", 0, kNoReply, true, brenn::CallCause::kRefused, "object 0, method 5"}};
  std::shared_ptr<CounterProxy> root = CounterProxy::For(0, client_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRecords records;
    // The request is built by hand because the proxy is bound to object 0, while this table also
    // needs an unknown object and calls that may not be logged.
    EXPECT_EQ(client_->Send(MakeRequest(*client_, c.object, 1, c.method, {}), c.loggable), nullptr);
    // The outcome must be read before the Add below, which sets it to kOk.
    EXPECT_EQ(brenn::LastCallOutcome().cause, c.cause);
    EXPECT_THAT(brenn::LastCallOutcome().text, HasSubstr(c.text));
    std::vector<std::string> reports;
    // Only records marked fatal count as reports. A refused request must leave none, while an
    // exception in the served method leaves exactly one.
    for (const kel::Record& record : records.Records()) {
      if (record.fatal) reports.push_back(std::to_string(record.code) + " " + record.text);
    }
    if (c.cause == brenn::CallCause::kRemoteException) {
      // The serving side reports it as an error; the text only for a loggable call.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_THAT(reports[0], HasSubstr("7120 brenn: a served call threw std::runtime_error"));
      EXPECT_EQ(reports[0].find("the implementation failed") != std::string::npos, c.loggable);
      EXPECT_EQ(
          brenn::LastCallOutcome().text.find("the implementation failed") != std::string::npos,
          c.loggable);
    } else {
      EXPECT_THAT(reports, testing::IsEmpty());
    }
    EXPECT_EQ(root->Add(2, 2), 104);
    EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kOk);
  }
}

TEST_F(AnInProcessConnection, DropsEveryStubOfTheServerEndWhenTheClientGoes) {
  std::shared_ptr<CounterProxy> root = CounterProxy::For(0, client_);
  std::shared_ptr<ByteStream> first = root->Call(kMakeObject, {});
  std::shared_ptr<ByteStream> second = root->Call(kMakeObject, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(brenn::IntMarshaller::Decode(first, client_), 1);
  EXPECT_EQ(brenn::IntMarshaller::Decode(second, client_), 2);
  // Weak pointers let the test see the objects die without keeping them alive.
  const std::vector<std::weak_ptr<Counter>> made = root_->Made();
  ASSERT_EQ(made.size(), 2u);
  // Held beyond the disconnection, so that the server end can still be asked for its stubs. Before
  // it there are three: the root and the two objects made.
  const std::shared_ptr<ConnectionHandler> serverEnd = ServerEnd();
  EXPECT_EQ(StubsOf(serverEnd), 3u);

  // The proxy goes along with the client's handle, so that nothing in the test still uses the
  // client end.
  root.reset();
  client_.reset();
  for (const auto& object : made) {
    EXPECT_TRUE(object.expired());
  }
  EXPECT_EQ(StubsOf(serverEnd), 0u);
  ASSERT_EQ(server_->Disconnections().size(), 1u);
  EXPECT_EQ(server_->Disconnections()[0], serverEnd);
  // Sending from an end whose peer has gone must return null and not wait for an answer.
  EXPECT_EQ(serverEnd->Send(MakeRequest(*serverEnd, 1, 1, kAdd, {1, 2}), true), nullptr);
}

// The client learns of the closing through its next call: that call gives no value, the cause
// names the peer, and the connector is told exactly once.
TEST_F(AnInProcessConnection, ClosesTheClientEndWhenTheServerEndCloses) {
  std::shared_ptr<CounterProxy> root = CounterProxy::For(0, client_);
  std::dynamic_pointer_cast<brenn::Connection>(ServerEnd())->Close();
  EXPECT_EQ(root->Add(1, 1), std::nullopt);
  EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kPeerClosed);
  EXPECT_THAT(brenn::LastCallOutcome().text, HasSubstr("the peer closed the connection"));
  EXPECT_TRUE(std::dynamic_pointer_cast<brenn::Connection>(client_)->IsClosed());
  ASSERT_EQ(clientConnector_->Disconnections().size(), 1u);
  EXPECT_EQ(clientConnector_->Disconnections()[0], client_);
}

TEST_F(AnInProcessConnection, SurvivesAStubThatClosesTheConnectionDuringItsCall) {
  std::shared_ptr<CounterProxy> root = CounterProxy::For(0, client_);
  // The result of this call is left open, since the connection closes while it is being served.
  // What counts is that the next call fails in good order and the server end has dropped its
  // stubs.
  root->Call(kCloseConnection, {});
  EXPECT_EQ(root->Add(1, 1), std::nullopt);
  EXPECT_EQ(StubsOf(ServerEnd()), 0u);
}

// Eight threads share one proxy. A reply handed to the wrong thread shows as a wrong sum, because
// each call expects 100 + t + i.
TEST_F(AnInProcessConnection, GivesEachOfManyThreadsItsOwnReply) {
  std::shared_ptr<CounterProxy> root = CounterProxy::For(0, client_);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        wrong += root->Add(t, i) == 100 + t + i ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  // 8 * 200 calls must each have reached the object exactly once.
  EXPECT_EQ(root_->calls, 1600);
}

// Unregistering takes away only the name: new clients are turned away, while the connection
// already open still reaches the object.
TEST_F(AnInProcessConnection, KeepsServingOpenConnectionsAfterUnregistering) {
  server_->UnregisterServerImpl();
  EXPECT_THAT(ErrorOf([this] { Connect(); }), HasSubstr(name_));
  EXPECT_EQ(CounterProxy::For(0, client_)->Add(0, 1), 101);
}

TEST_F(AnInProcessConnection, RefusesToConnectToAServiceThatIsNotRegistered) {
  EXPECT_THAT(ErrorOf([this] { clientConnector_->ConnectImpl("NO_SUCH_SERVICE", "", {kModule}); }),
              HasSubstr("'NO_SUCH_SERVICE'"));
}

// One unknown module is enough for a refusal, even next to one that is served, and the message
// names the unknown one.
TEST_F(AnInProcessConnection, RefusesAModuleTheServiceDoesNotServe) {
  EXPECT_THAT(ErrorOf([this] {
                clientConnector_->ConnectImpl(name_, "", {kModule, "absent"});
              }),
              HasSubstr("'absent'"));
}

TEST_F(AnInProcessConnection, RefusesTheNameToASecondServerButLetsTheFirstRegisterAgain) {
  auto other = std::make_shared<brenn::Connector>();
  auto object = std::make_shared<Counter>(500);
  EXPECT_THAT(ErrorOf([&] {
                other->RegisterServerImpl(name_, false, kInterface, object.get(),
                                          CounterStubFactory(object), {kModule});
              }),
              HasSubstr("'" + name_ + "'"));

  // The same connector may replace its own registration, here with an object that starts at 500.
  // Only connections opened afterwards see the new object.
  server_->RegisterServerImpl(name_, false, kInterface, object.get(), CounterStubFactory(object),
                              {kModule});
  EXPECT_EQ(CounterProxy::For(0, Connect())->Add(0, 0), 500);
  EXPECT_EQ(CounterProxy::For(0, client_)->Add(0, 0), 100) << "open connections keep their object";
}

TEST_F(AnInProcessConnection, LogsNothingWithoutTheCallLogSetting) {
  CapturedRecords captured;
  CounterProxy::For(0, client_)->Add(1, 2);
  EXPECT_TRUE(captured.Records().empty());
}

TEST_F(AnInProcessConnection, LogsEachCallWithItsIdsAndSizesAndNoByteOfItsPayload) {
  ScopedEnvironment callLog("BRENN_CALL_LOG", "1");
  // A second connection is opened once the setting is in place; client_ dates from before it.
  const std::shared_ptr<ConnectionHandler> logged = Connect();
  CapturedRecords captured;
  const std::string secret = "hunter2";
  logged->Send(MakeRequest(*logged, 0, 1, kAdd, {2, 3}), true);
  logged->Send(MakeRequest(*logged, 0, 1, kAdd, {4, 5}), false);
  logged->Send(MakeRequest(*logged, 0, 1, kSecret, {}, &secret), true);  // the stub says no
  logged->Send(MakeRequest(*logged, 0, 1, kSecret, {}, &secret), false);

  const std::vector<kel::Record> records = captured.Records();
  // One record for each call, including the two sent as not loggable. That flag does not suppress
  // the line about ids and sizes.
  ASSERT_EQ(records.size(), 4u);
  for (const kel::Record& record : records) {
    EXPECT_EQ(record.component, "BRENN");
    EXPECT_FALSE(record.fatal);
    EXPECT_THAT(record.text, testing::Not(HasSubstr("68756e74657232")));  // "hunter2" in hex
    EXPECT_THAT(record.text, testing::Not(HasSubstr(secret)));
  }
  // The request is the 9-byte header and two ints of 4 bytes, 17 in all, and the reply is one int.
  EXPECT_THAT(records[0].text, HasSubstr("call out object=0 method=2 request=17 reply=4 "));
  EXPECT_THAT(records[2].text, HasSubstr("method=7"));
  for (const kel::Record& record : records) {
    EXPECT_THAT(record.text, testing::Not(HasSubstr("payload")));
    // Ints go out with the low byte first, so 2 would show up in hex as 02000000, with the 3 right
    // behind it.
    EXPECT_THAT(record.text, testing::Not(HasSubstr("02000000030000")));  // Add(2, 3)'s arguments
  }
}

}  // namespace
}  // namespace platformtest
