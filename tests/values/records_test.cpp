// The common record design: deep copies, moves, optional fields, equality and ordering.
#include <gtest/gtest.h>
#include <karvi/values.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "value_support.h"

namespace karvi = vornak::iface::karvi;
using karvi_test::Diagnostics;
using karvi_test::ExpectOneReport;

namespace {

// One resource for every sample, so that two samples of a record compare equal.
std::shared_ptr<karvi::IResource> SampleResource() {
  // The static is built on the first call and keeps one reference until the program ends. Records
  // compare resources by address, so a new resource per call would make two samples unequal. Tests
  // that count owners or need distinct addresses create their own resources.
  static const std::shared_ptr<karvi::IResource> resource = karvi_test::StandInResource();
  return resource;
}

// Per record: a value with every field away from its default, and a change of a field that
// sits in the implementation object (so a shallow copy would show it).
template <class R>
struct Sample;

template <>
struct Sample<karvi::AttributeProperties> {
  // The arguments follow the order of the text form: notification, access, temporary, backup,
  // secret. The secret must be present here, or the clearSecret below would change nothing.
  static karvi::AttributeProperties make() {
    return karvi::AttributeProperties(true, karvi::ACCESSTYPE_INHERIT, true,
                                      karvi::BACKUPTYPE_ENGINE, true);
  }
  static void change(karvi::AttributeProperties& r) { r.clearSecret(); }
};

template <>
struct Sample<karvi::ResourceProperties> {
  static karvi::ResourceProperties make() {
    return karvi::ResourceProperties(true, karvi::ACCESSTYPE_READ_WRITE, true,
                                     karvi::BACKUPTYPE_USER);
  }
  // The sample holds BACKUPTYPE_USER, so BACKUPTYPE_NONE is a real change; setting the value it
  // already has would make the inequality checks fail.
  static void change(karvi::ResourceProperties& r) { r.setBackup(karvi::BACKUPTYPE_NONE); }
};

template <>
struct Sample<karvi::AttributeItem> {
  static karvi::AttributeItem make() {
    // The properties are themselves a full sample, so comparing two items also compares every
    // nested field. The last argument is the parent's id.
    return karvi::AttributeItem(-3, "value", Sample<karvi::AttributeProperties>::make(), 77);
  }
  static void change(karvi::AttributeItem& r) { r.setValue("other"); }
};

template <>
struct Sample<karvi::AttributeItemByPath> {
  static karvi::AttributeItemByPath make() {
    return karvi::AttributeItemByPath("/a/b", "v", Sample<karvi::AttributeProperties>::make());
  }
  // Removing the nested record instead of editing a string shows whether a copy owns its own
  // properties: if they were shared, the original's text would turn to 'none' as well.
  static void change(karvi::AttributeItemByPath& r) { r.clearProperties(); }
};

template <>
struct Sample<karvi::NotifyAttributeData> {
  static karvi::NotifyAttributeData make() {
    return karvi::NotifyAttributeData(1, 2, "s", 3, "/r", true, SampleResource());
  }
  // The int value goes from 3 to -9 while the shared resource stays the same, so an inequality
  // after the change can only come from this field.
  static void change(karvi::NotifyAttributeData& r) { r.setIntValue(-9); }
};

template <>
struct Sample<karvi::NotifyResourceData> {
  static karvi::NotifyResourceData make() {
    return karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_REPLACED, 4, 5, "/p",
                                     SampleResource());
  }
  static void change(karvi::NotifyResourceData& r) { r.setResourcePath("/q"); }
};

// The fixture is empty and exists only to carry the type parameter. Sample has no general
// definition, so a record added to the list below fails to compile until it has its own
// specialization.
template <class R>
class ARecord : public testing::Test {};

using Records = testing::Types<karvi::AttributeProperties, karvi::ResourceProperties,
                               karvi::AttributeItem, karvi::AttributeItemByPath,
                               karvi::NotifyAttributeData, karvi::NotifyResourceData>;
// The empty last argument fills the macro's variadic parameter, which compilers otherwise warn
// about in pedantic modes before C++20.
TYPED_TEST_SUITE(ARecord, Records, );

