/*
 * Checks the pure text functions behind stored attribute values and paths, with no server
 * involved. Values go through Normalise, IntOf and BoolOf, which must agree on what a text means,
 * and TextOf is their inverse for integers and booleans. Paths go through the two parsers, where a
 * refusal tests false while a valid path to the root yields an empty list of ids.
 */
#include "conversions.h"

#include <gtest/gtest.h>

#include "paths.h"

namespace vornak::iface::karvi::example {
namespace {

struct ReadingCase {
  const char* stored;
  const char* converted;
  int integer;
  bool boolean;
};

TEST(AStoredValue, ReadsTheSameInItsConvertedIntegerAndBooleanForms) {
  // A text that reads as an integer or a boolean word takes one canonical form: " +007 " loses its
  // blanks, sign and zeros and becomes "7". Other text is only trimmed, and reads as 0 and false.
  const ReadingCase cases[] = {
      {"42", "42", 42, true},
      {" +007 ", "7", 7, true},
      {"-13", "-13", -13, true},
      {"0", "0", 0, false},
      {"TRUE", "true", 1, true},
      {" off\n", "false", 0, false},
      {"Yes", "true", 1, true},
      {"2147483647", "2147483647", 2147483647, true},
      {"2147483648", "2147483648", 0, false},  // outside int: plain text
      {"12abc", "12abc", 0, false},
      {"  hello world ", "hello world", 0, false},
      {"", "", 0, false},
      {"-", "-", 0, false},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(std::string("stored '") + c.stored + "'");
    EXPECT_EQ(Normalise(c.stored), c.converted);
    EXPECT_EQ(IntOf(c.stored), c.integer);
    EXPECT_EQ(BoolOf(c.stored), c.boolean);
    // A converted value may be converted again, so the second pass must change nothing.
    EXPECT_EQ(Normalise(Normalise(c.stored)), Normalise(c.stored)) << "normalising twice";
  }
}

TEST(AStoredValue, WrittenAsIntegerOrBooleanReadsBackUnchanged) {
  // The smallest int is written as a subtraction because 2147483648 alone does not fit an int, and
  // the minus sign is applied only afterwards.
  for (int value : {0, 1, -1, 2147483647, -2147483647 - 1}) {
    EXPECT_EQ(IntOf(TextOf(value)), value);
  }
  EXPECT_TRUE(BoolOf(TextOf(true)));
  EXPECT_FALSE(BoolOf(TextOf(false)));
}

TEST(AResourcePath, ParsesOnlyTheFormOfItsKind) {
  using Ids = std::vector<int>;
  EXPECT_EQ(ParseResourcePath("/", PathKind::Absolute), Ids{});
  EXPECT_EQ(ParseResourcePath("/1/-20/3", PathKind::Absolute), (Ids{1, -20, 3}));
  EXPECT_EQ(ParseResourcePath("", PathKind::Relative), Ids{});
  EXPECT_EQ(ParseResourcePath("4/5", PathKind::Relative), (Ids{4, 5}));
  // The empty string is refused here yet valid as a relative path. The last entry has the right
  // form, but its id does not fit an int.
  for (const char* bad :
       {"", "1/2", "//", "/1/", "/1//2", "/a", "/+1", "/1 ", "/-", "/99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseResourcePath(bad, PathKind::Absolute));
  }
  for (const char* bad : {"/", "/1", "1/", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseResourcePath(bad, PathKind::Relative));
  }
  EXPECT_EQ(FormatPath({}), "/");
  EXPECT_EQ(FormatPath({1, -20}), "/1/-20");
}

TEST(AnAttributePath, NamesAResourceAndAnAttributeId) {
  auto root = ParseAttributePath("/:5", PathKind::Absolute);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->resource.empty());
  EXPECT_EQ(root->attributeId, 5);
  auto nested = ParseAttributePath("/1/2:-7", PathKind::Absolute);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->resource, (std::vector<int>{1, 2}));
  EXPECT_EQ(nested->attributeId, -7);
  // An empty part before the colon means the resource itself in a relative path; the same ":3" is
  // refused below as an absolute one.
  auto own = ParseAttributePath(":3", PathKind::Relative);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->resource.empty());
  for (const char* bad : {"/1/2", "/1/2:", "/1:x", ":3", "/1/2/5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAttributePath(bad, PathKind::Absolute));
  }
}

}  // namespace
}  // namespace vornak::iface::karvi::example
