// The Cap'n Proto comparator's server process: the benchmark service's tiny call and its bulk
// call over Cap'n Proto RPC (kj's event loop, one thread) on a Unix socket, so that the
// benchmarks measure a peer RPC system's calls beside the library's in the same harness.
//   karvi-bench-capnp-server SOCKET_PATH
// It prints "ready" once it accepts clients and ends when its stdin closes.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "bulkfloor.h"
#include "capnpservice.capnp.h"

namespace karvibench {
namespace {

class Resource final : public capnpbench::BenchResource::Server {
 public:
  Resource() : store_(PlainStore()) {}

  kj::Promise<void> getResourceId(GetResourceIdContext context) override {
    context.getResults().setId(1);
    return kj::READY_NOW;
  }

  // The reply is built from the store on every call, as the library's service builds its own.
  kj::Promise<void> getAllAttributes(GetAllAttributesContext context) override {
    auto items = context.getResults().initItems(static_cast<unsigned int>(store_.size()));
    for (unsigned int i = 0; i < store_.size(); ++i) {
      const PlainItem& from = store_[i];
      auto item = items[i];
      item.setId(from.id);
      item.setValue(capnp::Text::Reader(from.value.data(), from.value.size()));
      item.setParentId(from.parentId);
    }
    return kj::READY_NOW;
  }

 private:
  const std::vector<PlainItem>& store_;
};

// Resolves when `in` reaches its end.
kj::Promise<void> UntilEnd(kj::AsyncInputStream& in, char* buffer, std::size_t size) {
  return in.tryRead(buffer, 1, size)
      .then([&in, buffer, size](std::size_t got) -> kj::Promise<void> {
        if (got == 0) return kj::READY_NOW;
        return UntilEnd(in, buffer, size);
      });
}

}  // namespace
}  // namespace karvibench

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  kj::AsyncIoContext io = kj::setupAsyncIo();
  kj::Own<kj::NetworkAddress> address =
      io.provider->getNetwork().parseAddress(kj::str("unix:", argv[1])).wait(io.waitScope);
  kj::Own<kj::ConnectionReceiver> listener = address->listen();
  capnp::TwoPartyServer server(kj::heap<karvibench::Resource>());
  kj::Own<kj::AsyncInputStream> input = io.lowLevelProvider->wrapInputFd(STDIN_FILENO);
  char buffer[64];
  std::cout << "ready" << std::endl;
  karvibench::UntilEnd(*input, buffer, sizeof buffer)
      .exclusiveJoin(server.listen(*listener))
      .wait(io.waitScope);
  std::fflush(nullptr);
  ::_exit(0);
}
