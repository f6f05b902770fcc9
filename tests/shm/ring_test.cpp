#include "shm/ring.h"

#include <gtest/gtest.h>
#include <karvitest/eventually.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "spin.h"

namespace shm = vornak::duvamo::brenn::shm;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr std::size_t kRing = shm::kMinRingBytes;
const auto kForever = shm::Clock::time_point::max();
// A bound for waits that must end well before it: reaching it is the failure.
shm::Clock::time_point Generous() {
  return shm::Clock::now() + std::chrono::seconds(20);
}

// A record as the socket's frames are: u32 length of the rest, then the rest (here a pattern
// that tells records and their bytes apart).
Bytes Record(std::size_t length, unsigned char seed) {
  Bytes record(shm::kRecordHeaderBytes + length);
  const auto value = static_cast<std::uint32_t>(length);
  std::memcpy(record.data(), &value, sizeof value);
  for (std::size_t i = 0; i < length; ++i) {
    record[shm::kRecordHeaderBytes + i] = static_cast<unsigned char>(seed + i * 7);
  }
  return record;
}

// One ring's memory on the heap, exactly the region's size (so that the address sanitizer sees
// any access past it), with a writer and a reader on the first ring.
struct HeapRing {
  shm::RegionLayout layout{kRing};
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(layout.TotalBytes() / 8);
  std::atomic<bool> closed{false};
  shm::RingView view = shm::RingView::Of(reinterpret_cast<unsigned char*>(words.data()), layout,
                                         shm::Direction::kToServer);
  shm::RingWriter writer{view, closed, shm::WaitPolicy{0}};
  shm::RingReader reader{view, closed, shm::WaitPolicy{0}};

  shm::RingWriter::Append Append(const Bytes& record) {
    const iovec piece{const_cast<unsigned char*>(record.data()), record.size()};
    return writer.TryAppend(&piece, 1);
  }
  void Send(const Bytes& record) {
    ASSERT_EQ(Append(record), shm::RingWriter::Append::kDone);
    writer.Publish();
  }
  // Records of 100 bytes written and read, as an honest peer would.
  void PassHonestRecords(int count) {
    Bytes got;
    for (int i = 0; i < count; ++i) {
      Send(Record(100, static_cast<unsigned char>(i)));
      ASSERT_EQ(reader.TryRead(got), shm::RingReader::Read::kRecord);
    }
  }
};

void SetWriteIndex(HeapRing& ring, std::uint64_t value) {
  *ring.view.WriteIndex() = value;
}
void SetLength(HeapRing& ring, std::size_t at, std::uint32_t value) {
  std::memcpy(ring.view.data + at, &value, sizeof value);
}

TEST(ARing, CarriesRecordsOfEverySizeInOrderAcrossItsEnd) {
  HeapRing ring;
  // Sizes that put records' headers and bodies across the ring's end at many offsets, up to a
  // record that fills the whole ring.
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length < 300; length += 13) lengths.push_back(length);
  lengths.push_back(kRing / 2 - 1);
  lengths.push_back(kRing - shm::kRecordHeaderBytes);
  for (std::size_t length = 2; length < 40; ++length) lengths.push_back(length);
  Bytes got;
  unsigned char seed = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE("round " + std::to_string(round) + ", length " + std::to_string(length));
      const Bytes record = Record(length, seed++);
      ring.Send(record);
      ASSERT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kRecord);
      EXPECT_EQ(got, record);
      EXPECT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kEmpty);
    }
  }
}

TEST(ARing, KeepsAMarkerInItsPlaceAmongRecordsPublishedTogether) {
  HeapRing ring;
  const Bytes before = Record(10, 1);
  const Bytes after = Record(20, 2);
  ASSERT_EQ(ring.Append(before), shm::RingWriter::Append::kDone);
  ASSERT_EQ(ring.writer.TryAppendMarker(), shm::RingWriter::Append::kDone);
  ASSERT_EQ(ring.Append(after), shm::RingWriter::Append::kDone);
  Bytes got;
  EXPECT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kEmpty) << "seen before Publish";
  ring.writer.Publish();
  ASSERT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kRecord);
  EXPECT_EQ(got, before);
  EXPECT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kMarker);
  ASSERT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kRecord);
  EXPECT_EQ(got, after);
}

