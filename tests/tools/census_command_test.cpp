// karvictl census against a running karvi-server, and a client's own snapshot on SIGUSR1: the
// tables a person reads to find who holds what, seen from outside the processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvitest/other_user.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "metrics.h"

namespace {

using karvi_tools_test::Karvictl;
using karvi_tools_test::Outcome;
using karvi_tools_test::Server;
using karvi_tools_test::WaitFor;
using testing::HasSubstr;
using testing::Not;
using Json = nlohmann::json;

// (interface, count) of a connection's stubs or proxies.
std::multiset<std::string> Interfaces(const Json& objects) {
  // A multiset keeps one entry per object, so two Resource stubs stay two. A set would merge them,
  // and a lost or doubled listener would go unseen.
  std::multiset<std::string> names;
  for (const Json& object : objects) names.insert(object.at("interface").get<std::string>());
  return names;
}

// Takes the first entry with that name, whatever its direction. The result points into
// `connection`, so the document it came from must outlive it; it is null when the method was not
// recorded, and callers assert on that before they dereference.
const Json* Method(const Json& connection, const std::string& name) {
  for (const Json& method : connection.at("methods")) {
    if (method.at("name") == name) return &method;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so each starts with a server of its own. The
// exact call counts below rely on that.
class AServerUnderCensus : public testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  Json census() {
    const Outcome run = Karvictl({"census", "--json"});
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed run is
    // therefore recorded and the code goes on to parse whatever was printed.
    EXPECT_EQ(run.code, 0) << run.err;
    // With exceptions off, malformed output gives a discarded value instead of a throw. Callers
    // check is_discarded() first, since at() on such a value does throw.
    return Json::parse(run.out, nullptr, false);
  }
  Server server_;
};

TEST_F(AServerUnderCensus, ShowsAWatcherWithItsListenersUntilItIsKilled) {
  ASSERT_EQ(Karvictl({"mkres", "/", "--id", "1"}).code, 0);
  auto watch = karvi_tools_test::StartKarvictl({"watch", "/1"}, server_.dir() + "/watch");
  // The watch starts in its own process, so the census has to wait for this line; taken earlier,
  // it could miss the connection or some of its listeners.
  ASSERT_TRUE(WaitFor([&] { return watch->err().find("watching /1") != std::string::npos; }));

  const Json seen = census();
  ASSERT_FALSE(seen.is_discarded());
  EXPECT_EQ(seen.at("executable"), "karvi-server");
  // Has to be fatal: the next line indexes element 0, which is undefined behaviour on an empty
  // const array.
  ASSERT_EQ(seen.at("connections").size(), 1u) << seen.dump(1);  // the asker is not in it
  const Json& watcher = seen.at("connections")[0];
  EXPECT_EQ(watcher.at("side"), "server");
  EXPECT_EQ(watcher.at("peer").at("pid"), watch->pid());
  EXPECT_EQ(watcher.at("peer").at("uid"), static_cast<long>(::getuid()));
  EXPECT_EQ(watcher.at("peer").at("executable"), "karvictl");
  EXPECT_EQ(watcher.at("peer").at("service"), "KARVI");
  EXPECT_EQ(watcher.at("peer").at("transport"), "socket");
  // Its frames each way, over the socket alone: a request and an answer per call at least.
  EXPECT_GE(watcher.at("frames_in"), 5);
  // Five is the sum of the calls checked further down: 1 registerClient + 2 getResourceByPath + 2
  // notifyResourceRequest39. It is a lower bound, so further calls by the watch do not break it.
  EXPECT_GE(watcher.at("frames_out"), 5);
  for (const char* shared : {"shm_frames_out", "shm_frames_in", "shm_bytes"}) {
    EXPECT_EQ(watcher.at(shared), 0) << shared;
  }
  // The watch listens on /1 and, to hear of its removal, on its parent, the root.
  EXPECT_EQ(Interfaces(watcher.at("stubs")),
            (std::multiset<std::string>{"Persist", "ServerSession", "Resource", "Resource"}));
  EXPECT_EQ(Interfaces(watcher.at("proxies")),
            (std::multiset<std::string>{"NotifyAttribute", "NotifyResource", "NotifyResource"}));
  // Two lookups and two registrations because the watch deals with two resources, /1 and the root.
  // These counts are exact, so a repeated call would fail here.
  for (const auto& [name, calls] : {std::pair{"Persist.registerClient", 1},
                                    {"ServerSession.getResourceByPath", 2},
                                    {"Resource.notifyResourceRequest39", 2}}) {
    SCOPED_TRACE(name);
    const Json* method = Method(watcher, name);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->at("direction"), "in");
    EXPECT_EQ(method->at("calls"), calls);
    EXPECT_GT(method->at("max_ns"), 0);
  }

  // The kernel closes the killed watcher's socket: the server's connection ends with it, and
  // with it the listeners it held.
  watch->signal(SIGKILL);
  // Death by a signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(watch->wait(), 128 + SIGKILL);
  // Declared outside the polling lambda so that the last table seen can be printed if the wait
  // fails.
  Json after;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Each try runs a whole karvictl. Its exit code is checked inside census(), so a single
        // failed run fails the test even if a later try finds the table empty.
        after = census();
        return !after.is_discarded() && after.at("connections").empty();
      },
      2))
      << after.dump(1);
}

