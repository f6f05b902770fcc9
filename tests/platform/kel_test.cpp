/*
 * Exercises kel's logging: records made through kel_sds_log and kel_trc_log, lines written with
 * kel::Log, the log and trace levels, escaping and the limiter. Captured replaces the sink to look
 * at records before they become text, while CapturedLines brings back the default sink and
 * captures stderr to look at the finished lines. Sink and levels belong to the whole process, so
 * the helpers and tests undo or reset what they change. Cases that depend on an environment
 * variable being read for the first time run in a child process through EXPECT_EXIT.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kel/kel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

// Every record while it lives; the default sink comes back afterwards.
class Captured {
 public:
  // The lambda keeps a pointer to this object and may be called from whichever thread logs, so it
  // takes the same mutex as Records().
  Captured()
      : previous_(kel::SetSink([this](const kel::Record& record) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(record);
        })) {}
  // Puts the old sink back in the destructor's body, while mutex_ and records_ still exist;
  // members are destroyed after it.
  ~Captured() { kel::SetSink(previous_); }
  // Hands out a copy made under the lock. Whoever wants a reference to one record has to keep the
  // returned vector, as the first test does.
  std::vector<kel::Record> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<kel::Record> records_;
  // Declared last because its initialiser installs the sink: mutex_ and records_ must already be
  // constructed when the first record arrives.
  kel::Sink previous_;
};

TEST(ADiagnostic, ReachesTheSinkWithEveryField) {
  Captured captured;
  kel_sds_log("karviproxy", 42, "vornak::iface::karvi::ResourceProxy::getResourceId", "KARVI",
              kel_sds_fatal(1, 11504, "lost %s after %d calls", "Resource.getResourceId", 3));
  const std::vector<kel::Record> records = captured.Records();
  // ASSERT rather than EXPECT, since records[0] below would be out of range if nothing had
  // arrived.
  ASSERT_EQ(records.size(), 1u);
  const kel::Record& r = records[0];
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.severity, 1);
  EXPECT_EQ(r.code, 11504);
  EXPECT_EQ(r.text, "lost Resource.getResourceId after 3 calls");
  EXPECT_EQ(r.file, "karviproxy");
  EXPECT_EQ(r.line, 42);
  EXPECT_EQ(r.function, "vornak::iface::karvi::ResourceProxy::getResourceId");
  EXPECT_EQ(r.component, "KARVI");
}

TEST(ADiagnostic, FormatsATextOfAnyLength) {
  Captured captured;
  // With the two brackets the text comes to 100,002 bytes, so a formatter that stops at a fixed
  // buffer size fails here.
  const std::string longText(100000, 'x');
  kel_sds_log("f", 1, "g", "KARVI", kel_sds_fatal(1, 11504, "<%s>", longText.c_str()));
  ASSERT_EQ(captured.Records().size(), 1u);
  EXPECT_EQ(captured.Records()[0].text, "<" + longText + ">");
}

TEST(ADiagnostic, CarriesAComposedTextPassedAsArgumentUnchanged) {
  Captured captured;
  // The argument contains "% (" and "%d" itself. It comes through intact as long as the text is
  // formatted once; using the result as a format again would read arguments that do not exist.
  kel_sds_log("f", 1, "g", "KARVI", kel_sds_fatal(1, 11504, "%s", "100% (%d) sure"));
  EXPECT_EQ(captured.Records().at(0).text, "100% (%d) sure");
}

TEST(ATraceRecord, ReachesTheSinkAsNotFatal) {
  Captured captured;
  kel_trc_log("karviconnector", 17, "vornak::iface::karvi::IPersist::Connect", "KARVI",
              kel_trc_msg("entry"));
  const std::vector<kel::Record> records = captured.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].fatal);
  EXPECT_EQ(records[0].text, "entry");
  EXPECT_EQ(records[0].file, "karviconnector");
  EXPECT_EQ(records[0].line, 17);
  EXPECT_EQ(records[0].component, "KARVI");
}

// Covers three ways to have no text: a null message for each of the two log calls, and a message
// built from a null string. The records still arrive, and fatal then follows from which log call
// was used, as the first two show. Null names arrive as empty strings.
TEST(AMissingMessage, IsReportedWithAnEmptyText) {
  Captured captured;
  kel_sds_log("a", 1, "b", "C", nullptr);
  kel_trc_log(nullptr, 2, nullptr, nullptr, nullptr);
  kel_trc_log("a", 3, "b", "C", kel_trc_msg(nullptr));
  const std::vector<kel::Record> records = captured.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].fatal);
  EXPECT_FALSE(records[1].fatal);
  for (const kel::Record& r : records) {
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(records[1].file, "");
  EXPECT_EQ(records[1].function, "");
}

TEST(SetSink, ReturnsThePreviousSinkAndAnEmptySinkRestoresTheDefault) {
  int first = 0;
  int second = 0;
  const kel::Sink original = kel::SetSink([&first](const kel::Record&) { ++first; });
  kel::Sink previous = kel::SetSink([&second](const kel::Record&) { ++second; });
  // Goes to the second sink, which has replaced the first. The direct call that follows is what
  // brings first to 1, proving that SetSink handed back the sink installed before.
  kel_trc_log("f", 1, "g", "C", kel_trc_msg("one"));
  previous(kel::Record{});  // the first sink, handed back
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // From here on neither counter may move: the report has to turn up on stderr, and second stays
  // at 1.
  kel::SetSink(kel::Sink());
  testing::internal::CaptureStderr();
  kel_sds_log("f", 1, "g", "C", kel_sds_fatal(1, 2, "to stderr"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("to stderr"));
  EXPECT_EQ(second, 1);
  kel::SetSink(original);
}

// What the default sink and Log wrote while it lived, at the log level given.
class CapturedLines {
 public:
  // By the time this body runs, the member initialisers below have already switched to the default
  // sink. Capturing starts last, so the text holds what is written from here on.
  explicit CapturedLines(kel::Level level) : previousLevel_(kel::LogLevel()) {
    kel::SetLogLevel(level);
    testing::internal::CaptureStderr();
  }
  ~CapturedLines() {
    // GoogleTest allows one stderr capture at a time, so a test that left without Take() has to
    // end its capture here or the next CaptureStderr would abort.
    if (!taken_) testing::internal::GetCapturedStderr();
    kel::SetLogLevel(previousLevel_);
  }
  // Ends the capture as well as returning its text, so it can be called once per object; taken_
  // tells the destructor that nothing is left to end.
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  const kel::Level previousLevel_;
  // Installs the default sink as a side effect of initialisation and keeps the one it replaced.
  const kel::Sink previousSink_ = kel::SetSink(kel::Sink());
  // Restores the sink when the members are destroyed, after the destructor's body has ended the
  // capture. It refers to previousSink_, so it must stay declared after it to be destroyed first.
  const struct Restore {
    const kel::Sink& sink;
    ~Restore() { kel::SetSink(sink); }
  } restore_{previousSink_};
  bool taken_ = false;
};

TEST(TheDefaultSink, WritesOneLinePerRecordInTheFormOfEveryLine) {
  // At debug level, because the trace record below counts as debug and would be left out at a
  // higher one.
  CapturedLines lines(kel::Level::kDebug);
  kel_sds_log("karviproxy", 42, "vornak::iface::karvi::ResourceProxy::getResourceId", "KARVI",
              kel_sds_fatal(1, 11504, "%s", "text"));
  kel_trc_log("karviconnector", 17, "vornak::iface::karvi::IPersist::Connect", "KARVI",
              kel_trc_msg("text"));
  kel::Log(kel::Level::kNotice, "a line of the program's own");
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";
  const std::string program = std::string(program_invocation_short_name) + " ";
  // MatchesRegex has to match the whole output, so an extra line fails too. The time varies and is
  // matched by its shape. A diagnostic shows its code after the component, a trace has no code,
  // and a line from kel::Log has neither component nor place.
  EXPECT_THAT(lines.Take(),
              testing::MatchesRegex(
                  stamp + program +
                  "error: KARVI 11504 karviproxy:42 "
                  "vornak::iface::karvi::ResourceProxy::getResourceId: text\n" +
                  stamp + program +
                  "debug: KARVI karviconnector:17 vornak::iface::karvi::IPersist::Connect: text\n" +
                  stamp + program + "notice: a line of the program's own\n"));
}

TEST(TheLogLevel, ChoosesWhichRecordsAndLinesAreWrittenButNotWhatASinkReceives) {
  {
    CapturedLines lines(kel::Level::kWarning);
    // Severity 5 counts as notice, which is less urgent than warning, so this one is left out;
    // severity 4 below counts as warning and is written.
    kel_sds_log("f", 1, "g", "BRENN", kel_sds_fatal(5, 7101, "a routine refusal"));
    kel_sds_log("f", 1, "g", "BRENN", kel_sds_fatal(4, 7103, "a broken frame"));
    kel_trc_log("f", 1, "g", "BRENN", kel_trc_msg("a call"));
    kel::Log(kel::Level::kInfo, "an info line");
    kel::Log(kel::Level::kError, "an error line");
    const std::string written = lines.Take();
    EXPECT_THAT(written, HasSubstr("warning: BRENN 7103 f:1 g: a broken frame\n"));
    EXPECT_THAT(written, HasSubstr("error: an error line\n"));
    EXPECT_THAT(written, Not(HasSubstr("refusal")));
    EXPECT_THAT(written, Not(HasSubstr("a call")));
    EXPECT_THAT(written, Not(HasSubstr("info line")));
  }
  // The block above has closed, so CapturedLines has put back both sink and level before they are
  // changed again.
  const kel::Level previous = kel::LogLevel();
  kel::SetLogLevel(kel::Level::kCritical);
  Captured captured;
  kel_sds_log("karviproxy", 1, "g", "KARVI", kel_sds_fatal(1, 11504, "the library's report"));
  kel_trc_log("karviconnector", 1, "g", "KARVI", kel_trc_msg(""));
  // Restored before the ASSERT below, which leaves the function when it fails and would otherwise
  // leave the level at critical for later tests.
  kel::SetLogLevel(previous);
  ASSERT_EQ(captured.Records().size(), 2u) << "a sink receives every record";
  EXPECT_EQ(captured.Records()[0].code, 11504);
}

TEST(ARecordsLevel, IsDebugForTracesAndTheSeverityCappedAtErrorForDiagnostics) {
  // A trace is debug whatever its severity. For a diagnostic, 4 to 7 map one to one, while
  // anything below 3 becomes error and anything above 7 becomes debug: -3 gives error, 12 gives
  // debug.
  const struct {
    bool fatal;
    int severity;
    kel::Level level;
  } cases[] = {
      {false, 0, kel::Level::kDebug},  {true, 1, kel::Level::kError},
      {true, 2, kel::Level::kError},   {true, 3, kel::Level::kError},
      {true, 4, kel::Level::kWarning}, {true, 5, kel::Level::kNotice},
      {true, 6, kel::Level::kInfo},    {true, 7, kel::Level::kDebug},
      {true, 12, kel::Level::kDebug},  {true, -3, kel::Level::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fatal " << c.fatal << ", severity " << c.severity);
    kel::Record record{};
    record.fatal = c.fatal;
    record.severity = c.severity;
    EXPECT_EQ(kel::LevelOf(record), c.level);
  }
}

TEST(ALevelsName, IsSyslogsAndReadsBack) {
  // Runs through the numeric values from critical (2) to debug (7), turning each into its name and
  // back.
  for (int number = 2; number <= 7; ++number) {
    const auto level = static_cast<kel::Level>(number);
    kel::Level read = kel::Level::kCritical;
    EXPECT_TRUE(kel::ParseLevel(kel::LevelName(level), read)) << number;
    EXPECT_EQ(read, level);
  }
  EXPECT_STREQ(kel::LevelName(kel::Level::kWarning), "warning");
  for (const char* wrong : {"", "Warning", "warn", "7", "debug "}) {
    // Starts from a level that none of the wrong names stand for, to show that a failed parse
    // leaves the caller's value untouched. Names must match exactly: case, abbreviations, numbers
    // and a trailing blank are all refused.
    kel::Level read = kel::Level::kNotice;
    EXPECT_FALSE(kel::ParseLevel(wrong, read)) << wrong;
    EXPECT_EQ(read, kel::Level::kNotice) << wrong;
  }
}

// The environment is read once per process, so each case runs in a fresh one.
TEST(TheLogLevel, ComesFromTheEnvironmentUntilSetAndIsInfoWithoutIt) {
  // The threadsafe style runs the test binary anew for each child instead of merely forking, so a
  // level this process has already read is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "loud" names no level and ends up as info, just like an unset variable.
  const std::pair<const char*, kel::Level> cases[] = {
      {"debug", kel::Level::kDebug},
      {"error", kel::Level::kError},
      {"loud", kel::Level::kInfo},
      {nullptr, kel::Level::kInfo},
  };
  for (const auto& [value, level] : cases) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    // The child reports through its exit status, because a failed EXPECT inside it would not reach
    // the parent. _Exit ends it without running exit handlers or static destructors.
    EXPECT_EXIT(
        {
          if (value != nullptr) {
            ::setenv("KEL_LOG_LEVEL", value, 1);
          } else {
            ::unsetenv("KEL_LOG_LEVEL");
          }
          std::_Exit(kel::LogLevel() == level ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        ::setenv("KEL_LOG_LEVEL", "debug", 1);
        kel::SetLogLevel(kel::Level::kError);
        std::_Exit(kel::LogLevel() == kel::Level::kError ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ALine, CarriesTimeProgramAndLevelOrTheJournalsPriority) {
  // Milliseconds since the Unix epoch; the last three digits, 123, are the fraction in the
  // expected time.
  const long long moment = 1798191248123LL;  // 2026-12-25T09:34:08.123Z
  // The journal form replaces time, program and level name with the level's number in angle
  // brackets, so warning becomes "<4>". In both forms a newline inside the text is escaped, and
  // the one at the end is the line's own.
  const struct {
    kel::Level level;
    std::string text;
    bool journal;
    std::string line;
  } cases[] = {
      {kel::Level::kWarning, "a\nb", false,
       "2026-12-25T09:34:08.123Z karvi-server warning: a\\x0ab\n"},
      {kel::Level::kInfo, "x", false, "2026-12-25T09:34:08.123Z karvi-server info: x\n"},
      {kel::Level::kDebug, "x", false, "2026-12-25T09:34:08.123Z karvi-server debug: x\n"},
      {kel::Level::kWarning, "a\nb", true, "<4>a\\x0ab\n"},
      {kel::Level::kCritical, "x", true, "<2>x\n"},
      {kel::Level::kDebug, "x", true, "<7>x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kel::FormatLine(c.level, c.text, moment, c.journal, "karvi-server"), c.line);
  }
}

// A listener's 1,257-byte error made a line of 7,410 bytes, and one of any size was written
// whole.
TEST(ALine, HoldsABoundedTextCutBetweenCharactersAndSaysHowMuchItLeftOut) {
  std::string euros;
  // Each sign takes three bytes, which makes 3,000 bytes in all.
  for (int i = 0; i < 1000; ++i) euros += "\xe2\x82\xac";
  const struct {
    const char* name;
    std::string text;
    // The limit applies to the text after escaping, but this counts bytes before it. A control
    // byte grows to four, as in "\x01", so a quarter of the limit fits. Three-byte characters
    // round down to whole ones: a limit of 1,000 would keep 999.
    std::size_t kept;  // bytes of the text the line holds
  } cases[] = {
      {"printable text", std::string(5000, 'e'), kel::kMaxLineText},
      {"bytes that are escaped, four bytes each", std::string(1257, '\x01'), kel::kMaxLineText / 4},
      {"three-byte characters", euros, kel::kMaxLineText / 3 * 3},
      {"a text that fits", std::string(kel::kMaxLineText, 'e'), kel::kMaxLineText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "<4>" + kel::EscapeForLine(c.text.substr(0, c.kept));
    if (c.kept < c.text.size()) {
      // The note counts the original bytes left out, not their escaped length, and comes on top of
      // the limit. A text that just fits gets no note.
      line += " [" + std::to_string(c.text.size() - c.kept) + " more bytes left out]";
    }
    EXPECT_EQ(kel::FormatLine(kel::Level::kWarning, c.text, 0, true, "p"), line + "\n");
  }
}

TEST(TheJournalsStream, IsRecognisedByTheDeviceAndInodeOfTheDescriptor) {
  // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's. The
  // file is unlinked right after opening; the descriptor keeps its inode alive for fstat.
  char path[] = "/tmp/kel_journal_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  // Both numbers must match and the value must end after the inode, so "device:inodex" is refused
  // although it starts correctly.
  const struct {
    const char* name;
    std::string value;
    bool journal;
  } cases[] = {
      {"its device and inode", device + ":" + inode, true},
      {"another inode", device + ":" + std::to_string(status.st_ino + 1), false},
      {"another device", std::to_string(status.st_dev + 1) + ":" + inode, false},
      {"only a device", device, false},
      {"trailing text", device + ":" + inode + "x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kel::IsJournalStream(c.value.c_str(), fd), c.journal);
  }
  // A null pointer is what getenv returns for an unset variable, and it means no journal.
  EXPECT_FALSE(kel::IsJournalStream(nullptr, fd));
  ::close(fd);
}

TEST(ALogLine, CountsAgainstTheLimiterOfItsThread) {
  CapturedLines lines(kel::Level::kInfo);
  {
    kel::Limiter limiter(
        [](long dropped) { kel::Log(kel::Level::kWarning, "left out " + std::to_string(dropped)); },
        2, std::chrono::hours(1));
    // Declared after the limiter so that it ends first: the summary from the limiter's destructor
    // is then logged outside the scope and is not counted itself.
    const kel::LimitScope scope(&limiter);
    for (int i = 0; i < 5; ++i) kel::Log(kel::Level::kInfo, "caused by the peer");
    // Dropped by the log level before the limiter sees it; if it were counted, the summary would
    // say 4 instead of 3.
    kel::Log(kel::Level::kDebug, "not written, so not counted");
  }
  kel::Log(kel::Level::kInfo, "outside");
  const std::string written = lines.Take();
  // Two of the five lines pass the limit, then come the summary of the other three and the line
  // from outside the scope: 2 + 1 + 1 = 4.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4) << written;
  EXPECT_THAT(written, HasSubstr("warning: left out 3\n"));
  EXPECT_THAT(written, HasSubstr("info: outside\n"));
}

TEST(TheSink, ReceivesRecordsOfManyThreadsOneAtATime) {
  int inside = 0;  // plain ints: overlapping calls show up as a race or as inside > 1
  int delivered = 0;
  bool overlapped = false;
  const kel::Sink original = kel::SetSink([&](const kel::Record&) {
    overlapped = overlapped || ++inside > 1;
    ++delivered;
    --inside;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        kel_sds_log("f", i, "g", "C", kel_sds_fatal(1, 2, "%d", i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Waits until the threads are joined, because the sink refers to this function's local variables
  // and must see all 8 * 200 = 1600 records.
  kel::SetSink(original);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(delivered, 1600);
}

TEST(TheTraceLevel, EnablesEveryLevelUpToTheOneSet) {
  // A level is enabled when it is not above the one set, so 2 enables 1 and 2 but not 3. Setting
  // -1 turns off even level 0.
  const struct {
    int set;
    int asked;
    bool enabled;
  } cases[] = {{2, 2, true},  {2, 1, true}, {2, 3, false}, {0, 0, true},
               {0, 1, false}, {5, 2, true}, {-1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.set << ", asked " << c.asked);
    kel::SetTraceLevel(c.set);
    EXPECT_EQ(trace_enabled(c.asked) != 0, c.enabled);
  }
  // The level outlives the test, so it goes back to 0, the same level an unset variable gives.
  kel::SetTraceLevel(0);
}

// The environment is read once per process, so each case runs in a fresh one.
class TheTraceLevelFromTheEnvironment : public testing::TestWithParam<std::pair<const char*, int>> {
};

TEST_P(TheTraceLevelFromTheEnvironment, IsReadWhenNothingWasSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* value = GetParam().first;
  const int level = GetParam().second;
  EXPECT_EXIT(
      {
        if (value != nullptr) {
          ::setenv("KEL_TRACE_LEVEL", value, 1);
        } else {
          ::unsetenv("KEL_TRACE_LEVEL");
        }
        const bool right = trace_enabled(level) != 0 && trace_enabled(level + 1) == 0;
        std::_Exit(right ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A value must be a number as a whole: "2x" gives 0, not 2. A null pointer stands for an unset
// variable.
INSTANTIATE_TEST_SUITE_P(Values, TheTraceLevelFromTheEnvironment,
                         testing::Values(std::make_pair("3", 3), std::make_pair("0", 0),
                                         std::make_pair("-2", -2), std::make_pair("abc", 0),
                                         std::make_pair("2x", 0), std::make_pair("", 0),
                                         std::make_pair(nullptr, 0)));

TEST(SetTraceLevel, WinsOverTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KEL_TRACE_LEVEL", "4", 1);
        kel::SetTraceLevel(1);
        std::_Exit(trace_enabled(1) != 0 && trace_enabled(2) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(EscapeForLine, LeavesPrintableTextAndUtf8AndEscapesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9b31m"
  // in one piece would not be the byte 9b. The explicit length of 4 keeps the NUL, where a plain
  // literal would end.
  const Case cases[] = {
      {"plain text", "client 'a b'", "client 'a b'"},
      {"a newline that would forge a line", "x\nKARVI FATAL", "x\\x0aKARVI FATAL"},
      {"a terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return, tab, DEL and NUL", std::string("\r\t\x7f\0", 4), "\\x0d\\x09\\x7f\\x00"},
      {"the backslash, left as it is: what was escaped once is not escaped again", "a\\x41\\",
       "a\\x41\\"},
      {"the C1 controls, each byte on its own",
       "c1\xc2\x9b"
       "31mname \xc2\x80 \xc2\x9f",
       "c1\\xc2\\x9b31mname \\xc2\\x80 \\xc2\\x9f"},
      {"the first character past them", "\xc2\xa0", "\xc2\xa0"},
      {"UTF-8 of two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a byte that starts nothing", "\xff", "\\xff"},
      {"a sequence cut short", "\xe2\x82", "\\xe2\\x82"},
      {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kel::EscapeForLine(c.text), c.line);
    // Holds because backslashes are not escaped. The price is that a text which really contained
    // the four characters \x0a looks the same as an escaped newline.
    EXPECT_EQ(kel::EscapeForLine(c.line), c.line) << "escaping twice changes nothing";
  }
}

TEST(TheDefaultSink, WritesTextFromAPeerEscapedOnItsOwnLine) {
  CapturedLines lines(kel::Level::kDebug);
  kel_sds_log("f", 1, "g", "BRENN",
              kel_sds_fatal(4, 7103, "client %s",
                            "x\nBRENN 7101 forged\x1b[2J\xc2\x9b"
                            "2J"));
  // The time and program name in front vary, so the end is compared. The forged "BRENN 7101" stays
  // within the warning's line because its newline comes out as \x0a.
  EXPECT_THAT(
      lines.Take(),
      testing::EndsWith(
          " warning: BRENN 7103 f:1 g: client x\\x0aBRENN 7101 forged\\x1b[2J\\xc2\\x9b2J\n"));
}

TEST(ALimiter, DeliversTheFirstReportsOfItsWindowAndThenSaysHowManyItLeftOut) {
  Captured captured;
  // Declared outside the block because the limiter's destructor still calls the lambda that fills
  // it.
  std::vector<long> summaries;
  {
    kel::Limiter limiter([&summaries](long dropped) { summaries.push_back(dropped); }, 3,
                         std::chrono::hours(1));
    {
      const kel::LimitScope scope(&limiter);
      for (int i = 0; i < 10; ++i) kel_sds_log("f", i, "g", "C", kel_sds_fatal(2, 1, "bad"));
      kel_trc_log("f", 0, "g", "C", kel_trc_msg("traces are not limited"));
      {
        // A null scope lifts the limit for this thread until it ends, for reports the peer did not
        // cause.
        const kel::LimitScope lifted(nullptr);
        kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "not the peer's"));
      }
    }
    kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "outside the scope"));
    // Three of the ten reports pass; the trace, the report under the null scope and the one
    // outside add three more. The seven dropped are summarised once the limiter ends.
    EXPECT_EQ(captured.Records().size(), 3u + 3u);
    EXPECT_TRUE(summaries.empty());
  }
  EXPECT_EQ(summaries, std::vector<long>{7});
}

// A registration flushes its limiter when it stops: the connections that share it may keep it
// alive past the program's exit, and the count must not wait for them.
TEST(ALimiter, HandsOverTheCountWhenFlushedAndOnlyWhatCameAfterAtItsEnd) {
  Captured captured;
  std::vector<long> summaries;
  {
    kel::Limiter limiter([&summaries](long dropped) { summaries.push_back(dropped); }, 1,
                         std::chrono::hours(1));
    const kel::LimitScope scope(&limiter);
    for (int i = 0; i < 4; ++i) kel_sds_log("f", i, "g", "C", kel_sds_fatal(2, 1, "bad"));
    // One of four reports passed, so this hands over 3. It does not open a new window: the report
    // logged after it is dropped as well and makes up the final 1.
    limiter.Flush();
    EXPECT_EQ(summaries, std::vector<long>{3});
    limiter.Flush();  // nothing new: no second summary
    kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "bad"));
  }
  EXPECT_EQ(summaries, (std::vector<long>{3, 1}));
}

TEST(ALimiter, SummarisesTheDroppedReportsBeforeTheFirstOneOfTheNextWindow) {
  Captured captured;
  std::vector<std::string> order;
  kel::Limiter limiter(
      [&order](long dropped) {
        // A summary reports through kel itself, and that report is not limited.
        kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 2, "left out %ld", dropped));
      },
      2, std::chrono::milliseconds(20));
  const kel::LimitScope scope(&limiter);
  for (int i = 0; i < 5; ++i) kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "first %d", i));
  // Twice the length of the window, so the next report falls into a new one. That report triggers
  // the summary, which is delivered ahead of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "next window"));
  for (const kel::Record& record : captured.Records()) order.push_back(record.text);
  EXPECT_EQ(order, (std::vector<std::string>{"first 0", "first 1", "left out 3", "next window"}));
}

}  // namespace