TYPED_TEST(ARecord, IsCopiedDeeply) {
  const TypeParam original = Sample<TypeParam>::make();
  // The text is taken before any copy is touched. Comparing with it later catches a write that
  // went through a copy into the original, which comparing the original with itself could not.
  const std::string text = original.toString();

  TypeParam constructed(original);
  Sample<TypeParam>::change(constructed);
  // This covers the second way to copy: assignment into a record that already has its own default
  // contents, which must be replaced rather than shared.
  TypeParam assigned;
  assigned = original;
  Sample<TypeParam>::change(assigned);

  EXPECT_EQ(original.toString(), text);
  EXPECT_NE(constructed, original);
  // Both copies received the same change, so they must be equal again; a field lost by only one of
  // the two copy paths would show here.
  EXPECT_EQ(constructed, assigned);
}

TYPED_TEST(ARecord, IsUnchangedByAssignmentToItself) {
  TypeParam record = Sample<TypeParam>::make();
  // Going through a reference keeps compilers from warning about a plain self-assignment. An
  // assignment that released its old contents before reading the source would lose the fields
  // here, so the result is compared with a newly made sample.
  const TypeParam& alias = record;
  record = alias;
  EXPECT_EQ(record, Sample<TypeParam>::make());
  EXPECT_EQ(record.toString(), Sample<TypeParam>::make().toString());
}

// Until it is assigned again, a moved-from record is only copied or assigned to here; no getter,
// comparison or toString runs on it, and the test promises nothing about those.
TYPED_TEST(ARecord, CanBeAssignedAgainAfterBeingMovedFrom) {
  TypeParam source = Sample<TypeParam>::make();
  TypeParam target(std::move(source));
  EXPECT_EQ(target, Sample<TypeParam>::make());

  TypeParam copyOfEmpty(source);  // a moved-from record copies to another empty one
  copyOfEmpty = Sample<TypeParam>::make();
  source = Sample<TypeParam>::make();
  // The source gets the sample again and is then changed. If the target still shared contents with
  // it after the move, the two would stay equal and the next check would fail.
  Sample<TypeParam>::change(source);
  EXPECT_NE(source, target);
  EXPECT_EQ(copyOfEmpty, target);

  TypeParam moveAssigned;
  moveAssigned = std::move(copyOfEmpty);
  // This record was emptied by the move assignment just above, and now takes a temporary. The
  // value moved out of it must survive in moveAssigned.
  copyOfEmpty = TypeParam();
  EXPECT_EQ(moveAssigned, target);
  EXPECT_EQ(copyOfEmpty, TypeParam());
}

TYPED_TEST(ARecord, DefaultsDifferFromTheSampleAndEqualEachOther) {
  EXPECT_EQ(TypeParam(), TypeParam());
  // This guards the samples themselves: if a sample equalled the default, a copy or move that
  // dropped the contents could pass the tests above.
  EXPECT_NE(TypeParam(), Sample<TypeParam>::make());
}

// One ordered pair per case: `lesser` must come strictly before `greater`.
struct OrderCase {
  const char* name;
  std::function<bool()> lesserFirst;      // lesser < greater by every operator
  std::function<bool()> greaterNotFirst;  // and never the other way round
};

// The lambdas capture by value, so each case owns its two records after this function returns.
// Behind std::function the record type no longer shows, which lets cases for different records
// share one vector.
template <class R>
OrderCase Ordered(const char* name, R lesser, R greater) {
  return {name,
          [=] {
            // The named members lessThan and equals must agree with the operators. The result is
            // one bool, so a failure names the case but not the operator that disagreed.
            return lesser.lessThan(greater) && lesser < greater && greater > lesser &&
                   lesser <= greater && greater >= lesser && lesser != greater &&
                   !lesser.equals(greater) && !(lesser == greater);
          },
          [=] {
            // Asking the reverse question catches an order that answers true both ways, for
            // example one that uses <= where < is needed.
            return !greater.lessThan(lesser) && !(greater < lesser) && !(lesser > greater) &&
                   !(greater <= lesser) && !(lesser >= greater);
          }};
}

// Taking an int lets callers pass numbers that have no enumerator, such as 9 or -1. The other
// fields keep their defaults, so access alone decides the order.
karvi::AttributeProperties Access(int access) {
  karvi::AttributeProperties properties;
  properties.setAccess(static_cast<karvi::AccessType>(access));
  return properties;
}

// Properties are absent and the parent id is 0, so two such items can differ only in id and value.
karvi::AttributeItem Item(int id, std::string value) {
  return karvi::AttributeItem(id, std::move(value), std::nullopt, 0);
}

