// The socket transport's bytes on the wire: the two handshake messages and the frame header.
// Pure encoding and parsing, no I/O; docs/protocol.md describes the same bytes for peers written
// in other languages. Every integer is little-endian.
#ifndef BRENN_SRC_SOCKET_WIRE_H
#define BRENN_SRC_SOCKET_WIRE_H

#include <brenn/marshallers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn::sock {

inline constexpr std::uint16_t kProtocolVersion = 1;

// Handshake messages: 4 magic bytes, u16 version, u16 body length, then the body.
inline constexpr unsigned char kClientMagic[4] = {'B', 'R', 'N', 'C'};
inline constexpr unsigned char kServerMagic[4] = {'B', 'R', 'N', 'S'};
inline constexpr std::size_t kHelloHeaderBytes = 8;
// Whole handshake message, header included; a peer announcing more is disconnected.
inline constexpr std::size_t kMaxHelloBytes = 4096;
// The smallest frame limit a side may announce: room for any handshake-sized message.
inline constexpr std::uint32_t kMinFrameLimit = 64;

// Frames: u32 length of what follows, u8 kind, u32 correlation id, payload.
inline constexpr std::size_t kFrameHeaderBytes = 9;
inline constexpr std::uint32_t kFrameFixedBytes = 5;  // kind + correlation id, counted in length

// kSecretRequest is a request whose caller said it carries secret data: neither side's call log
// shows its payload. kError answers a request that failed on the serving side (ErrorAnswer).
// kCensus asks the serving side for its snapshot (the runtime answers it itself, with a reply
// carrying the snapshot's JSON, or a no-reply); its payload is empty.
enum class FrameKind : std::uint8_t {
  kRequest = 1,
  kReply = 2,
  kNoReply = 3,
  kSecretRequest = 4,
  kError = 5,
  kCensus = 6,
};

// A u32 of the handshake and the frame header: the bytes of the runtime's integer (which the
// compiler makes one load or store on a little-endian processor).
inline std::uint32_t GetU32(const unsigned char* in) {
  return static_cast<std::uint32_t>(IntMarshaller::Load(in));
}
inline void PutU32(unsigned char* out, std::uint32_t value) {
  IntMarshaller::Store(out, static_cast<std::int32_t>(value));
}

inline bool IsRequest(FrameKind kind) {
  return kind == FrameKind::kRequest || kind == FrameKind::kSecretRequest ||
         kind == FrameKind::kCensus;
}

struct ClientHello {
  std::uint16_t version = kProtocolVersion;
  std::uint32_t maxFrameBytes = 0;  // the largest frame length this side accepts
  std::vector<std::string> moduleNames;
  std::string checksum;  // empty: none
};

struct ServerHello {
  bool accepted = false;
  std::uint16_t version = kProtocolVersion;
  std::uint32_t maxFrameBytes = 0;
  std::vector<std::uint8_t> moduleIds;  // one per name of the client's hello, in its order
  std::string checksum;
  std::string reason;  // why the server refused
};

// What a hello's 8-byte header says; `error` is non-empty when the header is not acceptable.
struct HelloHeader {
  std::uint16_t version = 0;
  std::uint16_t bodyBytes = 0;
  std::string error;
};

// Encoders throw std::length_error when a name, checksum or reason does not fit its field.
std::vector<unsigned char> EncodeClientHello(const ClientHello& hello);
std::vector<unsigned char> EncodeServerHello(const ServerHello& hello);

// `header` holds exactly kHelloHeaderBytes bytes.
HelloHeader ParseHelloHeader(const unsigned char* header, const unsigned char (&magic)[4]);
// Parse a body of the version the header gave. They return the empty text on success, else what
// is wrong with the body.
std::string ParseClientHelloBody(const unsigned char* body, std::size_t size, ClientHello& out);
std::string ParseServerHelloBody(const unsigned char* body, std::size_t size, ServerHello& out);

struct FrameHeader {
  std::uint32_t length = 0;  // kind + correlation id + payload
  FrameKind kind = FrameKind::kRequest;
  std::uint32_t correlationId = 0;
  std::uint32_t PayloadBytes() const { return length - kFrameFixedBytes; }
};

// The payload of an error frame: u8 reason, text8 exception type, then the text (the rest).
enum class ErrorReason : std::uint8_t {
  kMethodThrew = 1,    // type and, for a loggable call, the exception's text
  kReplyTooLarge = 2,  // the reply was over the caller's frame limit; the text says how large
};
struct ErrorAnswer {
  ErrorReason reason = ErrorReason::kMethodThrew;
  std::string type;  // cut to 255 bytes
  std::string text;
};
// At most `maxPayloadBytes` bytes (at least 2): the type and then the text are cut to fit.
std::vector<unsigned char> EncodeErrorAnswer(const ErrorAnswer& answer,
                                             std::size_t maxPayloadBytes);
// The empty text on success, else what is wrong with the payload.
std::string ParseErrorAnswer(const unsigned char* payload, std::size_t size, ErrorAnswer& out);

// Inline, like CheckFrameHeader: every frame of every call goes through them, and a call of
// its own cost more than the few stores or loads they are.
inline void EncodeFrameHeader(FrameKind kind, std::uint32_t correlationId,
                              std::uint32_t payloadBytes, unsigned char (&out)[kFrameHeaderBytes]) {
  PutU32(out, payloadBytes + kFrameFixedBytes);
  out[4] = static_cast<unsigned char>(kind);
  PutU32(out + 5, correlationId);
}

// What can be wrong with a frame header.
enum class FrameFault : std::uint8_t {
  kNone,
  kTooShort,   // the length does not cover kind and correlation id
  kOverLimit,  // the length is over the reader's limit
  kUnknownKind,
  kNoReplyPayload,  // a no-reply carries a payload
  kCensusPayload,   // a census request carries a payload
};

// Checks the length against `maxFrameBytes` and the kind before anything is allocated for the
// payload. Fills `out` on success; on a fault, what it has read up to there.
inline FrameFault CheckFrameHeader(const unsigned char* header, std::uint32_t maxFrameBytes,
                                   FrameHeader& out) {
  out.length = GetU32(header);
  if (out.length < kFrameFixedBytes) return FrameFault::kTooShort;
  if (out.length > maxFrameBytes) return FrameFault::kOverLimit;
  const std::uint8_t kind = header[4];
  if ((kind < static_cast<std::uint8_t>(FrameKind::kRequest) ||
       kind > static_cast<std::uint8_t>(FrameKind::kError)) &&
      kind != static_cast<std::uint8_t>(FrameKind::kCensus)) {
    return FrameFault::kUnknownKind;
  }
  out.kind = static_cast<FrameKind>(kind);
  if (out.kind == FrameKind::kNoReply && out.length != kFrameFixedBytes) {
    return FrameFault::kNoReplyPayload;
  }
  if (out.kind == FrameKind::kCensus && out.length != kFrameFixedBytes) {
    return FrameFault::kCensusPayload;
  }
  out.correlationId = GetU32(header + 5);
  return FrameFault::kNone;
}

// What is wrong with the frame whose header CheckFrameHeader found `fault` in; the empty text
// for kNone.
std::string DescribeFrameFault(FrameFault fault, const unsigned char* header,
                               std::uint32_t maxFrameBytes);

// CheckFrameHeader with its fault in words: the empty text on success.
std::string ParseFrameHeader(const unsigned char* header, std::uint32_t maxFrameBytes,
                             FrameHeader& out);

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_WIRE_H
