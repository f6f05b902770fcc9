// No secret value reaches any log: every method that can carry one runs with a marker value, the
// call log on and tracing at its highest on both sides, and no output of either side holds the
// marker, as text or in the call log's hex. A plain value sent the same way does show up, so the
// logs are known to be on and to show payloads.
#include <brenn/brenn.h>
#include <brenn/census.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/bytes.h>
#include <karvitest/diagnostics.h>
#include <karvitest/memory_service.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

using namespace vornak::iface::karvi;
using testing::HasSubstr;
using testing::Not;

// Runs the calls with this marker in two settings, against a server process over a socket and
// against a service in the same process, and searches the collected output. RunCalls goes through
// the SecretCalls table, then sends the visible value, and ExpectNoMarker wants that value's hex
// in the output before it lets the marker's absence count. Environment switches transport and call
// log for a test and restores them afterwards. A further test writes its requests by hand, to set
// the loggable flag on a request that holds a secret item.
constexpr const char* kMarker = "MRK-7f3a9c";
constexpr const char* kVisible = "VIS-51e0b2";

// Waits up to 20 s for `text` in the file: the server writes its "call in" records after its
// replies have gone out.
void AwaitInFile(const std::string& path, const std::string& text) {
  // The steady clock does not jump with the system time. When the time is up the function returns
  // without a word, and the caller's checks on the log then fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sockettest::ReadFile(path).find(text) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// These properties travel inside the item, which lets the receiving side tell from the request
// alone that the value is secret. The "plain" item in the table is sent with std::nullopt instead.
AttributeProperties Secret() {
  return AttributeProperties(false, AccessType::ACCESSTYPE_READ_WRITE, false,
                             BackupType::BACKUPTYPE_INHERIT, true);
}

struct SecretCall {
  const char* name;
  std::function<void(IServerSession&, IResource&)> call;
};

// Every method whose request or reply can carry a secret value.
const std::vector<SecretCall>& SecretCalls() {
  // Attribute 4 holds the marker from the start, and every write to it here puts the same marker
  // there, so the getters find it whatever the order of the rows.
  static const std::vector<SecretCall> calls = {
      {"setStringAttributeByPathUnconvertedSecret",
       [](IServerSession& session, IResource&) {
         session.setStringAttributeByPathUnconvertedSecret("/a/4", kMarker);
       }},
      {"getStringAttributeByPathUnconvertedSecret",
       [](IServerSession& session, IResource&) {
         bool found = false;
         EXPECT_EQ(session.getStringAttributeByPathUnconvertedSecret("/a/4", found), kMarker);
       }},
      {"setStringAttributeSecret",
       [](IServerSession&, IResource& a) { EXPECT_TRUE(a.setStringAttributeSecret(4, kMarker)); }},
      {"setStringAttributeUnconvertedSecret",
       [](IServerSession&, IResource& a) { a.setStringAttributeUnconvertedSecret(4, kMarker); }},
      {"getStringAttributeSecret",
       [](IServerSession&, IResource& a) { EXPECT_EQ(a.getStringAttributeSecret(4), kMarker); }},
      {"createAttribute with a secret item",
       [](IServerSession&, IResource& a) {
         EXPECT_TRUE(a.createAttribute(AttributeItem(9, kMarker, Secret(), 1)));
       }},
      {"setMultipleAttribute with a secret item",
       [](IServerSession&, IResource& a) {
         // A plain item comes first and the secret one second, so a check of the first item alone
         // would let the marker through.
         a.setMultipleAttribute(
             {AttributeItem(5, "plain", std::nullopt, 1), AttributeItem(4, kMarker, Secret(), 1)});
       }},
      {"a refused setMultipleAttribute with a secret item",
       [](IServerSession&, IResource& a) {
         // The service's /a is set up without an attribute 77. The refused request still carries
         // the marker, so it has to stay out of the log on this path too. A refusal is an ordinary
         // false result, and the outcome checked in RunCalls is still kOk.
         EXPECT_FALSE(a.setMultipleAttribute({AttributeItem(77, kMarker, Secret(), 1)}));
       }},
      {"setMultipleAttributeByPath with a secret item",
       [](IServerSession&, IResource& a) {
         a.setMultipleAttributeByPath({AttributeItemByPath("4", kMarker, Secret())});
       }},
      {"getMultipleAttribute",
       [](IServerSession&, IResource& a) {
         std::vector<AttributeItem> items;
         AttributeIds ids;
         ids.push_back(4);
         // Here the marker comes back in the reply, so the reply has to stay out of the log as
         // well. The result is not checked; only the logs matter.
         a.getMultipleAttribute(ids, items);
       }},
      {"getAllAttributes", [](IServerSession&, IResource& a) { a.getAllAttributes(true); }},
      {"getMultipleAttributeByPath",
       [](IServerSession&, IResource& a) {
         std::vector<AttributeItem> items;
         AttributePaths paths;
         paths.push_back("4");
         a.getMultipleAttributeByPath(paths, items);
       }},
  };
  return calls;
}

// Runs the table, then one plain call, whose payload is not logged either; returns this side's
// records.
std::string RunCalls() {
  karvitest::DiagnosticsCapture diagnostics(INT_MAX);
  {
    // The session and the resource live in this inner block, so their release requests are sent,
    // and recorded, before the records are read below.
    auto session = IPersist::Connect()->registerClient("secrets");
    bool found = false;
    auto a = session->getResourceByPath("/a", found);
    EXPECT_TRUE(found);
    // The empty string makes ExpectNoMarker fail on its first check, so a run without calls cannot
    // pass as one without leaks.
    if (!a) return "";
    for (const SecretCall& c : SecretCalls()) {
      SCOPED_TRACE(c.name);
      c.call(*session, *a);
      // Read straight after each call, before the next one replaces it. A call that never got
      // through would log nothing and so prove nothing.
      EXPECT_EQ(LastCallOutcome().cause, CallCause::kOk) << LastCallOutcome().text;
    }
    // Comes after the whole table, so once its hex is in the server's log, the server has got as
    // far as the last call of the run.
    EXPECT_TRUE(a->setStringAttribute(5, kVisible));
  }
  std::string output;
  for (const kel::Record& record : diagnostics.Records()) output += record.text + "\n";
  return output;
}

void ExpectNoMarker(const std::string& output, const char* side) {
  SCOPED_TRACE(side);
  EXPECT_THAT(output, HasSubstr("call "));
  EXPECT_THAT(output, Not(HasSubstr(karvitest::LogHex(kVisible))))
      << "the call log shows no byte of any request";
  EXPECT_THAT(output, Not(HasSubstr(kMarker)));
  EXPECT_THAT(output, Not(HasSubstr(karvitest::LogHex(kMarker))));
}

// Sets environment variables and puts the old state back when it is destroyed. Both ends matter,
// because the variables hold for the whole process and would otherwise reach the tests that
// follow.
class Environment {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // `had` keeps a variable that was not set apart from one that was set to an empty string.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    ::setenv(name, value, 1);
  }
  ~Environment() {
    // Backwards, so that a name set twice ends up right: for an unset variable given "a" and then
    // "b", the steps back are "a" and then unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The server in a process of its own, in a runtime directory of its own.
class SecretValuesOverTheSocket : public testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
    // X characters.
    char pattern[] = "/tmp/karvi-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    serverLog = dir + "/server.err";
    // Lies inside the new directory, as the server's log does, so the one rm in TearDown removes
    // both.
    environment.Set("BRENN_RUNTIME_DIR", (dir + "/run").c_str());
    environment.Set("BRENN_TRANSPORT", "socket");
    environment.Set("BRENN_CALL_TIMEOUT_MS", "20000");
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  Environment environment;
  std::string dir;
  std::string serverLog;
};

TEST_F(SecretValuesOverTheSocket, ReachNoLogOfEitherProcess) {
  environment.Set("BRENN_CALL_LOG", "1");
  std::string client;
  {
    sockettest::Child server({kMarker}, {}, serverLog);
    ASSERT_TRUE(server.WaitForLine("ready")) << sockettest::ReadFile(serverLog);
    client = RunCalls();
    // The server's record of the last call, the plain one, is written once it has answered.
    int plainMethod = -1;
    for (int id = 0; id < 128 && plainMethod < 0; ++id) {
      if (vornak::duvamo::brenn::MethodName(id) == "Resource.setStringAttribute") plainMethod = id;
    }
    AwaitInFile(serverLog, "method=" + std::to_string(plainMethod) + " ");
  }
  ExpectNoMarker(client, "client");
  ExpectNoMarker(sockettest::ReadFile(serverLog), "server");
}

// A peer that says a call is loggable does not make the serving side log a secret item: the
// server decides from the request itself.
TEST_F(SecretValuesOverTheSocket, StayOutOfTheServersLogWhateverTheCallerSays) {
  {
    sockettest::Child server({kMarker}, {{"BRENN_CALL_LOG", "1"}}, serverLog);
    ASSERT_TRUE(server.WaitForLine("ready")) << sockettest::ReadFile(serverLog);
    namespace brenn = vornak::duvamo::brenn;
    auto handler = std::make_shared<brenn::Connector>()->ConnectImpl("KARVI", "", {"karvi"});
    const auto brokers = MakeInterfaceBrokers();
    // One raw call with the loggable flag; `arguments` writes what follows the header.
    const auto call =
        [&](int object, int method, int argumentBytes,
            const std::function<void(const std::shared_ptr<brenn::ByteStream>&)>& arguments) {
          auto request = handler->Allocate(9 + argumentBytes);
          brenn::IntMarshaller::Encode(request, object, handler);
          brenn::ByteMarshaller::Encode(request, method == 0 ? 0 : handler->GetModuleId("karvi"),
                                        handler);
          brenn::IntMarshaller::Encode(request, method, handler);
          arguments(request);
          auto reply = handler->Send(request, true);
          EXPECT_NE(reply, nullptr) << "method " << method;
          return reply;
        };
    const auto text = [&](const std::string& value) {
      return std::make_pair(brenn::StringMarshaller::SizeOf(value),
                            [&handler, value](const std::shared_ptr<brenn::ByteStream>& request) {
                              brenn::StringMarshaller::Encode(request, value, handler);
                            });
    };
    const auto persist = call(0, 0, 0, [](const auto&) {});
    ASSERT_NE(persist, nullptr);
    const auto [nameBytes, name] = text("raw");
    const auto session = call(brenn::IntMarshaller::Decode(persist, handler), 2, nameBytes, name);
    ASSERT_NE(session, nullptr);
    const auto [pathBytes, path] = text("/a");
    const auto a = call(brenn::IntMarshaller::Decode(session, handler), 6, pathBytes, path);
    ASSERT_NE(a, nullptr);
    const int resource = brenn::IntMarshaller::Decode(a, handler);
    const AttributeItem item(9, kMarker, Secret(), 1);
    EXPECT_NE(call(resource, 47, AttributeItemMarshaller::SizeOf(item),
                   [&](const std::shared_ptr<brenn::ByteStream>& request) {
                     AttributeItemMarshaller::Encode(request, item, handler, brokers);
                   }),
              nullptr);
    // An item without properties says nothing of a secret, though it is aimed at the secret
    // attribute just made: its value was in the log as hex.
    const std::vector<AttributeItem> items = {AttributeItem(9, kMarker, std::nullopt, 1)};
    call(resource, 66, AttributeItemsMarshaller::SizeOf(items),
         [&](const std::shared_ptr<brenn::ByteStream>& request) {
           AttributeItemsMarshaller::Encode(request, items, handler, brokers);
         });
    AwaitInFile(serverLog, "method=66");
  }
  const std::string served = sockettest::ReadFile(serverLog);
  EXPECT_THAT(served, HasSubstr("method=47"));
  EXPECT_THAT(served, Not(HasSubstr("payload"))) << "no request's bytes are logged";
  EXPECT_THAT(served, Not(HasSubstr(kMarker)));
  EXPECT_THAT(served, Not(HasSubstr(karvitest::LogHex(kMarker))));
}

TEST(SecretValues, ReachNoLogInOneProcess) {
  Environment environment;
  // Client and server share the process here, so the single capture in RunCalls holds the records
  // of both sides.
  environment.Set("BRENN_TRANSPORT", "inprocess");
  environment.Set("BRENN_CALL_LOG", "1");
  auto service = std::make_shared<karvitest::MemoryPersist>();
  const auto a = service->Root()->AddChild("a", 1);
  a->PutAttribute(4, kMarker, true);
  a->PutAttribute(5, "plain");
  // Has to happen before RunCalls connects.
  karvitest::MemoryPersist::Register(service);
  const std::string output = RunCalls();
  // Takes the service out again before later tests in this process can connect to it.
  karvitest::MemoryPersist::Unregister();
  ExpectNoMarker(output, "client and server");
}

}  // namespace
