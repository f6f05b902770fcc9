// The server process of the socket benchmarks and of the fault tests. It serves the raw floor on
// one socket (--floor PATH) and, in the same process, the library's service (--service), so that
// floors and figures run in the same pair of processes. It prints "ready" once both accept
// clients, answers each "stats" line on stdin with one line
//   live <service objects> rss <KiB> fds <descriptors> threads <threads>
// and ends when its stdin closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "benchservice.h"
#include "procstats.h"
#include "rawframe.h"

int main(int argc, char** argv) {
  std::string floorPath;
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--floor") == 0 && i + 1 < argc) {
      floorPath = argv[++i];
    } else if (std::strcmp(argv[i], "--service") == 0) {
      service = true;
    } else {
      std::fprintf(stderr, "usage: %s [--floor SOCKET_PATH] [--service]\n", argv[0]);
      return 2;
    }
  }
  std::unique_ptr<karvibench::RawEchoServer> floor;
  if (!floorPath.empty()) floor = std::make_unique<karvibench::RawEchoServer>(floorPath);
  if (service) karvibench::BenchPersist::Offer(std::make_shared<karvibench::BenchPersist>());
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::cout << "live " << karvibench::LiveServiceObjects() << " "
                << karvibench::ProcessStats::OfSelf().ToLine() << std::endl;
    }
  }
  // Connection threads of the floor and of the runtime are still running; end without
  // unwinding them.
  std::fflush(nullptr);
  ::_exit(0);
}
