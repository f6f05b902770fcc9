/*
 * Gives the fuzz targets connections without a peer, input streams of exact size, a log sink that
 * drops its records, and a failure exit that aborts, which libFuzzer reports as a crash.
 */
#include "harness.h"

#include <kel/kel.h>

#include <cstdio>
#include <string>

namespace karvifuzz {

DetachedConnection::DetachedConnection(bool isServer)
    : brenn::Connection(isServer, std::vector<std::string>{"karvi"},
                        std::weak_ptr<brenn::IReceiver>(), brenn::Connection::Limits{1000}) {}

std::shared_ptr<brenn::ByteStream> DetachedConnection::Send(std::shared_ptr<brenn::ByteStream>,
                                                            bool) {
  return nullptr;
}

void QuietDiagnostics() {
  kel::SetSink([](const kel::Record&) {});
}

std::shared_ptr<brenn::ByteStream> StreamOf(const std::uint8_t* data, std::size_t size) {
  auto stream = std::make_shared<brenn::ByteStream>(static_cast<unsigned int>(size));
  // An empty input may come with a null pointer, as an empty vector's data() can be, so Write is
  // skipped.
  if (size != 0) stream->Write(data, static_cast<unsigned int>(size));
  return stream;
}

void Broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

Sides Sides::Make() {
  return Sides{std::make_shared<DetachedConnection>(true),
               std::make_shared<DetachedConnection>(false), karvi::MakeInterfaceBrokers()};
}

}  // namespace karvifuzz
