// Text forms of scalars, enumerations, records and lists; parsing of enumerator names.
#include <gtest/gtest.h>
#include <karvi/values.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "value_support.h"

namespace karvi = vornak::iface::karvi;
using karvi::ToString;
using karvi_test::AddressText;
using karvi_test::Diagnostics;
using karvi_test::ExpectOneReport;

namespace {

// The name also becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores. The rendering is stored as a function and runs inside the test,
// not while the table is built.
struct TextCase {
  const char* name;
  std::function<std::string()> render;
  std::string expected;
};

// GoogleTest prints parameters with this operator; without it, it would fall back to dumping the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const TextCase& c) {
  return out << c.name;
}

// The text of a null pointer is computed rather than written out. It must stay above kTexts, whose
// expected strings use it: globals in one file are initialised in the order they are defined.
const std::string kNull = AddressText(nullptr);

karvi::AttributeProperties WithSecret(bool secret) {
  karvi::AttributeProperties properties;
  properties.setSecret(secret);
  return properties;
}

// An absent optional prints as 'none' with quotes, while a present one prints its bare value, such
// as secret=0. This text is also expected inside an item that holds default properties.
const std::string kDefaultAttributeProperties =
    "AttributeProperties; notification=0; access=ACCESSTYPE_READ_ONLY; temporary=0; "
    "backup=BACKUPTYPE_INHERIT; secret='none'";

