/*
 * Prints a snapshot of the service's process, once or at a fixed interval. Inspect() prints the
 * first one at once, then alternates between waiting for a stop signal and calling PrintOnce(),
 * which takes a fresh snapshot each time. A snapshot that cannot be taken ends a watch too, with a
 * Failure.
 */
#include "inspect.h"

#include <brenn/introspect.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <stdexcept>

#include "commands.h"

namespace karvictl {

namespace brenn = vornak::duvamo::brenn;

namespace {

constexpr const char* kService = "KARVI";

void PrintOnce(bool json, bool watching) {
  brenn::ProcessSnapshot snapshot;
  try {
    // Taken before the screen is cleared, so a failure leaves the previous table visible.
    snapshot = brenn::InspectService(kService);
  } catch (const std::runtime_error& error) {
    throw Failure{kUnreachable,
                  std::string("cannot inspect the service ") + kService + ": " + error.what()};
  }
  if (json) {
    std::cout << brenn::SnapshotJson(snapshot) << std::endl;
    return;
  }
  // A watch on a terminal redraws in place; into a file or a pipe the tables follow each other.
  if (watching && ::isatty(STDOUT_FILENO)) std::cout << "\033[H\033[2J";
  std::cout << brenn::SnapshotText(snapshot) << std::flush;
  if (watching && !::isatty(STDOUT_FILENO)) std::cout << std::endl;
}

}  // namespace

void Inspect(bool json, unsigned watchSeconds) {
  PrintOnce(json, watchSeconds > 0);
  if (watchSeconds == 0) return;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  for (;;) {
    const timespec pause{static_cast<time_t>(watchSeconds), 0};
    // Serves as both pause and stop check: a signal number ends the watch, and -1 on timeout leads
    // to the next snapshot.
    if (::sigtimedwait(&stopSignals, nullptr, &pause) >= 0) return;
    PrintOnce(json, true);
  }
}

}  // namespace karvictl
