#include "capnppeer.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <stdexcept>
#include <string>

#include "capnpservice.capnp.h"
#include "process.h"

namespace karvibench {

struct CapnpPeer::State {
  State()
      : dir(MakeTempDirectory("karvi-bench-capnp")),
        server({KARVI_BENCH_CAPNP_SERVER, dir + "/capnp.sock"}, {}),
        io(kj::setupAsyncIo()) {
    if (server.ReadLine() != "ready") throw std::runtime_error("Cap'n Proto server failed");
    auto address = io.provider->getNetwork()
                       .parseAddress(kj::str("unix:", dir.c_str(), "/capnp.sock"))
                       .wait(io.waitScope);
    stream = address->connect().wait(io.waitScope);
    client = kj::heap<capnp::TwoPartyClient>(*stream);
    resource = client->bootstrap().castAs<capnpbench::BenchResource>();
  }
  // Destroyed in reverse: the connection before the event loop it runs on, the server process
  // after both.
  std::string dir;
  ChildProcess server;
  kj::AsyncIoContext io;
  kj::Own<kj::AsyncIoStream> stream;
  kj::Own<capnp::TwoPartyClient> client;
  capnpbench::BenchResource::Client resource{nullptr};
};

CapnpPeer& CapnpPeer::Get() {
  static CapnpPeer peer;
  return peer;
}

CapnpPeer::CapnpPeer() : state_(std::make_unique<State>()) {}

CapnpPeer::~CapnpPeer() {
  const std::string dir = state_->dir;
  state_.reset();
  RemoveTree(dir);
}

pid_t CapnpPeer::ServerPid() const {
  return state_->server.pid();
}

int CapnpPeer::GetResourceId() {
  auto response = state_->resource.getResourceIdRequest().send().wait(state_->io.waitScope);
  return response.getId();
}

std::size_t CapnpPeer::GetAllAttributes(std::size_t& replyBytes) {
  auto request = state_->resource.getAllAttributesRequest();
  request.setWithProperties(false);
  auto response = request.send().wait(state_->io.waitScope);
  std::size_t total = 0;
  for (auto item : response.getItems()) total += item.getValue().size();
  replyBytes = response.totalSize().wordCount * sizeof(capnp::word);
  return total;
}

}  // namespace karvibench
