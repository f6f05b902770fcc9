// The socket transport between processes: a probe server in a child process, this test as its
// client (and in a few tests as a server of its own).
#include <brenn/census.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvitest/descriptors.h>
#include <karvitest/eventually.h>
#include <karvitest/other_user.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "probe.h"
#include "shm/region.h"
#include "testobjects.h"

namespace sockettest {
namespace {

using brenn::ConnectionHandler;
using karvitest::Eventually;
using karvitest::OpenDescriptors;
using platformtest::CapturedRecords;
using platformtest::ScopedEnvironment;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kService = "PROBE";
constexpr const char* kChecksum = "probe-1";  // what probe_main registers with

std::string ErrorOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

// What this process's descriptors are, one a line: shown when a count of them is not as expected.
std::string DescriptorsOpen() {
  std::string out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[512] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) {
        out += std::string(entry->d_name) + " -> " + target + "\n";
      }
    }
    ::closedir(dir);
  }
  return out;
}

// How often `part` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The line of `text` that holds `part`, or "" when none does.
std::string LineWith(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', at);
  const std::size_t first = start == std::string::npos ? 0 : start + 1;
  return text.substr(first, text.find('\n', at) - first);
}

// The user a test runs a child as, to be another user than the test's.
constexpr long kNobody = 65534;

class ASocketService : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenn-socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtimeDir_ = root_ + "/run";
    Set("BRENN_RUNTIME_DIR", runtimeDir_.c_str());
    Set("BRENN_TRANSPORT", nullptr);  // the default is the socket transport
    Set("BRENN_ALLOWED_UIDS", nullptr);
    Set("BRENN_CALL_LOG", nullptr);
    Set("BRENN_MAX_FRAME_BYTES", nullptr);
    // Bounds every call of a test that goes wrong; the timeout test sets its own.
    Set("BRENN_CALL_TIMEOUT_MS", "20000");
  }
  void TearDown() override {
    children_.clear();
    // A sanitizer report of a child lands in its error file, not in this test's output.
    for (const char* file : {"/server.err", "/holder.err"}) {
      const std::string errors = ReadFile(root_ + file);
      EXPECT_THAT(errors, Not(HasSubstr("Sanitizer"))) << errors;
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void Set(const char* name, const char* value) {
    environment_.push_back(std::make_unique<ScopedEnvironment>(name, value));
  }

  // A probe run as user `uid` (and as its group): a copy in this test's directory, which that
  // user can read wherever the build lies (the test makes the directory 0755 when it needs to).
  Launch AsUser(long uid) {
    if (placed_.path.empty()) placed_ = karvitest::PlaceForOtherUsers(PROBE_MAIN, root_ + "/bin");
    const std::string id = std::to_string(uid);
    return Launch{{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"},
                  -1,
                  placed_.path,
                  placed_.libraryPath};
  }

  Launch AsNobody() { return AsUser(kNobody); }

  Child& StartServer(std::map<std::string, std::optional<std::string>> environment = {},
                     const Launch& launch = {}) {
    environment.emplace("BRENN_CALL_TIMEOUT_MS", std::nullopt);
    children_.push_back(std::make_unique<Child>(std::vector<std::string>{"serve", kService},
                                                environment, root_ + "/server.err", launch));
    EXPECT_TRUE(children_.back()->WaitForLine("ready")) << ServerErrors();
    return *children_.back();
  }

  std::shared_ptr<ConnectionHandler> Connect() {
    return connector_->ConnectImpl(kService, "", {kModule});
  }
  static std::shared_ptr<ProbeProxy> Root(const std::shared_ptr<ConnectionHandler>& handler) {
    return ProbeProxy::For(0, handler);
  }
  std::string ServerErrors() const { return ReadFile(root_ + "/server.err"); }
  std::string SocketPath() const { return runtimeDir_ + "/" + kService; }

  // A connected socket that speaks whatever the test writes.
  int RawConnect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    SocketPath().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    raw_.push_back(fd);
    return fd;
  }
  // Whether the server closed `fd`, reading and dropping whatever it sent first.
  static bool ClosedByPeer(int fd) {
    char buffer[512];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20000) <= 0) return false;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
  }

  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
  karvitest::PlacedProgram placed_;
  std::string root_;
  std::string runtimeDir_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<int> raw_;
  std::shared_ptr<brenn::Connector> connector_ = std::make_shared<brenn::Connector>();

  ~ASocketService() override {
    for (int fd : raw_) ::close(fd);
  }
};

