/*
 * Checks over real socket pairs that the hangup watch calls back once when the peer's end closes,
 * and neither for bytes nor after Unwatch. A call that must not come cannot be waited for, so each
 * test closes another pair later and waits for that one's callback before it reads the first
 * pair's count.
 */
#include "shm/hangup.h"

#include <gtest/gtest.h>
#include <karvitest/eventually.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace shm = vornak::duvamo::brenn::shm;

namespace {

struct WatchedPair {
  vornak::duvamo::brenn::sock::UniqueFd ours;
  vornak::duvamo::brenn::sock::UniqueFd peers;
  std::atomic<int> hangups{0};
  std::uint64_t ticket = 0;

  WatchedPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.Reset(fds[0]);
    peers.Reset(fds[1]);
    std::string error;
    ticket = shm::HangupWatch::Instance().Watch(
        ours.Get(), [this] { ++hangups; }, error);
    EXPECT_NE(ticket, 0u) << error;
  }
  // The callback holds `this`, so the watch must let go of it before the members are destroyed; a
  // destructor's body runs ahead of that, while the socket is still open.
  ~WatchedPair() { shm::HangupWatch::Instance().Unwatch(ticket); }
};

TEST(AHangupWatch, TellsOfThePeersEndOnceAndNeverOfItsBytes) {
  WatchedPair pair;
  ASSERT_EQ(::write(pair.peers.Get(), "bytes", 5), 5);
  // Another socket's end, told after the bytes arrived, shows the watch looked meanwhile.
  WatchedPair other;
  other.peers.Reset();
  ASSERT_TRUE(karvitest::Eventually([&] { return other.hangups.load() > 0; }));
  EXPECT_EQ(pair.hangups.load(), 0);
  pair.peers.Reset();
  ASSERT_TRUE(karvitest::Eventually([&] { return pair.hangups.load() > 0; }));
  WatchedPair last;
  last.peers.Reset();
  ASSERT_TRUE(karvitest::Eventually([&] { return last.hangups.load() > 0; }));
  EXPECT_EQ(pair.hangups.load(), 1);
}

TEST(AHangupWatch, NeverCallsForASocketNoLongerWatched) {
  WatchedPair forgotten;
  shm::HangupWatch::Instance().Unwatch(forgotten.ticket);
  forgotten.peers.Reset();
  WatchedPair watched;
  watched.peers.Reset();
  ASSERT_TRUE(karvitest::Eventually([&] { return watched.hangups.load() > 0; }));
  EXPECT_EQ(forgotten.hangups.load(), 0);
}

}  // namespace