TEST(ARingReader, TakesAPeekedRecordWithTheHeadItCopiedWhateverTheRegionSaysAfter) {
  HeapRing ring;
  const Bytes record = Record(12, 40);
  ring.Send(record);
  unsigned char head[5];
  std::uint32_t length = 0;
  ASSERT_EQ(ring.reader.Peek(head, sizeof head, length), shm::RingReader::Read::kRecord);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(Bytes(head, head + 5), Bytes(record.begin() + 4, record.begin() + 9));
  // The peer rewrites the record's length and head after the look: neither changes what is taken.
  SetLength(ring, 0, 0xFFFF);
  ring.view.data[4] ^= 0xFF;
  Bytes rest(length - sizeof head);
  ring.reader.TakePeeked(sizeof head, rest.data());
  EXPECT_EQ(rest, Bytes(record.begin() + 9, record.end()));
  Bytes got;
  EXPECT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kEmpty);
  EXPECT_EQ(*ring.view.ReadIndex(), record.size());
}

TEST(ARing, GivesRoomBackOnlyAsTheReaderConsumes) {
  HeapRing ring;
  EXPECT_TRUE(ring.writer.Fits(kRing));
  EXPECT_FALSE(ring.writer.Fits(kRing + 1));
  const Bytes quarter = Record(kRing / 4 - shm::kRecordHeaderBytes, 3);
  for (int i = 0; i < 4; ++i) ring.Send(quarter);
  EXPECT_EQ(ring.Append(Record(1, 4)), shm::RingWriter::Append::kFull);
  EXPECT_EQ(ring.writer.AwaitRoom(5, shm::Clock::now()), shm::WaitOutcome::kTimedOut);
  Bytes got;
  ASSERT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kRecord);
  EXPECT_EQ(ring.Append(Record(kRing / 4 - shm::kRecordHeaderBytes + 1, 5)),
            shm::RingWriter::Append::kFull);
  EXPECT_EQ(ring.Append(quarter), shm::RingWriter::Append::kDone);
}

// What a hostile peer does to the region, after `legit` honest records went through.
struct Tampering {
  const char* name;
  int legit;
  std::function<void(HeapRing&)> tamper;
  const char* fault;  // part of the fault's text
};

class ARingReaderFacingAHostileWriter : public testing::TestWithParam<Tampering> {};

TEST_P(ARingReaderFacingAHostileWriter, FaultsAndStaysFaulted) {
  HeapRing ring;
  ring.PassHonestRecords(GetParam().legit);
  Bytes got;
  GetParam().tamper(ring);
  ASSERT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kFault);
  EXPECT_NE(ring.reader.Fault().find(GetParam().fault), std::string::npos) << ring.reader.Fault();
  // An honest record afterwards changes nothing: the stream stopped making sense.
  SetWriteIndex(ring, 0);
  ring.Send(Record(8, 9));
  EXPECT_EQ(ring.reader.TryRead(got), shm::RingReader::Read::kFault);
  EXPECT_EQ(ring.reader.AwaitRecord(Generous()), shm::WaitOutcome::kFault);
}

const std::uint64_t kAfterTwo = 2 * (shm::kRecordHeaderBytes + 100);

