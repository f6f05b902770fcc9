// karvictl's output and exit codes against a running karvi-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"

namespace {

using karvi_tools_test::Karvictl;
using karvi_tools_test::Outcome;
using karvi_tools_test::Server;
using karvi_tools_test::WaitFor;
using testing::HasSubstr;
using testing::Not;

class AKarvictl : public testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome run = Karvictl(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out;
  }
  Server server_;
};

TEST_F(AKarvictl, BuildsAndShowsATree) {
  EXPECT_EQ(ok({"mkres", "/", "--id", "1"}), "created /1 (uid 1)\n");
  EXPECT_EQ(ok({"mkres", "/1", "--id", "2", "--read-only"}), "created /1/2 (uid 2)\n");
  EXPECT_EQ(ok({"mkattr", "/1", "5", "hello", "--notify"}), "created /1:5\n");
  EXPECT_EQ(ok({"get", "/1", "5"}), "hello\n");
  EXPECT_EQ(ok({"set", "/1", "5", " 042 "}), "/1:5 = 42\n");
  EXPECT_EQ(ok({"get", "/1", "5", "--raw"}), "42\n");
  EXPECT_EQ(ok({"set", "/1", "5", "yes", "--bool"}), "/1:5 = true\n");
  EXPECT_EQ(ok({"set", "/1", "5", "-3", "--int"}), "/1:5 = -3\n");
  EXPECT_EQ(ok({"tree"}), "/ (uid 0)\n/1 (uid 1)\n  :5 = -3 [notify]\n/1/2 (uid 2)\n");
  EXPECT_EQ(ok({"--json", "get", "/1", "5"}), "{\"path\":\"/1\",\"id\":5,\"value\":\"-3\"}\n");
  EXPECT_EQ(ok({"tree", "/1/2", "--json"}),
            "{\"path\":\"/1/2\",\"uid\":2,\"attributes\":[],\"children\":[]}\n");
  EXPECT_EQ(ok({"rmattr", "/1", "5"}), "removed /1:5\n");
  EXPECT_EQ(ok({"rmres", "/1"}), "removed /1\n");
  EXPECT_EQ(ok({"tree"}), "/ (uid 0)\n");
}

TEST_F(AKarvictl, ShowsSecretValuesOnlyWhenAskedTo) {
  ok({"mkres", "/", "--id", "1"});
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
  EXPECT_THAT(ok({"tree", "--show-secret"}), HasSubstr(":1 = SECONDSECRET [secret]"));
}

TEST_F(AKarvictl, ExitsWithTheCodeOfWhatWentWrong) {
  ok({"mkres", "/", "--id", "1"});
  ok({"mkattr", "/1", "1", "fixed", "--read-only"});
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{"get", "/9", "1"}, 1, "no resource /9"},
      {{"get", "/1", "9"}, 1, "no attribute /1:9"},
      {{"rmattr", "/1", "9"}, 1, "no attribute /1:9"},
      {{"rmres", "/1/4"}, 1, "no resource /1/4"},
      {{}, 2, "subcommand"},
      {{"frobnicate"}, 2, "subcommand"},
      {{"get", "/1"}, 2, "ATTR"},
      {{"get", "1/2", "1"}, 2, "not a resource path"},
      {{"set", "/1", "1", "x", "--int"}, 2, "not an integer"},
      {{"set", "/1", "1", "maybe", "--bool"}, 2, "not a boolean"},
      {{"rmres", "/"}, 2, "root"},
      {{"set", "/1", "1", "x"}, 3, "refused"},
      {{"mkres", "/", "--id", "1"}, 3, "already exists"},
      {{"mkattr", "/1", "1"}, 3, "already exists"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) {
      line += arg + " ";
    }
    SCOPED_TRACE("karvictl " + line);
    Outcome run = Karvictl(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ok({"get", "/1", "1"}), "fixed\n");
}

TEST_F(AKarvictl, DescribesEveryCommand) {
  for (const char* command :
       {"tree", "get", "set", "mkres", "rmres", "mkattr", "rmattr", "watch"}) {
    SCOPED_TRACE(command);
    Outcome run = Karvictl({command, "--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_THAT(run.out, HasSubstr("Usage"));
  }
}

TEST_F(AKarvictl, WatchesChangesUntilInterrupted) {
  ok({"mkres", "/", "--id", "1"});
  ok({"mkattr", "/1", "5", "a", "--notify"});
  auto watch = karvi_tools_test::StartKarvictl({"watch", "/1"}, server_.dir() + "/watch");
  ASSERT_TRUE(WaitFor([&] { return watch->err().find("watching /1") != std::string::npos; }))
      << watch->err();
  ok({"set", "/1", "5", "changed"});
  ok({"mkres", "/1", "--id", "2"});
  ASSERT_TRUE(WaitFor([&] { return watch->out().find("added") != std::string::npos; }))
      << watch->out();
  EXPECT_EQ(watch->out(), "attribute /1:5 = changed\nresource /1: added /1/2 (uid 2)\n");
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait(), 0) << watch->err();
}

TEST_F(AKarvictl, EndsAWatchWhenTheServerGoesAway) {
  ok({"mkres", "/", "--id", "1"});
  auto watch = karvi_tools_test::StartKarvictl({"watch", "/1"}, server_.dir() + "/watch");
  ASSERT_TRUE(WaitFor([&] { return watch->err().find("watching /1") != std::string::npos; }));
  server_.kill();
  EXPECT_EQ(watch->wait(), 4);
  EXPECT_THAT(watch->err(), HasSubstr("KARVI"));
}

TEST(AKarvictlWithoutServer, SaysInOneLineThatTheServiceIsNotRunning) {
  Server server;  // its runtime directory, but no server started
  Outcome run = Karvictl({"tree"});
  EXPECT_EQ(run.code, 4);
  EXPECT_THAT(run.err, HasSubstr("KARVI"));
  EXPECT_THAT(run.err, HasSubstr(server.runtimeDir()));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
