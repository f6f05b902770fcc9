// karvictl's output and exit codes against a running karvi-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvitest/other_user.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base64.h"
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
  // Text that is not base64 becomes a fixed string, so the comparison with the expected bytes
  // fails instead of an exception ending the test.
  return karvictl::Unbase64(json.at("value_base64").get<std::string>()).value_or("not base64");
}

std::vector<std::string> Completions(const std::string& words);
std::vector<std::string> Commands();

// Gives each test a server of its own with an empty database. Constructing server_ sets
// BRENN_RUNTIME_DIR, which is how the karvictl runs below find it without an option. Watches are
// held by the tests' local variables, so they end before the server does.
class AKarvictl : public testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome run = Karvictl(args);
    EXPECT_EQ(run.code, 0) << Line(args) << ": " << run.err;
    return run.out;
  }
  // Makes the resources and attributes of a dump in one run of karvictl load.
  void make(const std::string& dump) {
    Outcome run = KarvictlWithInput({"load", "-"}, dump);
    EXPECT_EQ(run.code, 0) << run.err;
  }
  std::unique_ptr<karvi_tools_test::Child> watch(const std::vector<std::string>& args) {
    auto child = StartKarvictl(args, server_.dir() + "/watch" + std::to_string(++watches_));
    // Returning before karvictl says on standard error that it is watching would let the test make
    // changes that the watch misses.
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
  // A write without a type option is converted: " 042 " is stored as 42, and the raw read on the
  // next line shows that the stored value changed, not just the echo.
  EXPECT_EQ(ok({"set", "/1", "5", " 042 "}), "/1:5 = 42\n");
  EXPECT_EQ(ok({"get", "/1:5", "--raw"}), "42\n");
  EXPECT_EQ(ok({"set", "/1:5", "yes", "--bool"}), "/1:5 = true\n");
  EXPECT_EQ(ok({"set", "/1", "5", "-3", "--int"}), "/1:5 = -3\n");
  EXPECT_EQ(ok({"tree"}), "/ (uid 0)\n/1 (uid 1)\n  :5 = -3 [notify]\n/1/2 (uid 2)\n");
  // Depth counts levels below the starting resource: 1 still shows /1 with its attributes but not
  // /1/2, and 0 shows the start alone.
  EXPECT_EQ(ok({"tree", "--depth", "1"}), "/ (uid 0)\n/1 (uid 1)\n  :5 = -3 [notify]\n");
  EXPECT_EQ(ok({"tree", "--depth", "0"}), "/ (uid 0)\n");
  // At depth 0 the object has no children key although /1/2 exists. The full tree of /1/2 below
  // has an empty children array instead, so a reader can tell a cut from a leaf.
  EXPECT_EQ(ok({"-j", "tree", "/1", "--depth", "0"}),
            R"({"path":"/1","id":1,"uid":1,"attributes":[{"attribute":"/1:5","path":"/1","id":5,)"
            R"("value":"-3","properties":{"notification":true,"access":"ACCESSTYPE_INHERIT",)"
            R"("temporary":false,"backup":"BACKUPTYPE_INHERIT","secret":false}}]})"
            "\n");
  EXPECT_EQ(ok({"ls", "/1"}), "/1/2\n/1:5\n");
  EXPECT_EQ(ok({"ls"}), "/1\n");
  EXPECT_EQ(ok({"-j", "ls", "/1"}),
            "{\"path\":\"/1\",\"children\":[\"/1/2\"],\"attributes\":[\"/1:5\"]}\n");
  EXPECT_EQ(ok({"--json", "get", "/1", "5"}),
            "{\"attribute\":\"/1:5\",\"path\":\"/1\",\"id\":5,\"value\":\"-3\"}\n");
  EXPECT_EQ(ok({"tree", "/1/2", "--json"}),
            "{\"path\":\"/1/2\",\"id\":2,\"uid\":2,\"attributes\":[],\"children\":[]}\n");
  EXPECT_EQ(ok({"rmattr", "/1:5"}), "removed /1:5\n");
  EXPECT_EQ(ok({"rmres", "/1"}), "removed /1 (uid 1)\n");
  EXPECT_EQ(ok({"tree"}), "/ (uid 0)\n");
}