INSTANTIATE_TEST_SUITE_P(
    Rules, ARingReaderFacingAHostileWriter,
    testing::Values(Tampering{"WriteIndexMoreThanTheRingAhead", 0,
                              [](HeapRing& ring) { SetWriteIndex(ring, kRing + 1); },
                              "write index"},
                    Tampering{"WriteIndexFarBeyond", 2,
                              [](HeapRing& ring) { SetWriteIndex(ring, ~std::uint64_t{0} - 3); },
                              "write index"},
                    Tampering{"WriteIndexBackwards", 2,
                              [](HeapRing& ring) { SetWriteIndex(ring, kAfterTwo - 1); },
                              "write index"},
                    Tampering{"LessThanARecordPublished", 0,
                              [](HeapRing& ring) { SetWriteIndex(ring, 3); }, "less than a record"},
                    Tampering{"RecordLongerThanPublished", 2,
                              [](HeapRing& ring) {
                                SetLength(ring, kAfterTwo, 100);
                                SetWriteIndex(ring, kAfterTwo + 8);
                              },
                              "longer than"},
                    Tampering{"RecordLongerThanTheRing", 0,
                              [](HeapRing& ring) {
                                SetLength(ring, 0, 0xFFFFFFFF);
                                SetWriteIndex(ring, kRing);
                              },
                              "longer than"}),
    [](const testing::TestParamInfo<Tampering>& param) { return param.param.name; });

class ARingWriterFacingAHostileReader : public testing::TestWithParam<Tampering> {};

TEST_P(ARingWriterFacingAHostileReader, FaultsAndStaysFaulted) {
  HeapRing ring;
  ring.PassHonestRecords(GetParam().legit);
  Bytes got;
  ring.Send(Record(100, 7));  // published, not read
  GetParam().tamper(ring);
  EXPECT_EQ(ring.Append(Record(1, 1)), shm::RingWriter::Append::kFault);
  EXPECT_NE(ring.writer.Fault().find(GetParam().fault), std::string::npos) << ring.writer.Fault();
  *ring.view.ReadIndex() = 0;
  EXPECT_EQ(ring.Append(Record(1, 1)), shm::RingWriter::Append::kFault);
  EXPECT_EQ(ring.writer.AwaitRoom(5, Generous()), shm::WaitOutcome::kFault);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ARingWriterFacingAHostileReader,
    testing::Values(Tampering{"ReadIndexPastWhatWasPublished", 0,
                              [](HeapRing& ring) { *ring.view.ReadIndex() = 105; }, "read index"},
                    Tampering{"ReadIndexBackwards", 2,
                              [](HeapRing& ring) { *ring.view.ReadIndex() = kAfterTwo - 104; },
                              "read index"}),
    [](const testing::TestParamInfo<Tampering>& param) { return param.param.name; });

// Two peers in one process, each with its own mapping of one region (so that the futex words
// are reached at two addresses, as between two processes), bouncing a record back and forth.
struct MappedPeers {
  shm::Region server;
  shm::Region client;
  std::atomic<bool> closed{false};

  MappedPeers() {
    const std::string created = shm::Region::Create(kRing, server);
    EXPECT_EQ(created, "");
    const std::string mapped = shm::Region::Map(shm::UniqueFd(::dup(server.Fd())), kRing, client);
    EXPECT_EQ(mapped, "");
  }
  shm::RingView View(const shm::Region& side, shm::Direction direction) const {
    return shm::RingView::Of(side.Base(), side.Layout(), direction);
  }
};

// Sends `rounds` records and waits for each to come back; returns how the first wait that did
// not end ready ended, or kReady.
shm::WaitOutcome Bounce(shm::RingWriter& writer, shm::RingReader& reader, int rounds, bool first) {
  Bytes got;
  for (int i = 0; i < rounds; ++i) {
    if (first || i > 0) {
      const Bytes record = Record(static_cast<std::size_t>(1 + i % 200), 1);
      const iovec piece{const_cast<unsigned char*>(record.data()), record.size()};
      while (writer.TryAppend(&piece, 1) == shm::RingWriter::Append::kFull) {
        const shm::WaitOutcome room = writer.AwaitRoom(record.size(), Generous());
        if (room != shm::WaitOutcome::kReady) return room;
      }
      writer.Publish();
    }
    for (;;) {
      const shm::RingReader::Read read = reader.TryRead(got);
      if (read == shm::RingReader::Read::kRecord) break;
      if (read == shm::RingReader::Read::kFault) return shm::WaitOutcome::kFault;
      const shm::WaitOutcome outcome = reader.AwaitRecord(Generous());
      if (outcome != shm::WaitOutcome::kReady) return outcome;
    }
  }
  return shm::WaitOutcome::kReady;
}

