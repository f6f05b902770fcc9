/*
 * Checks the byte-level contract of streams and marshallers. A ByteStream takes writes up to its
 * capacity, lets only written bytes be read, and keeps its size and position when it refuses. Each
 * ScalarCase bundles closures that encode and decode one value, and three parameterised tests run
 * them on streams that fit exactly, are too small or are cut short. The last tests follow large
 * buffers by address to see which thread gets them back and when.
 */
#include <brenn/brenn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streamspares.h"

namespace {

namespace brenn = vornak::duvamo::brenn;
using brenn::ByteStream;
using brenn::StreamError;
using Bytes = std::vector<unsigned char>;

// Copies everything written so far, regardless of how much has already been read.
Bytes Written(const ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// The capacity equals the number of bytes, so the stream is full from the start and a decoder that
// asks for one byte more gets a StreamError.
std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

// Capacities on both sides of the inline buffer.
class AByteStream : public testing::TestWithParam<unsigned int> {};

TEST_P(AByteStream, TakesExactlyItsCapacityAndRefusesOneByteMore) {
  const unsigned int capacity = GetParam();
  ByteStream stream(capacity);
  // One byte longer than the capacity, so there is a byte to offer even when the capacity is 0.
  const Bytes data(capacity + 1, 0x5a);
  stream.Write(data.data(), capacity);
  EXPECT_EQ(stream.Size(), capacity);
  EXPECT_EQ(stream.Capacity(), capacity);
  EXPECT_THROW(stream.Write(data.data(), 1), StreamError);
  EXPECT_THROW(stream.Extend(1), StreamError);
  EXPECT_EQ(stream.Size(), capacity);
  EXPECT_EQ(Written(stream), Bytes(capacity, 0x5a));
}

TEST_P(AByteStream, RefusesAWriteThatWouldPassItsCapacityAndWritesNothingOfIt) {
  const unsigned int capacity = GetParam();
  ByteStream stream(capacity);
  const Bytes data(capacity + 1, 0x11);
  EXPECT_THROW(stream.Write(data.data(), capacity + 1), StreamError);
  EXPECT_EQ(stream.Size(), 0u);
  // Only capacity + 1 bytes exist behind the pointer, so the refusal has to come before anything
  // is copied.
  EXPECT_THROW(stream.Write(data.data(), UINT_MAX), StreamError);  // cannot wrap around
  EXPECT_EQ(stream.Size(), 0u);
}

TEST_P(AByteStream, RefusesAReadPastItsDataAndDoesNotAdvance) {
  const unsigned int capacity = GetParam();
  ByteStream stream(capacity);
  // Rounds down: capacities 0 and 1 both give 0, so nothing is readable there, while 9 gives 4 and
  // 49 gives 24.
  const unsigned int half = capacity / 2;
  const Bytes data(half, 0x22);
  stream.Write(data.data(), half);
  // The capacity behind the written data holds nothing to read.
  EXPECT_THROW(stream.Read(half + 1), StreamError);
  EXPECT_EQ(stream.Position(), 0u);
  const unsigned char* start = stream.Read(half);
  // Read hands out a pointer into the stream's own buffer, not a copy, so it is of use only while
  // the stream lives.
  EXPECT_EQ(start, stream.Data());
  EXPECT_EQ(stream.Position(), half);
  EXPECT_THROW(stream.Read(1), StreamError);
  EXPECT_EQ(stream.Position(), half);
  EXPECT_EQ(stream.Remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(InlineAndAllocated, AByteStream,
                         testing::Values(0u, 1u, 9u, 48u, 49u, 4096u));

TEST(AByteStreamRead, ReturnsTheBytesInTheOrderTheyWereWritten) {
  ByteStream stream(6);
  const unsigned char first[] = {1, 2, 3};
  const unsigned char second[] = {4, 5};
  stream.Write(first, 3);
  stream.Write(second, 2);
  EXPECT_EQ(std::memcmp(stream.Read(2), first, 2), 0);
  // This read starts with the last byte of the first write and runs on into the second: the stream
  // keeps no boundary between writes.
  const unsigned char* rest = stream.Read(3);
  EXPECT_EQ(rest[0], 3);
  EXPECT_EQ(rest[1], 4);
  EXPECT_EQ(rest[2], 5);
  EXPECT_EQ(stream.Remaining(), 0u);
  EXPECT_EQ(stream.Capacity() - stream.Size(), 1u);
}

// One row per value: how it is encoded and how decoding it must come out.
struct ScalarCase {
  const char* name;
  int sizeOf;
  // The closures hide the type of the value and its marshaller, so ints, bools, bytes and strings
  // fit into one list of parameters.
  std::function<void(std::shared_ptr<ByteStream>)> encode;
  Bytes expected;
  // The comparison sits inside the closure because only there is the type of the value known.
  std::function<void(std::shared_ptr<ByteStream>)> expectDecoded;
};

// Both closures capture the value by copy, so a row stays valid after this call. The handler is
// passed as null, which these scalar encodings have to work without.
template <typename Marshaller, typename Value>
ScalarCase Row(const char* name, Value value, Bytes expected) {
  return ScalarCase{
      name, Marshaller::SizeOf(value),
      [value](std::shared_ptr<ByteStream> s) { Marshaller::Encode(s, value, nullptr); },
      std::move(expected),
      [value](std::shared_ptr<ByteStream> s) { EXPECT_EQ(Marshaller::Decode(s, nullptr), value); }};
}

// GoogleTest finds this function through the namespace of ScalarCase and prints the name instead
// of the raw bytes of the object.
void PrintTo(const ScalarCase& row, std::ostream* out) {
  *out << row.name;
}

class AScalarMarshaller : public testing::TestWithParam<ScalarCase> {};

TEST_P(AScalarMarshaller, WritesExactlyTheBytesOfItsEncodingAndReadsThemBack) {
  const ScalarCase& row = GetParam();
  // An assertion that ends the test, because the size reported here becomes the capacity of the
  // stream and a wrong one would make the later failures misleading.
  ASSERT_EQ(row.sizeOf, static_cast<int>(row.expected.size()));
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(row.sizeOf));
  row.encode(stream);
  EXPECT_EQ(Written(*stream), row.expected);
  row.expectDecoded(stream);
  // Decoding must use up the whole encoding, or the next value in a request would start at the
  // wrong byte.
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST_P(AScalarMarshaller, WritesNothingIntoAStreamOneByteTooSmall) {
  const ScalarCase& row = GetParam();
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(row.sizeOf - 1));
  EXPECT_THROW(row.encode(stream), StreamError);
  // For the text "karvi" the stream has 8 of the 9 bytes needed, enough for the length prefix. A
  // size of 0 shows that the room is checked for the whole string before the prefix is written.
  EXPECT_EQ(stream->Size(), 0u);
}

TEST_P(AScalarMarshaller, RefusesToDecodeFromOneByteTooFew) {
  const ScalarCase& row = GetParam();
  // Without its last byte, "karvi" announces 5 characters and has 4. The comparison inside the
  // closure is not reached, since decoding has to throw first.
  Bytes truncated = row.expected;
  truncated.pop_back();
  EXPECT_THROW(row.expectDecoded(StreamOf(truncated)), StreamError);
}

// Integers take four bytes, lowest first, so 0x12345678 becomes 78 56 34 12. A string is its
// length in that form followed by its bytes without a terminator, which lets it contain a NUL; the
// test value needs an explicit length for the same reason.
INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, AScalarMarshaller,
    testing::Values(
        Row<brenn::IntMarshaller>("IntZero", 0, {0x00, 0x00, 0x00, 0x00}),
        Row<brenn::IntMarshaller>("IntOne", 1, {0x01, 0x00, 0x00, 0x00}),
        Row<brenn::IntMarshaller>("IntSeventeen", 17, {0x11, 0x00, 0x00, 0x00}),
        Row<brenn::IntMarshaller>("IntMinusOne", -1, {0xff, 0xff, 0xff, 0xff}),
        Row<brenn::IntMarshaller>("IntMixed", 0x12345678, {0x78, 0x56, 0x34, 0x12}),
        Row<brenn::IntMarshaller>("IntMax", INT_MAX, {0xff, 0xff, 0xff, 0x7f}),
        Row<brenn::IntMarshaller>("IntMin", INT_MIN, {0x00, 0x00, 0x00, 0x80}),
        Row<brenn::BoolMarshaller>("BoolTrue", true, {0x01}),
        Row<brenn::BoolMarshaller>("BoolFalse", false, {0x00}),
        Row<brenn::ByteMarshaller>("ByteZero", static_cast<unsigned char>(0), {0x00}),
        Row<brenn::ByteMarshaller>("ByteHigh", static_cast<unsigned char>(0xfe), {0xfe}),
        Row<brenn::StringMarshaller>("StringEmpty", std::string(), {0x00, 0x00, 0x00, 0x00}),
        Row<brenn::StringMarshaller>("StringText", std::string("karvi"),
                                     {0x05, 0x00, 0x00, 0x00, 'k', 'a', 'r', 'v', 'i'}),
        Row<brenn::StringMarshaller>("StringWithNul", std::string("a\0b", 3),
                                     {0x03, 0x00, 0x00, 0x00, 'a', 0x00, 'b'})),
    [](const testing::TestParamInfo<ScalarCase>& row) { return row.param.name; });

TEST(ABoolMarshaller, DecodesAnyNonZeroByteAsTrue) {
  for (unsigned char byte : {0x01, 0x02, 0x7f, 0x80, 0xff}) {
    SCOPED_TRACE(static_cast<int>(byte));
    EXPECT_TRUE(brenn::BoolMarshaller::Decode(StreamOf({byte}), nullptr));
  }
}

TEST(AStringMarshaller, RefusesALengthThatDoesNotFitTheReceivedData) {
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"negative length", {0xff, 0xff, 0xff, 0xff, 'a'}},
      {"one byte past the data", {0x03, 0x00, 0x00, 0x00, 'a', 'b'}},
      // Would need 2 GiB: refused from the length alone, with no attempt to allocate it.
      {"huge length", {0xff, 0xff, 0xff, 0x7f, 'a'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix must be compared with what remains in the stream before it is used as a size: -1
    // as an unsigned number would be about 4 GiB.
    EXPECT_THROW(brenn::StringMarshaller::Decode(StreamOf(c.frame), nullptr), StreamError);
  }
}

TEST(AStringMarshaller, LeavesTheBytesBehindTheStringUnread) {
  auto stream = StreamOf({0x02, 0x00, 0x00, 0x00, 'o', 'k', 0x07});
  EXPECT_EQ(brenn::StringMarshaller::Decode(stream, nullptr), "ok");
  // Arguments follow one another in a stream, so the byte 0x07 has to be left for the next
  // decoder.
  EXPECT_EQ(stream->Remaining(), 1u);
}

TEST(AMarshaller, ReportsAMissingStreamAsAStreamError) {
  EXPECT_THROW(brenn::IntMarshaller::Decode(nullptr, nullptr), StreamError);
  EXPECT_THROW(brenn::StringMarshaller::Encode(nullptr, "x", nullptr), StreamError);
}

// Large stream buffers are kept by the thread that destroyed their stream and reused for its next
// stream of about that size.
TEST(AStreamBuffer, IsReusedOnlyOnceItsStreamIsGoneAndShowsNoneOfItsOldBytes) {
  auto first = std::make_shared<ByteStream>(8192);
  const Bytes pattern(8192, 0xa5);
  first->Write(pattern.data(), 8192);
  const unsigned char* const buffer = first->Data();
  // A holder that kept the stream past its Free: the buffer stays its own.
  std::shared_ptr<ByteStream> holder = first;
  first.reset();
  auto second = std::make_shared<ByteStream>(8192);
  // The holder still owns the first stream, so its buffer must not be handed out. Sharing it would
  // let the second stream overwrite the pattern checked next.
  EXPECT_NE(second->Data(), buffer);
  EXPECT_EQ(Written(*holder), pattern);

  holder.reset();  // now the buffer is a spare
  // The second stream is still alive, so the buffer just released is the one to come back. It has
  // room for 8192 bytes, yet the stream must keep to the 6000 requested, which is why extending by
  // 6001 fails below.
  auto third = std::make_shared<ByteStream>(6000);
  EXPECT_EQ(third->Data(), buffer);
  EXPECT_EQ(third->Size(), 0u);
  EXPECT_EQ(third->Capacity(), 6000u);
  EXPECT_THROW(third->Read(1), StreamError);  // none of the old bytes can be read
  EXPECT_THROW(third->Extend(6001), StreamError);
}

TEST(AStreamBuffer, IsGivenBackWhenOversizedAndNeverPassesToAnotherThread) {
  // Measured first because earlier tests on this thread may have left spares behind.
  const std::size_t before = brenn::ThreadSpareStreamBytes();
  { ByteStream huge(4u << 20); }
  EXPECT_EQ(brenn::ThreadSpareStreamBytes(), before);  // over 1 MiB: freed, not kept

  const unsigned char* spare = nullptr;
  {
    ByteStream kept(64 * 1024);
    spare = kept.Data();
  }
  // Ends the test if no spare was kept, since the comparisons below would then prove nothing.
  ASSERT_GE(brenn::ThreadSpareStreamBytes(), 64u * 1024);
  // Another thread, making the same streams at once, never gets this thread's spare.
  std::vector<const unsigned char*> seen;
  std::thread other([&seen] {
    for (int i = 0; i < 4; ++i) {
      ByteStream stream(64 * 1024);
      seen.push_back(stream.Data());
    }
  });
  // The vector is filled by the other thread without a lock, so it may be read only after the
  // join.
  other.join();
  for (const unsigned char* data : seen) EXPECT_NE(data, spare);
  ByteStream mine(64 * 1024);
  // The spare survived the other thread's requests and goes to the thread that left it.
  EXPECT_EQ(mine.Data(), spare);
}

}  // namespace
