// What the libFuzzer targets share: a connection with real tables and streams but no peer, quiet
// diagnostics, and the round-trip check every value decoder is held to.
#ifndef KARVI_FUZZ_HARNESS_H
#define KARVI_FUZZ_HARNESS_H

#include <brenn/brenn.h>
#include <karvi/karvi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace karvifuzz {

namespace brenn = vornak::duvamo::brenn;
namespace karvi = vornak::iface::karvi;

// A runtime connection whose peer is gone: every Send answers "connection lost", so proxies made
// while decoding release themselves harmlessly. Tables, module ids and streams are the real ones.
class DetachedConnection : public brenn::Connection {
 public:
  explicit DetachedConnection(bool isServer);
  std::shared_ptr<brenn::ByteStream> Send(std::shared_ptr<brenn::ByteStream> request,
                                          bool loggable) override;
};

// Diagnostics go nowhere: a fuzzer provokes thousands of them and none ends the run.
void QuietDiagnostics();

// A fresh stream holding exactly `size` bytes.
std::shared_ptr<brenn::ByteStream> StreamOf(const std::uint8_t* data, std::size_t size);

// Stops the run with a message: a decoder broke a promise it makes for every input.
[[noreturn]] void Broken(const char* what);

// Both ends of a decode: a server-side and a client-side connection, one broker bundle.
struct Sides {
  std::shared_ptr<DetachedConnection> server;
  std::shared_ptr<DetachedConnection> client;
  std::shared_ptr<karvi::InterfaceBrokers> brokers;
  static Sides Make();
};

// Decoders of values that take brokers and of those that do not (enumerations), called alike.
template <class M>
auto DecodeWith(std::shared_ptr<brenn::ByteStream> stream,
                std::shared_ptr<brenn::ConnectionHandler> handler,
                std::shared_ptr<karvi::InterfaceBrokers> brokers)
    -> decltype(M::Decode(stream, handler, brokers)) {
  return M::Decode(std::move(stream), std::move(handler), std::move(brokers));
}
template <class M>
auto DecodeWith(std::shared_ptr<brenn::ByteStream> stream,
                std::shared_ptr<brenn::ConnectionHandler> handler,
                std::shared_ptr<karvi::InterfaceBrokers>) -> decltype(M::Decode(stream, handler)) {
  return M::Decode(std::move(stream), std::move(handler));
}
template <class M, class T>
auto EncodeWith(std::shared_ptr<brenn::ByteStream> stream, const T& value,
                std::shared_ptr<brenn::ConnectionHandler> handler,
                std::shared_ptr<karvi::InterfaceBrokers> brokers)
    -> decltype(M::Encode(stream, value, handler, brokers)) {
  M::Encode(std::move(stream), value, std::move(handler), std::move(brokers));
}
template <class M, class T>
auto EncodeWith(std::shared_ptr<brenn::ByteStream> stream, const T& value,
                std::shared_ptr<brenn::ConnectionHandler> handler,
                std::shared_ptr<karvi::InterfaceBrokers>)
    -> decltype(M::Encode(stream, value, handler)) {
  M::Encode(std::move(stream), value, std::move(handler));
}

// Encodes `value` at its SizeOf and checks that Encode wrote exactly that many bytes.
template <class M, class T>
std::vector<std::uint8_t> EncodeChecked(const T& value,
                                        std::shared_ptr<brenn::ConnectionHandler> handler,
                                        std::shared_ptr<karvi::InterfaceBrokers> brokers) {
  int size = M::SizeOf(value);
  if (size < 0) Broken("SizeOf is negative");
  auto stream = handler->Allocate(size);
  EncodeWith<M>(stream, value, handler, brokers);
  if (stream->Size() != static_cast<unsigned int>(size)) Broken("SizeOf differs from Encode");
  return std::vector<std::uint8_t>(stream->Data(), stream->Data() + stream->Size());
}

// The promise of every value decoder, for any input: it either throws StreamError or yields a
// value whose encoding, decoded again, encodes to the same bytes (a stable round trip), and it
// never reads past the input (ASan sees that, since the stream holds exactly the input).
template <class M>
void RoundTrip(const std::uint8_t* data, std::size_t size,
               std::shared_ptr<brenn::ConnectionHandler> handler,
               std::shared_ptr<karvi::InterfaceBrokers> brokers) {
  std::vector<std::uint8_t> first;
  try {
    auto value = DecodeWith<M>(StreamOf(data, size), handler, brokers);
    first = EncodeChecked<M>(value, handler, brokers);
  } catch (const brenn::StreamError&) {
    return;
  }
  auto again = DecodeWith<M>(StreamOf(first.data(), first.size()), handler, brokers);
  if (EncodeChecked<M>(again, handler, brokers) != first) Broken("round trip is not stable");
}

}  // namespace karvifuzz

#endif  // KARVI_FUZZ_HARNESS_H