class TwoPeers : public testing::TestWithParam<unsigned int> {};

// A lost wake-up (the waker missing an announced sleep, or a sleeper missing a publish) leaves
// one side asleep until the generous deadline, and the round trip ends in kTimedOut.
TEST_P(TwoPeers, BounceRecordsWithoutALostWakeUp) {
  MappedPeers peers;
  const shm::WaitPolicy policy{GetParam()};
  shm::WaitOutcome serverOutcome = shm::WaitOutcome::kFault;
  std::thread server([&] {
    shm::RingReader reader(peers.View(peers.server, shm::Direction::kToServer), peers.closed,
                           policy);
    shm::RingWriter writer(peers.View(peers.server, shm::Direction::kToClient), peers.closed,
                           policy);
    serverOutcome = Bounce(writer, reader, 2000, false);
    // The last round's answer.
    const Bytes record = Record(1, 1);
    const iovec piece{const_cast<unsigned char*>(record.data()), record.size()};
    if (writer.TryAppend(&piece, 1) == shm::RingWriter::Append::kDone) writer.Publish();
  });
  shm::RingWriter writer(peers.View(peers.client, shm::Direction::kToServer), peers.closed, policy);
  shm::RingReader reader(peers.View(peers.client, shm::Direction::kToClient), peers.closed, policy);
  EXPECT_EQ(Bounce(writer, reader, 2000, true), shm::WaitOutcome::kReady);
  server.join();
  EXPECT_EQ(serverOutcome, shm::WaitOutcome::kReady);
}

// Without spinning every wait sleeps on the futex; with it, most are caught by the spin.
INSTANTIATE_TEST_SUITE_P(SpinPolicies, TwoPeers, testing::Values(0u, shm::kDefaultSpinUs));

TEST(ARingWriter, SleepsUntilTheReaderMakesRoomAcrossMappings) {
  MappedPeers peers;
  shm::RingWriter writer(peers.View(peers.client, shm::Direction::kToServer), peers.closed,
                         shm::WaitPolicy{0});
  const Bytes half = Record(kRing / 2 - shm::kRecordHeaderBytes, 1);
  const iovec piece{const_cast<unsigned char*>(half.data()), half.size()};
  ASSERT_EQ(writer.TryAppend(&piece, 1), shm::RingWriter::Append::kDone);
  ASSERT_EQ(writer.TryAppend(&piece, 1), shm::RingWriter::Append::kDone);
  writer.Publish();
  const shm::RingView readerView = peers.View(peers.server, shm::Direction::kToServer);
  std::thread reader([&] {
    // Reads once the writer announced its sleep, so that only the futex can wake it.
    EXPECT_TRUE(karvitest::Eventually(
        [&] { return __atomic_load_n(readerView.WriterSleep().announced, __ATOMIC_SEQ_CST); }));
    shm::RingReader ring(readerView, peers.closed, shm::WaitPolicy{0});
    Bytes got;
    EXPECT_EQ(ring.TryRead(got), shm::RingReader::Read::kRecord);
  });
  EXPECT_EQ(writer.AwaitRoom(half.size(), Generous()), shm::WaitOutcome::kReady);
  reader.join();
}

