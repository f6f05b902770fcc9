// The limits that bound what a peer can make the service spend, each at its edge: connections
// per server, stubs per connection, frame size, and decoded lengths against received bytes.
#include <brenn/brenn.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serviceprocess.h"
#include "tap.h"

namespace karvitest {
namespace {

namespace brenn = vornak::duvamo::brenn;
namespace karvi = vornak::iface::karvi;

constexpr int kSettleMs = 10000;

TEST(AConnectionLimit, RefusesTheConnectionPastItAndAdmitsOneOnceAPlaceIsFree) {
  ServiceProcess server({"BRENN_MAX_CONNECTIONS=3"});
  server.PointClientsHere();
  FatalCounter fatals;
  std::vector<std::shared_ptr<karvi::IServerSession>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(karvi::IPersist::Connect()->registerClient("c"));
  EXPECT_THROW(karvi::IPersist::Connect(), std::runtime_error);

  sessions.pop_back();
  std::shared_ptr<karvi::IPersist> admitted;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    try {
      admitted = karvi::IPersist::Connect();
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_NE(admitted, nullptr) << "a freed place was never given to a new connection";
  EXPECT_EQ(admitted->registerClient("d")->getRoot()->getResourceId(), 1);
  EXPECT_EQ(sessions[0]->getRoot()->getResourceId(), 1);
}

TEST(AStubLimit, RefusesStubsPastItWhileTheConnectionGoesOnServing) {
  constexpr int kLimit = 20;
  ServiceProcess server({"BRENN_MAX_STUBS=" + std::to_string(kLimit)});
  server.PointClientsHere();
  FatalCounter fatals;
  auto root = karvi::IPersist::Connect()->registerClient("stubs")->getRoot();
  std::vector<std::shared_ptr<karvi::IResource>> held;
  for (int i = 0; i < kLimit + 5; ++i) {
    auto child = root->getChildResource(i);
    if (!child) break;
    held.push_back(child);
  }
  // The session and the root hold stubs of their own; every other place went to a child.
  EXPECT_GE(held.size(), static_cast<std::size_t>(kLimit - 3));
  EXPECT_LT(held.size(), static_cast<std::size_t>(kLimit));
  EXPECT_GT(fatals.count(), 0) << "the refused call reports its lost answer";
  EXPECT_EQ(root->getResourceId(), 1);

  held.pop_back();
  auto again = root->getChildResource(99);
  ASSERT_NE(again, nullptr) << "a released stub's place was not given back";
  EXPECT_EQ(again->getResourceId(), 99);
}

// setStringAttribute(1, value): a frame of kind and correlation id (5 bytes) and a payload of
// header (9), attribute id (4), string length (4) and the bytes.
constexpr int kStringRequestOverhead = 5 + 9 + 4 + 4;

TEST(AFrameLimit, TakesTheLargestFrameAndRefusesOneByteMore) {
  constexpr int kLimit = 4096;
  ServiceProcess server({"BRENN_MAX_FRAME_BYTES=" + std::to_string(kLimit)});
  server.PointClientsHere();
  auto root = karvi::IPersist::Connect()->registerClient("frames")->getRoot();
  EXPECT_TRUE(root->setStringAttribute(1, std::string(kLimit - kStringRequestOverhead, 'x')));
  // Nothing is sent: the call returns its fallback with the cause, and the connection goes on.
  EXPECT_FALSE(root->setStringAttribute(1, std::string(kLimit - kStringRequestOverhead + 1, 'x')));
  EXPECT_EQ(karvi::LastCallOutcome().cause, karvi::CallCause::kTooLarge);
  EXPECT_EQ(root->getResourceId(), 1);
}

TEST(AFrameLimit, OfTheClientKeepsAnOversizedReplyOutAndTheConnectionServing) {
  ServiceProcess server;
  server.PointClientsHere();
  FatalCounter fatals;
  ::setenv("BRENN_MAX_FRAME_BYTES", "4096", 1);
  auto root = karvi::IPersist::Connect()->registerClient("replies")->getRoot();
  ::unsetenv("BRENN_MAX_FRAME_BYTES");
  EXPECT_TRUE(root->getAllAttributes(false).empty());
  EXPECT_EQ(karvi::LastCallOutcome().cause, karvi::CallCause::kTooLarge);
  EXPECT_NE(karvi::LastCallOutcome().text.find("over this side's frame limit of 4096 bytes"),
            std::string::npos)
      << karvi::LastCallOutcome().text;
  EXPECT_GT(fatals.count(), 0);
  EXPECT_EQ(root->getResourceId(), 1);
}

// Requests written byte by byte on a real connection, to see lengths the library's own
// encoders never write.
class DecodedLengths : public testing::Test {
 protected:
  void SetUp() override {
    server_.PointClientsHere();
    tap_ = karvibench::Tap::Open(false);
    auto* proxy = dynamic_cast<brenn::IProxy*>(tap_.root.get());
    ASSERT_NE(proxy, nullptr);
    rootId_ = proxy->GetObjectId();
    moduleId_ = tap_.handler->GetModuleId("karvi");
  }

  // Sends a request to the root resource; true when it was answered.
  bool Answered(int methodId, const std::vector<std::uint8_t>& arguments) {
    std::vector<std::uint8_t> bytes;
    PutInt(bytes, rootId_);
    bytes.push_back(moduleId_);
    PutInt(bytes, methodId);
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    auto request = tap_.handler->Allocate(static_cast<int>(bytes.size()));
    request->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
    auto reply = tap_.handler->Send(std::move(request), true);
    bool answered = reply != nullptr;
    tap_.handler->Free(std::move(reply));
    return answered;
  }

  static void PutInt(std::vector<std::uint8_t>& out, std::int64_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  ServiceProcess server_;
  karvibench::Tap tap_;
  int rootId_ = 0;
  unsigned char moduleId_ = 0;
};

constexpr int kSetStringAttribute = 56;
constexpr int kSetMultipleAttribute = 66;

TEST_F(DecodedLengths, AreCheckedAgainstTheBytesReceivedAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    int methodId;
    std::int64_t length;  // the string length or list count written
    int bytesAfter;       // bytes that follow it
    bool answered;
  };
  // A minimal AttributeItem: id, empty string, no properties, parent id: 13 bytes.
  const Case cases[] = {
      {"string of exactly the bytes left", kSetStringAttribute, 7, 7, true},
      {"string one byte longer than the bytes left", kSetStringAttribute, 8, 7, false},
      {"string of the largest length", kSetStringAttribute, 0x7FFFFFFF, 7, false},
      {"string of a negative length", kSetStringAttribute, -1, 7, false},
      {"list whose items fit the bytes left", kSetMultipleAttribute, 2, 26, true},
      {"list one item longer than the bytes left", kSetMultipleAttribute, 3, 26, false},
      {"list of the largest count", kSetMultipleAttribute, 0x7FFFFFFF, 26, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> arguments;
    if (c.methodId == kSetStringAttribute) PutInt(arguments, 1);  // the attribute id
    PutInt(arguments, c.length);
    if (c.methodId == kSetStringAttribute) {
      arguments.insert(arguments.end(), static_cast<std::size_t>(c.bytesAfter), 'v');
    } else {
      for (int item = 0; item < c.bytesAfter / 13; ++item) {
        PutInt(arguments, item);  // id
        PutInt(arguments, 0);     // empty value
        arguments.push_back(0);   // no properties
        PutInt(arguments, 1);     // parent id
      }
    }
    EXPECT_EQ(Answered(c.methodId, arguments), c.answered);
    EXPECT_EQ(tap_.root->getResourceId(), 1);
  }
}

}  // namespace
}  // namespace karvitest
