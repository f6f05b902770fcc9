/*
 * Turns the process's BRENN_ environment variables into one Settings value and answers two
 * questions derived from such limits and lists. FromEnvironment reads each variable through
 * Variable, which makes an empty one count as unset, and passes numeric text to Number, directly
 * or through Count and Ids. Malformed text throws std::runtime_error out of FromEnvironment, so a
 * caller gets a complete Settings or none. Nothing is cached: each call reads the environment
 * again.
 */
#include <brenn/settings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "shm/region.h"
#include "shm/wait.h"

namespace vornak::duvamo::brenn {

namespace {

// Used when the variable is unset or empty. The shifts by 20 count in units of 1048576, so this
// one is 16777216 bytes.
constexpr std::size_t kDefaultMaxFrameBytes = 16u << 20;
constexpr std::size_t kDefaultMaxConnections = 1024;
constexpr std::size_t kDefaultMaxStubs = 1u << 20;
constexpr unsigned int kDefaultFrameTimeoutMs = 10000;
constexpr std::size_t kDefaultRequestBudgetBytes = 256u << 20;
constexpr std::size_t kDefaultCensusMaxBytes = 4u << 20;
constexpr std::size_t kDefaultMaxConnectionsPerUid = 768;
constexpr std::size_t kDefaultMaxConnectionsPerProcess = 256;

// The variable's value, or nullptr when it is unset or empty.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Does not return, so callers need no branch after it. The message quotes the rejected text; for a
// list that is the single bad item, not the whole list.
[[noreturn]] void Malformed(const char* name, const std::string& value, const char* expected) {
  throw std::runtime_error(std::string("brenn: the environment variable ") + name + "='" + value +
                           "' is not " + expected);
}

// A whole decimal number in [minimum, maximum]; the text must hold nothing else.
unsigned long long Number(const char* name, const std::string& text, unsigned long long minimum,
                          unsigned long long maximum, const char* expected) {
  // Checked before strtoull, which by itself would skip leading blanks and accept a sign: "-1"
  // would wrap to a huge value instead of failing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    Malformed(name, text, expected);
  }
  // strtoull reports overflow only through errno and leaves it alone on success, so an old value
  // must be cleared first.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value < minimum || value > maximum) {
    Malformed(name, text, expected);
  }
  return value;
}

// Zero is rejected rather than read as "no limit"; only an unset or empty variable gives the
// fallback.
std::size_t Count(const char* name, std::size_t fallback) {
  const char* value = Variable(name);
  return value == nullptr
             ? fallback
             : static_cast<std::size_t>(Number(
                   name, value, 1, std::numeric_limits<std::size_t>::max(), "a positive number"));
}

// A comma-separated list of user or group ids.
std::vector<long> Ids(const char* name, const std::string& text, const char* expected) {
  std::vector<long> uids;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = text.find(',', start);
    // For "1000,1001" the first pass finds the comma at 4 and takes 4 characters; the second
    // starts at 5, finds none, and substr clamps the huge count to the end of the text. An empty
    // item, as in "1000,", reaches Number as empty text and throws.
    const std::string item = text.substr(start, comma - start);
    uids.push_back(
        static_cast<long>(Number(name, item, 0, std::numeric_limits<uid_t>::max(), expected)));
    if (comma == std::string::npos) {
      return uids;
    }
    start = comma + 1;
  }
}

}  // namespace