// An empty argument leaves the int value absent, which is a different state from a present 0. The
// remaining fields are equal in each result.
karvi::NotifyAttributeData IntValue(std::optional<int> value) {
  return karvi::NotifyAttributeData(0, 0, "", value, "", false, nullptr);
}

std::vector<OrderCase> OrderCases() {
  // Both resources are alive together, which guarantees different addresses; the records built
  // below share ownership and keep them alive after this function returns.
  const auto first = karvi_test::StandInResource();
  const auto second = karvi_test::StandInResource();
  // std::less gives a total order even for pointers to unrelated objects, where the result of the
  // built-in < is unspecified.
  const auto& low = std::less<>()(first.get(), second.get()) ? first : second;
  // This compares the addresses of the two local variables, not of the resources: low is a
  // reference to one of them. If second has the smaller address, low names second, the test is
  // false, and high becomes first.
  const auto& high = &low == &first ? second : first;
  // Several cases set later fields against the expected order to prove which field decides. In
  // FirstFieldDecides, notification false beats true although its access is 2 against 0. An item
  // without properties comes first even with parent 100 against 0. In BytesCompareUnsigned, 0x7f
  // is 127 and 0x80 is 128; compared as signed chars, 0x80 would be -128 and come first.
  return {
      Ordered("AbsentSecretBeforeSecretFalse", karvi::AttributeProperties(),
              karvi::AttributeProperties(false, karvi::ACCESSTYPE_READ_ONLY, false,
                                         karvi::BACKUPTYPE_INHERIT, false)),
      Ordered("FirstFieldDecides",
              karvi::AttributeProperties(false, karvi::ACCESSTYPE_INHERIT, true,
                                         karvi::BACKUPTYPE_SERVICE, true),
              karvi::AttributeProperties(true, karvi::ACCESSTYPE_READ_ONLY, false,
                                         karvi::BACKUPTYPE_INHERIT, std::nullopt)),
      Ordered("AccessOutsideTableAfterInherit", Access(karvi::ACCESSTYPE_INHERIT), Access(9)),
      Ordered("NegativeAccessBeforeReadOnly", Access(-1), Access(karvi::ACCESSTYPE_READ_ONLY)),
      Ordered("BackupOutsideTableAfterService",
              karvi::ResourceProperties(false, karvi::ACCESSTYPE_READ_ONLY, false,
                                        karvi::BACKUPTYPE_SERVICE),
              karvi::ResourceProperties(false, karvi::ACCESSTYPE_READ_ONLY, false,
                                        static_cast<karvi::BackupType>(6))),
      Ordered("SignedIds", Item(-1, ""), Item(0, "")),
      Ordered("UpperCaseBeforeLowerCase", Item(0, "B"), Item(0, "a")),
      Ordered("PrefixBeforeLongerString", Item(0, "ab"), Item(0, "abc")),
      Ordered("BytesCompareUnsigned", Item(0, "\x7f"), Item(0, "\x80")),
      Ordered("ItemWithoutPropertiesFirstWhateverTheParent",
              karvi::AttributeItem(1, "v", std::nullopt, 100),
              karvi::AttributeItem(1, "v", karvi::AttributeProperties(), 0)),
      Ordered("ItemPropertiesByTheirOrder",
              karvi::AttributeItemByPath("p", "v", karvi::AttributeProperties()),
              karvi::AttributeItemByPath("p", "v", Access(karvi::ACCESSTYPE_READ_WRITE))),
      Ordered("AbsentIntValueBeforeZero", IntValue(std::nullopt), IntValue(0)),
      Ordered("NegativeIntValueFirst", IntValue(-5), IntValue(3)),
      Ordered("AddedBeforeRemovedWhateverElse",
              karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_ADDED, 100, 100, "z", high),
              karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_REMOVED, 0, 0, "", nullptr)),
      Ordered("EmptyResourceFirst",
              karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_ADDED, 0, 0, "", nullptr),
              karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_ADDED, 0, 0, "", low)),
      Ordered("ResourcesByAddress",
              karvi::NotifyAttributeData(0, 0, "", std::nullopt, "", false, low),
              karvi::NotifyAttributeData(0, 0, "", std::nullopt, "", false, high)),
  };
}

TEST(RecordOrdering, PutsTheLesserValueFirstByEveryOperator) {
  for (const OrderCase& c : OrderCases()) {
    // The trace adds the case name to a failure message, which would otherwise show only the
    // failed lambda call.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.lesserFirst());
    EXPECT_TRUE(c.greaterNotFirst());
  }
}

