// The socket tests' other process. "serve NAME": registers a probe under NAME and serves until
// killed, or until SIGTERM, on which it unregisters and says "stopped". "hold NAME COUNT":
// connects, makes COUNT objects on the server, keeps them and waits to be killed. Both say "ready"
// on standard output when they are. "census NAME": takes the census of NAME and prints one line,
// "census uids U,V,... totals T": the peers' user ids of the connections it shows and how many
// totals it carries.
#include <brenn/brenn.h>
#include <brenn/census.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "probe.h"

using namespace sockettest;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s serve NAME | hold NAME COUNT | census NAME\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = argv[2];
  if (mode == "census") {
    try {
      const brenn::ProcessSnapshot census = brenn::CensusOfService(name);
      std::string uids;
      for (const brenn::ConnectionInfo& connection : census.connections) {
        uids += (uids.empty() ? "" : ",") + std::to_string(connection.peer.uid);
      }
      std::printf("census uids %s totals %zu\n", uids.c_str(), census.totals.size());
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "probe: %s\n", error.what());
      return 3;
    }
  }
  // Blocked before any thread starts, so that only the wait below takes it.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  try {
    auto connector = std::make_shared<brenn::Connector>();
    auto root = std::make_shared<Probe>();
    std::vector<std::shared_ptr<ProbeProxy>> held;
    std::shared_ptr<brenn::ConnectionHandler> handler;
    if (mode == "serve") {
      connector->SetProtocolChecksum("probe-1");
      connector->RegisterServerImpl(name, false, kInterface, root.get(), ProbeStubFactory(root),
                                    {kModule});
    } else if (mode == "hold" && argc > 3) {
      handler = connector->ConnectImpl(name, "", {kModule});
      const auto server = ProbeProxy::For(0, handler);
      for (int i = std::atoi(argv[3]); i > 0; --i) {
        held.push_back(ProbeProxy::For(server->IntCall(kMakeObject).value(), handler));
      }
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&terminate, &signal);
    connector->UnregisterServerImpl();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "probe: %s\n", error.what());
    return 3;
  }
}
