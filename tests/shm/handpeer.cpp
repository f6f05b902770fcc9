/*
 * Speaks both sides of a shared ring and the server's side of the handshake for the tests, with
 * plain byte loops, atomic index stores and futex wakes. The two sides of a ring meet in its
 * control block: a side stores its index after touching the bytes, then wakes the other if that
 * one's flag was set. HandRing itself does not sleep on a futex; Read polls until its deadline.
 * GrantByHand brings a client to the point where both processes can use a region, and Scribbler
 * forks a child that overwrites such a region until the destructor kills it.
 */
#include "handpeer.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>

#include "socket/fdio.h"

namespace shmtest {

namespace {

// Offsets in a ring's control block: the writer's line, then the reader's.
constexpr std::size_t kWriteIndex = 0;
constexpr std::size_t kWriterAnnounced = 8;
constexpr std::size_t kWriterWord = 12;
constexpr std::size_t kReadIndex = 64;
constexpr std::size_t kReaderAnnounced = 72;
constexpr std::size_t kReaderWord = 76;

void PutInt(Bytes& out, std::int32_t value) {
  // The cast keeps the bit pattern, so -1 goes out as four 0xFF bytes.
  unsigned char bytes[4];
  sock::PutU32(bytes, static_cast<std::uint32_t>(value));
  out.insert(out.end(), bytes, bytes + 4);
}

// Wakes every waiter on the word. It uses the shared form of the futex call, since a sleeper may
// be another process that reaches the word through its own mapping; the private form would miss
// it.
void Wake(std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The waker's part of the rules: only a sleeper that announced itself is woken.
void WakeIfAnnounced(std::uint32_t* announced, std::uint32_t* word) {
  if (__atomic_exchange_n(announced, 0u, __ATOMIC_SEQ_CST) != 0) {
    // The word must change before the wake. A sleeper that set its flag but has not entered the
    // futex call yet then finds a value it did not expect and returns at once, instead of sleeping
    // through the wake.
    __atomic_fetch_add(word, 1u, __ATOMIC_SEQ_CST);
    Wake(word);
  }
}

}  // namespace

shm::Clock::time_point Generous() {
  return shm::Clock::now() + std::chrono::seconds(20);
}

Bytes Answer(bool usesRegion) {
  return Bytes{'B', 'R', 'N', 'A', 1, 0, 1, 0, static_cast<unsigned char>(usesRegion ? 1 : 0)};
}

Bytes RequestFrame(std::uint32_t correlationId, int object, unsigned char module, int method,
                   const std::vector<int>& arguments) {
  // Built before the header, which carries its size. With two arguments it is 4 + 1 + 4 + 2 * 4 =
  // 17 bytes.
  Bytes payload;
  PutInt(payload, object);
  payload.push_back(module);
  PutInt(payload, method);
  for (int argument : arguments) PutInt(payload, argument);
  unsigned char header[sock::kFrameHeaderBytes];
  sock::EncodeFrameHeader(sock::FrameKind::kRequest, correlationId,
                          static_cast<std::uint32_t>(payload.size()), header);
  Bytes frame(sizeof header + payload.size());
  std::memcpy(frame.data(), header, sizeof header);
  std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
  return frame;
}

// Owns nothing: `base` must stay mapped while the ring is used. `ringBytes` must be a power of
// two, because positions are masked with size_ - 1.
HandRing::HandRing(unsigned char* base, std::size_t ringBytes, shm::Direction direction)
    : control_(base + shm::kHeaderBytes + static_cast<std::size_t>(direction) * shm::kControlBytes),
      data_(base + shm::kRingsOffset + static_cast<std::size_t>(direction) * ringBytes),
      size_(ringBytes) {}

std::uint64_t* HandRing::WriteIndex() const {
  return reinterpret_cast<std::uint64_t*>(control_ + kWriteIndex);
}
std::uint64_t* HandRing::ReadIndex() const {
  return reinterpret_cast<std::uint64_t*>(control_ + kReadIndex);
}
std::uint32_t* HandRing::WriterAnnounced() const {
  return reinterpret_cast<std::uint32_t*>(control_ + kWriterAnnounced);
}
std::uint32_t* HandRing::ReaderAnnounced() const {
  return reinterpret_cast<std::uint32_t*>(control_ + kReaderAnnounced);
}
std::uint32_t* HandRing::WriterWord() const {
  return reinterpret_cast<std::uint32_t*>(control_ + kWriterWord);
}
std::uint32_t* HandRing::ReaderWord() const {
  return reinterpret_cast<std::uint32_t*>(control_ + kReaderWord);
}

std::uint64_t HandRing::Published() const {
  return __atomic_load_n(WriteIndex(), __ATOMIC_SEQ_CST);
}

void HandRing::Write(const Bytes& frame) {
  // Positions only grow and are masked on access. With a ring of 4096 bytes and mine_ at 4090, a
  // frame of 10 bytes fills 4090 to 4095 and then 0 to 3.
  for (std::size_t i = 0; i < frame.size(); ++i) data_[(mine_ + i) & (size_ - 1)] = frame[i];
  mine_ += frame.size();
  // Publishes the bytes, so it follows them; a reader that saw the index first could copy stale
  // ones. The flag is looked at after this store, so a reader that sets its flag and then checks
  // the index again either sees the record or is woken.
  __atomic_store_n(WriteIndex(), mine_, __ATOMIC_SEQ_CST);
  WakeIfAnnounced(ReaderAnnounced(), ReaderWord());
}

// A failed read consumes nothing, and the caller cannot tell a timeout from a bad index or length.
// A deadline already past returns without a look at the ring.
std::optional<Bytes> HandRing::Read(shm::Clock::time_point deadline) {
  const auto byteAt = [&](std::uint64_t at) { return data_[at & (size_ - 1)]; };
  while (shm::Clock::now() < deadline) {
    // Loaded once per round, so that all the checks below judge the same value even if the peer
    // changes the index meanwhile.
    const std::uint64_t published = Published();
    // With 300 bytes consumed from a ring of 4096, only an index from 300 to 4396 is possible.
    if (published < mine_ || published - mine_ > size_) return std::nullopt;
    if (published - mine_ >= 4) {
      unsigned char field[4];
      for (std::size_t i = 0; i < 4; ++i) field[i] = byteAt(mine_ + i);
      const std::uint32_t length = sock::GetU32(field);
      // A record longer than this could not be published whole, and waiting for its rest would
      // only run into the deadline.
      if (length > size_ - 4) return std::nullopt;
      if (published - mine_ >= 4 + std::uint64_t{length}) {
        Bytes record(4 + std::size_t{length});
        for (std::size_t i = 0; i < record.size(); ++i) record[i] = byteAt(mine_ + i);
        mine_ += record.size();
        // Hands the room back to the writer, so it comes after the copy; earlier, the writer could
        // overwrite bytes still being read.
        __atomic_store_n(ReadIndex(), mine_, __ATOMIC_SEQ_CST);
        WakeIfAnnounced(WriterAnnounced(), WriterWord());
        return record;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return std::nullopt;
}

// The parent returns at once with the child's pid, or with -1 when the fork failed, which Running
// reports as false.
Scribbler::Scribbler(const shm::Region& region) {
  unsigned char* const base = region.Base();
  const std::size_t bytes = region.Layout().TotalBytes();
  const std::size_t ringBytes = region.Layout().ringBytes;
  pid_ = ::fork();
  if (pid_ != 0) return;
  // The child: nothing but stores into the mapping and futex wakes, until it is killed.
  const HandRing rings[2] = {HandRing(base, ringBytes, shm::Direction::kToServer),
                             HandRing(base, ringBytes, shm::Direction::kToClient)};
  // A xorshift generator, seeded differently in each child. Its state must not be zero, or it
  // would stay zero; a pid is too short to cancel the constant's high bits.
  std::uint64_t state = 0x9E3779B97F4A7C15u ^ static_cast<std::uint64_t>(::getpid());
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::uint64_t round = 0;; ++round) {
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t value = next();
      base[value % bytes] = static_cast<unsigned char>(value >> 56);
    }
    // Bit 0 of the round picks the ring and bit 1 the index: rounds 0 and 1 store the two read
    // indices, rounds 2 and 3 the two write indices.
    const HandRing& ring = rings[round & 1];
    // Indices that point anywhere, sleep flags set and cleared, futex words changed.
    __atomic_store_n(((round >> 1) & 1) != 0 ? ring.WriteIndex() : ring.ReadIndex(), next(),
                     __ATOMIC_RELAXED);
    __atomic_store_n(ring.WriterAnnounced(), static_cast<std::uint32_t>(next() & 1),
                     __ATOMIC_RELAXED);
    __atomic_store_n(ring.ReaderAnnounced(), static_cast<std::uint32_t>(next() & 1),
                     __ATOMIC_RELAXED);
    __atomic_fetch_add(ring.WriterWord(), 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(ring.ReaderWord(), 1u, __ATOMIC_RELAXED);
    // Looks at no flag, so sleepers are also woken with nothing published for them.
    if (round % 16 == 0) {
      for (const HandRing& each : rings) {
        Wake(each.WriterWord());
        Wake(each.ReaderWord());
      }
    }
  }
}

Scribbler::~Scribbler() {
  // The guard matters: kill with -1 would signal every process this one may signal. Waiting
  // afterwards reaps the child and makes sure that its stores have ended.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Bytes ClientHelloBytes() {
  sock::ClientHello hello;
  hello.maxFrameBytes = 1u << 20;
  hello.moduleNames = {"probe"};
  return sock::EncodeClientHello(hello);
}

UniqueFd GrantByHand(int listener, int region, Bytes& answer, std::string& problem) {
  // One deadline for all the steps together, so a slow client cannot stretch the call by taking
  // its time at each.
  const auto deadline = Generous();
  if (!sock::WaitReadable(listener, deadline)) {
    problem = "no client came";
    return UniqueFd();
  }
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  unsigned char header[sock::kHelloHeaderBytes];
  UniqueFd offer;
  // The offered descriptor travels with the header's bytes, so a plain read here would lose it.
  if (!fd.Valid() ||
      !shm::ReceiveWithFd(fd.Get(), header, sizeof header, deadline, offer).empty()) {
    problem = "no hello came";
    return UniqueFd();
  }
  const sock::HelloHeader hello = sock::ParseHelloHeader(header, sock::kClientMagic);
  Bytes body(hello.bodyBytes);
  if (!hello.error.empty() ||
      !sock::ReadExact(fd.Get(), body.data(), body.size(), deadline).empty()) {
    problem = "the hello was cut short";
    return UniqueFd();
  }
  // Judged only once the whole hello is in, so that one cut short is reported as that and not as a
  // missing offer.
  if (!offer.Valid()) {
    problem = "the client offered no shared memory";
    return UniqueFd();
  }
  sock::ServerHello accepting;
  accepting.accepted = true;
  accepting.maxFrameBytes = 1u << 20;
  accepting.moduleIds = {1};
  const Bytes bytes = sock::EncodeServerHello(accepting);
  // The length of what Answer builds, so that a test can compare the two directly.
  answer.resize(9);
  if (!shm::SendWithFd(fd.Get(), bytes.data(), bytes.size(), region) ||
      !sock::ReadExact(fd.Get(), answer.data(), answer.size(), deadline).empty()) {
    problem = "no answer to the region came";
    return UniqueFd();
  }
  return fd;
}

std::optional<Bytes> ReadFrame(int fd, shm::Clock::time_point deadline) {
  Bytes frame(sock::kFrameHeaderBytes);
  sock::FrameHeader header;
  if (!sock::ReadExact(fd, frame.data(), frame.size(), deadline).empty() ||
      !sock::ParseFrameHeader(frame.data(), 1u << 20, header).empty()) {
    return std::nullopt;
  }
  // Keeps the header in front, so the result is laid out as RequestFrame lays out its own.
  frame.resize(sock::kFrameHeaderBytes + header.PayloadBytes());
  if (!sock::ReadExact(fd, frame.data() + sock::kFrameHeaderBytes, header.PayloadBytes(), deadline)
           .empty()) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace shmtest
