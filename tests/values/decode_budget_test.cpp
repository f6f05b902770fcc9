// What decoding one list of a request may make the serving side hold: at most 8 times the
// request's bytes plus 1 MiB, whatever the peer writes. This binary counts the heap bytes that
// are live during a decode by replacing the global allocation functions.
#include <brenn/bytestream.h>
#include <gtest/gtest.h>
#include <karvi/valuemarshallers.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "value_support.h"

namespace {

// Both counters are initialised at compile time, so allocations made by static constructors before
// main are counted correctly.
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

// Counts the block's usable size rather than the requested one, because Deallocate can ask for the
// same figure again and the two then cancel out. A request for zero bytes becomes one byte:
// malloc(0) may return null, which would be mistaken for exhausted memory.
void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long long live = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  // Raises the peak without a lock. A failed exchange reloads peak, so the loop ends once this
  // thread has stored its figure or another has stored one at least as high.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Deallocate(void* p) {
  if (p == nullptr) return;
  // The size must be read before the block is freed.
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Replaces the operator for the whole program, libraries linked into it included. Single, array
// and sized forms all lead to the same two functions, so each block from malloc goes back to free
// and is counted once each way.
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Deallocate(p);
}
void operator delete[](void* p) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Deallocate(p);
}

namespace {

namespace karvi = vornak::iface::karvi;
using vornak::duvamo::brenn::ByteStream;
using vornak::duvamo::brenn::StreamError;

// The serving end: the budget applies to what it decodes.
class ServingHandler : public karvi_test::ScriptedHandler {
 public:
  bool IsServer() override { return true; }
};

// Writes the low byte first: 1000 becomes E8 03 00 00. The unsigned copy keeps the shifts free of
// sign extension for negative values.
void PutInt(ByteStream& stream, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
      static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  stream.Write(bytes, 4);
}

constexpr unsigned int kFrameBytes = 2u << 20;

// A frame of `count` (as written) and then as many copies of `element` as fit.
std::shared_ptr<ByteStream> ListFrame(const std::vector<unsigned char>& element,
                                      std::int32_t count) {
  auto stream = std::make_shared<ByteStream>(kFrameBytes);
  PutInt(*stream, count);
  // Stops at the last whole element. With 9-byte elements 233016 fit after the count, and 4 bytes
  // of the 2 MiB stay unused.
  while (stream->Size() + element.size() <= kFrameBytes) {
    stream->Write(element.data(), static_cast<unsigned int>(element.size()));
  }
  return stream;
}

const std::vector<unsigned char> kEmptyItemByPath = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // "", "", absent
// Thirteen bytes: id 1, a zero string length, an absent presence byte and parent id 0.
const std::vector<unsigned char> kEmptyItem = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<unsigned char> kEmptyPath = {0, 0, 0, 0};

// The 4 bytes subtracted are the count at the head of the frame.
std::int32_t Fitting(const std::vector<unsigned char>& element) {
  return static_cast<std::int32_t>((kFrameBytes - 4) / element.size());
}

struct Case {
  const char* name;
  const std::vector<unsigned char>* element;
  bool countPastTheElements;  // INT32_MAX in place of the count that fits
  void (*decode)(const std::shared_ptr<ByteStream>& stream,
                 const std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler>& handler);
};

void DecodeItemsByPath(const std::shared_ptr<ByteStream>& stream,
                       const std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler>& handler) {
  karvi::AttributeItemsByPathMarshaller::Decode(stream, handler, nullptr);
}
void DecodeItems(const std::shared_ptr<ByteStream>& stream,
                 const std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler>& handler) {
  karvi::AttributeItemsMarshaller::Decode(stream, handler, nullptr);
}
void DecodePaths(const std::shared_ptr<ByteStream>& stream,
                 const std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler>& handler) {
  karvi::AttributePathsMarshaller::Decode(stream, handler, nullptr);
}

// GoogleTest finds this by argument type. Without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class AServerDecodingAHostileList : public testing::TestWithParam<Case> {};

TEST_P(AServerDecodingAHostileList, HoldsAtMostEightTimesTheFramePlusOneMebibyte) {
  const Case& c = GetParam();
  auto stream = ListFrame(*c.element, c.countPastTheElements ? INT32_MAX : Fitting(*c.element));
  const auto handler = std::make_shared<ServingHandler>();
  // Taken after the frame and the handler exist, so neither counts as held. The peak restarts from
  // here, which removes whatever earlier tests reached.
  const long long before = liveBytes.load();
  peakBytes = before;
  try {
    c.decode(stream, handler);  // within the budget, or refused on the way
  } catch (const StreamError&) {
  }
  const long long held = peakBytes.load() - before;
  // For the 2 MiB frame this allows 16 MiB plus 1 MiB, with 64 KiB of slack on top. The peak is
  // what counts, so memory released before the decoder returns or throws is still charged.
  EXPECT_LE(held, 8LL * kFrameBytes + (1LL << 20) + (64LL << 10)) << held / kFrameBytes << "x";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AServerDecodingAHostileList,
    testing::Values(Case{"EmptyItemsByPath", &kEmptyItemByPath, false, &DecodeItemsByPath},
                    Case{"EmptyItems", &kEmptyItem, false, &DecodeItems},
                    Case{"EmptyPaths", &kEmptyPath, false, &DecodePaths},
                    Case{"CountPastTheElements", &kEmptyItemByPath, true, &DecodeItemsByPath}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(ADecodeBudget, LetsTheServerDecodeOrdinaryListsAndLeavesRepliesUnbounded) {
  // A thousand items of 16-byte values, as a bulk request carries them.
  std::vector<unsigned char> item = {7, 0, 0, 0, 16, 0, 0, 0};
  item.insert(item.end(), 16, 'v');
  item.insert(item.end(), {0, 9, 0, 0, 0});
  // Each item takes 29 bytes: id and length 8, value 16, absent byte and parent id 5. The stream
  // is sized for exactly 4 + 29000.
  auto request = std::make_shared<ByteStream>(4 + 1000 * static_cast<unsigned int>(item.size()));
  PutInt(*request, 1000);
  for (int i = 0; i < 1000; ++i)
    request->Write(item.data(), static_cast<unsigned int>(item.size()));
  const auto items =
      karvi::AttributeItemsMarshaller::Decode(request, std::make_shared<ServingHandler>(), nullptr);
  ASSERT_EQ(items.size(), 1000u);
  EXPECT_EQ(items.back().getValue(), std::string(16, 'v'));

  // The client decodes what its server sends in full.
  auto reply = ListFrame(kEmptyItemByPath, Fitting(kEmptyItemByPath));
  // The same frame as in the hostile cases, but the handler lacks the IsServer override of
  // ServingHandler, and all 233016 elements must come back.
  const auto decoded = karvi::AttributeItemsByPathMarshaller::Decode(
      reply, std::make_shared<karvi_test::ScriptedHandler>(), nullptr);
  EXPECT_EQ(decoded.size(), static_cast<std::size_t>(Fitting(kEmptyItemByPath)));
}

}  // namespace