// mkres --json and mkattr --json printed objects of different shapes, and removals a third.
TEST_F(AKarvictl, PrintsWhatItMadeOrRemovedInOneJsonShape) {
  // The cases run in this order on one server: the removals need what the first two made. They
  // also vary where the JSON option stands, before or after the command.
  const struct {
    std::vector<std::string> args;
    const char* json;
  } cases[] = {
      {{"--json", "mkres", "/", "1"},
       R"({"action":"created","kind":"resource","path":"/1","id":1,"uid":1})"},
      {{"-j", "mkattr", "/1", "5", "x"},
       R"({"action":"created","kind":"attribute","attribute":"/1:5","path":"/1","id":5})"},
      {{"rmattr", "/1:5", "--json"},
       R"({"action":"removed","kind":"attribute","attribute":"/1:5","path":"/1","id":5})"},
      {{"--json=short", "rmres", "/1"},
       R"({"action":"removed","kind":"resource","path":"/1","id":1,"uid":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Line(c.args));
    EXPECT_EQ(ok(c.args), std::string(c.json) + "\n");
  }
  ok({"mkres", "/", "2"});
  const std::string pretty = ok({"--json=pretty", "tree", "/2"});
  EXPECT_GT(std::count(pretty.begin(), pretty.end(), '\n'), 3) << pretty;
  EXPECT_EQ(nlohmann::json::parse(pretty), nlohmann::json::parse(ok({"-j", "tree", "/2"})));
  Outcome bad = Karvictl({"--json=wide", "tree"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("short"));
}

// --timeout took a bare number only: "--timeout 5s" answered with a range of about 300 digits.
TEST_F(AKarvictl, CompletesResourcePathsAndAttributesFromTheRunningServer) {
  // Ids 1 and 12 share a first digit, so completing /1 must offer both, while /1/ and /1: lead to
  // the children and to the attributes of /1 alone.
  make(R"({"path":"/","children":[{"id":1,"attributes":[{"id":5,"value":""}],
                                   "children":[{"id":2}]},{"id":12}]})");
  using Offered = std::vector<std::string>;
  const std::string karvictl = KARVICTL_PATH;
  const struct {
    std::string words;
    Offered offered;
  } cases[] = {
      {karvictl + " get /", {"/1", "/12"}},
      {karvictl + " tree /1", {"/1", "/12"}},
      {karvictl + " --json watch /1/", {"/1/2"}},
      {karvictl + " get /1:", {"/1:5"}},
      {karvictl + " set /9/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(Completions(c.words), c.offered);
  }
}

TEST_F(AKarvictl, TakesDurationsWithUnitsAndRejectsOthersInOneShortLine) {
  // A unit may follow the number, a fraction is allowed, and a bare number means milliseconds, so
  // 1500 is the same as 1.5s.
  for (const char* good : {"2m", "1.5s", "1500"}) {
    SCOPED_TRACE(good);
    Outcome run = Karvictl({"--timeout", good, "tree"});
    EXPECT_EQ(run.code, 0) << run.err;
  }
  EXPECT_EQ(Karvictl({"--timeout=250ms", "ls"}).code, 0);
  EXPECT_EQ(Karvictl({"--timeout", "0", "ls"}).code, 0);
  // Besides a zero for --watch, which --timeout accepts, the refused forms are an unknown unit, a
  // sign, numbers too large, a unit without a number, an empty text and a space before the unit.
  const struct {
    std::vector<std::string> args;
    const char* option;
  } bad[] = {
      {{"--timeout", "5x", "tree"}, "--timeout"},
      {{"--timeout", "-1s", "tree"}, "--timeout"},
      {{"--timeout", "1e400", "tree"}, "--timeout"},
      {{"--timeout", "99999999999999999999", "tree"}, "--timeout"},
      {{"--timeout", "ms", "tree"}, "--timeout"},
      {{"--timeout", "", "tree"}, "--timeout"},
      {{"census", "--watch", "2 s"}, "--watch"},
      {{"census", "--watch", "0"}, "--watch"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(Line(c.args));
    Outcome run = Karvictl(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_THAT(run.err, HasSubstr(c.option));
    EXPECT_THAT(run.err, HasSubstr("500ms"));
    // The first line break must be the last character, which makes the message one line. For an
    // empty string both sides wrap to the same value, so the substring checks before it are what
    // demand a message at all.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_LT(run.err.size(), 200u) << run.err;
  }
}

TEST_F(AKarvictl, ReadsTheValueFromStandardInputWhenNoneIsGiven) {
  ok({"mkres", "/", "1"});
  ok({"mkattr", "/1", "5"});
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"set", "/1", "5"}, {"set", "/1:5", "--raw"}}) {
    SCOPED_TRACE(Line(args));
    Outcome run = KarvictlWithInput(args, "piped " + Line(args));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "/1:5 = piped " + Line(args) + "\n");
  }
}

