#ifndef BRENN_SETTINGS_H
#define BRENN_SETTINGS_H

#include <brenn/export.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn {

// The runtime's settings. They come from the environment and nowhere else, read afresh by each
// ConnectImpl and RegisterServerImpl; docs/settings.md lists them with their defaults.
// The last connections of a server's `maxConnections` that only its own user and root may take:
// a 64th, at least one (none of a limit of 1).
BRENN_EXPORT std::size_t KeptConnections(std::size_t maxConnections);

struct BRENN_EXPORT Settings {
  std::string transport;              // BRENN_TRANSPORT: "socket" (default) or "inprocess"
  std::string runtimeDir;             // BRENN_RUNTIME_DIR, $XDG_RUNTIME_DIR/brenn, /tmp/brenn-<uid>
  std::size_t maxFrameBytes;          // BRENN_MAX_FRAME_BYTES
  std::vector<long> allowedUids;      // BRENN_ALLOWED_UIDS: comma-separated; default: own uid
  bool allowAnyUid = false;           //   "*" admits every user
  unsigned int callTimeoutMs = 0;     // BRENN_CALL_TIMEOUT_MS: 0 waits for ever
  bool callLog = false;               // BRENN_CALL_LOG: 1 writes one trace record per call
  std::size_t maxConnections;         // BRENN_MAX_CONNECTIONS: per registered server
  std::size_t maxStubsPerConnection;  // BRENN_MAX_STUBS
  unsigned int frameTimeoutMs = 0;    // BRENN_FRAME_TIMEOUT_MS: a started frame must finish
  std::size_t requestBudgetBytes = 0;        // BRENN_REQUEST_BUDGET_BYTES: process-wide, in flight
  std::vector<long> allowedGids;             // BRENN_ALLOWED_GIDS: groups a server admits too
  std::vector<long> serverUids;              // BRENN_SERVER_UIDS: servers a client trusts (with its
                                             //   own uid and root)
  std::size_t censusMaxBytes = 0;            // BRENN_CENSUS_MAX_BYTES: a census answer at most
  std::size_t maxConnectionsPerUid = 0;      // BRENN_MAX_CONNECTIONS_PER_UID: of one user
  std::size_t maxConnectionsPerProcess = 0;  // BRENN_MAX_CONNECTIONS_PER_PROCESS: of one pid
  bool shm = false;                          // BRENN_SHM: "on" carries frames in shared memory
  std::size_t shmRingBytes = 0;              // BRENN_SHM_RING_BYTES: per direction (a power of 2)
  unsigned int shmSpinUs = 0;                // BRENN_SHM_SPIN_US: a waiter's spin; 0 none

  // A server that admits users other than its own serves them through a directory and a socket
  // they can reach (0755 and 0666); admission then rests on the peer's credentials alone.
  bool SharesService() const;

  static Settings FromEnvironment();
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_SETTINGS_H