// Where a variable is unset and no default is assigned here, as with the call timeout, the call
// log, the group and server lists and the shm switch, the field keeps the value its Settings
// member starts with.
Settings Settings::FromEnvironment() {
  Settings settings;
  const char* transport = Variable("BRENN_TRANSPORT");
  // The name is stored as given; an unknown transport is not rejected at this point.
  settings.transport = transport != nullptr ? transport : "socket";

  const std::string uid = std::to_string(::getuid());
  // First match wins: the explicit directory as it is, then a "brenn" subdirectory of the XDG one,
  // then a per-user name such as /tmp/brenn-1000, which keeps the users' directories apart.
  if (const char* dir = Variable("BRENN_RUNTIME_DIR")) {
    settings.runtimeDir = dir;
  } else if (const char* xdg = Variable("XDG_RUNTIME_DIR")) {
    settings.runtimeDir = std::string(xdg) + "/brenn";
  } else {
    settings.runtimeDir = "/tmp/brenn-" + uid;
  }

  settings.maxFrameBytes = Count("BRENN_MAX_FRAME_BYTES", kDefaultMaxFrameBytes);

  const char* uids = Variable("BRENN_ALLOWED_UIDS");
  if (uids == nullptr) {
    // Without the variable only the process's own real user id is listed. The star must be the
    // whole value: "*,1000" goes to Ids and throws.
    settings.allowedUids = {static_cast<long>(::getuid())};
  } else if (std::string(uids) == "*") {
    settings.allowAnyUid = true;
  } else {
    settings.allowedUids =
        Ids("BRENN_ALLOWED_UIDS", uids, "'*' or a comma-separated list of user ids");
  }
  if (const char* gids = Variable("BRENN_ALLOWED_GIDS")) {
    settings.allowedGids = Ids("BRENN_ALLOWED_GIDS", gids, "a comma-separated list of group ids");
  }
  if (const char* servers = Variable("BRENN_SERVER_UIDS")) {
    settings.serverUids = Ids("BRENN_SERVER_UIDS", servers, "a comma-separated list of user ids");
  }

  if (const char* timeout = Variable("BRENN_CALL_TIMEOUT_MS")) {
    // Zero is accepted here, unlike for the frame timeout below.
    settings.callTimeoutMs = static_cast<unsigned int>(
        Number("BRENN_CALL_TIMEOUT_MS", timeout, 0, std::numeric_limits<unsigned int>::max(),
               "a number of milliseconds"));
  }

  if (const char* log = Variable("BRENN_CALL_LOG")) {
    settings.callLog = Number("BRENN_CALL_LOG", log, 0, 1, "0 or 1") == 1;
  }

  settings.maxConnections = Count("BRENN_MAX_CONNECTIONS", kDefaultMaxConnections);
  settings.maxConnectionsPerUid =
      Count("BRENN_MAX_CONNECTIONS_PER_UID", kDefaultMaxConnectionsPerUid);
  settings.maxConnectionsPerProcess =
      Count("BRENN_MAX_CONNECTIONS_PER_PROCESS", kDefaultMaxConnectionsPerProcess);
  settings.maxStubsPerConnection = Count("BRENN_MAX_STUBS", kDefaultMaxStubs);

  settings.frameTimeoutMs = kDefaultFrameTimeoutMs;
  if (const char* timeout = Variable("BRENN_FRAME_TIMEOUT_MS")) {
    // The upper bound is that of int although the field is unsigned, so the value also fits a
    // signed millisecond argument.
    settings.frameTimeoutMs = static_cast<unsigned int>(
        Number("BRENN_FRAME_TIMEOUT_MS", timeout, 1, std::numeric_limits<int>::max(),
               "a positive number of milliseconds"));
  }
  settings.requestBudgetBytes = Count("BRENN_REQUEST_BUDGET_BYTES", kDefaultRequestBudgetBytes);
  settings.censusMaxBytes = Count("BRENN_CENSUS_MAX_BYTES", kDefaultCensusMaxBytes);

  if (const char* shm = Variable("BRENN_SHM")) {
    const std::string value = shm;
    // The match is exact: "ON" or "1" throws instead of being taken for a choice.
    if (value != "on" && value != "off") Malformed("BRENN_SHM", value, "'on' or 'off'");
    settings.shm = value == "on";
  }
  settings.shmRingBytes = shm::kDefaultRingBytes;
  if (const char* ring = Variable("BRENN_SHM_RING_BYTES")) {
    // Number checks the range before the rounding, so 0 or a size over the maximum throws instead
    // of being moved into bounds. What is stored is the rounded size, which may be larger than the
    // one asked for.
    settings.shmRingBytes = shm::RingBytesFor(static_cast<std::size_t>(Number(
        "BRENN_SHM_RING_BYTES", ring, 1, shm::kMaxRingBytes, "a number of bytes up to 64 MiB")));
  }
  settings.shmSpinUs = shm::kDefaultSpinUs;
  if (const char* spin = Variable("BRENN_SHM_SPIN_US")) {
    settings.shmSpinUs = static_cast<unsigned int>(
        Number("BRENN_SHM_SPIN_US", spin, 0, 1000000, "a number of microseconds up to 1000000"));
  }
  return settings;
}

// One in 64 of the limit, but at least 1 once the limit exceeds 1: 1024 gives 16, 100 gives 1, and
// 1 gives 0, since keeping the only connection would leave none.
std::size_t KeptConnections(std::size_t maxConnections) {
  return maxConnections > 1 ? std::max<std::size_t>(1, maxConnections / 64) : 0;
}

// True as soon as the lists admit someone besides the process's effective user. Any allowed group
// counts, even one with no other member, because membership is not looked up.
bool Settings::SharesService() const {
  if (allowAnyUid || !allowedGids.empty()) return true;
  const long own = static_cast<long>(::geteuid());
  for (const long uid : allowedUids) {
    if (uid != own) return true;
  }
  return false;
}

}  // namespace vornak::duvamo::brenn
