// Arbitrary requests to every stub, through a real runtime connection (in-process transport) to
// the in-memory service of the tests. Each input gets a fresh service (a root with a child and
// attributes, one of them secret) and a fresh connection that already holds a session, the root
// resource and a listener, so that object ids 0 and up name live stubs.
//
// Input: up to 16 requests, each a 2-byte little-endian length and that many bytes (object id,
// module id, method id, arguments), sent one after the other; a length past the end takes what
// is left.
#include <karvitest/memory_service.h>

#include <algorithm>
#include <cstdlib>

#include "harness.h"
#include "tap.h"

namespace karvifuzz {
using karvibench::Bytes;
using karvibench::Tap;
}  // namespace karvifuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  karvifuzz::QuietDiagnostics();
  ::setenv("BRENN_TRANSPORT", "inprocess", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvifuzz;
  auto service = std::make_shared<karvitest::MemoryPersist>();
  service->Root()->PutAttribute(1, " value ");
  service->Root()->PutAttribute(2, "secret", true);
  service->Root()->AddChild("a", 2)->PutAttribute(7, "42");
  karvitest::MemoryPersist::Register(service);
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
  // The service keeps the listeners an input hands it, and a kept listener keeps its client's
  // connection open to serve it: with both ends in this one process nothing would ever end
  // them. Closing the client's end ends both and drops every stub.
  if (auto* connection = dynamic_cast<brenn::Connection*>(tap.handler.get())) connection->Close();
  return 0;
}