// Values with C1 control characters (U+0080 to U+009F, such as the one-byte CSI U+009B that a
// terminal takes like ESC [) were printed raw by set, tree and watch; C0 ones never were.
TEST_F(AKarvictl, ShowsValuesWithControlCharactersOnlyByTheirSize) {
  // The first four values are replaced by their byte count: a, two bytes and b make 4. U+00A0
  // comes right after the C1 range and is printed as it is. Literals are split where the next
  // character could be read as another hex digit of the escape.
  const struct {
    const char* name;
    std::string value;
    std::string shown;
  } cases[] = {
      {"C0 escape", "\x1b[31mred", "<8 bytes>"},
      {"C1 CSI",
       "\xc2\x9b"
       "31mred",
       "<8 bytes>"},
      {"C1 next line",
       "a\xc2\x85"
       "b",
       "<4 bytes>"},
      {"C1 first", "\xc2\x80", "<2 bytes>"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"umlaut",
       "gr\xc3\xbc"
       "n",
       "gr\xc3\xbc"
       "n"},
  };
  // One attribute per case: a watcher may hear only the last of quick writes to one attribute.
  nlohmann::json attributes = nlohmann::json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    attributes.push_back({{"id", 10 + i}, {"value", ""}});
  }
  // The attributes must exist before the watch starts, since heard holds only the value lines and
  // the comparison allows no extra events.
  make(nlohmann::json{{"path", "/1"}, {"id", 1}, {"attributes", attributes}}.dump());
  auto watching = watch({"watch", "/1"});
  std::string heard, listed = "/1 (uid 1)\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "/1:" + std::to_string(10 + i);
    Outcome set = KarvictlWithInput({"set", name, "--raw"}, c.value);
    EXPECT_EQ(set.out, name + " = " + c.shown + "\n") << set.err;
    heard += name + " = " + c.shown + "\n";
    listed += "  :" + std::to_string(10 + i) + " = " + c.shown + " [notify]\n";
  }
  EXPECT_EQ(ok({"tree", "/1"}), listed);
  // The watch's lines without their times.
  const auto lines = [&] {
    std::istringstream out(watching->out());
    std::string text;
    for (std::string line; std::getline(out, line);) {
      // Drops everything up to the first space, the time. A line without a space is kept whole,
      // because npos + 1 wraps to 0.
      text += line.substr(line.find(' ') + 1) + "\n";
    }
    return text;
  };
  // Events arrive some time after the writes, so the whole text is polled until it equals what was
  // written, in order and with nothing extra.
  EXPECT_TRUE(WaitFor([&] { return lines() == heard; })) << lines();
  EXPECT_THAT(ok({"get", "--help"}), HasSubstr("raw bytes"));
  watching->signal(SIGINT);
  // An interrupted watch ends with code 0; a signal it did not handle would show as 128 + 2 = 130.
  EXPECT_EQ(watching->wait(), 0);
}

TEST_F(AKarvictl, WritesValidJsonThatRoundTripsEveryValue) {
  ok({"mkres", "/", "1"});
  ok({"mkattr", "/1", "5"});
  std::string binary;
  // Starts at 1, so the value has the 255 bytes other than NUL.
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
    // The dash reads the value from standard input, which also carries the 1 MiB case that would
    // be too long for a single argument on Linux.
    Outcome set = KarvictlWithInput({"set", "/1:5", "-", "--raw"}, c.value);
    ASSERT_EQ(set.code, 0) << set.err;
    // 1 MiB is 1048576 bytes, so a limit of 300 proves that the value itself is not repeated; the
    // JSON form gives its size instead.
    EXPECT_LT(set.out.size(), 300u) << "set echoes the value";
    Outcome setJson = KarvictlWithInput({"--json", "set", "/1:5", "-", "--raw"}, c.value);
    ASSERT_TRUE(nlohmann::json::accept(setJson.out)) << setJson.out.substr(0, 200);
    EXPECT_LT(setJson.out.size(), 1000u) << "set echoes the value";
    EXPECT_EQ(nlohmann::json::parse(setJson.out)["size"], c.value.size());
    Outcome get = Karvictl({"--json", "get", "/1", "5", "--raw"});
    ASSERT_EQ(get.code, 0) << get.err;
    ASSERT_TRUE(nlohmann::json::accept(get.out)) << get.out.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print values of up to a megabyte.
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
    // The search is case-sensitive: both values contain SECRET in capitals, while the lower-case
    // property name secret may appear.
    EXPECT_THAT(tree.out + tree.err, Not(HasSubstr("SECRET")));
  }
  // The second value also shows that the refused write of x changed nothing.
  EXPECT_EQ(ok({"--show-secret", "get", "/1", "1"}), "SECONDSECRET\n");
  EXPECT_THAT(ok({"tree", "--show-secret"}), HasSubstr(":1 = SECONDSECRET [notify, secret]"));
}