TEST_F(ASocketService, ConnectsToAServerInAnotherProcessAndCallsIt) {
  const Child& server = StartServer();
  const auto handler = Connect();
  EXPECT_FALSE(handler->IsServer());
  EXPECT_EQ(handler->GetModuleId(kModule), 1);
  const auto root = Root(handler);
  EXPECT_EQ(root->IntCall(kAdd, {2, 3}), 5);
  EXPECT_EQ(root->IntCall(kPid), server.Pid());

  struct stat info {};
  ASSERT_EQ(::stat(runtimeDir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(SocketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ASocketService, ChecksTheProtocolChecksumWhenBothSidesHaveOne) {
  StartServer();
  struct Case {
    const char* checksum;
    bool accepted;
  };
  for (const Case c : {Case{"", true}, Case{kChecksum, true}, Case{"probe-2", false}}) {
    SCOPED_TRACE(c.checksum);
    connector_->SetProtocolChecksum(c.checksum);
    if (c.accepted) {
      EXPECT_EQ(Root(Connect())->IntCall(kAdd, {1, 1}), 2);
    } else {
      EXPECT_THAT(ErrorOf([this] { Connect(); }),
                  testing::AllOf(HasSubstr("checksum"), HasSubstr("probe-2"), HasSubstr(kService)));
    }
  }
}

TEST_F(ASocketService, RefusesAModuleTheServiceDoesNotHave) {
  StartServer();
  EXPECT_THAT(ErrorOf([this] { connector_->ConnectImpl(kService, "", {"nothing"}); }),
              HasSubstr("'nothing'"));
}

TEST_F(ASocketService, FailsAtOnceNamingServiceAndPathWhenNoServerRuns) {
  const std::string error = ErrorOf([this] { Connect(); });
  EXPECT_THAT(error, HasSubstr("'PROBE'"));
  EXPECT_THAT(error, HasSubstr(SocketPath()));
}

TEST_F(ASocketService, ServesAListenerCalledBackDuringTheClientsCall) {
  StartServer();
  const auto handler = Connect();
  const auto listener = std::make_shared<Probe>();
  const auto root = Root(handler);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Every reference sent is exported once; the server's proxy releases it after the call.
    // Server to the client's listener and back:
    EXPECT_EQ(root->IntCall(kCallBack, {Export(handler, listener), kAdd, i, 1}), 1000 + i + 1);
    // ... and a listener that calls the server again before answering.
    EXPECT_EQ(root->IntCall(kCallBack, {Export(handler, listener), kAddThroughPeer, i, 2}),
              1000 + 1 + i + 2);
  }
  EXPECT_TRUE(Eventually([&] { return Probe::live.load() == 1; }));  // released: only ours
}

TEST_F(ASocketService, GivesEachOfSixteenThreadsOnOneConnectionItsOwnReply) {
  StartServer();
  // A listener makes the client keep a reader of its own, the other path replies take. Waiting
  // callers watch for their replies before they sleep only on a machine with processors to
  // spare, unless the setting says otherwise: both ways are taken here on any machine.
  for (const char* spin : {"1", "0"}) {
    for (const bool withListener : {false, true}) {
      SCOPED_TRACE(std::string("BRENN_FOLLOWER_SPIN=") + spin +
                   (withListener ? ", with a listener" : ", without a listener"));
      const ScopedEnvironment spinning("BRENN_FOLLOWER_SPIN", spin);
      const auto handler = Connect();
      const auto root = Root(handler);
      const auto listener = std::make_shared<Probe>();
      if (withListener) Export(handler, listener);
      std::atomic<int> wrong{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&root, &wrong, t] {
          for (int i = 0; i < 200; ++i) {
            if (root->IntCall(kAdd, {t * 1000, i}) != t * 1000 + i) ++wrong;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      EXPECT_EQ(wrong.load(), 0);
    }
  }
}

TEST_F(ASocketService, KeepsServingOtherCallersWhileAMethodRunsLong) {
  Child& server = StartServer();
  const auto handler = Connect();
  const auto root = Root(handler);
  std::optional<int> waited;
  std::thread waiter([&] { waited = root->IntCall(kWait); });
  ASSERT_TRUE(server.WaitForLine("waiting"));
  EXPECT_EQ(root->IntCall(kAdd, {40, 2}), 42);  // while kWait still runs
  EXPECT_EQ(root->Call(kOpen, {}) != nullptr, true);
  waiter.join();
  EXPECT_EQ(waited, 0);
}

TEST_F(ASocketService, ReturnsFromABlockedCallWhenTheServerIsKilled) {
  Child& server = StartServer();
  const auto handler = Connect();
  const auto root = Root(handler);
  std::optional<int> slept = 1;
  brenn::CallOutcome outcome;
  std::thread sleeper([&] {
    slept = root->IntCall(kSleep, {60000});
    outcome = brenn::LastCallOutcome();
  });
  ASSERT_TRUE(server.WaitForLine("sleeping"));
  const pid_t pid = server.Pid();
  server.Kill();
  sleeper.join();  // the call timeout of the fixture bounds a hang
  EXPECT_EQ(slept, std::nullopt);
  EXPECT_EQ(outcome.cause, brenn::CallCause::kPeerClosed);
  EXPECT_THAT(outcome.text, HasSubstr("the peer closed the connection: service 'PROBE', peer pid " +
                                      std::to_string(pid) + ", object 0, method 3"));
  EXPECT_EQ(root->IntCall(kAdd, {1, 2}), std::nullopt);
  EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kPeerClosed);
}

TEST_F(ASocketService, ReleasesTheObjectsOfAKilledClientAndServesTheOthers) {
  StartServer();
  const auto handler = Connect();
  const auto root = Root(handler);
  const int before = root->IntCall(kLiveObjects).value();
  children_.push_back(std::make_unique<Child>(std::vector<std::string>{"hold", kService, "5"},
                                              std::map<std::string, std::optional<std::string>>{},
                                              root_ + "/holder.err"));
  Child& holder = *children_.back();
  ASSERT_TRUE(holder.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
  EXPECT_EQ(root->IntCall(kLiveObjects), before + 5);
  holder.Kill();
  EXPECT_TRUE(Eventually([&] { return root->IntCall(kLiveObjects) == before; }));
  EXPECT_EQ(root->IntCall(kAdd, {3, 4}), 7);
}

TEST_F(ASocketService, DisconnectsPeersThatBreakTheProtocolAndServesTheOthers) {
  StartServer();
  const auto handler = Connect();
  const auto root = Root(handler);
  // A valid hello: frame limit 4096, module "probe", no checksum.
  const std::string hello =
      std::string("BRNC\x01\x00\x0c\x00", 8) + std::string("\x00\x10\x00\x00\x01\x05probe\x00", 12);
  const auto send = [](int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  };
  const auto afterHello = [&](const std::string& frame) {
    const int fd = RawConnect();
    send(fd, hello);
    char answer[64];
    EXPECT_GE(::recv(fd, answer, sizeof answer, 0), 9);
    EXPECT_EQ(answer[8], 0) << "the hello was refused";
    send(fd, frame);
    return fd;
  };

  const int halfHandshake = RawConnect();
  send(halfHandshake, "BRN");

  struct Case {
    const char* name;
    std::function<int()> open;
  };
  const std::vector<Case> cases = {
      {"garbage instead of a hello",
       [&] {
         const int fd = RawConnect();
         send(fd, "GET / HTTP/1.0\r\n\r\n");
         return fd;
       }},
      {"a hello announcing 65535 bytes",
       [&] {
         const int fd = RawConnect();
         send(fd, std::string("BRNC\x01\x00\xff\xff", 8));
         return fd;
       }},
      {"a frame announcing 2 GiB",
       [&] { return afterHello(std::string("\xff\xff\xff\x7f\x01\0\0\0\0", 9)); }},
      {"a frame of an unknown kind",
       [&] { return afterHello(std::string("\x05\0\0\0\x09\0\0\0\0", 9)); }},
      {"a frame too short for its header",
       [&] { return afterHello(std::string("\x02\0\0\0\x01\0\0\0\0", 9)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ClosedByPeer(c.open()));
    EXPECT_EQ(root->IntCall(kAdd, {1, 2}), 3);
  }
  // The half handshake still waits for its end; everyone else is served meanwhile.
  EXPECT_EQ(Root(Connect())->IntCall(kAdd, {2, 2}), 4);
  EXPECT_TRUE(ClosedByPeer(halfHandshake));  // after the server's handshake timeout
  EXPECT_THAT(ServerErrors(), HasSubstr("over the limit"));
  EXPECT_EQ(root->IntCall(kAdd, {5, 5}), 10);
}

TEST_F(ASocketService, ReplacesAStaleSocketRefusesASecondRegistrationAndStopsCleanly) {
  ASSERT_EQ(::mkdir(runtimeDir_.c_str(), 0700), 0);
  {
    // What a server that died leaves behind: a socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    SocketPath().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  const auto probe = std::make_shared<Probe>();
  const auto server = std::make_shared<brenn::Connector>();
  server->RegisterServerImpl(kService, false, kInterface, probe.get(), ProbeStubFactory(probe),
                             {kModule});
  const auto handler = Connect();
  const auto root = Root(handler);
  EXPECT_EQ(root->IntCall(kAdd, {1, 2}), 3);

  const auto second = std::make_shared<brenn::Connector>();
  EXPECT_THAT(ErrorOf([&] {
                second->RegisterServerImpl(kService, false, kInterface, probe.get(),
                                           ProbeStubFactory(probe), {kModule});
              }),
              HasSubstr("'PROBE'"));

  server->UnregisterServerImpl();
  EXPECT_NE(::access(SocketPath().c_str(), F_OK), 0);
  EXPECT_EQ(root->IntCall(kAdd, {2, 3}), 5);  // open connections go on
  EXPECT_THAT(ErrorOf([this] { Connect(); }), HasSubstr("'PROBE'"));
}

TEST_F(ASocketService, RefusesAPeerWhoseUserIdIsNotAdmittedAndReportsIt) {
  const std::string other = std::to_string(::getuid() + 1);
  StartServer({{"BRENN_ALLOWED_UIDS", other}});
  EXPECT_THAT(ErrorOf([this] { Connect(); }), HasSubstr("not admitted"));
  const std::string report = "user id " + std::to_string(::getuid()) + " (pid " +
                             std::to_string(::getpid()) + ") is not admitted";
  EXPECT_TRUE(Eventually([&] { return ServerErrors().find(report) != std::string::npos; }))
      << ServerErrors();
  // A routine refusal read "BRENN FATAL 2/7101".
  EXPECT_THAT(LineWith(ServerErrors(), report), HasSubstr(" notice: BRENN 7101 "));
}

TEST_F(ASocketService, RefusesConnectionsBeyondItsLimitUntilOneEnds) {
  StartServer({{"BRENN_MAX_CONNECTIONS", "2"}});
  auto first = Connect();
  const auto second = Connect();
  EXPECT_THAT(ErrorOf([this] { Connect(); }), HasSubstr("limit of 2 connections"));
  first.reset();  // no proxy or stub holds it: the socket closes
  std::shared_ptr<ConnectionHandler> third;
  EXPECT_TRUE(Eventually([&] {
    try {
      third = Connect();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  EXPECT_EQ(Root(third)->IntCall(kAdd, {1, 1}), 2);
}

// One peer that opened connections until refused locked everyone else out, karvictl included,
// and what they read was "not running". A process and a user now hold at most their limits,
// below the total, the last slots are kept for the server's own user and root, and a refusal
// says the service is full and why.
TEST_F(ASocketService, KeepsSlotsForOtherProcessesAndUsersAndSaysWhenItIsFull) {
  StartServer({{"BRENN_MAX_CONNECTIONS", "8"},
               {"BRENN_MAX_CONNECTIONS_PER_PROCESS", "2"},
               {"BRENN_MAX_CONNECTIONS_PER_UID", "3"}});
  const auto first = Connect();
  const auto second = Connect();
  const std::string uid = std::to_string(::getuid());
  EXPECT_THAT(
      ErrorOf([this] { Connect(); }),
      testing::AllOf(HasSubstr("service 'PROBE' is full: process " + std::to_string(::getpid()) +
                               " holds a process's limit of 2 connections"),
                     Not(HasSubstr("not running"))));
  Child other({"hold", kService, "1"}, {}, root_ + "/holder.err");
  ASSERT_TRUE(other.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
  Child refused({"hold", kService, "1"}, {}, root_ + "/refused.err");
  EXPECT_EQ(refused.WaitForExit(), 3);
  EXPECT_THAT(ReadFile(root_ + "/refused.err"),
              HasSubstr("is full: user id " + uid + " holds a user's limit of 3 connections"));
}

TEST_F(ASocketService, LogsEveryCallWithoutTheBytesOfASecret) {
  // Call lines are debug lines.
  StartServer({{"BRENN_CALL_LOG", "1"}, {"KEL_LOG_LEVEL", "debug"}});
  Set("BRENN_CALL_LOG", "1");
  const std::string secret = "hunter2-topsecret";
  const std::string visible = "plain-visible-text";
  std::vector<kel::Record> records;
  {
    CapturedRecords captured;
    const auto handler = Connect();
    const auto root = Root(handler);
    EXPECT_EQ(root->IntCall(kSecret, {}, &secret, false), static_cast<int>(secret.size()));
    EXPECT_NE(root->Call(kEcho, {}, &visible), nullptr);
    records = captured.Records();
  }
  int calls = 0;
  for (const kel::Record& record : records) {
    if (record.text.find("call out") == std::string::npos) continue;
    ++calls;
    EXPECT_THAT(record.text, Not(HasSubstr(Hex(secret))));
    EXPECT_THAT(record.text, Not(HasSubstr(secret)));
    EXPECT_THAT(record.text, Not(HasSubstr(Hex(visible))));
  }
  EXPECT_EQ(calls, 2);
  // The serving side logs both calls too, neither with a byte of its payload: only ids and
  // sizes are ever logged.
  EXPECT_TRUE(Eventually([&] {
    return ServerErrors().find("call in object=0 method=11 ") != std::string::npos;
  })) << ServerErrors();
  const std::string served = ServerErrors();
  for (const std::string& text : {secret, visible}) {
    EXPECT_THAT(served, Not(HasSubstr(Hex(text))));
    EXPECT_THAT(served, Not(HasSubstr(text)));
  }
}

TEST_F(ASocketService, GivesUpACallAfterTheTimeoutAndDropsItsLateReply) {
  StartServer();
  Set("BRENN_CALL_TIMEOUT_MS", "100");
  const auto handler = Connect();
  const auto root = Root(handler);
  EXPECT_EQ(root->IntCall(kSleep, {400}), std::nullopt);
  EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kTimedOut);
  EXPECT_THAT(brenn::LastCallOutcome().text,
              HasSubstr("the call timed out after 100 ms; the connection goes on: service "
                        "'PROBE'"));
  EXPECT_EQ(root->IntCall(kAdd, {1, 2}), 3);
  EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kOk);
  EXPECT_EQ(brenn::LastCallOutcome().text, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late reply has come
  EXPECT_EQ(root->IntCall(kAdd, {5, 6}), 11);
}

TEST_F(ASocketService, AnswersFailedRequestsWithTheirCauseAndGoesOn) {
  StartServer();
  const auto handler = Connect();
  const auto root = Root(handler);
  const auto unknown = ProbeProxy::For(999, handler);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<brenn::ByteStream>()> call;
    brenn::CallCause cause;
    const char* text;
    const char* notInText;  // "" for none
  };
  const std::vector<Case> cases = {
      {"a stub that gives no reply", [&] { return root->Call(kNoReply, {}); },
       brenn::CallCause::kRefused, "the peer refused the request", ""},
      {"an implementation that throws", [&] { return root->Call(kThrow, {}); },
       brenn::CallCause::kRemoteException,
       "the peer's method threw std::runtime_error: the probe failed: service 'PROBE'", ""},
      {"a secret call that throws", [&] { return root->Call(kThrow, {}, nullptr, false); },
       brenn::CallCause::kRemoteException, "the peer's method threw std::runtime_error: service",
       "the probe failed"},
      {"an exception text that would break the line",
       [&] {
         const std::string text = "evil\nBRENN FATAL forged\x1b[2J";
         return root->Call(kThrowText, {}, &text);
       },
       brenn::CallCause::kRemoteException,
       "std::runtime_error: evil\\x0aBRENN FATAL forged\\x1b[2J: service", "\n"},
      {"an unknown object",
       [&] {
         return unknown->Call(kAdd, {1, 2});
       },
       brenn::CallCause::kRefused, "object 999, method 2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(brenn::LastCallOutcome().cause, c.cause);
    EXPECT_THAT(brenn::LastCallOutcome().text, HasSubstr(c.text));
    if (*c.notInText != 0) {
      EXPECT_THAT(brenn::LastCallOutcome().text, Not(HasSubstr(c.notInText)));
    }
    EXPECT_EQ(root->IntCall(kAdd, {1, 2}), 3);
  }
  // The serving side reports the exception as an error, with the text only where it may.
  EXPECT_TRUE(Eventually([&] {
    return ServerErrors().find("threw std::runtime_error: the probe failed") != std::string::npos;
  })) << ServerErrors();
  const std::string errors = ServerErrors();
  EXPECT_THAT(errors, HasSubstr("7120"));
  EXPECT_THAT(errors, HasSubstr("a served call threw std::runtime_error: service 'PROBE'"));
  // Two exceptions, one text: the secret call's stays on the serving side's stack.
  EXPECT_EQ(errors.find("the probe failed"), errors.rfind("the probe failed")) << errors;
}

TEST_F(ASocketService, SendsNothingOverThePeersFrameLimitAndStaysUsable) {
  StartServer({{"BRENN_MAX_FRAME_BYTES", "1024"}});
  const auto handler = Connect();
  const auto root = Root(handler);
  const std::string big(2000, 'x');
  EXPECT_EQ(root->Call(kEcho, {}, &big), nullptr);
  EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kTooLarge);
  EXPECT_THAT(brenn::LastCallOutcome().text,
              HasSubstr("bytes is over the peer's frame limit of 1024 bytes"));
  const std::string fits(900, 'y');
  const auto reply = root->Call(kEcho, {}, &fits);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(brenn::StringMarshaller::Decode(reply, handler), fits);
}

TEST_F(ASocketService, AnswersAReplyOverTheCallersFrameLimitWithTheCause) {
  StartServer();
  Set("BRENN_MAX_FRAME_BYTES", "1024");
  const auto handler = Connect();
  const auto root = Root(handler);
  const std::string fits(900, 'y');
  const std::string big(2000, 'x');
  ASSERT_NE(root->Call(kEcho, {}, &fits), nullptr);
  // The request fits the server's limit; its echo does not fit ours.
  EXPECT_EQ(root->Call(kEcho, {}, &big), nullptr);
  EXPECT_EQ(brenn::LastCallOutcome().cause, brenn::CallCause::kTooLarge);
  EXPECT_THAT(brenn::LastCallOutcome().text,
              HasSubstr("bytes was over this side's frame limit of 1024 bytes"));
  EXPECT_EQ(root->IntCall(kAdd, {1, 2}), 3);
}

// One peer used to be able to make the server write a line per bad request (5,000 lines in under
// a second), and to put any bytes it liked into them: a line of its own, terminal escapes.
TEST_F(ASocketService, WritesTheFirstReportsAPeerCausesEscapedAndThenHowManyItLeftOut) {
  StartServer();
  const std::string text = "forged\nBRENN FATAL 2/7101 x\x1b[2J";
  {
    const auto handler = Connect();
    const auto root = Root(handler);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(root->IntCall(kReport, {}, &text), 0);
  }
  // The summary comes when the server's end of the connection goes.
  EXPECT_TRUE(Eventually([&] {
    return ServerErrors().find("left out 4990 more reports") != std::string::npos;
  })) << ServerErrors();
  const std::string errors = ServerErrors();
  EXPECT_EQ(Occurrences(errors, "probe report"), 10u);
  EXPECT_THAT(errors, HasSubstr("probe report: forged\\x0aBRENN FATAL 2/7101 x\\x1b[2J\n"));
  EXPECT_THAT(errors, Not(HasSubstr("\x1b")));
  EXPECT_THAT(errors, Not(HasSubstr("\nBRENN FATAL 2/7101 x")));
}

TEST_F(ASocketService, ReportsHellosCutShortOrRefused) {
  StartServer();
  const auto hello = [](int version, const std::string& module) {
    std::string body = std::string("\x00\x10\x00\x00\x01", 5) + static_cast<char>(module.size()) +
                       module + std::string(1, '\0');
    return std::string("BRNC", 4) + static_cast<char>(version) + '\0' +
           static_cast<char>(body.size()) + '\0' + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string report;
    const char* level;  // and code
  };
  const Case cases[] = {
      {"5 of its 20 bytes", hello(1, "probe").substr(0, 5),
       "its hello was cut short: closed after 5 of 8 bytes of its header", "warning: BRENN 7103"},
      {"its header and 3 bytes of its body", hello(1, "probe").substr(0, 11),
       "its hello was cut short: closed after 3 of 12 bytes of its body", "warning: BRENN 7103"},
      {"an unknown module", hello(1, "nothing"), "has no module 'nothing'", "notice: BRENN 7101"},
      {"another protocol version", hello(2, "probe"),
       "refused the peer (user id " + std::to_string(::getuid()), "notice: BRENN 7101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = RawConnect();
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd));
    EXPECT_TRUE(Eventually([&] { return ServerErrors().find(c.report) != std::string::npos; }))
        << ServerErrors();
    EXPECT_THAT(LineWith(ServerErrors(), c.report), HasSubstr(c.level));
  }
  EXPECT_THAT(ServerErrors(), HasSubstr("unsupported protocol version 2"));
}

// Whoever made /tmp/brenn-<uid> first used to receive what the client sent (a PIN sent as a
// secret reached the impostor), and a server of another user in a trusted directory was trusted
// just the same.
TEST_F(ASocketService, RefusesAServerOfAnotherUserAndADirectoryAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(runtimeDir_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtimeDir_.c_str(), kNobody, kNobody), 0);
  StartServer({{"BRENN_ALLOWED_UIDS", "*"}}, AsNobody());  // the impostor, there first
  EXPECT_THAT(ErrorOf([this] { Connect(); }),
              testing::AllOf(HasSubstr("cannot trust the runtime directory " + runtimeDir_),
                             HasSubstr("user id 65534")));
  ASSERT_EQ(::chown(runtimeDir_.c_str(), 0, 0), 0);  // a directory this user trusts
  EXPECT_THAT(
      ErrorOf([this] { Connect(); }),
      testing::AllOf(HasSubstr(SocketPath()), HasSubstr("the server runs as user id 65534")));
  Set("BRENN_SERVER_UIDS", "65534");  // a client may name the server's user
  EXPECT_EQ(Root(Connect())->IntCall(kAdd, {1, 2}), 3);
}

// Any process that can connect can break a handshake as often as it connects: what that makes the
// service write is bounded per registration, as the reports of one connection are.
TEST_F(ASocketService, WritesTheFirstReportsOfBrokenHandshakesAndThenHowManyItLeftOut) {
  // Ten reports are written in each window of 10 s, the rest counted. The count of a window
  // comes with the next report written or when the registration ends: whatever this machine's
  // speed, every broken handshake is either reported or counted, and the reports stay within
  // ten for each window the connections took.
  Child& server = StartServer();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    const int fd = RawConnect();
    ASSERT_EQ(::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    EXPECT_TRUE(ClosedByPeer(fd)) << ServerErrors();
  }
  const long windows = 1 + (std::chrono::steady_clock::now() - began) / std::chrono::seconds(10);
  ::kill(server.Pid(), SIGTERM);  // the last count comes when the registration is gone
  EXPECT_TRUE(server.WaitForLine("stopped")) << ServerErrors();
  const std::regex leftOut("left out (\\d+) more reports of refused or broken handshakes");
  std::size_t written = 0;
  std::size_t counted = 0;
  EXPECT_TRUE(Eventually([&] {
    const std::string errors = ServerErrors();
    written = Occurrences(errors, "magic bytes");
    counted = 0;
    for (std::sregex_iterator it(errors.begin(), errors.end(), leftOut), end; it != end; ++it) {
      counted += std::stoul((*it)[1]);
    }
    return written + counted == 30;
  })) << written
      << " written, " << counted << " counted:\n"
      << ServerErrors();
  EXPECT_GE(written, 10u) << ServerErrors();
  EXPECT_LE(written, 10u * static_cast<std::size_t>(windows)) << windows << " windows:\n"
                                                              << ServerErrors();
}

// Without XDG_RUNTIME_DIR a client of user U looks in /tmp/brenn-U, which any user can make first.
TEST_F(ASocketService, RefusesAnImpostorWhoMadeTheDefaultDirectoryFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  const std::string dir = "/tmp/brenn-65533";  // the default of the client below, user 65533
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  StartServer({{"BRENN_RUNTIME_DIR", dir}, {"BRENN_ALLOWED_UIDS", "*"}}, AsNobody());
  Child client({"hold", kService, "1"},
               {{"BRENN_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}},
               root_ + "/holder.err", AsUser(65533));
  EXPECT_EQ(client.WaitForExit(), 3);
  EXPECT_THAT(ReadFile(root_ + "/holder.err"),
              HasSubstr("cannot trust the runtime directory " + dir + ": it belongs to user id " +
                        std::to_string(kNobody)));
  children_.clear();
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Another user who made /tmp/brenn-<uid> first kept the real server from starting, and the
// refusal said only whose the directory was. The default is $XDG_RUNTIME_DIR/brenn where that
// is set, for the server and its clients alike; the refusal says what to do.
TEST_F(ASocketService, ServesInItsUsersRuntimeDirectoryWhateverAnotherUserMadeInTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  // Another uid than the impostor test's: both may run at once, and each removes its directory.
  const std::string squatted = "/tmp/brenn-65532";
  std::system(("rm -rf '" + squatted + "'").c_str());
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  ASSERT_EQ(::chown(squatted.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string xdg = root_ + "/user-65532";
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(::chown(xdg.c_str(), 65532, 65532), 0);

  Child refused({"serve", kService},
                {{"BRENN_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}},
                root_ + "/refused.err", AsUser(65532));
  EXPECT_EQ(refused.WaitForExit(), 3);
  EXPECT_THAT(
      ReadFile(root_ + "/refused.err"),
      testing::AllOf(HasSubstr("the runtime directory " + squatted + " belongs to user id 65534"),
                     HasSubstr("Remove it"), HasSubstr("BRENN_RUNTIME_DIR")));

  const std::map<std::string, std::optional<std::string>> session = {
      {"BRENN_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", xdg}};
  StartServer(session, AsUser(65532));
  Child client({"hold", kService, "1"}, session, root_ + "/holder.err", AsUser(65532));
  EXPECT_TRUE(client.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
  children_.clear();
  std::system(("rm -rf '" + squatted + "'").c_str());
}

TEST_F(ASocketService, RefusesARuntimeDirectoryOthersCanWriteToAndFollowsOnlyATrustedLink) {
  StartServer();
  const std::string open = root_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(runtimeDir_.c_str(), (root_ + "/good").c_str()), 0);
  ASSERT_EQ(::symlink(open.c_str(), (root_ + "/bad").c_str()), 0);
  struct Case {
    std::string dir;
    std::string refusal;  // empty: connects
  };
  const Case cases[] = {
      {runtimeDir_, ""},
      {root_ + "/good", ""},
      {open, "cannot trust the runtime directory " + open + ": it is writable by group or others"},
      {root_ + "/bad", "the directory it links to is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Set("BRENN_RUNTIME_DIR", c.dir.c_str());
    if (c.refusal.empty()) {
      EXPECT_EQ(Root(Connect())->IntCall(kAdd, {2, 2}), 4);
    } else {
      EXPECT_THAT(ErrorOf([this] { Connect(); }), HasSubstr(c.refusal));
    }
  }
}

TEST_F(ASocketService, SharedWithOtherUsersAdmitsThemByTheirCredentialsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
    bool admitted;
    mode_t dirMode;
  };
  const Case cases[] = {
      {"a private server", {}, false, 0700},
      {"its user admitted", {{"BRENN_ALLOWED_UIDS", "0,65534"}}, true, 0755},
      {"its group admitted",
       {{"BRENN_ALLOWED_UIDS", "0"}, {"BRENN_ALLOWED_GIDS", "65534"}},
       true,
       0755},
      {"another user admitted", {{"BRENN_ALLOWED_UIDS", "0,65533"}}, false, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + runtimeDir_ + "'").c_str());
    Child& server = StartServer(c.environment);
    struct stat info {};
    ASSERT_EQ(::stat(runtimeDir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.dirMode);
    ASSERT_EQ(::stat(SocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.dirMode == 0755 ? 0666u : 0600u);
    Child client({"hold", kService, "1"}, {}, root_ + "/holder.err", AsNobody());
    const std::string refused =
        "user id 65534 (pid " + std::to_string(client.Pid()) + ") is not admitted";
    if (c.admitted) {
      EXPECT_TRUE(client.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
    } else {
      EXPECT_EQ(client.WaitForExit(), 3);
    }
    // A shared server refuses by credentials, and says so; a private one is out of reach.
    if (!c.admitted && c.dirMode == 0755) {
      EXPECT_TRUE(Eventually([&] { return ServerErrors().find(refused) != std::string::npos; }))
          << ServerErrors();
    }
    server.Kill();
    children_.clear();
  }
}

// A server removes the socket it made when it stops, and serves on a socket passed to it (socket
// activation) without making one, leaving that one to whoever made it.
TEST_F(ASocketService, RemovesItsOwnSocketWhenItStopsAndServesOnAPassedOneLeavingIt) {
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "a socket passed to it" : "its own socket");
    std::system(("rm -rf '" + runtimeDir_ + "'").c_str());
    std::map<std::string, std::optional<std::string>> environment;
    Launch launch;
    const std::string elsewhere = root_ + "/elsewhere";
    if (passed) {
      ASSERT_EQ(::mkdir(runtimeDir_.c_str(), 0700), 0);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      raw_.push_back(listener);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      SocketPath().copy(address.sun_path, sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listener, 16), 0);
      // As a service manager starts it: the socket as descriptor 3, the variables naming it.
      launch = Launch{{"/bin/sh", "-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\" \"$@\""},
                      listener,
                      {},
                      {}};
      environment = {{"LISTEN_FDS", "1"},
                     {"LISTEN_FDNAMES", "karvi-server.socket"},
                     {"BRENN_RUNTIME_DIR", elsewhere}};
    }
    Child& server = StartServer(environment, launch);
    EXPECT_EQ(Root(Connect())->IntCall(kPid), server.Pid());
    EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0) << "it made a directory of its own";
    ::kill(server.Pid(), SIGTERM);
    EXPECT_TRUE(server.WaitForLine("stopped"));
    EXPECT_EQ(::access(SocketPath().c_str(), F_OK) == 0, passed);
    children_.clear();
  }
}

// Once a registration has ended (unregistered, or its connector destroyed as when a library is
// unloaded), a client accepted before but whose hello has not come is refused at once, and the
// registration's factory is never called again.
TEST_F(ASocketService, RefusesAtOnceAClientWaitingToSayHelloWhenTheRegistrationEnds) {
  struct Ending {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Ending> endings = {
      {"unregistered", [this] { connector_->UnregisterServerImpl(); }},
      {"connector destroyed", [this] { connector_.reset(); }},
  };
  {
    // The runtime's sentinel makes a descriptor of its own for the first connection it keeps
    // (an accepted one is in its keeping before the accept thread goes on, and Unregister joins
    // that thread): one connection first, so that the counts below see only what is counted.
    const auto probe = std::make_shared<Probe>();
    connector_->RegisterServerImpl(kService, false, kInterface, probe.get(),
                                   ProbeStubFactory(probe), {kModule});
    const int before = OpenDescriptors();
    const int fd = RawConnect();
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() >= before + 2; }))
        << before << " before:\n"
        << DescriptorsOpen();
    connector_->UnregisterServerImpl();
    ::close(fd);  // gone before its hello: the server's end goes quietly, and at once
    raw_.pop_back();
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() <= before - 2; }))
        << before << " before:\n"
        << DescriptorsOpen();
  }
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    connector_ = std::make_shared<brenn::Connector>();
    const int start = OpenDescriptors();
    const auto probe = std::make_shared<Probe>();
    const auto made = std::make_shared<std::atomic<int>>(0);
    connector_->RegisterServerImpl(
        kService, false, kInterface, probe.get(),
        [made, inner = ProbeStubFactory(probe)](void* object, int id,
                                                std::shared_ptr<ConnectionHandler> handler) {
          ++*made;
          return inner(object, id, std::move(handler));
        },
        {kModule});
    const int before = OpenDescriptors();
    const int fd = RawConnect();
    // Ours and the server's end: the accept thread has handed it to its reader.
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() >= before + 2; }))
        << before << " before:\n"
        << DescriptorsOpen();

    ending.end();

    // Refused at once, before it has said anything: nothing waits for a hello any more.
    std::string answer;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
    const int error = got < 0 ? errno : 0;
    EXPECT_THAT(answer, HasSubstr("no longer registered"))
        << "the read ended with " << (error ? std::strerror(error) : "the end of the stream");
    EXPECT_EQ(*made, 0);
    ::close(fd);
    raw_.pop_back();
    // The registration and the refused connection give every descriptor back.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= start; }))
        << start << " at the start:\n"
        << DescriptorsOpen();
  }
}

// A client killed with -9 costs the server no descriptor, even while the server's application
// still holds its connection (as the proxy of a listener would); the connection's end is told,
// and calls on it return at once.
TEST_F(ASocketService, FreesTheDescriptorOfAKilledClientWhoseConnectionIsStillHeld) {
  const auto probe = std::make_shared<Probe>();
  std::mutex mutex;
  std::vector<std::shared_ptr<ConnectionHandler>> held;
  connector_->RegisterServerImpl(
      kService, false, kInterface, probe.get(),
      [&, inner = ProbeStubFactory(probe)](void* object, int id,
                                           std::shared_ptr<ConnectionHandler> handler) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(handler);
        return inner(object, id, std::move(handler));
      },
      {kModule});
  const int before = OpenDescriptors();
  const int live = Probe::live;
  children_.push_back(std::make_unique<Child>(std::vector<std::string>{"hold", kService, "3"},
                                              std::map<std::string, std::optional<std::string>>{},
                                              root_ + "/holder.err"));
  Child& holder = *children_.back();
  ASSERT_TRUE(holder.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
  std::shared_ptr<ConnectionHandler> client;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    client = held[0];
  }
  std::atomic<int> ended{0};
  EXPECT_NE(client->AddEndCallback([&] { ++ended; }), 0u);

  holder.Kill();

  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
  // The pipe from the holder's output is all that is left of it.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before + 1; }))
      << OpenDescriptors() << " descriptors, " << before << " before";
  EXPECT_FALSE(client->IsAlive());
  auto request = client->Allocate(9);
  EXPECT_EQ(client->Send(request, true), nullptr);
  EXPECT_LE(Probe::live, live) << "the three objects the holder made are gone";
  client.reset();
  std::lock_guard<std::mutex> lock(mutex);
  held.clear();
}

// A client that asks to be told when its connection ends is told at once when the server dies,
// not only at its next call: the runtime reads for it.
TEST_F(ASocketService, TellsAClientAtOnceWhenItsServerIsKilled) {
  Child& server = StartServer();
  const auto handler = Connect();
  EXPECT_EQ(Root(handler)->IntCall(kAdd, {1, 2}), 3);
  std::atomic<int> ended{0};
  EXPECT_NE(handler->AddEndCallback([&] { ++ended; }), 0u);

  server.Kill();

  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_FALSE(handler->IsAlive());
}

// Latencies in snapshots are nanoseconds on both sides, whatever the runtime's timer counts in:
// a method that sleeps 50 ms shows about 50 ms where it was called and where it was served.
TEST_F(ASocketService, TimesCallsWhereTheyAreMadeAndWhereTheyAreServed) {
  StartServer();
  const auto handler = Connect();
  const auto root = Root(handler);
  constexpr int kSleepMs = 50;
  // Each call as long as it took here, around it.
  std::vector<std::uint64_t> tookNs;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(root->IntCall(kSleep, {kSleepMs}), kSleepMs);
    tookNs.push_back(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
  }
  ASSERT_EQ(root->IntCall(kAdd, {1, 2}), 3);
  std::sort(tookNs.begin(), tookNs.end());
  const std::uint64_t medianTookNs = tookNs[1];

  const auto check = [medianTookNs](const brenn::ConnectionInfo& connection, bool served) {
    const brenn::MethodStats* sleep = nullptr;
    for (const brenn::MethodStats& method : connection.methods) {
      if (method.methodId == kSleep && method.served == served) sleep = &method;
    }
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->calls, 3u);
    // The bucket of a percentile is within an eighth of its values. A loaded machine oversleeps,
    // though not by the factor of a timer's ticks per nanosecond (two and more); one that makes
    // the calls themselves take longer, measured around them here, allows half as much again
    // (the serving side stops its clock after writing the reply, and may be descheduled there).
    constexpr std::uint64_t kNs = kSleepMs * 1000000ULL;
    EXPECT_GE(sleep->p50Ns, kNs - kNs / 8);
    EXPECT_LE(sleep->p50Ns, std::max(kNs * 9 / 5, medianTookNs * 3 / 2))
        << medianTookNs << " ns measured";
    EXPECT_GE(sleep->maxNs, kNs);
  };
  const brenn::ProcessSnapshot local = brenn::TakeSnapshot();
  bool sawClient = false;
  for (const brenn::ConnectionInfo& connection : local.connections) {
    if (connection.peer.service != kService || connection.isServer) continue;
    sawClient = true;
    SCOPED_TRACE("the calling side");
    check(connection, false);
  }
  EXPECT_TRUE(sawClient);

  // The serving side counts a call once its reply is on the way: the last one may be missing
  // from a census asked at once. Asked again a few times a second, the rate a user is answered.
  brenn::ProcessSnapshot remote;
  bool asked = false;
  EXPECT_TRUE(Eventually([&] {
    if (asked) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    asked = true;
    remote = brenn::CensusOfService(kService);
    if (remote.connections.size() != 1u) return false;
    for (const brenn::MethodStats& method : remote.connections[0].methods) {
      if (method.methodId == kSleep && method.served) return method.calls >= 3u;
    }
    return false;
  })) << brenn::SnapshotText(remote);
  ASSERT_EQ(remote.connections.size(), 1u);
  EXPECT_EQ(remote.connections[0].peer.pid, static_cast<long>(::getpid()));
  SCOPED_TRACE("the serving side");
  check(remote.connections[0], true);
}

}  // namespace
}  // namespace sockettest

