// The server base classes: every method they answer gives the empty or refusing result with its
// out-parameters reset, and is told once at trace level 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <kel/kel.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vornak::iface::karvi;

// Keeps a copy of each record sent to the sink, in order of arrival, so that a test can check what
// was reported as well as what was returned.
class ServerBases : public testing::Test {
 protected:
  void SetUp() override {
    kel::SetSink([this](const kel::Record& record) { records_.push_back(record); });
  }
  void TearDown() override {
    // The sink set in SetUp captures this, so it has to be replaced before the fixture is
    // destroyed. The trace level outlives the fixture too and goes back to 0 for the next test.
    kel::SetSink({});
    kel::SetTraceLevel(0);
  }
  std::vector<kel::Record> records_;
};

TEST_F(ServerBases, AnswerEmptyAndResetEveryOutParameter) {
  PersistBase persist;
  ServerSessionBase session;
  ResourceBase resource;
  // A real object for the calls that take a resource, so that a refusal cannot be put down to a
  // null argument.
  auto other = std::make_shared<ResourceBase>();
  // the out-parameter it has | name | the call, given a true flag and two items; true when its
  // result is the empty one
  enum Out { kNone, kFlag, kItems };
  struct Case {
    Out out;
    const char* name;
    // Turns results of different types (null pointer, false, 0, empty container) into one bool, so
    // that one loop can check them all. The lambdas hold the three objects above by reference and
    // must not outlive them.
    std::function<bool(bool&, std::vector<AttributeItem>&)> call;
  };
  const std::vector<Case> cases = {
      {kNone, "registerClient", [&](bool&, auto&) { return !persist.registerClient("c"); }},
      {kNone, "getRoot", [&](bool&, auto&) { return !session.getRoot(); }},
      {kFlag, "getResourceByPath",
       [&](bool& found, auto&) { return !session.getResourceByPath("/", found); }},
      {kFlag, "getStringAttributeByPathUnconvertedSecret",
       [&](bool& found, auto&) {
         return session.getStringAttributeByPathUnconvertedSecret("/:1", found).empty();
       }},
      {kFlag, "createResource",
       [&](bool& created, auto&) {
         return !session.createResource(1, ResourceProperties(), created);
       }},
      {kNone, "setStringAttributeByPath",
       [&](bool&, auto&) { return !session.setStringAttributeByPath("/:1", "x"); }},
      {kNone, "getResourceId", [&](bool&, auto&) { return resource.getResourceId() == 0; }},
      {kFlag, "createChildResource",
       [&](bool& created, auto&) {
         return !resource.createChildResource(1, ResourceProperties(), created);
       }},
      {kNone, "addChildResource", [&](bool&, auto&) { return !resource.addChildResource(other); }},
      {kFlag, "getNextChildResource",
       [&](bool& found, auto&) { return !resource.getNextChildResource(other, found); }},
      {kNone, "getAllChildResources",
       [&](bool&, auto&) { return resource.getAllChildResources().empty(); }},
      {kNone, "createAttribute",
       [&](bool&, auto&) { return !resource.createAttribute(AttributeItem()); }},
      {kFlag, "getStringAttributeUnconverted",
       [&](bool& found, auto&) {
         return resource.getStringAttributeUnconverted(1, found).empty();
       }},
      {kNone, "setBooleanAttribute",
       [&](bool&, auto&) { return !resource.setBooleanAttribute(1, true); }},
      {kItems, "getMultipleAttribute",
       [&](bool&, auto& items) { return !resource.getMultipleAttribute(AttributeIds{1}, items); }},
      {kNone, "getAllAttributes",
       [&](bool&, auto&) { return resource.getAllAttributes(true).empty(); }},
      {kItems, "getMultipleAttributeByPath",
       [&](bool&, auto& items) {
         return !resource.getMultipleAttributeByPath(AttributePaths{":1"}, items);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both out-parameters start with values that differ from the reset ones, and are made anew for
    // each case. Starting from false or an empty list, a method that left them untouched would
    // pass.
    bool flag = true;
    std::vector<AttributeItem> items(2);
    EXPECT_TRUE(c.call(flag, items));
    // Checks both directions: a kFlag case must turn the flag false, and the others must leave it
    // true. For getMultipleAttribute the flag stays true and the items go from 2 to 0; for
    // getResourceByPath the flag turns false and the 2 items stay.
    EXPECT_EQ(flag, c.out != kFlag);
    EXPECT_EQ(items.size(), c.out == kItems ? 0u : 2u);
  }
  resource.notifyAttributeRequest37(nullptr);  // void methods return quietly
  resource.resourceRequest69(1);
}

TEST_F(ServerBases, SayOncePerMethodAtTraceLevelOneThatTheyAnsweredEmpty) {
  ResourceBase resource;
  kel::SetTraceLevel(0);
  resource.hasAttribute(1);
  EXPECT_TRUE(records_.empty());
  // hasAttribute has already been called once at level 0. It must still be reported below, so a
  // call made while tracing is off does not use up the method's one report.
  kel::SetTraceLevel(1);
  // Six calls to two methods must leave two records, in the order of each method's first call:
  // hasAttribute, then getIntAttribute.
  for (int i = 0; i < 3; ++i) {
    resource.hasAttribute(1);
    resource.getIntAttribute(1);
  }
  // An ASSERT, because the lines below index both records and must not run when there are fewer.
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_FALSE(records_[0].fatal);
  EXPECT_EQ(records_[0].component, "KARVI");
  EXPECT_EQ(records_[0].function, "vornak::iface::karvi::ResourceBase::hasAttribute");
  EXPECT_EQ(records_[1].function, "vornak::iface::karvi::ResourceBase::getIntAttribute");
  EXPECT_THAT(records_[0].text, testing::HasSubstr("not implemented by this server"));
}

}  // namespace