// Doubles appear with six significant digits, so 1234567.0 becomes 1.23457e+06. An unsigned char
// is written as its byte, so 65 gives A and not the digits. Strings holding zero bytes are built
// with an explicit length, since a plain literal would end at the first zero. Numbers outside an
// enumeration's table give a fixed text that does not contain the number.
const TextCase kTexts[] = {
    {"BoolTrue", [] { return ToString(true); }, "1"},
    {"BoolFalse", [] { return ToString(false); }, "0"},
    {"UnsignedCharIsTheByte", [] { return ToString<unsigned char>(65); }, "A"},
    {"UnsignedCharZeroIsOneZeroByte", [] { return ToString<unsigned char>(0); },
     std::string(1, '\0')},
    {"NegativeInt", [] { return ToString(-7); }, "-7"},
    {"LongLong", [] { return ToString(-9000000000LL); }, "-9000000000"},
    {"DoubleWhole", [] { return ToString(100.0); }, "100"},
    {"DoubleSixDigits", [] { return ToString(1234567.0); }, "1.23457e+06"},
    {"DoubleHalf", [] { return ToString(1.5); }, "1.5"},
    {"DoubleTenth", [] { return ToString(0.1); }, "0.1"},
    {"DoubleLarge", [] { return ToString(1e20); }, "1e+20"},
    {"StringKeepsZeroBytes", [] { return ToString(std::string("a\0b", 3)); },
     std::string("a\0b", 3)},
    {"NullPointer", [] { return ToString(std::shared_ptr<karvi::IResource>()); }, kNull},
    {"NullBrokers", [] { return ToString(std::shared_ptr<karvi::InterfaceBrokers>()); }, kNull},
    {"AccessTypeName", [] { return ToString(karvi::ACCESSTYPE_READ_WRITE); },
     "ACCESSTYPE_READ_WRITE"},
    {"AccessTypeOutsideTable", [] { return ToString(static_cast<karvi::AccessType>(7)); },
     "unknown AccessType"},
    {"BackupTypeOutsideTable", [] { return ToString(static_cast<karvi::BackupType>(-1)); },
     "unknown BackupType"},
    {"ResourceNotifyTypeOutsideTable",
     [] { return ToString(static_cast<karvi::ResourceNotifyType>(4)); },
     "unknown ResourceNotifyType"},
    {"EnumerationInsertsOnlyTheName",
     [] {
       // The separator shows that inserting an enumerator adds nothing around its name.
       std::ostringstream out;
       out << karvi::BACKUPTYPE_USERINSTANCE << '|' << karvi::RESOURCENOTIFYTYPE_REPLACED;
       return out.str();
     },
     "BACKUPTYPE_USERINSTANCE|RESOURCENOTIFYTYPE_REPLACED"},
    {"AttributeIds",
     [] {
       return ToString(karvi::AttributeIds{1, -2});
     },
     "[1, -2]"},
    {"EmptyAttributeIds", [] { return ToString(karvi::AttributeIds{}); }, "[]"},
    {"AttributeIdsInDecimalWhateverTheStream",
     [] {
       // With std::hex in effect a plain insertion of 255 would give ff; the list must still print
       // 255.
       std::ostringstream out;
       out << std::hex << karvi::AttributeIds{255};
       return out.str();
     },
     "[255]"},
    {"AttributePathsUnescaped",
     [] {
       // Elements are neither quoted nor escaped. The comma in "a,b" looks much like a separator
       // and the empty path leaves nothing after the last one, so this text cannot be split back
       // into its elements reliably.
       return ToString(karvi::AttributePaths{"a,b", ""});
     },
     "[a,b, ]"},
    {"ResourceList",
     [] {
       return ToString(std::vector<std::shared_ptr<karvi::IResource>>{nullptr, nullptr});
     },
     "[" + kNull + ", " + kNull + "]"},
    {"DefaultAttributeProperties", [] { return karvi::AttributeProperties().toString(); },
     kDefaultAttributeProperties},
    {"SecretFalse", [] { return WithSecret(false).toString(); },
     "AttributeProperties; notification=0; access=ACCESSTYPE_READ_ONLY; temporary=0; "
     "backup=BACKUPTYPE_INHERIT; secret=0"},
    {"SecretCleared",
     [] {
       // The secret is set to true first because clearing leaves the old value stored; the text
       // must follow presence and print 'none', not 1.
       karvi::AttributeProperties properties = WithSecret(true);
       properties.clearSecret();
       return properties.toString();
     },
     kDefaultAttributeProperties},
    {"AccessOutsideTableInRecord",
     [] {
       karvi::AttributeProperties properties;
       properties.setAccess(static_cast<karvi::AccessType>(9));
       return properties.toString();
     },
     "AttributeProperties; notification=0; access=unknown AccessType; temporary=0; "
     "backup=BACKUPTYPE_INHERIT; secret='none'"},
    {"ResourceProperties",
     [] {
       return karvi::ResourceProperties(true, karvi::ACCESSTYPE_INHERIT, false,
                                        karvi::BACKUPTYPE_SERVICE)
           .toString();
     },
     "ResourceProperties; dynamic_list=1; access=ACCESSTYPE_INHERIT; temporary=0; "
     "backup=BACKUPTYPE_SERVICE"},
    {"DefaultAttributeItem", [] { return karvi::AttributeItem().toString(); },
     "AttributeItem; id=0; value=; properties='none'; parentId=0"},
    {"AttributeItemWithProperties",
     [] { return karvi::AttributeItem(5, "x", karvi::AttributeProperties(), 3).toString(); },
     "AttributeItem; id=5; value=x; properties=" + kDefaultAttributeProperties + "; parentId=3"},
    {"DefaultAttributeItemByPath", [] { return karvi::AttributeItemByPath().toString(); },
     "AttributeItemByPath; path=; value=; properties='none'"},
    {"AttributeItemList",
     [] {
       return ToString(
           std::vector<karvi::AttributeItem>{karvi::AttributeItem(), karvi::AttributeItem()});
     },
     "[AttributeItem; id=0; value=; properties='none'; parentId=0, "
     "AttributeItem; id=0; value=; properties='none'; parentId=0]"},
    {"AttributeItemByPathList",
     [] {
       // The braces passed as the last constructor argument make an empty optional, not a default
       // properties record, so the text ends in 'none'.
       return ToString(
           std::vector<karvi::AttributeItemByPath>{karvi::AttributeItemByPath("p", "v", {})});
     },
     "[AttributeItemByPath; path=p; value=v; properties='none']"},
    {"DefaultNotifyAttributeData", [] { return karvi::NotifyAttributeData().toString(); },
     "NotifyAttributeData; id=0; unique_id=0; str_value=; int_value='none'; resource_path=; "
     "deprecated_update_usage=0; parent_resource=" +
         kNull},
    {"IntValueZero",
     [] {
       karvi::NotifyAttributeData data;
       // A present 0 must print as int_value=0 and stay distinct from the 'none' of an absent
       // value.
       data.setIntValue(0);
       return data.toString();
     },
     "NotifyAttributeData; id=0; unique_id=0; str_value=; int_value=0; resource_path=; "
     "deprecated_update_usage=0; parent_resource=" +
         kNull},
    {"DefaultNotifyResourceData", [] { return karvi::NotifyResourceData().toString(); },
     "NotifyResourceData; notify_type=RESOURCENOTIFYTYPE_ADDED; id=0; unique_id=0; "
     "resource_path=; resource_item=" +
         kNull},
    {"RecordToStringAndInsertionAgree",
     [] {
       // The three ways to get a record's text are compared with each other and reduced to one
       // word, because the table can only compare strings. The format itself is checked by the
       // other cases.
       const karvi::AttributeItem item(-4, "v", std::nullopt, 8);
       std::ostringstream out;
       out << item;
       return ToString(item) == item.toString() && out.str() == item.toString() ? "same" : "differ";
     },
     "same"},
};