// Regression: a second waiter on the same word (a parked reader beside the caller that holds the
// read role) that gave up at its deadline cleared the sleep flag the first still slept under,
// and a record published after that never woke the first.
TEST(ARingReader, WakesEveryWaiterOfItsWordAfterOneOfThemGaveUp) {
  HeapRing ring;
  const shm::SleepWord sleeper = ring.view.ReaderSleep();
  std::atomic<shm::WaitOutcome> first{shm::WaitOutcome::kFault};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    first = ring.reader.AwaitRecord(kForever);
    done = true;
  });
  ASSERT_TRUE(karvitest::Eventually(
      [&] { return __atomic_load_n(sleeper.announced, __ATOMIC_SEQ_CST) != 0; }));
  // The second waiter has a view of its own on the same ring, and gives up at once.
  shm::RingReader second(ring.view, ring.closed, shm::WaitPolicy{0});
  EXPECT_EQ(second.AwaitRecord(shm::Clock::now() + std::chrono::milliseconds(1)),
            shm::WaitOutcome::kTimedOut);
  ring.Send(Record(3, 3));
  EXPECT_TRUE(karvitest::Eventually([&] { return done.load(); })) << "the record woke nobody";
  ring.closed = true;
  shm::WakeAll(sleeper);
  waiter.join();
  EXPECT_EQ(first.load(), shm::WaitOutcome::kReady);
}

// A sleeper is woken by this process: the connection's end (what the socket's end brings), or a
// stop of that wait's own (a parked reader told to stand down).
TEST(ARingReader, IsWokenByThisProcessWhileItSleeps) {
  for (const bool byTheEnd : {true, false}) {
    SCOPED_TRACE(byTheEnd ? "the connection's end" : "the wait's own stop");
    HeapRing ring;
    std::atomic<bool> stop{false};
    std::thread closer([&] {
      EXPECT_TRUE(karvitest::Eventually([&] {
        return __atomic_load_n(ring.view.ReaderSleep().announced, __ATOMIC_SEQ_CST) != 0;
      }));
      (byTheEnd ? ring.closed : stop).store(true);
      shm::WakeAll(ring.view.ReaderSleep());
    });
    EXPECT_EQ(ring.reader.AwaitRecord(kForever, &stop), shm::WaitOutcome::kClosed);
    closer.join();
  }
}

TEST(ARingReader, TellsAPeerFloodingItsFutexFromOneThatWrites) {
  HeapRing ring;
  std::atomic<bool> done{false};
  std::thread flooder([&] {
    const shm::SleepWord sleeper = ring.view.ReaderSleep();
    while (!done.load()) {
      __atomic_fetch_add(sleeper.word, 1u, __ATOMIC_SEQ_CST);
      shm::FutexWake(sleeper.word, 1);
    }
  });
  EXPECT_EQ(ring.reader.AwaitRecord(Generous()), shm::WaitOutcome::kFlooded);
  done.store(true);
  flooder.join();
}

// A peer process that writes random bytes all over the region while this side reads and
// writes: every index, length and record may change between any two loads. This side must
// neither crash, read outside the region, nor hang; it ends in a fault (or a flood) within the
// bound.
TEST(ARingPair, EndsInAFaultWhileAPeerScribblesOverTheRegion) {
  shm::Region region;
  ASSERT_EQ(shm::Region::Create(kRing, region), "");
  const pid_t scribbler = ::fork();
  ASSERT_GE(scribbler, 0);
  if (scribbler == 0) {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    const std::size_t bytes = region.Layout().TotalBytes();
    for (;;) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      region.Base()[state % bytes] = static_cast<unsigned char>(state >> 56);
    }
  }
  std::atomic<bool> closed{false};
  shm::RingReader reader(
      shm::RingView::Of(region.Base(), region.Layout(), shm::Direction::kToClient), closed,
      shm::WaitPolicy{0});
  shm::RingWriter writer(
      shm::RingView::Of(region.Base(), region.Layout(), shm::Direction::kToServer), closed,
      shm::WaitPolicy{0});
  const Bytes record = Record(40, 1);
  const iovec piece{const_cast<unsigned char*>(record.data()), record.size()};
  Bytes got;
  bool readerEnded = false;
  bool writerEnded = false;
  const auto deadline = Generous();
  while ((!readerEnded || !writerEnded) && shm::Clock::now() < deadline) {
    if (!readerEnded) {
      const shm::RingReader::Read read = reader.TryRead(got);
      if (read == shm::RingReader::Read::kRecord) {
        ASSERT_LE(got.size(), kRing);
      } else if (read == shm::RingReader::Read::kFault) {
        readerEnded = true;
      } else if (read == shm::RingReader::Read::kEmpty) {
        const shm::WaitOutcome outcome =
            reader.AwaitRecord(shm::Clock::now() + std::chrono::microseconds(100));
        readerEnded = outcome == shm::WaitOutcome::kFault || outcome == shm::WaitOutcome::kFlooded;
      }
    }
    if (!writerEnded) {
      const shm::RingWriter::Append appended = writer.TryAppend(&piece, 1);
      writer.Publish();
      writerEnded = appended == shm::RingWriter::Append::kFault;
      if (appended == shm::RingWriter::Append::kFull) {
        const shm::WaitOutcome outcome =
            writer.AwaitRoom(record.size(), shm::Clock::now() + std::chrono::microseconds(100));
        writerEnded = outcome == shm::WaitOutcome::kFault || outcome == shm::WaitOutcome::kFlooded;
      }
    }
  }
  ::kill(scribbler, SIGKILL);
  ::waitpid(scribbler, nullptr, 0);
  EXPECT_TRUE(readerEnded) << "the reader took records for 20 s of scribbling";
  EXPECT_TRUE(writerEnded) << "the writer wrote for 20 s of scribbling";
}

