/*
 * Pins the handshake and call-frame byte layouts by comparing encoder output with hand-written
 * byte arrays and by feeding damaged arrays to the parsers. A parser reports its verdict as a
 * string, where empty means accepted and anything else is the problem. Hello messages are parsed
 * in two steps, an eight-byte header and then a body, and the two helpers below chain these steps
 * for the round-trip tests. Refusal tests mostly call a single step directly, so that one broken
 * field is examined at a time.
 */
#include "socket/wire.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sock = vornak::duvamo::brenn::sock;
using Bytes = std::vector<unsigned char>;

namespace {

// The body is parsed only after the header passes, so the first problem found is the one reported.
// ParseHelloHeader gets no size, hence `bytes` must hold at least a whole header, which also keeps
// the unsigned subtraction below from wrapping. The body size comes from the vector and not from
// the header's own length field.
sock::ClientHello ParseClient(const Bytes& bytes, std::string& problem) {
  sock::ClientHello out;
  const sock::HelloHeader header = sock::ParseHelloHeader(bytes.data(), sock::kClientMagic);
  problem = header.error;
  if (problem.empty()) {
    problem = sock::ParseClientHelloBody(bytes.data() + sock::kHelloHeaderBytes,
                                         bytes.size() - sock::kHelloHeaderBytes, out);
  }
  return out;
}

sock::ServerHello ParseServer(const Bytes& bytes, std::string& problem) {
  sock::ServerHello out;
  const sock::HelloHeader header = sock::ParseHelloHeader(bytes.data(), sock::kServerMagic);
  problem = header.error;
  if (problem.empty()) {
    problem = sock::ParseServerHelloBody(bytes.data() + sock::kHelloHeaderBytes,
                                         bytes.size() - sock::kHelloHeaderBytes, out);
  }
  return out;
}

}  // namespace

TEST(AClientHello, HasTheDocumentedBytes) {
  sock::ClientHello hello;
  hello.maxFrameBytes = 0x01000000;
  hello.moduleNames = {"karvi"};
  hello.checksum = "c1";
  // The body length of 14 leaves out the header: 4 bytes of frame limit, 1 of module count, 1 + 5
  // for the name and 1 + 2 for the checksum. The limit 0x01000000 has its only nonzero byte at the
  // end, which shows that the least significant byte goes first.
  const Bytes expected = {'B', 'R', 'N', 'C', 1,   0,   14,  0,  // magic, version 1, body 14
                          0,   0,   0,   1,                      // frame limit 16 MiB
                          1,   5,   'k', 'a', 'r', 'v', 'i',     // one module
                          2,   'c', '1'};                        // checksum
  EXPECT_EQ(sock::EncodeClientHello(hello), expected);
}

TEST(AClientHello, SurvivesARoundTrip) {
  // Covers no modules, one, and several of different lengths. The 255-byte name is the longest
  // that a one-byte length can announce.
  const std::vector<std::vector<std::string>> moduleLists = {
      {}, {"karvi"}, {"a", "bb", std::string(255, 'x')}};
  for (const auto& modules : moduleLists) {
    for (const std::string checksum : {"", "0123456789abcdef"}) {
      SCOPED_TRACE(std::to_string(modules.size()) + " modules, checksum '" + checksum + "'");
      sock::ClientHello hello;
      hello.maxFrameBytes = 4096;
      hello.moduleNames = modules;
      hello.checksum = checksum;
      std::string problem;
      const sock::ClientHello back = ParseClient(sock::EncodeClientHello(hello), problem);
      EXPECT_EQ(problem, "");
      EXPECT_EQ(back.maxFrameBytes, 4096u);
      EXPECT_EQ(back.moduleNames, modules);
      EXPECT_EQ(back.checksum, checksum);
    }
  }
}

TEST(AClientHello, IsRefusedWhenCutShortAnywhereOrPadded) {
  sock::ClientHello hello;
  hello.maxFrameBytes = 4096;
  hello.moduleNames = {"karvi", "other"};
  hello.checksum = "sum";
  const Bytes full = sock::EncodeClientHello(hello);
  const std::size_t bodyBytes = full.size() - sock::kHelloHeaderBytes;
  // The body is 4 + 1 + 6 + 6 + 4 = 21 bytes, so the sizes 0 to 20 are tried. A cut can fall
  // inside a number, right after a length byte or between two fields, and each must be noticed.
  for (std::size_t size = 0; size < bodyBytes; ++size) {
    SCOPED_TRACE("body cut to " + std::to_string(size) + " bytes");
    sock::ClientHello out;
    EXPECT_NE(sock::ParseClientHelloBody(full.data() + sock::kHelloHeaderBytes, size, out), "");
  }
  // One byte after a complete body must be refused too: the parser has to use up exactly the size
  // it is given.
  Bytes padded(full.begin() + sock::kHelloHeaderBytes, full.end());
  padded.push_back(0);
  sock::ClientHello out;
  EXPECT_NE(sock::ParseClientHelloBody(padded.data(), padded.size(), out), "");
}