class ExactTexts : public testing::TestWithParam<TextCase> {};

TEST_P(ExactTexts, RenderExactly) {
  EXPECT_EQ(GetParam().render(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ExactTexts, testing::ValuesIn(kTexts),
                         [](const testing::TestParamInfo<TextCase>& param) {
                           // Using the case name instead of an index gives tests such as
                           // Values/ExactTexts.RenderExactly/BoolTrue, which can be picked with a
                           // filter.
                           return std::string(param.param.name);
                         });

TEST(ARecordWithAResource, PrintsTheHeldAddressWithoutCallingIt) {
  const auto resource = karvi_test::StandInResource();
  const karvi::NotifyResourceData data(karvi::RESOURCENOTIFYTYPE_UPDATED, 1, 2, "/a", resource);
  // The expected address is taken from the resource at run time because it differs between runs.
  // The record must print the address of the very object it was given.
  EXPECT_EQ(data.toString(),
            "NotifyResourceData; notify_type=RESOURCENOTIFYTYPE_UPDATED; id=1; unique_id=2; "
            "resource_path=/a; resource_item=" +
                AddressText(resource.get()));
  EXPECT_EQ(ToString(resource), AddressText(resource.get()));
}

// The position of a name in the list is the number expected for it, so the lists must follow the
// numbering of the enumerators. For AccessType, index 2 is ACCESSTYPE_INHERIT: parsing must give
// 2, and printing that value must give the same name back.
template <class E>
void ExpectEveryNameRoundTrips(const std::vector<std::string>& names) {
  for (std::size_t number = 0; number < names.size(); ++number) {
    SCOPED_TRACE(names[number]);
    const E value = karvi::FromString<E>(names[number]);
    EXPECT_EQ(static_cast<int>(value), static_cast<int>(number));
    EXPECT_EQ(ToString(value), names[number]);
  }
}

TEST(FromString, FindsEveryNameAtItsNumber) {
  // One collector spans all three enumerations, so a report for any valid name fails the test at
  // the end.
  Diagnostics diagnostics;
  ExpectEveryNameRoundTrips<karvi::AccessType>(
      {"ACCESSTYPE_READ_ONLY", "ACCESSTYPE_READ_WRITE", "ACCESSTYPE_INHERIT"});
  ExpectEveryNameRoundTrips<karvi::BackupType>({"BACKUPTYPE_INHERIT", "BACKUPTYPE_NONE",
                                                "BACKUPTYPE_USER", "BACKUPTYPE_USERINSTANCE",
                                                "BACKUPTYPE_ENGINE", "BACKUPTYPE_SERVICE"});
  ExpectEveryNameRoundTrips<karvi::ResourceNotifyType>(
      {"RESOURCENOTIFYTYPE_ADDED", "RESOURCENOTIFYTYPE_REMOVED", "RESOURCENOTIFYTYPE_REPLACED",
       "RESOURCENOTIFYTYPE_UPDATED"});
  EXPECT_TRUE(diagnostics.records().empty());
}

// The parser returns int so that three enumeration types fit in one table.
struct BadName {
  std::string text;
  std::function<int(const std::string&)> parse;
  std::string message;
};

TEST(FromString, ReportsATextThatIsNoNameAndYieldsNumberZero) {
  const auto access = [](const std::string& t) {
    return int{karvi::FromString<karvi::AccessType>(t)};
  };
  const auto backup = [](const std::string& t) {
    return int{karvi::FromString<karvi::BackupType>(t)};
  };
  const auto notify = [](const std::string& t) {
    return int{karvi::FromString<karvi::ResourceNotifyType>(t)};
  };
  // Only the exact and complete name matches: other letter case, a trailing space or newline, a
  // mere prefix and an empty text are all refused. The report repeats the text unchanged,
  // including the trailing characters.
  const BadName cases[] = {
      {"accesstype_read_write", access, "Value is not a AccessType: accesstype_read_write"},
      {"ACCESSTYPE_READ_WRITE ", access, "Value is not a AccessType: ACCESSTYPE_READ_WRITE "},
      {"", access, "Value is not a AccessType: "},
      {"ACCESSTYPE_READ", access, "Value is not a AccessType: ACCESSTYPE_READ"},
      // The text is the report's argument, never its format.
      {"%s%n%d", backup, "Value is not a BackupType: %s%n%d"},
      {"RESOURCENOTIFYTYPE_ADDED\n", notify,
       "Value is not a ResourceNotifyType: RESOURCENOTIFYTYPE_ADDED\n"},
  };
  for (const BadName& c : cases) {
    SCOPED_TRACE(c.text);
    Diagnostics diagnostics;
    // Zero is also the number of a real enumerator, for example ACCESSTYPE_READ_ONLY, so the
    // returned value alone cannot tell a caller that parsing failed; only the report does.
    EXPECT_EQ(c.parse(c.text), 0);
    ExpectOneReport(diagnostics, "karvi_tostring", "vornak::iface::karvi::FromString", c.message);
  }
}

TEST(AStringStream, YieldsTheSameEnumeratorOnEveryExtraction) {
  std::istringstream in("BACKUPTYPE_USER");
  // Both variables start at a value other than the expected one, so an extraction that stored
  // nothing would be noticed.
  karvi::BackupType first = karvi::BACKUPTYPE_NONE;
  karvi::BackupType second = karvi::BACKUPTYPE_NONE;
  in >> first;
  in >> second;
  EXPECT_EQ(first, karvi::BACKUPTYPE_USER);
  EXPECT_EQ(second, karvi::BACKUPTYPE_USER);
  // Unlike the usual extraction, this one consumes nothing: the position stays at 0 and no end or
  // failure flag is set. Code that reads several enumerators from one stream cannot rely on the
  // stream state to stop.
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.tellg(), 0);
}

TEST(AStringStream, IsParsedWholeWhateverWasReadAlready) {
  std::istringstream in("RESOURCENOTIFYTYPE_REMOVED");
  char skipped[4];
  // This read takes "RESO". Parsing only the rest, "URCENOTIFYTYPE_REMOVED", would match no name,
  // so success shows that the whole text is used. The position stays where the read left it, at 4.
  in.read(skipped, 4);
  karvi::ResourceNotifyType value = karvi::RESOURCENOTIFYTYPE_ADDED;
  in >> value;
  EXPECT_EQ(value, karvi::RESOURCENOTIFYTYPE_REMOVED);
  EXPECT_EQ(in.tellg(), 4);
}

TEST(AStringStream, HoldingTwoNamesMatchesNoneAndStoresNumberZero) {
  Diagnostics diagnostics;
  std::istringstream in("BACKUPTYPE_USER BACKUPTYPE_NONE");
  // The start value is not number zero, which makes the overwrite visible: a failed parse still
  // stores BACKUPTYPE_INHERIT and does not keep the old value.
  karvi::BackupType value = karvi::BACKUPTYPE_ENGINE;
  in >> value;
  EXPECT_EQ(value, karvi::BACKUPTYPE_INHERIT);
  // The text is not split at the space, so both names appear together in a single report.
  ExpectOneReport(diagnostics, "karvi_tostring", "vornak::iface::karvi::FromString",
                  "Value is not a BackupType: BACKUPTYPE_USER BACKUPTYPE_NONE");
  // A text that matches no name does not set the fail bit either, so testing the stream after the
  // extraction does not reveal the error.
  EXPECT_TRUE(in.good());
}

}  // namespace
