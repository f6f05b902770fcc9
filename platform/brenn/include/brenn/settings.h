#ifndef BRENN_SETTINGS_H
#define BRENN_SETTINGS_H

#include <brenn/export.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn {

// The runtime's settings. They come from the environment and nowhere else, read afresh by each
// ConnectImpl and RegisterServerImpl; docs/settings.md lists them with their defaults.
struct BRENN_EXPORT Settings {
  std::string transport;               // BRENN_TRANSPORT: "socket" (default) or "inprocess"
  std::string runtimeDir;              // BRENN_RUNTIME_DIR, $XDG_RUNTIME_DIR/brenn, /tmp/brenn-<uid>
  std::size_t maxFrameBytes;           // BRENN_MAX_FRAME_BYTES
  std::vector<long> allowedUids;       // BRENN_ALLOWED_UIDS: comma-separated; default: own uid
  bool allowAnyUid = false;            //   "*" admits every user
  unsigned int callTimeoutMs = 0;      // BRENN_CALL_TIMEOUT_MS: 0 waits for ever
  bool callLog = false;                // BRENN_CALL_LOG: 1 writes one trace record per call
  std::size_t maxConnections;          // BRENN_MAX_CONNECTIONS: per registered server
  std::size_t maxStubsPerConnection;   // BRENN_MAX_STUBS

  static Settings FromEnvironment();
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_SETTINGS_H
