// karvi-server: the example persistence service. One command starts it:
//
//   karvi-server --db PATH
//
// It serves the service "KARVI" in the runtime directory of the environment (BRENN_RUNTIME_DIR),
// logs to standard error and stops cleanly on SIGINT or SIGTERM.
#include <brenn/settings.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "objects.h"

using vornak::iface::karvi::example::Log;
using vornak::iface::karvi::example::PersistServer;

int main(int argc, char** argv) {
  CLI::App app{"The example karvi persistence server"};
  std::string database;
  app.add_option("--db", database, "SQLite database file, created (mode 0600) if missing")
      ->required();
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below; blocking them first means every thread the runtime
  // starts inherits the mask and none of them is interrupted by one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  std::string runtimeDir;
  std::shared_ptr<PersistServer> server;
  try {
    runtimeDir = vornak::duvamo::brenn::Settings::FromEnvironment().runtimeDir;
    server = std::make_shared<PersistServer>(database);
  } catch (const std::exception& error) {
    Log(error.what());
    return 1;
  }
  try {
    server->start();
  } catch (const std::exception& error) {
    Log(std::string("cannot offer the service KARVI in ") + runtimeDir + ": " + error.what());
    return 1;
  }
  Log("serving KARVI from " + database + " in " + runtimeDir);

  int received = 0;
  sigwait(&stopSignals, &received);
  Log(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
  server->stop();
  server.reset();
  Log("stopped");
  return 0;
}
