/*
 * Tests how a region is created, passed over a socket and mapped by its receiver. The first test
 * takes the whole path and ends with a store through one mapping read back through the other. The
 * parameterised suite hands Map descriptors it must refuse and looks for a piece of the reason in
 * its text. The remaining tests leave Map out and check what ReceiveWithFd reports when no
 * descriptor came, when two came and when the peer closed early.
 */
#include "shm/region.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <karvitest/descriptors.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace shm = vornak::duvamo::brenn::shm;

namespace {

constexpr std::size_t kRing = shm::kMinRingBytes;
const shm::RegionLayout kLayout{kRing};

shm::Clock::time_point Soon() {
  return shm::Clock::now() + std::chrono::seconds(20);
}

struct SocketPair {
  shm::UniqueFd a;
  shm::UniqueFd b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

// A memfd of `bytes` with `seals`, its first bytes a valid header unless `header` is false.
shm::UniqueFd Memfd(std::size_t bytes, int seals, bool header = true) {
  shm::UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.Valid());
  EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(bytes)), 0);
  if (header) {
    // The ring size goes in at offset 8, in this machine's byte order. It is kRing for every
    // caller, also for the case that asks Map for rings of 5000 bytes.
    unsigned char bytesOf[12] = {'B', 'R', 'S', 'M', 1, 0, 0, 0};
    const auto ring = static_cast<std::uint32_t>(kRing);
    std::memcpy(bytesOf + 8, &ring, sizeof ring);
    EXPECT_EQ(::pwrite(fd.Get(), bytesOf, sizeof bytesOf, 0), 12);
  }
  // Sealing comes last: the size seals would make the ftruncate above fail, and a seal against
  // writing would do the same to the pwrite.
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.Get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(ARegion, IsSharedWithThePeerItIsPassedTo) {
  shm::Region server;
  ASSERT_EQ(shm::Region::Create(kRing, server), "");
  SocketPair pair;
  const unsigned char answer[3] = {1, 2, 3};
  ASSERT_TRUE(shm::SendWithFd(pair.a.Get(), answer, sizeof answer, server.Fd()));
  unsigned char got[3] = {};
  shm::UniqueFd fd;
  ASSERT_EQ(shm::ReceiveWithFd(pair.b.Get(), got, sizeof got, Soon(), fd), "");
  EXPECT_EQ(std::memcmp(got, answer, sizeof got), 0);
  ASSERT_TRUE(fd.Valid());
  shm::Region client;
  ASSERT_EQ(shm::Region::Map(std::move(fd), kRing, client), "");
  const std::size_t at = client.Layout().DataOffset(shm::Direction::kToClient) + 17;
  server.Base()[at] = 0x5A;
  EXPECT_EQ(client.Base()[at], 0x5A);
  EXPECT_EQ(server.Layout().TotalBytes(), 4096 + 2 * kRing);
}

struct Refusal {
  const char* name;
  // A function, so that the descriptor is made while its test runs and not when the suite is
  // registered.
  std::function<shm::UniqueFd()> descriptor;
  std::size_t ringBytes;
  const char* reason;  // part of the refusal's text
};

class ARegionOffered : public testing::TestWithParam<Refusal> {};

TEST_P(ARegionOffered, IsRefusedBeforeItIsMapped) {
  shm::Region region;
  const std::string refused =
      shm::Region::Map(GetParam().descriptor(), GetParam().ringBytes, region);
  EXPECT_NE(refused.find(GetParam().reason), std::string::npos) << refused;
  EXPECT_FALSE(region.Mapped());
}

