// karvictl's output and exit codes against a running karvi-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using karvi_tools_test::Karvictl;
using karvi_tools_test::KarvictlWithInput;
using karvi_tools_test::Outcome;
using karvi_tools_test::Server;
using karvi_tools_test::StartKarvictl;
using karvi_tools_test::WaitFor;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

std::string Line(const std::vector<std::string>& args) {
  std::string line = "karvictl";
  for (const auto& arg : args) {
    line += " " + arg;
  }
  return line;
}

// The bytes of a JSON value as karvictl writes it: "value", or "value_base64" for bytes that are
// not UTF-8.
std::string DecodedValue(const nlohmann::json& json) {
  if (json.contains("value")) {
    return json["value"].get<std::string>();
  }
  const std::string text = json.at("value_base64").get<std::string>();
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    bits = (bits << 6) | static_cast<unsigned int>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

class AKarvictl : public testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome run = Karvictl(args);
    EXPECT_EQ(run.code, 0) << Line(args) << ": " << run.err;
    return run.out;
  }
  std::unique_ptr<karvi_tools_test::Child> watch(const std::vector<std::string>& args) {
    auto child = StartKarvictl(args, server_.dir() + "/watch" + std::to_string(++watches_));
    EXPECT_TRUE(WaitFor([&] { return child->err().find("watching") != std::string::npos; }))
        << child->err();
    return child;
  }
  Server server_;
  int watches_ = 0;
};

TEST_F(AKarvictl, BuildsAndShowsATree) {
  EXPECT_EQ(ok({"mkres", "/", "1"}), "created /1 (uid 1)\n");
  EXPECT_EQ(ok({"mkres", "/1", "--id", "2", "--read-only"}), "created /1/2 (uid 2)\n");
  EXPECT_EQ(ok({"mkattr", "/1", "5", "hello"}), "created /1:5\n");
  EXPECT_EQ(ok({"get", "/1", "5"}), "hello\n");
  EXPECT_EQ(ok({"set", "/1", "5", " 042 "}), "/1:5 = 42\n");
  EXPECT_EQ(ok({"get", "/1:5", "--raw"}), "42\n");
  EXPECT_EQ(ok({"set", "/1:5", "yes", "--bool"}), "/1:5 = true\n");
  EXPECT_EQ(ok({"set", "/1", "5", "-3", "--int"}), "/1:5 = -3\n");
  EXPECT_EQ(ok({"tree"}), "/ (uid 0)\n/1 (uid 1)\n  :5 = -3 [notify]\n/1/2 (uid 2)\n");
  EXPECT_EQ(ok({"--json", "get", "/1", "5"}),
            "{\"attribute\":\"/1:5\",\"path\":\"/1\",\"id\":5,\"value\":\"-3\"}\n");
  EXPECT_EQ(ok({"tree", "/1/2", "--json"}),
            "{\"path\":\"/1/2\",\"id\":2,\"uid\":2,\"attributes\":[],\"children\":[]}\n");
  EXPECT_EQ(ok({"rmattr", "/1:5"}), "removed /1:5\n");
  EXPECT_EQ(ok({"--json", "rmres", "/1"}), "{\"removed\":\"/1\"}\n");
  EXPECT_EQ(ok({"tree"}), "/ (uid 0)\n");
}

TEST_F(AKarvictl, WritesValidJsonThatRoundTripsEveryValue) {
  ok({"mkres", "/", "1"});
  ok({"mkattr", "/1", "5"});
  std::string binary;
  for (int byte = 1; byte < 256; ++byte) {
    binary += static_cast<char>(byte);
  }
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"not UTF-8", "\xff\xfe bad \xc0\xaf"},
      {"binary without NUL", binary},
      {"empty", ""},
      {"1 MiB", std::string(1 << 20, 'k')},
      {"unicode", "gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93 \xf0\x9f\x98\x80 \"quoted\"\n\ttab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome set = KarvictlWithInput({"set", "/1:5", "-", "--raw"}, c.value);
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_LT(set.out.size(), 300u) << "set echoes the value";
    Outcome setJson = KarvictlWithInput({"--json", "set", "/1:5", "-", "--raw"}, c.value);
    ASSERT_TRUE(nlohmann::json::accept(setJson.out)) << setJson.out.substr(0, 200);
    EXPECT_LT(setJson.out.size(), 1000u) << "set echoes the value";
    EXPECT_EQ(nlohmann::json::parse(setJson.out)["size"], c.value.size());
    Outcome get = Karvictl({"--json", "get", "/1", "5", "--raw"});
    ASSERT_EQ(get.code, 0) << get.err;
    ASSERT_TRUE(nlohmann::json::accept(get.out)) << get.out.substr(0, 200);
    EXPECT_TRUE(DecodedValue(nlohmann::json::parse(get.out)) == c.value);
    Outcome tree = Karvictl({"--json", "tree"});
    ASSERT_TRUE(nlohmann::json::accept(tree.out)) << tree.out.substr(0, 200);
    EXPECT_TRUE(DecodedValue(nlohmann::json::parse(tree.out)["children"][0]["attributes"][0]) ==
                c.value);
  }
  Outcome stdinOption = KarvictlWithInput({"set", "/1", "5", "--stdin"}, "from stdin");
  EXPECT_EQ(stdinOption.out, "/1:5 = from stdin\n") << stdinOption.err;
}

