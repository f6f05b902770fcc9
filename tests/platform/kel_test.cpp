/*
 * Pins down what callers of kel can observe: the fields of fatal and trace records, the lines of
 * the default sink, the choice of the trace level, the escaping of text and the thinning out of
 * repeated fatal reports by a limiter. Tests either install a sink of their own and inspect what
 * it received, or install an empty one and capture standard error. The sink and the trace level
 * are shared by the whole process, so a test that replaces the sink puts the former one back, and
 * the one that changes the level in this process ends by setting it to 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kel/kel.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;

// Every record while it lives; the default sink comes back afterwards.
class Captured {
 public:
  Captured()
      : previous_(kel::SetSink([this](const kel::Record& record) {
          // Records can arrive from other threads while the test thread copies the vector in
          // Records().
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(record);
        })) {}
  // The body runs before the members are destroyed, so the sink that holds a pointer to this
  // object is replaced while the mutex and the vector still exist.
  ~Captured() { kel::SetSink(previous_); }
  // Returns a copy made under the lock, so the caller can walk through it while further records
  // arrive.
  std::vector<kel::Record> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  // Declared before previous_ because members are initialised in declaration order: the
  // initialiser of previous_ installs a sink that may be called at once and needs the mutex and
  // the vector already constructed.
  std::mutex mutex_;
  std::vector<kel::Record> records_;
  kel::Sink previous_;
};

TEST(ADiagnostic, ReachesTheSinkWithEveryField) {
  Captured captured;
  kel_sds_log("karviproxy", 42, "vornak::iface::karvi::ResourceProxy::getResourceId", "KARVI",
              kel_sds_fatal(1, 11504, "lost %s after %d calls", "Resource.getResourceId", 3));
  const std::vector<kel::Record> records = captured.Records();
  ASSERT_EQ(records.size(), 1u);
  // Refers into the local copy above. Bound directly to an element of captured.Records() it would
  // dangle, because that vector is a temporary.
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
  // Together with the two brackets of the format the text has 100002 characters. The brackets show
  // that neither the start nor the end was cut.
  const std::string longText(100000, 'x');
  kel_sds_log("f", 1, "g", "KARVI", kel_sds_fatal(1, 11504, "<%s>", longText.c_str()));
  ASSERT_EQ(captured.Records().size(), 1u);
  EXPECT_EQ(captured.Records()[0].text, "<" + longText + ">");
}

TEST(ADiagnostic, CarriesAComposedTextPassedAsArgumentUnchanged) {
  Captured captured;
  // The text contains percent signs of its own and therefore travels as the argument of "%s". Used
  // as the format itself, its "%d" would ask for an argument that nobody passed.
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

TEST(AMissingMessage, IsReportedWithAnEmptyText) {
  Captured captured;
  // Three ways for a text to be missing: no fatal message, a trace call whose pointers are all
  // null, and a trace message made from a null text. Each must still produce a record, hence the
  // count of 3 below.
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
  // Null names arrive as empty strings, so a sink can use the fields without checking for null.
  EXPECT_EQ(records[1].file, "");
  EXPECT_EQ(records[1].function, "");
}

TEST(SetSink, ReturnsThePreviousSinkAndAnEmptySinkRestoresTheDefault) {
  int first = 0;
  int second = 0;
  const kel::Sink original = kel::SetSink([&first](const kel::Record&) { ++first; });
  kel::Sink previous = kel::SetSink([&second](const kel::Record&) { ++second; });
  // Only the second sink sees this record. The 1 expected in first comes from the direct call on
  // the next line, which shows that the returned sink is still usable after its replacement.
  kel_trc_log("f", 1, "g", "C", kel_trc_msg("one"));
  previous(kel::Record{});  // the first sink, handed back
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  kel::SetSink(kel::Sink());
  testing::internal::CaptureStderr();
  kel_trc_log("f", 1, "g", "C", kel_trc_msg("to stderr"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("to stderr"));
  // Still 1: the record printed to standard error did not also go to the sink that was replaced.
  EXPECT_EQ(second, 1);
  kel::SetSink(original);
}

TEST(TheDefaultSink, WritesOneLinePerRecordToStandardError) {
  const kel::Sink original = kel::SetSink(kel::Sink());
  testing::internal::CaptureStderr();
  kel_sds_log("karviproxy", 42, "vornak::iface::karvi::ResourceProxy::getResourceId", "KARVI",
              kel_sds_fatal(1, 11504, "%s", "text"));
  kel_trc_log("karviconnector", 17, "vornak::iface::karvi::IPersist::Connect", "KARVI",
              kel_trc_msg("text"));
  // The comparison is exact, so extra output fails as well. A fatal line carries severity and code
  // as "1/11504", while a trace line leaves both out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KARVI FATAL 1/11504 karviproxy:42 "
            "vornak::iface::karvi::ResourceProxy::getResourceId: text\n"
            "KARVI TRACE karviconnector:17 vornak::iface::karvi::IPersist::Connect: text\n");
  kel::SetSink(original);
}

TEST(TheSink, ReceivesRecordsOfManyThreadsOneAtATime) {
  int inside = 0;  // plain ints: overlapping calls show up as a race or as inside > 1
  int delivered = 0;
  bool overlapped = false;
  const kel::Sink original = kel::SetSink([&](const kel::Record&) {
    // The flag is sticky: a single overlap keeps it true for the rest of the run, whatever inside
    // does later.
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
  // Joining comes before the sink is replaced and the counters are read: the sink refers to locals
  // of this test, and 8 threads with 200 reports each must all have finished to give 1600.
  for (std::thread& thread : threads) {
    thread.join();
  }
  kel::SetSink(original);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(delivered, 1600);
}

TEST(TheTraceLevel, EnablesEveryLevelUpToTheOneSet) {
  // A level is enabled when it is not above the one set: with 2 set, 1 and 2 are enabled and 3 is
  // not. A negative level switches off even level 0.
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
  kel::SetTraceLevel(0);
}

// The environment is read once per process, so each case runs in a fresh one.
class TheTraceLevelFromTheEnvironment : public testing::TestWithParam<std::pair<const char*, int>> {
};

TEST_P(TheTraceLevelFromTheEnvironment, IsReadWhenNothingWasSet) {
  // The threadsafe style runs the test binary again for the child, so the child does not inherit a
  // level that earlier tests have already set or read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* value = GetParam().first;
  const int level = GetParam().second;
  // The child tests both sides of the boundary: for "3", level 3 must be enabled and level 4 must
  // not. It reports through its exit code, since a failed expectation inside the child would not
  // count in the parent.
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

// Text counts only if it is a number as a whole, so "2x" gives 0 and not 2. Negative numbers are
// accepted, and a null value stands for an unset variable.
INSTANTIATE_TEST_SUITE_P(Values, TheTraceLevelFromTheEnvironment,
                         testing::Values(std::make_pair("3", 3), std::make_pair("0", 0),
                                         std::make_pair("-2", -2), std::make_pair("abc", 0),
                                         std::make_pair("2x", 0), std::make_pair("", 0),
                                         std::make_pair(nullptr, 0)));

TEST(SetTraceLevel, WinsOverTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two sources disagree on level 2: the environment's 4 would enable it, the explicit 1 does
  // not. The child exits with 0 only if the explicit level decides.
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
  // A malformed sequence is escaped byte by byte, so two stray bytes become two escapes. The
  // backslash is escaped too; otherwise a literal \x41 in the text would look like an escaped
  // byte. The text with the NUL needs its explicit length of 4, or the string would end before it.
  const Case cases[] = {
      {"plain text", "client 'a b'", "client 'a b'"},
      {"a newline that would forge a line", "x\nKARVI FATAL", "x\\x0aKARVI FATAL"},
      {"a terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return, tab, DEL and NUL", std::string("\r\t\x7f\0", 4), "\\x0d\\x09\\x7f\\x00"},
      {"the backslash itself", "a\\x41", "a\\x5cx41"},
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
  }
}

TEST(TheDefaultSink, WritesTextFromAPeerEscapedOnItsOwnLine) {
  const kel::Sink original = kel::SetSink(kel::Sink());
  testing::internal::CaptureStderr();
  kel_sds_log("f", 1, "g", "BRENN",
              kel_sds_fatal(2, 7103, "client %s", "x\nBRENN FATAL 2/7101 forged\x1b[2J"));
  // The only real newline is the one that ends the record, so the forged second line stays inside
  // the first.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BRENN FATAL 2/7103 f:1 g: client x\\x0aBRENN FATAL 2/7101 forged\\x1b[2J\n");
  kel::SetSink(original);
}

TEST(ALimiter, DeliversTheFirstReportsOfItsWindowAndThenSaysHowManyItLeftOut) {
  Captured captured;
  // Declared outside the block because the limiter still calls back into it from its destructor.
  std::vector<long> summaries;
  {
    // The window of an hour cannot end during the test, so only the limit of 3 and the limiter's
    // end play a part.
    kel::Limiter limiter([&summaries](long dropped) { summaries.push_back(dropped); }, 3,
                         std::chrono::hours(1));
    {
      const kel::LimitScope scope(&limiter);
      for (int i = 0; i < 10; ++i) kel_sds_log("f", i, "g", "C", kel_sds_fatal(2, 1, "bad"));
      kel_trc_log("f", 0, "g", "C", kel_trc_msg("traces are not limited"));
      {
        // An inner scope with a null limiter lifts the limit until it ends, even though the outer
        // limiter is already exhausted.
        const kel::LimitScope lifted(nullptr);
        kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "not the peer's"));
      }
    }
    kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "outside the scope"));
    // Three of the ten limited reports, plus the trace, the lifted report and the one after the
    // scope.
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
    // Declared after the limiter and therefore destroyed first, so the limiter is no longer in
    // force when it hands over its last count.
    const kel::LimitScope scope(&limiter);
    for (int i = 0; i < 4; ++i) kel_sds_log("f", i, "g", "C", kel_sds_fatal(2, 1, "bad"));
    limiter.Flush();
    EXPECT_EQ(summaries, std::vector<long>{3});
    limiter.Flush();  // nothing new: no second summary
    // Flushing resets the count but not the window: the one permitted report is already spent, so
    // this one is dropped and appears as the final 1.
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
  // Twice the length of the window, so the next report surely falls into a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  kel_sds_log("f", 0, "g", "C", kel_sds_fatal(2, 1, "next window"));
  for (const kel::Record& record : captured.Records()) order.push_back(record.text);
  EXPECT_EQ(order, (std::vector<std::string>{"first 0", "first 1", "left out 3", "next window"}));
}

}  // namespace