TEST(RecordEquality, HoldsForEqualFieldsAndSameResource) {
  const auto resource = karvi_test::StandInResource();
  const karvi::NotifyResourceData a(karvi::RESOURCENOTIFYTYPE_UPDATED, 1, 2, "/x", resource);
  const karvi::NotifyResourceData b(karvi::RESOURCENOTIFYTYPE_UPDATED, 1, 2, "/x", resource);
  // The operators are written out because EXPECT_EQ would exercise only ==.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_TRUE(a <= b && a >= b);
  // Every field but the resource is the same, so equality depends on which resource is held. The
  // new one lives beside the first and so cannot have its address.
  EXPECT_NE(a, karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_UPDATED, 1, 2, "/x",
                                         karvi_test::StandInResource()));
  // Equal optionals compare equal whatever was stored in them before they were cleared.
  karvi::AttributeProperties cleared(false, karvi::ACCESSTYPE_READ_ONLY, false,
                                     karvi::BACKUPTYPE_INHERIT, true);
  cleared.clearSecret();
  EXPECT_EQ(cleared, karvi::AttributeProperties());
  // Neither record may come before the other, so the order agrees with equality even though one of
  // them once held a secret of true.
  EXPECT_FALSE(cleared < karvi::AttributeProperties() || karvi::AttributeProperties() < cleared);
}

TEST(ANotifyResourceData, SharesOnlyItsResourceWithACopy) {
  const auto resource = karvi_test::StandInResource();
  // The starting count is read rather than assumed, so the checks see only owners added here. The
  // original and its copy add one each, giving owners + 2; when the copy lets go, owners + 1
  // remain.
  const long owners = resource.use_count();
  karvi::NotifyResourceData original(karvi::RESOURCENOTIFYTYPE_ADDED, 1, 1, "/a", resource);
  karvi::NotifyResourceData copy(original);
  EXPECT_EQ(resource.use_count(), owners + 2);
  EXPECT_EQ(copy.getResourceItem().get(), original.getResourceItem().get());
  EXPECT_EQ(copy, original);
  // The path belongs to each record separately, unlike the resource, so the original must keep
  // "/a".
  copy.setResourcePath("/b");
  EXPECT_EQ(original.getResourcePath(), "/a");
  copy.setResourceItem(nullptr);
  EXPECT_EQ(resource.use_count(), owners + 1);
}

TEST(AnOptionalScalarField, OffersItsFiveMembers) {
  // The collector is created first so that it covers every call below; the test ends by requiring
  // that none of them reported anything.
  Diagnostics diagnostics;
  karvi::AttributeProperties properties;
  EXPECT_FALSE(properties.hasSecret());
  // The fallback is true because an unset secret reads as false, so this result can only come from
  // the argument.
  EXPECT_TRUE(properties.getOrDefaultSecret(true));
  properties.setSecret(false);
  EXPECT_TRUE(properties.hasSecret());
  EXPECT_FALSE(properties.getSecret());
  // Presence decides, not the value: a secret set to false wins over a fallback of true. The int
  // field below repeats this with 0 against -1.
  EXPECT_FALSE(properties.getOrDefaultSecret(true));
  properties.clearSecret();
  EXPECT_FALSE(properties.hasSecret());
  EXPECT_TRUE(properties.getOrDefaultSecret(true));

  karvi::NotifyAttributeData data;
  EXPECT_EQ(data.getOrDefaultIntValue(-1), -1);
  data.setIntValue(0);
  EXPECT_TRUE(data.hasIntValue());
  EXPECT_EQ(data.getOrDefaultIntValue(-1), 0);
  EXPECT_TRUE(diagnostics.records().empty());
}