namespace sockettest {
namespace {

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t U32At(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool ReadAll(int fd, unsigned char* into, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) return false;
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Does a client's handshake without any module on `fd`, as a census asker does; true when the
// server accepted it.
bool HelloForCensus(int fd) {
  std::string body;
  PutU32(body, 16u << 20);
  body += std::string("\x00\x00", 2);  // no module, no checksum
  std::string hello("BRNC\x01\x00", 6);
  hello += static_cast<char>(body.size());
  hello += '\0';
  hello += body;
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    return false;
  }
  unsigned char header[8];
  if (!ReadAll(fd, header, sizeof header)) return false;
  std::vector<unsigned char> answer(header[6] | header[7] << 8);
  return ReadAll(fd, answer.data(), answer.size()) && !answer.empty() && answer[0] == 0;
}

struct Answer {
  int kind = 0;
  std::size_t payloadBytes = 0;
};

// Sends `count` census requests at once and reads their answers.
std::vector<Answer> PipelinedCensus(int fd, int count) {
  std::string requests;
  for (int i = 1; i <= count; ++i) {
    PutU32(requests, 5);
    requests += '\x06';
    PutU32(requests, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::vector<Answer> answers;
  for (int i = 0; i < count; ++i) {
    unsigned char header[9];
    if (!ReadAll(fd, header, sizeof header)) break;
    std::vector<unsigned char> payload(U32At(header) - 5);
    if (!ReadAll(fd, payload.data(), payload.size())) break;
    answers.push_back(Answer{header[4], payload.size()});
  }
  return answers;
}

// A census was built whole before its size was looked at, and charged to nothing: one
// connection holding many objects made every census request cost the server megabytes, and a
// census over the asker's frame limit got no answer at all. Past its limit (the asker's frame
// limit or the server's census limit) the answer is now a summary that says what it left out.
TEST_F(ASocketService, AnswersACensusWithinItsLimitSayingWhatItLeftOut) {
  struct Case {
    const char* name;
    const char* serverLimit;  // BRENN_CENSUS_MAX_BYTES of the server
    const char* clientLimit;  // BRENN_MAX_FRAME_BYTES of the asker
    std::size_t limit;
  };
  const Case cases[] = {
      {"the default limit", nullptr, nullptr, 4u << 20},
      {"the asker's frame limit", nullptr, "16384", 16384 - 5},
      {"a small census limit", "2048", nullptr, 2048},
  };
  constexpr int kObjects = 1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child& server =
        StartServer({{"BRENN_CENSUS_MAX_BYTES",
                      c.serverLimit ? std::optional<std::string>(c.serverLimit) : std::nullopt}});
    const auto holder = Connect();
    const auto root = Root(holder);
    for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(root->IntCall(kMakeObject).has_value());
    const auto idle = Connect();
    ScopedEnvironment frames("BRENN_MAX_FRAME_BYTES", c.clientLimit);
    brenn::ProcessSnapshot census;
    ASSERT_NO_THROW(census = brenn::CensusOfService(kService)) << ServerErrors();
    EXPECT_LE(brenn::SnapshotJson(census).size(), c.limit);
    std::uint64_t shownOrLeftOut = census.leftOut.connections;
    for (const brenn::ConnectionInfo& connection : census.connections) {
      ++shownOrLeftOut;
      EXPECT_LE(connection.stubs.size(), brenn::kCensusObjects);
      if (connection.stubs.size() + connection.stubsLeftOut > 1) {
        EXPECT_EQ(connection.stubs.size() + connection.stubsLeftOut, kObjects + 1u);
      }
    }
    EXPECT_EQ(shownOrLeftOut, 2u);
    const std::string text = brenn::SnapshotText(census);
    EXPECT_EQ(census.leftOut.limitBytes, c.limit);
    if (c.limit < (1u << 20)) {
      EXPECT_THAT(text, HasSubstr("not shown"));
    } else {
      ASSERT_EQ(census.connections.size(), 2u);
      EXPECT_EQ(census.connections[0].stubs.size(), brenn::kCensusObjects);
      EXPECT_EQ(census.connections[0].stubsLeftOut, kObjects + 1 - brenn::kCensusObjects);
      EXPECT_FALSE(census.leftOut.Any());
      EXPECT_FALSE(census.totals.empty());
    }
    server.Kill();
    children_.clear();
  }
}

// Each census request was answered in full on its own reader: 8 peers pipelining 8 requests
// each had the server build 64 answers at once. A connection now has one census answered at a
// time (the others get a no-reply at once), and a user a few a second.
TEST_F(ASocketService, AnswersOneCensusAtATimePerConnectionAndAFewASecondPerUser) {
  StartServer();
  const int pipelining = RawConnect();
  ASSERT_TRUE(HelloForCensus(pipelining));
  const std::vector<Answer> answers = PipelinedCensus(pipelining, 8);
  ASSERT_EQ(answers.size(), 8u);
  int replies = 0;
  for (const Answer& answer : answers) {
    EXPECT_TRUE(answer.kind == 2 || (answer.kind == 3 && answer.payloadBytes == 0));
    replies += answer.kind == 2 ? 1 : 0;
  }
  EXPECT_GE(replies, 1);

  // One request per connection, one connection after the other: what a user may ask for in a
  // burst and then a second.
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  constexpr int kAsked = 40;
  for (int i = 0; i < kAsked; ++i) {
    const int fd = RawConnect();
    ASSERT_TRUE(HelloForCensus(fd));
    const std::vector<Answer> one = PipelinedCensus(fd, 1);
    ASSERT_EQ(one.size(), 1u);
    answered += one[0].kind == 2 ? 1 : 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(answered, 10 - replies + static_cast<int>(10 * seconds) + 1);
  if (seconds < 2.0) {
    EXPECT_LT(answered, kAsked);  // later, the allowance may have grown to it
  }
  EXPECT_GE(answered, 1);
}

TEST_F(ASocketService, KeepsItsLastSlotsForItsOwnUserAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  StartServer({{"BRENN_MAX_CONNECTIONS", "4"}, {"BRENN_ALLOWED_UIDS", "0,65534"}});
  std::vector<std::unique_ptr<Child>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Child>(std::vector<std::string>{"hold", kService, "1"},
                                             std::map<std::string, std::optional<std::string>>{},
                                             root_ + "/holder.err", AsNobody()));
    ASSERT_TRUE(others.back()->WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
  }
  Child refused({"hold", kService, "1"}, {}, root_ + "/refused.err", AsNobody());
  EXPECT_EQ(refused.WaitForExit(), 3);
  EXPECT_THAT(ReadFile(root_ + "/refused.err"),
              HasSubstr("is full: its last 1 of 4 connections are kept for its own user and root"));
  const auto own = Connect();
  EXPECT_EQ(Root(own)->IntCall(kAdd, {2, 2}), 4);
}

// A client that gave up waiting for a stopped server (karvictl --timeout) stayed in the
// server's census for good once the server went on: its handshake failed on the last write, after
// object id 0 was made for it, and nothing closed the connection that this object held.
TEST_F(ASocketService, ForgetsAClientThatLeftBeforeItsHandshakeWasAnswered) {
  Child& server = StartServer();
  ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    SocketPath().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::string body;
    PutU32(body, 16u << 20);
    body += std::string("\x00\x00", 2);
    std::string hello("BRNC\x01\x00", 6);
    hello += static_cast<char>(body.size());
    hello += '\0';
    ASSERT_EQ(::send(fd, (hello + body).data(), hello.size() + body.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size() + body.size()));
    ::close(fd);  // gone before the server answers
  }
  ASSERT_EQ(::kill(server.Pid(), SIGCONT), 0);
  // Asked a few times a second: the server answers a user's census requests at that rate.
  brenn::ProcessSnapshot census;
  EXPECT_TRUE(Eventually([&census] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    census = brenn::CensusOfService(kService);
    return census.connections.empty();
  })) << brenn::SnapshotText(census);
}

// A second user admitted to a shared service saw root's clients in its census: their pids,
// programs and methods. A peer of another user now sees only its own connections, and none of
// the process's totals; the server's own user and root see everything.
TEST_F(ASocketService, ShowsAPeerOfAnotherUserOnlyItsOwnConnectionsInTheCensus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  StartServer({{"BRENN_ALLOWED_UIDS", "0,65534"}});
  const auto own = Connect();
  ASSERT_EQ(Root(own)->IntCall(kAdd, {1, 2}), 3);
  Child other({"hold", kService, "1"}, {}, root_ + "/holder.err", AsNobody());
  ASSERT_TRUE(other.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");

  Child census({"census", kService}, {}, root_ + "/census.err", AsNobody());
  EXPECT_TRUE(census.WaitForLine("census uids 65534 totals 0")) << ReadFile(root_ + "/census.err");

  const brenn::ProcessSnapshot all = brenn::CensusOfService(kService);
  std::vector<long> uids;
  for (const brenn::ConnectionInfo& connection : all.connections) {
    uids.push_back(connection.peer.uid);
  }
  // The asking child's own connection may still be there until the server sees it go.
  EXPECT_THAT(uids, testing::IsSupersetOf({0L, 65534L}));
  EXPECT_FALSE(all.totals.empty());
}

}  // namespace
}  // namespace sockettest

