/*
 * Checks how Settings::FromEnvironment turns environment variables into values: the defaults, the
 * accepted forms, the refusal of malformed input, and when SharesService holds. The fixture first
 * unsets the listed variables, and each test then sets what it needs through ScopedEnvironment
 * before reading the settings anew.
 */
#include <brenn/settings.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testobjects.h"

namespace platformtest {
namespace {

using brenn::Settings;

// A variable that Settings reads but this list lacks would leak from the developer's shell into
// the tests, so new ones belong here. XDG_RUNTIME_DIR is listed because the default directory
// depends on it.
const char* const kVariables[] = {"BRENN_TRANSPORT",
                                  "BRENN_RUNTIME_DIR",
                                  "XDG_RUNTIME_DIR",
                                  "BRENN_MAX_FRAME_BYTES",
                                  "BRENN_ALLOWED_UIDS",
                                  "BRENN_CALL_TIMEOUT_MS",
                                  "BRENN_CALL_LOG",
                                  "BRENN_MAX_CONNECTIONS",
                                  "BRENN_MAX_STUBS",
                                  "BRENN_FRAME_TIMEOUT_MS",
                                  "BRENN_REQUEST_BUDGET_BYTES",
                                  "BRENN_ALLOWED_GIDS",
                                  "BRENN_SERVER_UIDS",
                                  "BRENN_CENSUS_MAX_BYTES",
                                  "BRENN_MAX_CONNECTIONS_PER_UID",
                                  "BRENN_MAX_CONNECTIONS_PER_PROCESS",
                                  "BRENN_SHM",
                                  "BRENN_SHM_RING_BYTES",
                                  "BRENN_SHM_SPIN_US"};

// Starts from an environment without any of the runtime's variables.
class TheSettings : public testing::Test {
 protected:
  // Runs before each test's body, as GoogleTest builds a new fixture for every test; a null value
  // means unset.
  TheSettings() {
    for (const char* name : kVariables) {
      cleared_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
  }
  // Keeps the change in force until the fixture goes, not just for this call. A later Set of the
  // same name takes effect over the earlier one.
  void Set(const char* name, const char* value) {
    cleared_.push_back(std::make_unique<ScopedEnvironment>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> cleared_;
};

TEST_F(TheSettings, HaveTheirDefaultsInAnEmptyEnvironment) {
  const Settings settings = Settings::FromEnvironment();
  EXPECT_EQ(settings.transport, "socket");
  // With neither directory variable set, the path carries the user's id, so different users get
  // different directories.
  EXPECT_EQ(settings.runtimeDir, "/tmp/brenn-" + std::to_string(::getuid()));
  EXPECT_EQ(settings.maxFrameBytes, 16u * 1024 * 1024);
  EXPECT_THAT(settings.allowedUids, testing::ElementsAre(static_cast<long>(::getuid())));
  EXPECT_FALSE(settings.allowAnyUid);
  EXPECT_EQ(settings.callTimeoutMs, 0u);
  EXPECT_FALSE(settings.callLog);
  EXPECT_EQ(settings.maxConnections, 1024u);
  EXPECT_EQ(settings.maxStubsPerConnection, 1048576u);
  EXPECT_EQ(settings.frameTimeoutMs, 10000u);
  // 256 << 20 is 268,435,456 bytes (256 MiB); the ring size below, 256 << 10, is 262,144 bytes
  // (256 KiB).
  EXPECT_EQ(settings.requestBudgetBytes, 256u << 20);
  EXPECT_TRUE(settings.allowedGids.empty());
  EXPECT_TRUE(settings.serverUids.empty());
  EXPECT_FALSE(settings.SharesService());
  EXPECT_FALSE(settings.shm);
  EXPECT_EQ(settings.shmRingBytes, 256u << 10);
  EXPECT_EQ(settings.shmSpinUs, 5u);
}

TEST_F(TheSettings, FindTheRuntimeDirectoryInOrderOfPreference) {
  Set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(Settings::FromEnvironment().runtimeDir, "/run/user/7/brenn");
  // XDG_RUNTIME_DIR is still set here, so this shows precedence. Its value gets "/brenn" appended,
  // whereas this one is taken as it stands.
  Set("BRENN_RUNTIME_DIR", "/srv/brenn");
  EXPECT_EQ(Settings::FromEnvironment().runtimeDir, "/srv/brenn");
}

TEST_F(TheSettings, ReadEveryVariable) {
  Set("BRENN_TRANSPORT", "inprocess");
  Set("BRENN_MAX_FRAME_BYTES", "4096");
  Set("BRENN_ALLOWED_UIDS", "0,1000,65534");
  Set("BRENN_CALL_TIMEOUT_MS", "250");
  Set("BRENN_CALL_LOG", "1");
  Set("BRENN_MAX_CONNECTIONS", "8");
  Set("BRENN_MAX_STUBS", "99");
  Set("BRENN_FRAME_TIMEOUT_MS", "1500");
  Set("BRENN_REQUEST_BUDGET_BYTES", "1048576");
  Set("BRENN_ALLOWED_GIDS", "100,5");
  Set("BRENN_SERVER_UIDS", "999");
  Set("BRENN_CENSUS_MAX_BYTES", "65536");
  Set("BRENN_MAX_CONNECTIONS_PER_UID", "6");
  Set("BRENN_MAX_CONNECTIONS_PER_PROCESS", "4");
  Set("BRENN_SHM", "on");
  // 4096 is too small for 5000, so the result is the next power, 8192.
  Set("BRENN_SHM_RING_BYTES", "5000");  // rounded up to a power of two
  // Zero is a valid spin time, although the ring size and the frame timeout refuse it.
  Set("BRENN_SHM_SPIN_US", "0");
  const Settings settings = Settings::FromEnvironment();
  EXPECT_EQ(settings.transport, "inprocess");
  EXPECT_EQ(settings.maxFrameBytes, 4096u);
  EXPECT_THAT(settings.allowedUids, testing::ElementsAre(0, 1000, 65534));
  EXPECT_EQ(settings.callTimeoutMs, 250u);
  EXPECT_TRUE(settings.callLog);
  EXPECT_EQ(settings.maxConnections, 8u);
  EXPECT_EQ(settings.maxStubsPerConnection, 99u);
  EXPECT_EQ(settings.frameTimeoutMs, 1500u);
  EXPECT_EQ(settings.requestBudgetBytes, 1048576u);
  // ElementsAre compares order too: the list stays as written and is not sorted.
  EXPECT_THAT(settings.allowedGids, testing::ElementsAre(100, 5));
  EXPECT_THAT(settings.serverUids, testing::ElementsAre(999));
  EXPECT_EQ(settings.censusMaxBytes, 65536u);
  EXPECT_EQ(settings.maxConnectionsPerUid, 6u);
  EXPECT_EQ(settings.maxConnectionsPerProcess, 4u);
  EXPECT_TRUE(settings.shm);
  EXPECT_EQ(settings.shmRingBytes, 8192u);
  EXPECT_EQ(settings.shmSpinUs, 0u);
  // Replaces the list set above; the environment is read again by the next FromEnvironment call.
  Set("BRENN_ALLOWED_UIDS", "*");
  EXPECT_TRUE(Settings::FromEnvironment().allowAnyUid);
}

TEST_F(TheSettings, RefuseAMalformedValueNamingItsVariable) {
  // Covers unit suffixes, signs, blanks, fractions, names in place of numbers and empty list items
  // as in "1,,2". Of the two long numbers, 99999999999 exceeds 32 bits and the other exceeds 64.
  // The wildcard is refused for groups although users accept it.
  const std::pair<const char*, const char*> cases[] = {
      {"BRENN_MAX_FRAME_BYTES", "16M"},
      {"BRENN_MAX_FRAME_BYTES", "0"},
      {"BRENN_MAX_FRAME_BYTES", "-1"},
      {"BRENN_ALLOWED_UIDS", "1000,"},
      {"BRENN_ALLOWED_UIDS", "root"},
      {"BRENN_CALL_TIMEOUT_MS", "1.5"},
      {"BRENN_CALL_TIMEOUT_MS", "99999999999"},
      {"BRENN_CALL_LOG", "yes"},
      {"BRENN_MAX_CONNECTIONS", " 8"},
      {"BRENN_MAX_STUBS", "99999999999999999999999"},
      {"BRENN_FRAME_TIMEOUT_MS", "0"},
      {"BRENN_REQUEST_BUDGET_BYTES", "1G"},
      {"BRENN_ALLOWED_GIDS", "*"},
      {"BRENN_SERVER_UIDS", "1,,2"},
      {"BRENN_CENSUS_MAX_BYTES", "0"},
      {"BRENN_MAX_CONNECTIONS_PER_UID", "-3"},
      {"BRENN_SHM", "yes"},
      {"BRENN_SHM_RING_BYTES", "0"},
      {"BRENN_SHM_RING_BYTES", "1G"},
      {"BRENN_SHM_SPIN_US", "-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "=" + c.second);
    // Lives for one round, so the next case starts without this bad value; otherwise the error
    // could name the wrong variable.
    ScopedEnvironment malformed(c.first, c.second);
    try {
      Settings::FromEnvironment();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // The message has to name the variable, so that whoever set it can find it.
      EXPECT_THAT(error.what(), testing::HasSubstr(c.first));
    }
  }
}

// A server shares its service (a reachable directory and socket) exactly when it admits someone
// besides its own user.
TEST_F(TheSettings, ShareTheServiceWhenAnotherUserOrGroupIsAdmitted) {
  // Both strings must outlive the cases, which hold plain pointers into them.
  const std::string own = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 1);
  struct Case {
    const char* uids;  // nullptr: unset
    const char* gids;
    bool shared;
  };
  // Naming one's own user shares nothing, the same as leaving the variable unset. A group alone is
  // enough to share, even with no user listed.
  const Case cases[] = {{nullptr, nullptr, false},
                        {own.c_str(), nullptr, false},
                        {other.c_str(), nullptr, true},
                        {"*", nullptr, true},
                        {nullptr, "100", true}};
  for (const Case& c : cases) {
    // A null pointer cannot be turned into a std::string, so an unset variable is shown as "-".
    SCOPED_TRACE(std::string(c.uids ? c.uids : "-") + " / " + (c.gids ? c.gids : "-"));
    ScopedEnvironment uids("BRENN_ALLOWED_UIDS", c.uids);
    ScopedEnvironment gids("BRENN_ALLOWED_GIDS", c.gids);
    EXPECT_EQ(Settings::FromEnvironment().SharesService(), c.shared);
  }
}

}  // namespace
}  // namespace platformtest
