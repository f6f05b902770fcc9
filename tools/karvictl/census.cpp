// karvictl census: the runtime's table of the process serving "KARVI".
#include <brenn/census.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "karvictl.h"
#include "metrics.h"

namespace karvictl {

namespace brenn = vornak::duvamo::brenn;

namespace {

constexpr const char* kService = "KARVI";

enum class Format { Text, Json, Prometheus };

void PrintOnce(Format format, bool pretty, bool watching) {
  brenn::ProcessSnapshot snapshot;
  try {
    snapshot = brenn::CensusOfService(kService);
  } catch (const std::runtime_error& error) {
    throw Failure{kUnreachable, std::string("cannot take the census of the service ") + kService +
                                    ": " + error.what()};
  }
  Progress();
  if (format == Format::Json) {
    const std::string json = brenn::SnapshotJson(snapshot);
    PrintLine(pretty ? JsonText(Json::parse(json), true) : json);
    return;
  }
  if (format == Format::Prometheus) {
    std::string text = karvi_metrics::PrometheusText(snapshot);
    text.pop_back();
    PrintLine(text);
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
// one line; with --watch DURATION again at that interval until SIGINT or SIGTERM.
Runner DefineCensus(CLI::App& command) {
  auto watch = std::make_shared<std::string>();
  auto format = std::make_shared<std::string>();
  command
      .add_option("--format", *format,
                  "text (default), json (as --json) or openmetrics: the Prometheus text "
                  "format of the totals since the start, for monitoring")
      ->check(CLI::IsMember({"text", "json", "openmetrics", "prometheus"}));
  command
      .add_option("--watch", *watch,
                  "Show them again every DURATION (2s, 500ms; a bare number is seconds) until "
                  "interrupted")
      ->check(DurationCheck(1000, false));
  return [watch, format](Context& context) {
    const Format chosen = *format == "openmetrics" || *format == "prometheus" ? Format::Prometheus
                          : *format == "json" || (format->empty() && context.options().json)
                              ? Format::Json
                              : Format::Text;
    const long long everyMs = watch->empty() ? 0 : DurationMs(*watch, 1000).value_or(0);
    if (everyMs > 0) {
      WaitsForEver();
    }
    PrintOnce(chosen, context.options().pretty, everyMs > 0);
    if (everyMs == 0) return;
    for (;;) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(everyMs);
      while (std::chrono::steady_clock::now() < next) {
        if (StopRequested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      PrintOnce(chosen, context.options().pretty, true);
    }
  };
}

}  // namespace karvictl