TEST_F(AKarvictl, ShowsSecretValuesOnlyWhenAskedTo) {
  ok({"mkres", "/", "1"});
  ok({"mkattr", "/1", "1", "FIRSTSECRET", "--secret"});
  Outcome set = Karvictl({"set", "/1", "1", "SECONDSECRET", "--secret"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "/1:1 = <secret>\n");

  Outcome plain = Karvictl({"set", "/1", "1", "x"});
  EXPECT_EQ(plain.code, 3);
  EXPECT_THAT(plain.err, HasSubstr("--secret"));
  Outcome hidden = Karvictl({"get", "/1", "1"});
  EXPECT_EQ(hidden.code, 3);
  EXPECT_THAT(hidden.err, HasSubstr("--show-secret"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"tree"}, {"--json", "tree"}}) {
    Outcome tree = Karvictl(args);
    EXPECT_THAT(tree.out + tree.err, Not(HasSubstr("SECRET")));
  }
  EXPECT_EQ(ok({"--show-secret", "get", "/1", "1"}), "SECONDSECRET\n");
  EXPECT_THAT(ok({"tree", "--show-secret"}), HasSubstr(":1 = SECONDSECRET [notify, secret]"));
}

TEST_F(AKarvictl, ExitsWithTheCodeOfWhatWentWrong) {
  ok({"mkres", "/", "1"});
  ok({"mkattr", "/1", "1", "fixed", "--read-only"});
  ok({"mkres", "/1", "2", "--read-only"});
  ok({"mkattr", "/1/2", "1", "inherits"});
  const std::string commands =
      "(commands: tree, get, set, mkres, rmres, mkattr, rmattr, watch, census)";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"get", "/9", "1"}, 1, "no resource /9"},
      {{"get", "/1:9"}, 1, "no attribute /1:9"},
      {{"rmattr", "/1", "9"}, 1, "no attribute /1:9"},
      {{"rmres", "/1/4"}, 1, "no resource /1/4"},
      {{}, 2, "karvictl: no command given " + commands},
      {{"frobnicate"}, 2, "karvictl: unknown command frobnicate " + commands},
      {{"--json", "frobnicate"}, 2, "{\"error\":\"unknown command frobnicate " + commands},
      {{"get", "/1"}, 2, "ATTR"},
      {{"get", "1/2", "1"}, 2, "not a resource path"},
      {{"get", "/1:x"}, 2, "not an attribute id: 'x'"},
      {{"mkres", "/1"}, 2, "PATH ID"},
      {{"set", "/1", "1", "x", "--int"}, 2, "not an integer"},
      {{"set", "/1", "1", "maybe", "--bool"}, 2, "not a boolean"},
      {{"set", "/1", "1"}, 2, "VALUE is required"},
      {{"--timeout", "soon", "tree"}, 2, "--timeout"},
      {{"rmres", "/"}, 2, "root"},
      {{"set", "/1", "1", "x"}, 3, "refused to write /1:1 (it is read-only)"},
      {{"set", "/1/2:1", "x"}, 3, "refused to write /1/2:1 (it or its resource is read-only)"},
      {{"mkres", "/", "1"}, 3, "already exists"},
      {{"--json", "mkattr", "/1", "1"},
       3,
       "{\"error\":\"attribute /1:1 already exists\",\"code\":3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Line(c.args));
    Outcome run = Karvictl(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ok({"get", "/1", "1"}), "fixed\n");
}