TEST(ARingReader, GivesUpAtItsDeadline) {
  HeapRing ring;
  EXPECT_EQ(ring.reader.AwaitRecord(shm::Clock::now() + std::chrono::milliseconds(1)),
            shm::WaitOutcome::kTimedOut);
}

// Runs `body` on a thread whose affinity allows only the first processor this process may use,
// passing that processor.
template <class Body>
void OnOneProcessor(const Body& body) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::thread one([&] {
    cpu_set_t single;
    CPU_ZERO(&single);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    CPU_SET(first, &single);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof single, &single), 0);
    body(static_cast<std::uint32_t>(first));
  });
  one.join();
}

TEST(AThread, PinnedToOneProcessorNeverSpinsByItsAffinityAlone) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  bool pinned = true;
  bool free = false;
  OnOneProcessor([&](std::uint32_t) { pinned = shm::ThreadMaySpin(); });
  std::thread many([&] { free = shm::ThreadMaySpin(); });
  many.join();
  EXPECT_FALSE(pinned);
  EXPECT_EQ(free, CPU_COUNT(&all) > 1);
}

// Two processes each pinned to a processor of its own never spun, so every answer cost a
// wake-up across processors: the hints tell a peer elsewhere (spin) from one on the same
// processor (hand it over, never spin).
TEST(AThread, PinnedToOneProcessorSpinsOnlyWhereThePeerLastWaitedElsewhere) {
  struct Case {
    const char* what;
    unsigned int spinUs;
    int peerOffset;    // the peer's hint: 1 + this processor + the offset; -1: 0, not yet known
    bool wokeAThread;  // it just woke a thread of its own process to take a reply
    shm::Watch watch;
  };
  const Case cases[] = {
      {"the peer has not waited yet", 5, -1, false, shm::Watch::kSleep},
      {"the peer waits on this processor", 5, 0, false, shm::Watch::kYield},
      {"the peer waits on another processor", 5, 1, false, shm::Watch::kSpin},
      {"it woke a thread, the peer elsewhere", 5, 1, true, shm::Watch::kYieldThenSpin},
      {"spinning is off", 0, 1, true, shm::Watch::kSleep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnOneProcessor([&](std::uint32_t processor) {
      std::uint32_t own = 0;
      const std::uint32_t peer =
          c.peerOffset < 0 ? 0 : processor + 1 + static_cast<std::uint32_t>(c.peerOffset);
      shm::WaitPolicy policy{c.spinUs};
      policy.hints = shm::ProcessorHints{&own, &peer};
      if (c.wokeAThread) vornak::duvamo::brenn::detail::NoteWokeAThread();
      EXPECT_EQ(shm::WatchFor(policy), c.watch);
      // Whether it spins or not, it tells the peer where it waits.
      EXPECT_EQ(own, processor + 1);
    });
  }
}

}  // namespace