TEST(AClientHello, IsRefusedForAnEmptyModuleNameOrATinyFrameLimit) {
  // Both bodies have a complete layout, so only the tested value can cause the refusal. The first
  // reads as limit 4096, one module, name length 0, checksum length 0; the second as limit 8 with
  // no modules and no checksum.
  const Bytes emptyName = {0, 0x10, 0, 0, 1, 0, 0};
  const Bytes tinyLimit = {8, 0, 0, 0, 0, 0};
  for (const Bytes* body : {&emptyName, &tinyLimit}) {
    sock::ClientHello out;
    EXPECT_NE(sock::ParseClientHelloBody(body->data(), body->size(), out), "");
  }
}

TEST(AClientHello, CannotCarryANameOver255Bytes) {
  sock::ClientHello hello;
  // 256 does not fit the one-byte length and would wrap to 0, so the encoder has to throw instead
  // of sending a wrong length.
  hello.moduleNames = {std::string(256, 'x')};
  EXPECT_THROW(sock::EncodeClientHello(hello), std::length_error);
}

TEST(AServerHello, CarriesModuleIdsAndChecksumOrARefusal) {
  sock::ServerHello accepted;
  accepted.accepted = true;
  accepted.maxFrameBytes = 1 << 20;
  accepted.moduleIds = {1, 3};
  accepted.checksum = "sum";
  std::string problem;
  sock::ServerHello back = ParseServer(sock::EncodeServerHello(accepted), problem);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(back.accepted);
  EXPECT_EQ(back.maxFrameBytes, 1u << 20);
  EXPECT_EQ(back.moduleIds, (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(back.checksum, "sum");

  sock::ServerHello refused;
  // Only the reason is set; the test relies on a default-constructed ServerHello being a refusal.
  refused.reason = "user id 7 is not admitted";
  const Bytes bytes = sock::EncodeServerHello(refused);
  // Eight header bytes, then status 1 for a refusal. The reason has no length of its own and fills
  // the rest of the body: 1 + 25 characters gives a body length of 26.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9),
            (Bytes{'B', 'R', 'N', 'S', 1, 0, static_cast<unsigned char>(1 + refused.reason.size()),
                   0, 1}));
  back = ParseServer(bytes, problem);
  EXPECT_EQ(problem, "");
  EXPECT_FALSE(back.accepted);
  EXPECT_EQ(back.reason, refused.reason);
}

TEST(AServerHello, IsRefusedForModuleIdZeroOrAnUnknownStatus) {
  // Status 0 (accepted), limit 4096, one module, id 0, checksum length 0. The other body has
  // status 2, while only 0 and 1 appear in valid hellos here.
  const Bytes zeroId = {0, 0, 0x10, 0, 0, 1, 0, 0};
  const Bytes unknownStatus = {2};
  for (const Bytes* body : {&zeroId, &unknownStatus}) {
    sock::ServerHello out;
    EXPECT_NE(sock::ParseServerHelloBody(body->data(), body->size(), out), "");
  }
}

TEST(AHelloHeader, IsRefusedForWrongMagicOrAnOversizedAnnouncement) {
  const Bytes good = {'B', 'R', 'N', 'C', 1, 0, 0xF8, 0x0F};  // 4088: the largest body
  EXPECT_EQ(sock::ParseHelloHeader(good.data(), sock::kClientMagic).error, "");
  EXPECT_EQ(sock::ParseHelloHeader(good.data(), sock::kClientMagic).bodyBytes, 4088);
  EXPECT_NE(sock::ParseHelloHeader(good.data(), sock::kServerMagic).error, "");
  // 0x0FF9 is 4089, one more than the largest body; with the 8 header bytes it would pass 4096.
  const Bytes oversized = {'B', 'R', 'N', 'C', 1, 0, 0xF9, 0x0F};
  EXPECT_NE(sock::ParseHelloHeader(oversized.data(), sock::kClientMagic).error, "");
  const Bytes http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
  EXPECT_NE(sock::ParseHelloHeader(http.data(), sock::kClientMagic).error, "");
}

TEST(AFrameHeader, HasTheDocumentedBytes) {
  unsigned char header[sock::kFrameHeaderBytes];
  sock::EncodeFrameHeader(sock::FrameKind::kReply, 0x01020304, 4, header);
  // The leading length counts what follows it: 1 byte of kind, 4 of correlation id and 4 of
  // payload make 9. The id 0x01020304 goes out as 4, 3, 2, 1.
  EXPECT_EQ(Bytes(header, header + sizeof header), (Bytes{9, 0, 0, 0, 2, 4, 3, 2, 1}));
  sock::FrameHeader parsed;
  ASSERT_EQ(sock::ParseFrameHeader(header, 64, parsed), "");
  EXPECT_EQ(parsed.kind, sock::FrameKind::kReply);
  EXPECT_EQ(parsed.correlationId, 0x01020304u);
  EXPECT_EQ(parsed.PayloadBytes(), 4u);
}

TEST(AFrameHeader, IsCheckedBeforeAnythingIsAllocated) {
  struct Case {
    const char* name;
    Bytes header;
    bool accepted;
  };
  // The limit is 100 and applies to the length field, which includes 5 bytes of kind and id.
  // Length 5 therefore means no payload and is the smallest valid value, and 100 means 95 payload
  // bytes. Kinds 3 and 6 must have exactly length 5, whereas an error answer of length 8 may carry
  // its 3 bytes.
  const std::vector<Case> cases = {
      {"length at the limit", {100, 0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"length one over the limit", {101, 0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"a 4 GiB announcement", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}, false},
      {"length shorter than kind and id", {4, 0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"kind 0", {5, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"a secret request", {5, 0, 0, 0, 4, 0, 0, 0, 0}, true},
      {"an error answer", {8, 0, 0, 0, 5, 0, 0, 0, 0}, true},
      {"a census request", {5, 0, 0, 0, 6, 0, 0, 0, 0}, true},
      {"a census request with a payload", {6, 0, 0, 0, 6, 0, 0, 0, 0}, false},
      {"kind 7", {5, 0, 0, 0, 7, 0, 0, 0, 0}, false},
      {"an empty reply", {5, 0, 0, 0, 2, 0, 0, 0, 0}, true},
      {"a no-reply with a payload", {6, 0, 0, 0, 3, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sock::FrameHeader parsed;
    EXPECT_EQ(sock::ParseFrameHeader(c.header.data(), 100, parsed).empty(), c.accepted);
  }
}

TEST(AnErrorAnswer, HasTheDocumentedBytesAndIsCutToFit) {
  const sock::ErrorAnswer threw{sock::ErrorReason::kMethodThrew, "std::bad_alloc", "no memory"};
  // Reason 1, then the type length 14; the text has no length and takes whatever remains. The
  // total is 2 + 14 + 9 = 25 bytes, so a limit of 18 leaves just "no" of the text.
  Bytes expected = {1, 14};
  for (char c : std::string("std::bad_allocno memory")) expected.push_back(c);
  EXPECT_EQ(sock::EncodeErrorAnswer(threw, 1024), expected);
  // A small frame limit cuts the text first, then the type; the reason always goes out.
  EXPECT_EQ(sock::EncodeErrorAnswer(threw, 18), Bytes(expected.begin(), expected.begin() + 18));
  EXPECT_EQ(sock::EncodeErrorAnswer(threw, 2), (Bytes{1, 0}));
  const sock::ErrorAnswer longType{sock::ErrorReason::kMethodThrew, std::string(300, 't'), "x"};
  // Even with room to spare, a type of 300 characters is cut to 255, the most its length byte can
  // express.
  EXPECT_EQ(sock::EncodeErrorAnswer(longType, 4096)[1], 0xFF);

  sock::ErrorAnswer parsed;
  ASSERT_EQ(sock::ParseErrorAnswer(expected.data(), expected.size(), parsed), "");
  EXPECT_EQ(parsed.reason, sock::ErrorReason::kMethodThrew);
  EXPECT_EQ(parsed.type, "std::bad_alloc");
  EXPECT_EQ(parsed.text, "no memory");

  struct Case {
    const char* name;
    Bytes payload;
  };
  // The empty payload may come with a null data pointer, so the size has to be checked before the
  // first read. The last case announces five type bytes but brings two.
  const std::vector<Case> refused = {
      {"empty", {}},
      {"reason 0", {0, 0}},
      {"reason 3", {3, 0}},
      {"no type length", {2}},
      {"a type cut short", {1, 5, 'a', 'b'}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(sock::ParseErrorAnswer(c.payload.data(), c.payload.size(), parsed), "");
  }
}