TEST_F(AKarvictl, ExitsWithTheCodeOfWhatWentWrong) {
  // Sets up two ways of being read-only: /1:1 by its own property, /1/2:1 through its resource.
  // The messages for refused writes differ accordingly.
  ok({"mkres", "/", "1"});
  ok({"mkattr", "/1", "1", "fixed", "--read-only"});
  ok({"mkres", "/1", "2", "--read-only"});
  ok({"mkattr", "/1/2", "1", "inherits"});
  const std::string commands =
      "(commands: tree, ls, get, set, mkres, rmres, mkattr, rmattr, watch, census, dump, load)";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // In these cases code 1 stands for something that does not exist, 2 for misuse of the command
  // line and 3 for a refusal. Code 4, no connection or no answer, is tested further down.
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

// A method of the server that failed reached the user as "the peer's method threw
// vornak::iface::karvi::example::DepthLimit: ...": the server's C++ class, not what went wrong.
TEST_F(AKarvictl, SaysWhyTheServerFailedACallInItsWordsWithoutItsTypes) {
  // The fixture started the server without options, so it is started again with a limit; /1 is
  // then the deepest level allowed and /1/2 the first beyond it.
  server_.stop();
  server_.start({"--max-tree-depth", "1"});
  ok({"mkres", "/", "1"});
  Outcome run = Karvictl({"mkres", "/1", "2"});
  EXPECT_EQ(run.code, 3);
  EXPECT_THAT(run.err, testing::StartsWith("karvictl: the service KARVI failed the call: the tree "
                                           "may be at most 1 resources deep"));
  EXPECT_THAT(run.err, Not(HasSubstr("::")));
  EXPECT_THAT(run.err, Not(HasSubstr("threw")));
}

TEST_F(AKarvictl, DescribesEveryCommandAndItsVersion) {
  for (const std::string& command : Commands()) {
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
  // Five writes give the five lines expected below. Making an attribute is reported as an update
  // of its resource, without the value deep.
  ok({"set", "/1/2", "5", "changed"});
  ok({"set", "/1/2:6", "hush", "--secret"});
  ok({"mkres", "/1/2", "3"});
  ok({"mkattr", "/1/2/3", "1", "deep"});
  ok({"set", "/1/2/3:1", "deeper"});
  // The text deeper belongs to the last change, so once it is there the earlier lines should be
  // too; the count is checked before any line is compared.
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
  // The indexes follow the order of the expected lines: 1 is the write of the secret, shown here
  // in clear text, and 2 the new resource.
  EXPECT_EQ(events[1]["attribute"], "/1/2:6");
  EXPECT_EQ(events[1]["value"], "hush");
  EXPECT_EQ(events[2]["event"], "added");
  EXPECT_EQ(events[2]["path"], "/1/2/3");
  for (auto* child : {plain.get(), shown.get()}) {
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(), 0) << child->err();
  }
}

// A dump without the uids, which the server gives anew to what a load makes.
nlohmann::json WithoutUids(nlohmann::json node) {
  node.erase("uid");
  // Indexing a node without children inserts a null there, and looping over null does nothing.
  // Both dumps go through the same treatment, so they stay comparable.
  for (auto& child : node["children"]) {
    child = WithoutUids(child);
  }
  return node;
}

TEST_F(AKarvictl, DumpsAndLoadsATreeWithEveryValueAndProperty) {
  ok({"mkres", "/", "1"});
  ok({"mkres", "/1", "2"});
  ok({"mkres", "/1", "-3"});
  ok({"mkattr", "/", "9", "at the root"});
  ok({"mkattr", "/1", "1", " 042 "});  // stored as given: a converted write would make it 42
  ok({"mkattr", "/1", "2", "fixed", "--read-only", "--no-notify"});
  ok({"mkattr", "/1", "3", "SECRET-5e1f", "--secret"});
  ok({"mkattr", "/1", "4", "in memory", "--temporary"});
  // These bytes are not UTF-8, so the dump has to carry them as base64.
  ASSERT_EQ(KarvictlWithInput({"mkattr", "/1/2", "1", "-"}, "\xff\xfe\x01 \xc2\x9b").code, 0);
  ok({"mkattr", "/1/-3", "7"});

  const std::string hidden = ok({"dump"});
  EXPECT_THAT(hidden, Not(HasSubstr("SECRET")));
  const std::string dump = ok({"--show-secret", "dump", "/"});
  const nlohmann::json original = nlohmann::json::parse(dump);
  const std::string file = server_.dir() + "/dump.json";
  EXPECT_EQ(ok({"--show-secret", "dump", "--output", file}), "");
  EXPECT_EQ(nlohmann::json::parse(karvi_tools_test::ReadFile(file)), original);

  // Its constructor points BRENN_RUNTIME_DIR at the new directory, so the commands from here on
  // name the server explicitly.
  Server other;
  other.start();
  Outcome load = KarvictlWithInput({"--runtime-dir", other.runtimeDir(), "load", "-"}, dump);
  ASSERT_EQ(load.code, 0) << load.err;
  // The resources are /1, /1/2 and /1/-3, the root being there already. The attributes are one at
  // the root, four on /1 and one on each child: 1 + 4 + 2 = 7.
  EXPECT_EQ(load.out, "created 3 resources and 7 attributes, wrote 0 existing attributes\n");
  const std::string again = ok({"--runtime-dir", other.runtimeDir(), "--show-secret", "dump"});
  EXPECT_EQ(WithoutUids(nlohmann::json::parse(again)), WithoutUids(original)) << again;

  // Loaded again, everything is there: nothing is made twice, and what differs is written.
  ok({"--runtime-dir", other.runtimeDir(), "set", "/1:1", "changed"});
  Outcome twice =
      KarvictlWithInput({"--runtime-dir", other.runtimeDir(), "-j", "load", "-"}, hidden);
  ASSERT_EQ(twice.code, 0) << twice.err;
  // One write puts back /1:1, the only value that differs, and the one secret missing from the
  // dump is counted, not cleared.
  EXPECT_EQ(nlohmann::json::parse(twice.out),
            nlohmann::json::parse(R"({"action":"loaded","resources":0,"attributes":0,)"
                                  R"("written":1,"secrets_left_out":1})"));
  // The spaces and the zero are back, so load writes values without converting them.
  EXPECT_EQ(ok({"--runtime-dir", other.runtimeDir(), "get", "/1:1", "--raw"}), " 042 \n");
  EXPECT_EQ(ok({"--runtime-dir", other.runtimeDir(), "--show-secret", "get", "/1:3"}),
            "SECRET-5e1f\n");
}

TEST_F(AKarvictl, SaysWhatIsWrongWithADumpInOneLine) {
  ok({"mkres", "/", "1"});
  // Faults in the dump itself give code 2. A sound dump whose parent resource is not on the server
  // gives code 1, as for other missing resources.
  const struct {
    const char* name;
    std::string dump;
    int code;
    const char* says;
  } cases[] = {
      {"not JSON", "{", 2, "not JSON"},
      {"no path", R"({"id":1})", 2, "not a dump"},
      {"bad id", R"({"path":"/","children":[{"path":"/x","id":"x"}]})", 2, "id must be"},
      {"bad access",
       R"({"path":"/1","attributes":[{"id":1,"value":"v","properties":{"access":"open"}}]})", 2,
       "access"},
      {"missing parent", R"({"path":"/7/8","id":8})", 1, "no resource /7"},
      {"bad base64", R"({"path":"/1","attributes":[{"id":2,"value_base64":"!!"}]})", 2, "base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = KarvictlWithInput({"load", "-"}, c.dump);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

// The calls of `method` that the server served to the karvictl process `pid`.
int CallsServedTo(pid_t pid, const std::string& method) {
  // The census runs in a process of its own, so asking does not add calls to the connection being
  // counted.
  Outcome census = Karvictl({"--json", "census"});
  EXPECT_EQ(census.code, 0) << census.err;
  const nlohmann::json snapshot = nlohmann::json::parse(census.out);
  for (const auto& connection : snapshot.at("connections")) {
    if (connection.at("peer").at("pid") != pid) {
      continue;
    }
    for (const auto& m : connection.at("methods")) {
      // The direction is compared too, because a method name alone does not say which side made
      // the call.
      if (m.at("name") == method && m.at("direction") == "in") {
        return m.at("calls").get<int>();
      }
    }
    // The process is connected but has no such entry, which counts as 0; no connection at all is a
    // test failure and gives -1.
    return 0;
  }
  ADD_FAILURE() << "no connection of pid " << pid << " in " << census.out;
  return -1;
}

// watch learnt of a removal by asking the service for the watched resource's path every 300 ms.
TEST_F(AKarvictl, HearsThatTheWatchedResourceWentAwayWithoutAskingForIt) {
  for (const char* removed : {"/1/2/3", "/1/2", "/1"}) {
    SCOPED_TRACE(removed);
    // Every round needs the tree again. load makes what is missing, so it works whether one level
    // or the whole branch was removed.
    make(R"({"path":"/","children":[{"id":1,"children":[{"id":2,"children":[{"id":3}]}]}]})");
    auto child = watch({"watch", "/1/2/3"});
    if (std::string(removed) == "/1/2/3") {
      const int before = CallsServedTo(child->pid(), "Resource.getResourcePath");
      // 700 ms would cover two rounds of asking every 300 ms, so an unchanged count shows that the
      // watch does not ask.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_EQ(CallsServedTo(child->pid(), "Resource.getResourcePath"), before);
    }
    ok({"rmres", removed});
    EXPECT_EQ(child->wait(), 1);
    EXPECT_THAT(child->out(), MatchesRegex(".*Z /1/2/3: gone\n"));
    EXPECT_THAT(child->err(), HasSubstr("the watched resource /1/2/3 went away"));
  }
}

TEST_F(AKarvictl, EndsAWatchWhenTheServerGoesAway) {
  ok({"mkres", "/", "1"});
  auto child = watch({"watch", "/1"});
  // SIGKILL gives the server no chance to say goodbye, so the watch has to notice the lost
  // connection by itself.
  server_.kill();
  EXPECT_EQ(child->wait(), 4);
  EXPECT_THAT(child->err(), HasSubstr("KARVI"));
}

TEST_F(AKarvictl, GivesUpOnAStoppedServerAndEndsOnASignalWhateverTheServerDoes) {
  ok({"mkres", "/", "1"});
  auto sigint = watch({"watch", "/1"});
  auto sigterm = watch({"watch", "-r", "/"});
  // A stopped server keeps its connections open and does not answer, unlike a killed one, so only
  // a time limit ends the wait.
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
  // The server is still stopped here, so only the signals can end the watches.
  EXPECT_EQ(sigint->wait(5), 0);
  EXPECT_EQ(sigterm->wait(5), 0);
  // Without this the fixture's SIGTERM would stay pending in the stopped server, and its
  // destructor would wait 10 s before killing it.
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
  karvi_tools_test::TempDir programs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.start();
    if (c.openDirectory) {
      // mkdtemp and the harness leave both directories at 0700. 0711 lets others pass through
      // without listing, and on Linux connecting to a socket needs write permission, hence 0666.
      ASSERT_EQ(::chmod(server.dir().c_str(), 0711), 0);
      ASSERT_EQ(::chmod(server.runtimeDir().c_str(), 0711), 0);
      ASSERT_EQ(::chmod((server.runtimeDir() + "/KARVI").c_str(), 0666), 0);
    }
    if (c.untrustedDirectory) {
      // Done after start(), so that the server comes up in a directory of its own user and
      // karvictl then finds a foreign owner.
      ASSERT_EQ(::chown(server.runtimeDir().c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> args = {"--runtime-dir", server.runtimeDir(), "tree"};
    std::string program = KARVICTL_PATH;
    if (c.asNobody) {
      // A copy that user can read wherever the build lies, outside the directory it may not.
      ASSERT_EQ(::chmod(programs.path().c_str(), 0755), 0);
      args = karvitest::CommandAsUser(
          karvitest::PlaceForOtherUsers(KARVICTL_PATH, programs.path() + "/bin"), 65534, args);
      // Child takes the program apart from its arguments and puts it in front itself, so the first
      // word is moved out of the list.
      program = args.front();
      args.erase(args.begin());
    }
    // The output files are opened before the program is executed, still as root, so the other user
    // needs no access to this directory for them.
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
  // The child inherits the variable. It is removed again before the first check, so that later
  // tests in this process are not affected.
  setenv("BRENN_CALL_TIMEOUT_MS", "abc", 1);
  Outcome run = Karvictl({"tree"});
  unsetenv("BRENN_CALL_TIMEOUT_MS");
  // No server runs here, yet the code is 2 and not 4: the setting is rejected before a missing
  // server counts.
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("malformed setting"));
  EXPECT_THAT(run.err, HasSubstr("BRENN_CALL_TIMEOUT_MS"));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// The commands karvictl itself lists.
std::vector<std::string> Commands() {
  const std::string err = Karvictl({}).err;
  // 11 is the length of the text searched for, so from is the first character of the first
  // command.
  const std::size_t from = err.find("(commands: ") + 11;
  std::vector<std::string> names;
  std::istringstream list(err.substr(from, err.find(')', from) - from));
  // std::ws skips the space after each comma, so "tree, ls" gives tree and ls.
  for (std::string name; std::getline(list >> std::ws, name, ',');) {
    names.push_back(name);
  }
  return names;
}

TEST(AKarvictlManualPage, DescribesEveryCommand) {
  const std::string page = karvi_tools_test::ReadFile(KARVICTL_MANUAL);
  const std::vector<std::string> commands = Commands();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_GE(commands.size(), 8u);
  for (const std::string& command : commands) {
    // A command counts as described when a line starts with .B, .BI or .BR and its name, followed
    // by a space or the line's end; a longer word that begins with the name does not match.
    EXPECT_TRUE(std::regex_search(page, std::regex("\\n\\.B[IR]? " + command + "( |\\n)")))
        << command;
  }
}

// What the bash completion offers for the words of a command line, the last one being completed.
std::vector<std::string> Completions(const std::string& words) {
  // Does by hand what bash does on a completion key: fills COMP_WORDS, sets COMP_CWORD to the last
  // index, calls the function and prints COMPREPLY. The words are pasted in as shell text, so
  // "karvictl ''" becomes two words, the second one empty, and COMP_CWORD is 1.
  const std::string script = "source '" KARVICTL_COMPLETION "'; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _karvictl; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  karvi_tools_test::TempDir dir;
  karvi_tools_test::Child bash("/bin/bash", {"-c", script}, dir.path() + "/bash");
  EXPECT_EQ(bash.wait(), 0) << bash.err();
  std::vector<std::string> offered;
  std::istringstream lines(bash.out());
  for (std::string line; std::getline(lines, line);) {
    // printf prints one empty line for an empty COMPREPLY, which must not count as an offer.
    if (!line.empty()) {
      offered.push_back(line);
    }
  }
  return offered;
}

TEST(AKarvictlCompletion, OffersEveryCommandAndTheOptionsOfEachOnce) {
  struct Case {
    std::string words;
    std::vector<std::string> offered;
  };
  // Each list names words that must be among the offers; others may appear beside them.
  const Case cases[] = {
      {"karvictl ''", Commands()},
      {"karvictl --", {"--json", "--show-secret", "--runtime-dir", "--timeout", "--version"}},
      {"karvictl --json set /1 5 --", {"--stdin", "--secret", "--int", "--raw", "--help"}},
      {"karvictl watch --", {"--recursive"}},
      {"karvictl census --", {"--watch", "--format"}},
      {"karvictl mkattr /1 5 --", {"--no-notify", "--secret"}},
      {"karvictl tree --", {"--depth"}},
      {"karvictl dump --", {"--output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::vector<std::string> offered = Completions(c.words);
    for (const std::string& word : c.offered) {
      EXPECT_EQ(std::count(offered.begin(), offered.end(), word), 1) << word;
    }
    // `--help` came twice after `set --`: once as the command's option, once as a global one.
    std::sort(offered.begin(), offered.end());
    // After sorting, equal words are neighbours, so this finds a repeat of any offered word,
    // including those not listed in the case.
    EXPECT_EQ(std::adjacent_find(offered.begin(), offered.end()), offered.end());
  }
}

}  // namespace
