// karvictl census: the runtime's table of the process serving "KARVI".
#include <brenn/census.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "karvictl.h"

namespace karvictl {

namespace brenn = vornak::duvamo::brenn;

namespace {

constexpr const char* kService = "KARVI";

void PrintOnce(bool json, bool watching) {
  brenn::ProcessSnapshot snapshot;
  try {
    snapshot = brenn::CensusOfService(kService);
  } catch (const std::runtime_error& error) {
    throw Failure{kUnreachable, std::string("cannot take the census of the service ") + kService +
                                    ": " + error.what()};
  }
  Progress();
  if (json) {
    PrintLine(brenn::SnapshotJson(snapshot));
    return;
  }
  // A watch on a terminal redraws in place; into a file or a pipe the tables follow each other.
  std::string text;
  if (watching && ::isatty(STDOUT_FILENO)) text = "\033[H\033[2J";
  text += brenn::SnapshotText(snapshot);
  if (!watching || ::isatty(STDOUT_FILENO)) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
  }
  PrintLine(text);
}

}  // namespace

// Prints the server's snapshot once, as the runtime's table or (--json) as one JSON object on
// one line; with --watch N again every N seconds until SIGINT or SIGTERM.
Runner DefineCensus(CLI::App& command) {
  auto watchSeconds = std::make_shared<unsigned>(0);
  command.add_option("--watch", *watchSeconds, "Show them again every N seconds until interrupted")
      ->check(CLI::Range(1u, 86400u));
  return [watchSeconds](Context& context) {
    const bool json = context.options().json;
    if (*watchSeconds > 0) {
      WaitsForEver();
    }
    PrintOnce(json, *watchSeconds > 0);
    if (*watchSeconds == 0) return;
    for (;;) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(*watchSeconds);
      while (std::chrono::steady_clock::now() < next) {
        if (StopRequested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      PrintOnce(json, true);
    }
  };
}

}  // namespace karvictl