namespace sockettest {
namespace {

// This process's connection to the probe as the census shows it, and the probe's connection to
// it (empty where there is none).
struct BothEnds {
  brenn::ConnectionInfo ours;
  brenn::ConnectionInfo probes;
};

BothEnds CensusOfBothEnds() {
  BothEnds ends;
  for (brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
    if (connection.peer.service == kService && !connection.isServer) {
      ends.ours = std::move(connection);
    }
  }
  brenn::ProcessSnapshot remote = brenn::CensusOfService(kService);
  if (!remote.connections.empty()) ends.probes = std::move(remote.connections[0]);
  return ends;
}

// Both ends once the probe's count of the frames it sent has caught up with what this side read:
// the probe counts a reply once it is written, so a census asked at once may miss the last one.
// Asked a few times a second, the rate a user is answered.
BothEnds SettledCensusOfBothEnds() {
  BothEnds ends;
  bool asked = false;
  EXPECT_TRUE(Eventually([&] {
    if (asked) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    asked = true;
    ends = CensusOfBothEnds();
    return ends.probes.framesOut == ends.ours.framesIn;
  })) << "the probe sent "
      << ends.probes.framesOut << " frames, this side read " << ends.ours.framesIn;
  return ends;
}

// The transport the census shows for this process's connection to the probe, and for the
// probe's connection to it.
std::pair<std::string, std::string> Transports() {
  const BothEnds ends = CensusOfBothEnds();
  return {ends.ours.peer.transport, ends.probes.peer.transport};
}

struct SharedMemoryCase {
  const char* name;
  const char* client;  // BRENN_SHM of each side
  const char* server;
  const char* transport;
};

TEST_F(ASocketService, CarriesItsFramesInSharedMemoryOnlyWhereBothSidesHaveItOn) {
  const SharedMemoryCase cases[] = {{"both on", "on", "on", "shm"},
                                    {"the client alone", "on", "off", "socket"},
                                    {"the server alone", "off", "on", "socket"},
                                    {"neither", "off", "off", "socket"}};
  for (const SharedMemoryCase& each : cases) {
    SCOPED_TRACE(each.name);
    children_.clear();
    Set("BRENN_SHM", each.client);
    StartServer({{"BRENN_SHM", each.server}});
    const auto handler = Connect();
    const auto root = Root(handler);
    EXPECT_EQ(root->IntCall(kAdd, {2, 3}), 5);
    const std::string text(100, 't');
    const auto echoed = root->Call(kEcho, {}, &text);
    ASSERT_NE(echoed, nullptr);
    EXPECT_EQ(brenn::StringMarshaller::Decode(echoed, handler), text);
    // Each end shows the channel, the frames each way (small ones: all through the rings where
    // there are rings) and the shared memory it maps.
    const BothEnds ends = SettledCensusOfBothEnds();
    const bool shared = std::string(each.transport) == "shm";
    for (const brenn::ConnectionInfo* end : {&ends.ours, &ends.probes}) {
      SCOPED_TRACE(end == &ends.ours ? "this side" : "the probe's side");
      EXPECT_EQ(end->peer.transport, each.transport);
      EXPECT_GE(end->framesOut, 2u);
      EXPECT_GE(end->framesIn, 2u);
      EXPECT_EQ(end->shmFramesOut, shared ? end->framesOut : 0u);
      EXPECT_EQ(end->shmFramesIn, shared ? end->framesIn : 0u);
      EXPECT_EQ(end->shmBytes, shared ? brenn::shm::RegionLayout{}.TotalBytes() : 0u);
    }
    EXPECT_EQ(ends.ours.framesOut, ends.probes.framesIn);
  }
}

// Frames larger than the ring go on the socket behind a marker in the ring; from many threads
// at once, small and large frames each way, every reply must be its own call's.
TEST_F(ASocketService, KeepsFramesLargerThanTheRingInOrderAmongSmallOnes) {
  Set("BRENN_SHM", "on");
  Set("BRENN_SHM_RING_BYTES", "4096");
  StartServer({{"BRENN_SHM", "on"}, {"BRENN_SHM_RING_BYTES", "4096"}});
  const auto handler = Connect();
  ASSERT_EQ(Transports().first, "shm");
  const auto root = Root(handler);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t sizes[] = {10, 5000, 100, 20000, 4080, 4100};
      for (int i = 0; i < 40; ++i) {
        const std::string text(sizes[(t + i) % 6], static_cast<char>('a' + (t + i) % 26));
        const auto echoed = root->Call(kEcho, {}, &text);
        if (!echoed || brenn::StringMarshaller::Decode(echoed, handler) != text) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(root->IntCall(kAdd, {1, 1}), 2);
  // The large frames went on the socket each way; the census counts them among all the frames
  // but not among those through shared memory, and shows the small region.
  const BothEnds ends = SettledCensusOfBothEnds();
  for (const brenn::ConnectionInfo* end : {&ends.ours, &ends.probes}) {
    SCOPED_TRACE(end == &ends.ours ? "this side" : "the probe's side");
    EXPECT_GT(end->shmFramesOut, 0u);
    EXPECT_GT(end->shmFramesIn, 0u);
    EXPECT_LT(end->shmFramesOut, end->framesOut);
    EXPECT_LT(end->shmFramesIn, end->framesIn);
    EXPECT_EQ(end->shmBytes, brenn::shm::RegionLayout{4096}.TotalBytes());
  }
  EXPECT_EQ(ends.ours.framesOut, ends.probes.framesIn);
  EXPECT_EQ(ends.ours.shmFramesOut, ends.probes.shmFramesIn);
}

}  // namespace
}  // namespace sockettest