TEST_F(AKarvictl, DescribesEveryCommandAndItsVersion) {
  for (const char* command :
       {"tree", "get", "set", "mkres", "rmres", "mkattr", "rmattr", "watch", "census"}) {
    SCOPED_TRACE(command);
    Outcome run = Karvictl({command, "--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_THAT(run.out, HasSubstr("Usage"));
  }
  EXPECT_THAT(ok({"--help"}), HasSubstr("BRENN_RUNTIME_DIR"));
  EXPECT_EQ(ok({"--version"}), "karvictl 0.1.0\n");
}

TEST_F(AKarvictl, WatchesASubtreeWithTimesNamesAndMaskedSecrets) {
  ok({"mkres", "/", "1"});
  ok({"mkres", "/1", "2"});
  ok({"mkattr", "/1/2", "5", "a"});
  ok({"mkattr", "/1/2", "6", "", "--secret"});
  auto plain = watch({"watch", "--recursive", "/1"});
  auto shown = watch({"--show-secret", "--json", "watch", "-r", "/1"});
  ok({"set", "/1/2", "5", "changed"});
  ok({"set", "/1/2:6", "hush", "--secret"});
  ok({"mkres", "/1/2", "3"});
  ok({"mkattr", "/1/2/3", "1", "deep"});
  ok({"set", "/1/2/3:1", "deeper"});
  ASSERT_TRUE(WaitFor([&] { return plain->out().find("deeper") != std::string::npos; }))
      << plain->out();
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z ";
  const std::vector<std::string> expected = {
      time + "/1/2:5 = changed",
      time + "/1/2:6 = <secret>",
      time + "/1/2: added /1/2/3 \\(uid 3\\)",
      time + "/1/2/3: updated \\(an attribute was created or deleted\\)",
      time + "/1/2/3:1 = deeper",
  };
  std::vector<std::string> lines;
  std::istringstream out(plain->out());
  for (std::string line; std::getline(out, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), expected.size()) << plain->out();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
  }
  EXPECT_THAT(plain->out(), Not(HasSubstr("hush")));

  ASSERT_TRUE(WaitFor([&] { return shown->out().find("deeper") != std::string::npos; }));
  std::istringstream json(shown->out());
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(json, line);) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), expected.size());
  EXPECT_EQ(events[1]["attribute"], "/1/2:6");
  EXPECT_EQ(events[1]["value"], "hush");
  EXPECT_EQ(events[2]["event"], "added");
  EXPECT_EQ(events[2]["path"], "/1/2/3");
  for (auto* child : {plain.get(), shown.get()}) {
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(), 0) << child->err();
  }
}

TEST_F(AKarvictl, SaysWhenTheWatchedResourceGoesAway) {
  ok({"mkres", "/", "1"});
  ok({"mkres", "/1", "2"});
  auto child = watch({"watch", "/1/2"});
  ok({"rmres", "/1"});
  EXPECT_EQ(child->wait(), 1);
  EXPECT_THAT(child->out(), MatchesRegex(".*Z /1/2: gone\n"));
  EXPECT_THAT(child->err(), HasSubstr("the watched resource /1/2 went away"));
}

TEST_F(AKarvictl, EndsAWatchWhenTheServerGoesAway) {
  ok({"mkres", "/", "1"});
  auto child = watch({"watch", "/1"});
  server_.kill();
  EXPECT_EQ(child->wait(), 4);
  EXPECT_THAT(child->err(), HasSubstr("KARVI"));
}

TEST_F(AKarvictl, GivesUpOnAStoppedServerAndEndsOnASignalWhateverTheServerDoes) {
  ok({"mkres", "/", "1"});
  auto sigint = watch({"watch", "/1"});
  auto sigterm = watch({"watch", "-r", "/"});
  server_.signal(SIGSTOP);
  Outcome run = Karvictl({"--timeout", "500", "get", "/1", "5"});
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.err, "karvictl: the service KARVI is not answering (timed out after 500 ms)\n");
  Outcome json = Karvictl({"--json", "--timeout", "300", "tree"});
  EXPECT_EQ(json.code, 4);
  EXPECT_EQ(json.err,
            "{\"error\":\"the service KARVI is not answering (timed out after 300 ms)\","
            "\"code\":4}\n");
  // Both watches are blocked in a call the stopped server never answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  sigint->signal(SIGINT);
  sigterm->signal(SIGTERM);
  EXPECT_EQ(sigint->wait(5), 0);
  EXPECT_EQ(sigterm->wait(5), 0);
  server_.signal(SIGCONT);
}