TEST(AnAbsentOptionalScalar, IsReportedAndYieldsTheValueStoredLast) {
  struct Case {
    const char* function;
    // Returning int lets the bool and int getters share one table; a secret of true is expected as
    // 1.
    std::function<int()> get;
    int expected;
  };
  const Case cases[] = {
      {"vornak::iface::karvi::AttributeProperties::getSecret",
       [] { return int{karvi::AttributeProperties().getSecret()}; }, 0},
      {"vornak::iface::karvi::AttributeProperties::getSecret",
       [] {
         karvi::AttributeProperties properties;
         // Clearing removes only the presence. The stored true stays behind, so the getter reports
         // the absence and still returns 1, while a record whose secret was never set returns 0.
         properties.setSecret(true);
         properties.clearSecret();
         return int{properties.getSecret()};
       },
       1},
      {"vornak::iface::karvi::NotifyAttributeData::getIntValue",
       [] { return karvi::NotifyAttributeData().getIntValue(); }, 0},
      {"vornak::iface::karvi::NotifyAttributeData::getIntValue",
       [] {
         karvi::NotifyAttributeData data;
         data.setIntValue(42);
         data.clearIntValue();
         return data.getIntValue();
       },
       42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // A new collector for each case keeps the reports apart, so exactly one is expected each time.
    Diagnostics diagnostics;
    EXPECT_EQ(c.get(), c.expected);
    ExpectOneReport(diagnostics, "karvistructimpl", c.function, "Optional not assigned");
  }
}

template <class Item>
class AnItemsProperties : public testing::Test {};
using Items = testing::Types<karvi::AttributeItem, karvi::AttributeItemByPath>;
TYPED_TEST_SUITE(AnItemsProperties, Items, );

TYPED_TEST(AnItemsProperties, AreCopiedInAndOut) {
  TypeParam item;
  const karvi::AttributeProperties wanted = Access(karvi::ACCESSTYPE_READ_WRITE);
  karvi::AttributeProperties fallback = wanted;
  karvi::AttributeProperties got = item.getOrDefaultProperties(fallback);
  EXPECT_EQ(got, wanted);
  // The fallback is changed after the call to show that the result is an independent copy, not a
  // view of the argument.
  fallback.setSecret(true);
  EXPECT_EQ(got, wanted);

  item.setProperties(karvi::AttributeProperties());
  item.setProperties(wanted);  // replaces the first
  EXPECT_EQ(item.getProperties(), wanted);
  karvi::AttributeProperties outside = item.getProperties();
  // Editing a fetched copy must not reach the item; a change takes effect only when it is passed
  // back through setProperties.
  outside.setTemporary(true);
  EXPECT_EQ(item.getProperties(), wanted);
  EXPECT_EQ(item.getOrDefaultProperties(karvi::AttributeProperties()), wanted);

  item.clearProperties();
  EXPECT_FALSE(item.hasProperties());
}

// This differs from the optional scalars, which return the value stored last: after clearing, the
// getter returns a default record and the earlier ACCESSTYPE_INHERIT is gone.
TYPED_TEST(AnItemsProperties, WhenAbsentAreReportedAndYieldADefaultRecord) {
  // The report names the getter with its class, so the expected text depends on the item type
  // under test.
  const std::string function = std::is_same_v<TypeParam, karvi::AttributeItem>
                                   ? "vornak::iface::karvi::AttributeItem::getProperties"
                                   : "vornak::iface::karvi::AttributeItemByPath::getProperties";
  Diagnostics diagnostics;
  TypeParam item;
  item.setProperties(Access(karvi::ACCESSTYPE_INHERIT));
  item.clearProperties();
  EXPECT_EQ(item.getProperties(), karvi::AttributeProperties());
  ExpectOneReport(diagnostics, "karvistructimpl", function, "Optional not assigned");
}

TEST(AFieldConstructor, LeavesAnEmptyOptionalAbsent) {
  EXPECT_FALSE(karvi::AttributeProperties(true, karvi::ACCESSTYPE_READ_ONLY, false,
                                          karvi::BACKUPTYPE_NONE, std::nullopt)
                   .hasSecret());
  EXPECT_FALSE(karvi::AttributeItem(1, "v", std::nullopt, 2).hasProperties());
  EXPECT_FALSE(
      karvi::NotifyAttributeData(1, 2, "", std::nullopt, "", false, nullptr).hasIntValue());
  // A default-built properties record still counts as present; only an empty optional leaves the
  // field absent.
  EXPECT_TRUE(karvi::AttributeItemByPath("p", "v", karvi::AttributeProperties()).hasProperties());
}

TEST(AnAttributeIds, KeepsDuplicatesAndOrder) {
  karvi::AttributeIds ids;
  EXPECT_TRUE(ids.empty());
  ids.push_back(7);
  ids.push_back(7);
  ids.push_back(3);
  // A sorted or duplicate-free container would give {3, 7} instead.
  EXPECT_EQ(ids, (karvi::AttributeIds{7, 7, 3}));
  const karvi::AttributePaths paths{"b", "a", "b"};
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths.front(), "b");
}

}  // namespace