TEST_F(AServerUnderCensus, PrintsTheTableWithoutAnyValue) {
  // Every value written below begins with this marker, so one search for MARKER covers the secret
  // and the plain attribute, their first values and their replacements.
  const std::string marker = "MARKER-77c1";
  ASSERT_EQ(Karvictl({"mkres", "/", "--id", "1"}).code, 0);
  ASSERT_EQ(Karvictl({"mkattr", "/1", "5", marker, "--secret"}).code, 0);
  ASSERT_EQ(Karvictl({"set", "/1", "5", marker + "-2", "--secret"}).code, 0);
  ASSERT_EQ(Karvictl({"mkattr", "/1", "6", marker + "-3"}).code, 0);
  auto watch = karvi_tools_test::StartKarvictl({"watch", "/1"}, server_.dir() + "/watch");
  ASSERT_TRUE(WaitFor([&] { return watch->err().find("watching /1") != std::string::npos; }));
  // Written only once the watch is listening, so that a value also travels through a listener call
  // before the table is printed.
  ASSERT_EQ(Karvictl({"set", "/1", "6", marker + "-4"}).code, 0);

  const Outcome table = Karvictl({"census"});
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("peer: pid " + std::to_string(watch->pid())));
  EXPECT_THAT(table.out, HasSubstr("NotifyAttribute"));
  EXPECT_THAT(table.out, HasSubstr("Resource.notifyAttributeRequest37 (37)"));
  EXPECT_THAT(table.out, HasSubstr("p99"));
  // The readable table and the JSON form are both searched, on both output streams. Here --json
  // stands before the command, elsewhere after it; both orders have to work.
  for (const Outcome& run : {table, Karvictl({"--json", "census"})}) {
    EXPECT_THAT(run.out, Not(HasSubstr("MARKER")));
    EXPECT_THAT(run.err, Not(HasSubstr("MARKER")));
  }
}

TEST_F(AServerUnderCensus, IsCountedAgainOnEveryTickOfAWatch) {
  auto watch =
      karvi_tools_test::StartKarvictl({"--json", "census", "--watch", "1"}, server_.dir() + "/iw");
  ASSERT_TRUE(WaitFor([&] {
    const std::string out = watch->out();
    // Each table is one line, so counting newlines counts finished tables and leaves out one still
    // being written.
    return std::count(out.begin(), out.end(), '\n') >= 2;
  }));
  watch->signal(SIGTERM);
  // SIGTERM is the normal way to end this watch: it exits with 0, not with 128 + 15 = 143. Only
  // after this wait is the output complete and ready to be read.
  EXPECT_EQ(watch->wait(), 0);
  std::istringstream lines(watch->out());
  int tables = 0;
  for (std::string line; std::getline(lines, line); ++tables) {
    const Json table = Json::parse(line, nullptr, false);
    // A last line cut short by the signal would not parse and would fail here.
    ASSERT_FALSE(table.is_discarded()) << line;
    EXPECT_EQ(table.at("executable"), "karvi-server");
  }
  EXPECT_GE(tables, 2);
}

// promtool (Debian's prometheus package) from the PATH, or "" when it is not there.
std::string Promtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  // Splits at the colons. An empty entry is skipped, so "/usr/bin::/opt" tries just /usr/bin and
  // /opt.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/promtool").c_str(), X_OK) == 0) {
      return dir + "/promtool";
    }
  }
  return "";
}

// What `promtool check metrics` says of the metrics in `file`: "" when it accepts them.
std::string PromtoolComplaints(const std::string& promtool, const std::string& file) {
  // promtool reads the metrics from its standard input, which is why `file` is passed again as the
  // last argument.
  karvi_tools_test::Child check(promtool, {"check", "metrics"}, file + ".promtool", file);
  const int code = check.wait(20);
  return code == 0 ? "" : "exit " + std::to_string(code) + ": " + check.out() + check.err();
}