// Permission denied, an untrusted runtime directory and a refused user all read "the service
// KARVI is not running"; each now says what is wrong, with the path and the user id it found.
TEST(AKarvictlThatCannotConnect, SaysWhyWithThePathAndTheUserIdFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run karvictl as another user";
  struct Case {
    const char* name;
    bool openDirectory;       // others may reach the socket
    bool untrustedDirectory;  // the runtime directory belongs to another user
    bool asNobody;
    const char* says;
  };
  const Case cases[] = {
      {"permission denied", false, false, true, "permission denied connecting to"},
      {"a refused user", true, false, true, "user id 65534 is not admitted"},
      {"an untrusted directory", false, true, false, "belongs to user id 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.start();
    if (c.openDirectory) {
      ASSERT_EQ(::chmod(server.dir().c_str(), 0711), 0);
      ASSERT_EQ(::chmod(server.runtimeDir().c_str(), 0711), 0);
      ASSERT_EQ(::chmod((server.runtimeDir() + "/KARVI").c_str(), 0666), 0);
    }
    if (c.untrustedDirectory) {
      ASSERT_EQ(::chown(server.runtimeDir().c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> args = {"--runtime-dir", server.runtimeDir(), "tree"};
    std::string program = KARVICTL_PATH;
    if (c.asNobody) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    karvi_tools_test::Child run(program, args, server.dir() + "/run");
    EXPECT_EQ(run.wait(20), 4);
    EXPECT_THAT(run.err(), HasSubstr(c.says));
    EXPECT_THAT(run.err(), HasSubstr(server.runtimeDir()));
    EXPECT_THAT(run.err(), Not(HasSubstr("not running")));
  }
}

TEST(AKarvictlWithoutServer, SaysInOneLineThatTheServiceIsNotRunning) {
  Server server;  // its runtime directory, but no server started
  Outcome run = Karvictl({"tree"});
  EXPECT_EQ(run.code, 4);
  EXPECT_THAT(run.err, HasSubstr("the service KARVI is not running"));
  EXPECT_THAT(run.err, HasSubstr(server.runtimeDir()));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.out, "");

  Server other;  // BRENN_RUNTIME_DIR now names this one; --runtime-dir overrides it
  Outcome chosen = Karvictl({"--runtime-dir", server.runtimeDir(), "tree"});
  EXPECT_THAT(chosen.err, HasSubstr(server.runtimeDir()));
}

TEST(AKarvictlWithoutServer, RejectsAMalformedSettingInOneLine) {
  Server server;
  setenv("BRENN_CALL_TIMEOUT_MS", "abc", 1);
  Outcome run = Karvictl({"tree"});
  unsetenv("BRENN_CALL_TIMEOUT_MS");
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("malformed setting"));
  EXPECT_THAT(run.err, HasSubstr("BRENN_CALL_TIMEOUT_MS"));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// The commands karvictl itself lists.
std::vector<std::string> Commands() {
  const std::string err = Karvictl({}).err;
  const std::size_t from = err.find("(commands: ") + 11;
  std::vector<std::string> names;
  std::istringstream list(err.substr(from, err.find(')', from) - from));
  for (std::string name; std::getline(list >> std::ws, name, ',');) {
    names.push_back(name);
  }
  return names;
}

TEST(AKarvictlManualPage, DescribesEveryCommand) {
  const std::string page = karvi_tools_test::ReadFile(KARVICTL_MANUAL);
  const std::vector<std::string> commands = Commands();
  ASSERT_GE(commands.size(), 8u);
  for (const std::string& command : commands) {
    EXPECT_TRUE(std::regex_search(page, std::regex("\\n\\.B[IR]? " + command + "( |\\n)")))
        << command;
  }
}

TEST(AKarvictlCompletion, OffersEveryCommandAndTheOptionsOfEach) {
  struct Case {
    std::string words;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"karvictl ''", Commands()},
      {"karvictl --", {"--json", "--show-secret", "--runtime-dir", "--timeout", "--version"}},
      {"karvictl --json set /1 5 --", {"--stdin", "--secret", "--int", "--raw"}},
      {"karvictl watch --", {"--recursive"}},
      {"karvictl census --", {"--watch"}},
      {"karvictl mkattr /1 5 --", {"--no-notify", "--secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string script = "source '" KARVICTL_COMPLETION "'; COMP_WORDS=(" + c.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _karvictl; "
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    karvi_tools_test::TempDir dir;
    karvi_tools_test::Child bash("/bin/bash", {"-c", script}, dir.path() + "/bash");
    ASSERT_EQ(bash.wait(), 0) << bash.err();
    for (const std::string& word : c.offered) {
      EXPECT_THAT(bash.out(), HasSubstr(word + "\n"));
    }
  }
}

}  // namespace
