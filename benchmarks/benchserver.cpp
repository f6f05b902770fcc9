// The server process of the socket benchmarks. It serves the raw floor on one socket and, in the
// same process, the library's server, so that floors and figures run in the same pair of
// processes. It prints "ready" once both accept clients and ends when its stdin closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "rawframe.h"

int main(int argc, char** argv) {
  std::string floorPath;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--floor") == 0) floorPath = argv[++i];
  }
  if (floorPath.empty()) {
    std::fprintf(stderr, "usage: %s --floor SOCKET_PATH\n", argv[0]);
    return 2;
  }
  auto floor = std::make_unique<karvibench::RawEchoServer>(floorPath);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  // Connection threads are still running; end without unwinding them.
  std::fflush(nullptr);
  ::_exit(0);
}