// The value of the sample `series` (name and labels, as written) in metrics `text`, or -1.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the whole series name match: "karvi_x" does not find the line
    // "karvi_x_total 3". Lines starting with "# TYPE" never match, as the comparison begins at
    // column 0.
    if (line.compare(0, series.size() + 1, series + " ") == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // No sample expected in these tests is negative, so a missing series fails a check for 0 as well
  // as a check for more than 0.
  return -1;
}

TEST_F(AServerUnderCensus, GivesMetricsThatPrometheusReadsAndThatCountSinceTheStart) {
  const std::string promtool = Promtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  ASSERT_EQ(Karvictl({"mkres", "/", "1"}).code, 0);
  // The failure is intended: exit code 1, yet the command still reaches the server and counts
  // among its calls.
  ASSERT_EQ(Karvictl({"get", "/1:7"}).code, 1);
  const Outcome first = Karvictl({"census", "--format", "openmetrics"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string file = server_.dir() + "/census.prom";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << first.out;
  EXPECT_EQ(PromtoolComplaints(promtool, file), "") << first.out;

  const std::string byPath =
      "karvi_calls_total{method=\"ServerSession.getResourceByPath\",direction=\"in\"}";
  EXPECT_EQ(Sample(first.out, byPath), 2) << first.out;
  EXPECT_GT(Sample(first.out, "karvi_process_uptime_seconds"), 0);
  EXPECT_EQ(Sample(first.out, "karvi_shared_memory_bytes"), 0);
  // Histogram buckets are cumulative, so the +Inf bucket holds every call and must equal the
  // counter above, 2.
  EXPECT_EQ(Sample(first.out,
                   "karvi_call_duration_seconds_bucket{method=\"ServerSession.getResourceByPath\","
                   "direction=\"in\",le=\"+Inf\"}"),
            2);
  EXPECT_THAT(first.out, HasSubstr("# TYPE karvi_call_duration_seconds histogram\n"));
  // The connections of those calls have ended; their calls still count.
  ASSERT_EQ(Karvictl({"ls", "/1"}).code, 0);
  const Outcome second = Karvictl({"census", "--format", "openmetrics"});
  EXPECT_EQ(Sample(second.out, byPath), 3) << second.out;
  // The runs of mkres, get, the first census and ls make 4. A lower bound leaves open whether the
  // census now asking is counted too.
  EXPECT_GE(Sample(second.out, "karvi_connections_total"), 4);
}

TEST(TheMetrics, AddUpTheSharedMemoryOfTheOpenConnections) {
  vornak::duvamo::brenn::ProcessSnapshot snapshot;
  // The middle connection shares nothing and must add nothing: 528384 + 0 + 12288 = 540672.
  for (const std::uint64_t bytes : {528384u, 0u, 12288u}) {
    snapshot.connections.emplace_back();
    snapshot.connections.back().shmBytes = bytes;
  }
  const std::string text = karvi_metrics::PrometheusText(snapshot);
  EXPECT_THAT(text, HasSubstr("# TYPE karvi_shared_memory_bytes gauge\n"));
  EXPECT_EQ(Sample(text, "karvi_shared_memory_bytes"), 528384 + 12288) << text;
  // Without any connection the sample must still be written, as 0; leaving it out would give -1.
  EXPECT_EQ(Sample(karvi_metrics::PrometheusText({}), "karvi_shared_memory_bytes"), 0);
}

TEST(AServerWithAMetricsFile, RewritesItForTheTextfileCollector) {
  const std::string promtool = Promtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  Server server;
  const std::string file = server.dir() + "/karvi.prom";
  server.start({"--metrics-file", file, "--metrics-interval-ms", "50"});
  ASSERT_EQ(Karvictl({"mkres", "/", "1"}).code, 0);
  const std::string made =
      "karvi_calls_total{method=\"Resource.createChildResource\",direction=\"in\"}";
  std::string text;
  EXPECT_TRUE(WaitFor([&] {
    text = karvi_tools_test::ReadFile(file);
    // Until the file exists and a rewrite includes the call, Sample gives -1 and the wait goes on.
    return Sample(text, made) == 1;
  })) << text;
  // promtool opens the file itself and may meet a later rewrite than `text`, so each version has
  // to be valid, not just the one read above.
  EXPECT_EQ(PromtoolComplaints(promtool, file), "") << text;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask removes the file type bits. A collector running as another user needs the read bit
  // for others.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(AServerWithNoCensus, IsReportedWithItsService) {
  Server server;  // never started: nothing listens
  const Outcome run = Karvictl({"census"});
  EXPECT_EQ(run.code, 4);
  EXPECT_THAT(run.err, HasSubstr("cannot take the census of the service KARVI"));
}

// Another user reaches the socket once the directory lets them; whether the server answers is
// decided by the same admission as for any client.
TEST(ACensusRequest, PassesTheSameAdmissionAsAnyClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run karvictl as another user";
  struct Case {
    const char* name;
    const char* allowedUids;  // the server's BRENN_ALLOWED_UIDS
    int code;
    const char* says;
  };
  for (const Case& c : {Case{"refused", nullptr, 4, "user id 65534 is not admitted"},
                        Case{"admitted", "0,65534", 0, ""}}) {
    SCOPED_TRACE(c.name);
    if (c.allowedUids != nullptr) {
      setenv("BRENN_ALLOWED_UIDS", c.allowedUids, 1);
    } else {
      // Clears a value inherited from the caller's environment too, so that the refused case runs
      // with the server's default.
      unsetenv("BRENN_ALLOWED_UIDS");
    }
    Server server;
    server.start();
    // The server took its environment when it started. Clearing the variable now keeps it from the
    // processes started later and from the next case.
    unsetenv("BRENN_ALLOWED_UIDS");
    // Search permission on both directories and write permission on the socket let the other user
    // connect. A refusal then comes from the server's admission, not from the file system.
    ASSERT_EQ(::chmod(server.dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(server.runtimeDir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod((server.runtimeDir() + "/KARVI").c_str(), 0666), 0);
    // A copy the other user can read, wherever the build lies.
    const auto command = karvitest::CommandAsUser(
        karvitest::PlaceForOtherUsers(KARVICTL_PATH, server.dir() + "/bin"), 65534,
        {"--json", "census"});
    karvi_tools_test::Child other(command[0], {command.begin() + 1, command.end()},
                                  server.dir() + "/other");
    EXPECT_EQ(other.wait(20), c.code) << other.err();
    EXPECT_THAT(other.err(), HasSubstr(c.says));
    if (c.code == 0) {
      EXPECT_THAT(other.out(), HasSubstr("\"executable\":\"karvi-server\""));
    }
  }
}

// A client's own table: with BRENN_CENSUS_FILE set, SIGUSR1 makes the runtime write it.
TEST(AClientProcess, WritesItsSnapshotOnSigusr1) {
  Server server;
  server.start();
  ASSERT_EQ(Karvictl({"mkres", "/", "--id", "1"}).code, 0);
  const std::string file = server.dir() + "/snapshot.json";
  // Set only around the start of the watch: the server is already running and does not get it, and
  // later children do not either.
  setenv("BRENN_CENSUS_FILE", file.c_str(), 1);
  auto watch = karvi_tools_test::StartKarvictl({"watch", "/1"}, server.dir() + "/watch");
  unsetenv("BRENN_CENSUS_FILE");
  // SIGUSR1 kills a process that has no handler for it, so the signal waits until the client is
  // known to be up.
  ASSERT_TRUE(WaitFor([&] { return watch->err().find("watching /1") != std::string::npos; }));
  watch->signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return ::access(file.c_str(), R_OK) == 0; })) << watch->err();
  EXPECT_TRUE(watch->running());

  // Read as soon as the file is visible, so it must be complete by then; half a snapshot would not
  // parse.
  const Json snapshot = Json::parse(karvi_tools_test::ReadFile(file), nullptr, false);
  ASSERT_FALSE(snapshot.is_discarded());
  EXPECT_EQ(snapshot.at("pid"), watch->pid());
  ASSERT_EQ(snapshot.at("connections").size(), 1u);
  const Json& connection = snapshot.at("connections")[0];
  EXPECT_EQ(connection.at("side"), "client");
  EXPECT_EQ(connection.at("peer").at("executable"), "karvi-server");
  // The listeners are the client's own objects: its stubs, which the server holds (one on /1,
  // one on the root for /1's removal).
  EXPECT_EQ(Interfaces(connection.at("stubs")),
            (std::multiset<std::string>{"NotifyAttribute", "NotifyResource", "NotifyResource"}));
  // The mirror image of the server's census: what the server lists as stubs for a watch are
  // proxies here, and the other way round.
  EXPECT_EQ(Interfaces(connection.at("proxies")),
            (std::multiset<std::string>{"Persist", "ServerSession", "Resource", "Resource"}));
  const Json* registerClient = Method(connection, "Persist.registerClient");
  ASSERT_NE(registerClient, nullptr);
  // The same call that the server's table shows as "in".
  EXPECT_EQ(registerClient->at("direction"), "out");
  EXPECT_EQ(registerClient->at("calls"), 1);
}

}  // namespace