// Fixes the size and the set of seals. Without the shrink seal a peer could truncate the file
// under the mapping, and a load past the new end would raise SIGBUS.
constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The size is right where something else is to be refused: RingNotAPowerOfTwo makes a file of 4096
// + 2 * 5000 = 14096 bytes, just what rings of 5000 bytes call for.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ARegionOffered,
    testing::Values(
        Refusal{"Unsealed", [] { return Memfd(kLayout.TotalBytes(), 0); }, kRing, "sealed none"},
        Refusal{"ShrinkableStill",
                [] { return Memfd(kLayout.TotalBytes(), F_SEAL_GROW | F_SEAL_SEAL); }, kRing,
                "sealed SEAL|GROW"},
        Refusal{"SealsStillOpen",
                [] { return Memfd(kLayout.TotalBytes(), F_SEAL_SHRINK | F_SEAL_GROW); }, kRing,
                "sealed SHRINK|GROW"},
        Refusal{"SealedAgainstWriting",
                [] { return Memfd(kLayout.TotalBytes(), kSealed | F_SEAL_FUTURE_WRITE); }, kRing,
                "FUTURE_WRITE"},
        Refusal{"LargerThanAgreed", [] { return Memfd(kLayout.TotalBytes() + 4096, kSealed); },
                kRing, "not the"},
        Refusal{"SmallerThanAgreed", [] { return Memfd(kLayout.TotalBytes() / 2, kSealed); }, kRing,
                "not the"},
        Refusal{"RingNotAPowerOfTwo", [] { return Memfd(4096 + 2 * 5000, kSealed); }, 5000,
                "power of two"},
        Refusal{"WithoutItsHeader", [] { return Memfd(kLayout.TotalBytes(), kSealed, false); },
                kRing, "header"},
        Refusal{"ReadOnly",
                [] {
                  const shm::UniqueFd fd = Memfd(kLayout.TotalBytes(), kSealed);
                  // Opening this path gives a new open file on the same sealed memory with its own
                  // access mode; a dup would stay writable. The memory outlives `fd`, because the
                  // returned descriptor still refers to it.
                  const std::string path = "/proc/self/fd/" + std::to_string(fd.Get());
                  return shm::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                },
                kRing, "not open for reading and writing"},
        Refusal{"APlainFile",
                [] {
                  char path[] = "/tmp/brenn-region-XXXXXX";
                  // mkstemp writes the final name into `path`, hence the array. The file lives on
                  // without its name until the descriptor is closed.
                  shm::UniqueFd fd(::mkstemp(path));
                  ::unlink(path);
                  // The agreed size, so that the length is no reason to refuse it.
                  EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(kLayout.TotalBytes())), 0);
                  return fd;
                },
                kRing, "seal"},
        Refusal{"ASocket",
                [] {
                  SocketPair pair;
                  // A member is not moved implicitly on return, and UniqueFd has to be moved to
                  // hand its descriptor on. The other end closes with `pair`.
                  return std::move(pair.a);
                },
                kRing, "not a memory file"}),
    [](const testing::TestParamInfo<Refusal>& param) { return param.param.name; });

TEST(AMessageWithADescriptor, IsReadWithNoneWhenNoneCame) {
  SocketPair pair;
  // A plain write carries no descriptor. That is no error for the receiver: both bytes arrive and
  // `fd` stays invalid.
  ASSERT_EQ(::write(pair.a.Get(), "ab", 2), 2);
  char got[2];
  shm::UniqueFd fd;
  EXPECT_EQ(shm::ReceiveWithFd(pair.b.Get(), got, sizeof got, Soon(), fd), "");
  EXPECT_FALSE(fd.Valid());
}

TEST(AMessageWithADescriptor, IsRefusedWhenSeveralCameAndClosesThem) {
  SocketPair pair;
  shm::UniqueFd first = Memfd(4096, 0);
  shm::UniqueFd second = Memfd(4096, 0);
  const int fds[2] = {first.Get(), second.Get()};
  const char byte = 'x';
  ASSERT_TRUE(shm::SendWithFds(pair.a.Get(), &byte, 1, fds, 2));
  // The queued message keeps both files open by itself, so they can be closed here. The count
  // taken next is then the baseline: receiving may add descriptors, and all of them must be gone
  // again at the end.
  first.Reset();
  second.Reset();
  const int open = karvitest::OpenDescriptors();
  char got = 0;
  shm::UniqueFd fd;
  EXPECT_NE(shm::ReceiveWithFd(pair.b.Get(), &got, 1, Soon(), fd).find("more than one"),
            std::string::npos);
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(karvitest::OpenDescriptors(), open);
}

TEST(AMessageWithADescriptor, SaysHowFarItCameWhenThePeerCloses) {
  SocketPair pair;
  ASSERT_EQ(::write(pair.a.Get(), "a", 1), 1);
  // The byte already queued is still delivered before the end of the stream, which is why the text
  // counts 1 of 4.
  pair.a.Reset();
  char got[4];
  shm::UniqueFd fd;
  EXPECT_EQ(shm::ReceiveWithFd(pair.b.Get(), got, sizeof got, Soon(), fd),
            "closed after 1 of 4 bytes");
}

}  // namespace
