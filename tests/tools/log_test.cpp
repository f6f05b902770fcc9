/*
 * Checks the text of the server's log lines: how Escape makes a message fit on one line, and how
 * LogLine prefixes it.
 */
#include "log.h"

#include <gtest/gtest.h>

namespace vornak::iface::karvi::example {
namespace {

TEST(TheServersLogLine, EscapesControlCharactersAndKeepsEverythingElse) {
  // The backslash is escaped too, so a literal \x0a in a message cannot be mistaken for an escaped
  // newline. Valid UTF-8 passes unchanged, while stray bytes are escaped. The NUL case gives its
  // length, 8, because the constructor would otherwise stop at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\x0alines"},
      {"cr\rtab\t", "cr\\x0dtab\\x09"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"back\\slash", "back\\x5cslash"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"bad \xff\xfe utf-8", "bad \\xff\\xfe utf-8"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(Escape(text), escaped);
  }
}

TEST(TheServersLogLine, CarriesTimeAndLevelOrTheJournalsPriority) {
  const long long moment = 1798191248123LL;  // 2026-12-25T09:34:08.123Z
  EXPECT_EQ(LogLine(kWarning, "a\nb", moment, false),
            "2026-12-25T09:34:08.123Z karvi-server warning: a\\x0ab");
  EXPECT_EQ(LogLine(kInfo, "x", moment, false), "2026-12-25T09:34:08.123Z karvi-server info: x");
  // With true as the last argument, a numeric priority replaces time, name and level; the message
  // is still escaped.
  EXPECT_EQ(LogLine(kWarning, "a\nb", moment, true), "<4>a\\x0ab");
  EXPECT_EQ(LogLine(kCritical, "x", moment, true), "<2>x");
}

}  // namespace
}  // namespace vornak::iface::karvi::example
