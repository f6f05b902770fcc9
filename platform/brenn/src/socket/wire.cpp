/*
 * Turns handshakes and error answers into bytes and back, and puts frame header faults into words.
 * An encoder collects the body first, because Finish can write the body length into the header
 * only once the body is complete. Reading goes the other way in two steps: ParseHelloHeader yields
 * the body's size, then the matching body parser walks those bytes with a BodyReader. The
 * handshake encoders throw on input that does not fit, while parsers return a description of the
 * problem. Error answers have no header of their own here and are cut to fit.
 */
#include "socket/wire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vornak::duvamo::brenn::sock {
namespace {

void PutU16(std::vector<unsigned char>& out, std::uint16_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void PutU32(std::vector<unsigned char>& out, std::uint32_t value) {
  unsigned char bytes[4];
  // The qualifier is needed: inside this unnamed namespace a plain PutU32 would find only the
  // vector version and hide the one that writes to a pointer.
  sock::PutU32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

std::uint16_t GetU16(const unsigned char* in) {
  // Bytes 00 10 give 0x1000, which is 4096; both operands are promoted to int, so the shift loses
  // nothing.
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// A u8 length and the bytes.
void PutShortText(std::vector<unsigned char>& out, const std::string& text, const char* what) {
  // Without this check a size of 256 would be written as length 0, and the reader would take the
  // text for the next fields.
  if (text.size() > 0xFF) {
    throw std::length_error(std::string("brenn: ") + what + " of " + std::to_string(text.size()) +
                            " bytes does not fit the handshake (at most 255)");
  }
  out.push_back(static_cast<unsigned char>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads a body front to back; every read checks against the bytes that are there.
class BodyReader {
 public:
  // The reader borrows the bytes, so they must outlive it. pos_ never passes size_, which keeps
  // the unsigned size_ - pos_ in the checks below from wrapping.
  BodyReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  bool U8(std::uint8_t& value) {
    if (size_ - pos_ < 1) return false;
    value = data_[pos_++];
    return true;
  }
  bool U32(std::uint32_t& value) {
    if (size_ - pos_ < 4) return false;
    value = GetU32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool ShortText(std::string& value) {
    std::uint8_t length = 0;
    // With 03 'a' 'b' left, the length reads as 3 but two bytes remain, so this fails with value
    // untouched. The length byte is already consumed by then, so a failed read cannot be retried.
    if (!U8(length) || size_ - pos_ < length) return false;
    value.assign(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return true;
  }
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return rest;
  }
  bool AtEnd() const { return pos_ == size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::vector<unsigned char> Finish(const unsigned char (&magic)[4], std::uint16_t version,
                                  const std::vector<unsigned char>& body) {
  // The body may take 4096 - 8 = 4088 bytes, which also guarantees that its size fits the u16
  // length field.
  if (body.size() > kMaxHelloBytes - kHelloHeaderBytes) {
    throw std::length_error("brenn: handshake of " + std::to_string(body.size()) +
                            " bytes is over the limit of " + std::to_string(kMaxHelloBytes));
  }
  std::vector<unsigned char> out(magic, magic + 4);
  PutU16(out, version);
  PutU16(out, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// The body is the u32 frame limit, a u8 count, the names and the checksum. One module "a" without
// a checksum takes 4 + 1 + 2 + 1 = 8 bytes, 16 with the header. Names that each fit can still
// exceed the total, and then Finish throws.
std::vector<unsigned char> EncodeClientHello(const ClientHello& hello) {
  if (hello.moduleNames.size() > 0xFF) {
    throw std::length_error("brenn: a connection takes at most 255 modules");
  }
  std::vector<unsigned char> body;
  PutU32(body, hello.maxFrameBytes);
  body.push_back(static_cast<unsigned char>(hello.moduleNames.size()));
  for (const std::string& name : hello.moduleNames) {
    PutShortText(body, name, "module name");
  }
  PutShortText(body, hello.checksum, "protocol checksum");
  return Finish(kClientMagic, hello.version, body);
}

std::vector<unsigned char> EncodeServerHello(const ServerHello& hello) {
  std::vector<unsigned char> body;
  // The status byte is 0 for accepted and 1 for refused, the reverse of the bool.
  body.push_back(hello.accepted ? 0 : 1);
  if (hello.accepted) {
    PutU32(body, hello.maxFrameBytes);
    body.push_back(static_cast<unsigned char>(hello.moduleIds.size()));
    body.insert(body.end(), hello.moduleIds.begin(), hello.moduleIds.end());
    PutShortText(body, hello.checksum, "protocol checksum");
  } else {
    // A refusal's reason is cut rather than refused: the refusal must always go out.
    body.insert(body.end(), hello.reason.begin(),
                hello.reason.begin() +
                    static_cast<std::ptrdiff_t>(std::min(hello.reason.size(), kMaxHelloBytes / 2)));
  }
  // A refusal's body is at most 1 + 2048 bytes, well under the 4088 Finish allows, so a long
  // reason cannot make it throw.
  return Finish(kServerMagic, hello.version, body);
}

// The version is passed on without being judged, so the caller has to compare it before parsing
// the body. With wrong magic bytes, version and bodyBytes stay 0.
HelloHeader ParseHelloHeader(const unsigned char* header, const unsigned char (&magic)[4]) {
  HelloHeader out;
  if (std::memcmp(header, magic, 4) != 0) {
    out.error = "the handshake does not start with the magic bytes";
    return out;
  }
  out.version = GetU16(header + 4);
  out.bodyBytes = GetU16(header + 6);
  if (out.bodyBytes > kMaxHelloBytes - kHelloHeaderBytes) {
    out.error = "the handshake announces " + std::to_string(out.bodyBytes) +
                " bytes, over the limit of " + std::to_string(kMaxHelloBytes);
  }
  return out;
}

std::string ParseClientHelloBody(const unsigned char* body, std::size_t size, ClientHello& out) {
  BodyReader reader(body, size);
  std::uint8_t count = 0;
  if (!reader.U32(out.maxFrameBytes) || !reader.U8(count)) {
    return "the client handshake is cut short";
  }
  // The caller may pass a used struct. Fields are filled as they are read, so after an error out
  // holds a partial result; its version is not set here.
  out.moduleNames.clear();
  for (unsigned int i = 0; i < count; ++i) {
    std::string name;
    if (!reader.ShortText(name)) return "the client handshake is cut short in its module names";
    if (name.empty()) return "the client handshake names an empty module";
    out.moduleNames.push_back(std::move(name));
  }
  if (!reader.ShortText(out.checksum)) return "the client handshake is cut short in its checksum";
  // Leftover bytes are an error, so a field cannot be appended to the body without breaking this
  // parser.
  if (!reader.AtEnd()) return "the client handshake has bytes after its checksum";
  if (out.maxFrameBytes < kMinFrameLimit)
    return "the client handshake announces a frame limit too small";
  return {};
}

std::string ParseServerHelloBody(const unsigned char* body, std::size_t size, ServerHello& out) {
  BodyReader reader(body, size);
  std::uint8_t status = 0;
  if (!reader.U8(status)) return "the server handshake is empty";
  // A well-formed refusal is a successful parse and returns the empty text, so callers must also
  // look at out.accepted.
  if (status == 1) {
    out.accepted = false;
    out.reason = reader.Rest();
    return {};
  }
  if (status != 0) return "the server handshake has an unknown status " + std::to_string(status);
  out.accepted = true;
  std::uint8_t count = 0;
  if (!reader.U32(out.maxFrameBytes) || !reader.U8(count)) {
    return "the server handshake is cut short";
  }
  out.moduleIds.clear();
  // The count comes from the body alone; it is not compared with the number of names the client
  // sent, which this function does not see.
  for (unsigned int i = 0; i < count; ++i) {
    std::uint8_t id = 0;
    if (!reader.U8(id)) return "the server handshake is cut short in its module ids";
    if (id == 0) return "the server handshake gives module id 0";
    out.moduleIds.push_back(id);
  }
  if (!reader.ShortText(out.checksum)) return "the server handshake is cut short in its checksum";
  if (!reader.AtEnd()) return "the server handshake has bytes after its checksum";
  if (out.maxFrameBytes < kMinFrameLimit)
    return "the server handshake announces a frame limit too small";
  return {};
}

std::vector<unsigned char> EncodeErrorAnswer(const ErrorAnswer& answer,
                                             std::size_t maxPayloadBytes) {
  std::vector<unsigned char> out;
  out.push_back(static_cast<unsigned char>(answer.reason));
  // Two bytes go to the reason and the type's length. With a maximum of 20, room is 18: a type of
  // 14 bytes leaves 4 for the text.
  const std::size_t room = maxPayloadBytes > 2 ? maxPayloadBytes - 2 : 0;
  const std::size_t typeBytes = std::min({answer.type.size(), std::size_t{0xFF}, room});
  out.push_back(static_cast<unsigned char>(typeBytes));
  out.insert(out.end(), answer.type.begin(),
             answer.type.begin() + static_cast<std::ptrdiff_t>(typeBytes));
  // typeBytes is never more than room, so the subtraction cannot wrap.
  const std::size_t textBytes = std::min(answer.text.size(), room - typeBytes);
  out.insert(out.end(), answer.text.begin(),
             answer.text.begin() + static_cast<std::ptrdiff_t>(textBytes));
  return out;
}

std::string ParseErrorAnswer(const unsigned char* payload, std::size_t size, ErrorAnswer& out) {
  BodyReader reader(payload, size);
  std::uint8_t reason = 0;
  if (!reader.U8(reason)) return "an error frame is empty";
  // Checked before the cast, so out.reason holds only named values; a new ErrorReason has to be
  // added here too.
  if (reason != static_cast<std::uint8_t>(ErrorReason::kMethodThrew) &&
      reason != static_cast<std::uint8_t>(ErrorReason::kReplyTooLarge)) {
    return "an error frame has the unknown reason " + std::to_string(reason);
  }
  out.reason = static_cast<ErrorReason>(reason);
  if (!reader.ShortText(out.type)) return "an error frame is cut short in its type";
  out.text = reader.Rest();
  return {};
}

std::string DescribeFrameFault(FrameFault fault, const unsigned char* header,
                               std::uint32_t maxFrameBytes) {
  // The fault code carries no numbers, so length and kind are read again from the header, which
  // must still hold the bytes that were checked.
  const std::uint32_t length = GetU32(header);
  switch (fault) {
    case FrameFault::kNone:
      break;
    case FrameFault::kTooShort:
      return "a frame length of " + std::to_string(length) + " is too short for its header";
    case FrameFault::kOverLimit:
      return "a frame of " + std::to_string(length) + " bytes is over the limit of " +
             std::to_string(maxFrameBytes);
    case FrameFault::kUnknownKind:
      return "a frame has the unknown kind " + std::to_string(header[4]);
    case FrameFault::kNoReplyPayload:
      return "a no-reply frame carries a payload";
    case FrameFault::kCensusPayload:
      return "a census request carries a payload";
  }
  return {};
}

std::string ParseFrameHeader(const unsigned char* header, std::uint32_t maxFrameBytes,
                             FrameHeader& out) {
  return DescribeFrameFault(CheckFrameHeader(header, maxFrameBytes, out), header, maxFrameBytes);
}

}  // namespace vornak::duvamo::brenn::sock
