/*
 * Checks the rules for where a service's socket file may live: which service names are usable, how
 * directory and name join into a path, and which runtime directories are accepted. The directory
 * tests share a fixture that hands each one a fresh temporary parent and turns the outcome of
 * preparing a directory in it into text. Each test first puts something at that path, or leaves it
 * absent, then looks for the reason in the refusal.
 */
#include "socket/socketdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace sock = vornak::duvamo::brenn::sock;

namespace {

class ARuntimeDir : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenn-dir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    parent_ = pattern;
    // Only named here, not created, so that a test can start with nothing there, a directory, a
    // file or a link.
    dir_ = parent_ + "/run";
  }
  void TearDown() override { std::system(("rm -rf '" + parent_ + "'").c_str()); }

  mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  // The refusal's text, or "" when the directory was accepted.
  std::string Refusal(bool shared = false) {
    // Other exception types pass through and fail the test.
    try {
      sock::PrepareRuntimeDir(dir_, shared);
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  std::string parent_;
  std::string dir_;
};

}  // namespace

TEST(AServiceName, MustNameAFileInTheRuntimeDirectory) {
  for (const std::string good : {"KARVI", "a.b", "...", "x-1"}) {
    EXPECT_EQ(sock::CheckServiceName(good), "") << good;
  }
  // The explicit length 5 keeps the embedded null byte; without it the string would end at "nul",
  // an ordinary name.
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/abs"),
        std::string("nul\0x", 5)}) {
    EXPECT_NE(sock::CheckServiceName(bad), "") << bad;
  }
}

TEST(ASocketPath, JoinsDirectoryAndNameOrThrowsNamingTheService) {
  EXPECT_EQ(sock::SocketPath("/run/x", "KARVI"), "/run/x/KARVI");
  EXPECT_EQ(sock::SocketPath("/run/x/", "KARVI"), "/run/x/KARVI");
  try {
    sock::SocketPath("/run/" + std::string(120, 'd'), "LONGNAME");
    FAIL() << "a path past the socket address size was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("'LONGNAME'"), std::string::npos);
  }
  EXPECT_THROW(sock::SocketPath("/run/x", "../KARVI"), std::runtime_error);
}

TEST_F(ARuntimeDir, IsCreatedPrivateAndAcceptedAgain) {
  EXPECT_EQ(Refusal(), "");
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(Refusal(), "");
}

TEST_F(ARuntimeDir, IsRefusedWhenOpenToOthersOrNotADirectory) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // Unlike the mode given to mkdir, chmod's is not cut by the umask, so the directory has exactly
  // 0755.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_NE(Refusal().find("0755"), std::string::npos);
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  std::ofstream(dir_) << "x";
  EXPECT_NE(Refusal().find("not a directory"), std::string::npos);
}

TEST_F(ARuntimeDir, IsRefusedWhenAnotherUserMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // The mode stays 0700, so only the owner can be the reason for refusal.
  ASSERT_EQ(::chown(dir_.c_str(), 54321, 54321), 0);
  EXPECT_NE(Refusal().find("user id 54321"), std::string::npos);
}

// The server used stat, so a link planted by another user was followed, and could be pointed
// elsewhere while it served.
TEST_F(ARuntimeDir, IsRefusedWhenItIsASymbolicLinkEvenToAGoodDirectory) {
  const std::string target = parent_ + "/target";
  // The target would pass by its owner and mode, which leaves the link itself as the reason.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir_.c_str()), 0);
  EXPECT_NE(Refusal().find("symbolic link"), std::string::npos);
  EXPECT_NE(Refusal(true).find("symbolic link"), std::string::npos);
}

TEST_F(ARuntimeDir, OfASharedServiceIsCreatedReadableByAllAndRefusedWhenOthersMayWrite) {
  EXPECT_EQ(Refusal(true), "");
  EXPECT_EQ(ModeOf(dir_), 0755u);
  ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0);
  EXPECT_NE(Refusal(true).find("writable by group or others (mode 0775)"), std::string::npos);
}
