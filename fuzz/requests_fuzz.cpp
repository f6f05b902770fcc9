// Arbitrary requests to every stub, through a real runtime connection (in-process transport) to
// the benchmark service. Each input is served on a fresh connection that already holds a
// session, the root resource and a listener, so that object ids 0 and up name live stubs.
//
// Input: up to 16 requests, each a 2-byte little-endian length and that many bytes (object id,
// module id, method id, arguments), sent one after the other; a length past the end takes what
// is left.
#include <algorithm>

#include "harness.h"
#include "tap.h"

namespace karvifuzz {
using karvibench::Bytes;
using karvibench::OfferServiceInProcess;
using karvibench::Tap;
}  // namespace karvifuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  karvifuzz::QuietDiagnostics();
  karvifuzz::OfferServiceInProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvifuzz;
  Tap tap = Tap::Open(false);
  std::size_t at = 0;
  for (int frame = 0; frame < 16 && at + 2 <= size; ++frame) {
    std::size_t length = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
    at += 2;
    length = std::min(length, size - at);
    auto request = tap.handler->Allocate(static_cast<int>(length));
    if (length != 0) request->Write(data + at, static_cast<unsigned int>(length));
    at += length;
    tap.handler->Free(tap.handler->Send(std::move(request), true));
  }
  return 0;
}
