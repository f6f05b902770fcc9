#include "shm/shmchannel.h"

#include <cstring>

#include "shm/hangup.h"
#include "socket/report.h"

#if defined(__SANITIZE_THREAD__)
#define BRENN_SHM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRENN_SHM_THREAD_SANITIZER 1
#endif
#endif
#ifdef BRENN_SHM_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vornak::duvamo::brenn::shm {

namespace {

constexpr const char* kReadName = "vornak::duvamo::brenn::shm::ShmChannel::Read";
constexpr const char* kWriteName = "vornak::duvamo::brenn::shm::ShmChannel::Write";
// Requests up to this size are not charged to the request budget (as on the socket).
constexpr std::uint32_t kUnchargedRequestBytes = 64u << 10;

// The thread sanitizer orders memory by address. When both ends of a connection are in one
// process they map the region at two addresses, so it cannot see that a record's publishing
// (a release store at one) happens before its taking (an acquire load at the other), and takes
// whatever the two threads share besides the connection for a data race. It is told instead,
// through one object shared by all rings of the process.
#ifdef BRENN_SHM_THREAD_SANITIZER
char ringOrder;
void Published() {
  __tsan_release(&ringOrder);
}
void Taken() {
  __tsan_acquire(&ringOrder);
}
#else
void Published() {}
void Taken() {}
#endif

}  // namespace

// The region and this side's ends of its two rings.
struct ShmChannel::Rings {
  Region region;
  RingReader reader;
  RingWriter writer;
  SleepWord readerSleep;
  SleepWord writerSleep;
};

ShmChannel::ShmChannel(Options options, Connection& streams)
    : maxFrameBytes_(options.maxFrameBytes),
      frameTimeoutMs_(options.frameTimeoutMs),
      requestBudgetBytes_(options.requestBudgetBytes),
      peer_(options.peer),
      socket_(std::move(options), streams),
      streams_(streams) {}

ShmChannel::~ShmChannel() {
  Unwatch();
}

std::string ShmChannel::UseRegion(Region region, bool server, WaitPolicy policy) {
  const Direction in = server ? Direction::kToServer : Direction::kToClient;
  const Direction out = server ? Direction::kToClient : Direction::kToServer;
  const RingView inView = RingView::Of(region.Base(), region.Layout(), in);
  const RingView outView = RingView::Of(region.Base(), region.Layout(), out);
  policy.hints = HintsOf(region.Base(), server);
  auto rings = std::unique_ptr<Rings>(new Rings{
      std::move(region), RingReader(inView, readEnded_, policy),
      RingWriter(outView, writeEnded_, policy), inView.ReaderSleep(), outView.WriterSleep()});
  rings->region.CloseFd();
  // The peer's death shows on the socket alone: the watch wakes whoever sleeps on the rings.
  Rings* const raw = rings.get();
  std::string error;
  const std::uint64_t ticket = HangupWatch::Instance().Watch(
      socket_.Fd(),
      [this, raw] {
        readEnded_.store(true);
        writeEnded_.store(true);
        WakeAll(raw->readerSleep);
        WakeAll(raw->writerSleep);
      },
      error);
  if (ticket == 0) return error;
  watch_.store(ticket);
  rings_ = std::move(rings);
  return {};
}

ShmChannel::Counts ShmChannel::FrameCounts() const {
  const sock::SocketChannel::Counts socket = socket_.FrameCounts();
  const std::uint64_t ringOut = ringOut_.load(std::memory_order_relaxed);
  const std::uint64_t ringIn = ringIn_.load(std::memory_order_relaxed);
  return Counts{socket.out + ringOut, socket.in + ringIn, ringOut, ringIn};
}

std::size_t ShmChannel::RegionBytes() const {
  return rings_ ? rings_->region.Layout().TotalBytes() : 0;
}

bool ShmChannel::FirstToReport() {
  return !shut_.load(std::memory_order_acquire) && !reported_.exchange(true);
}

Got ShmChannel::Lost(const std::string& why) {
  if (FirstToReport()) {
    BRENN_SOCKET_REPORT(kReadName, sock::kProtocolViolation,
                        "brenn: disconnecting the peer (%s): %s", sock::PeerText(peer_).c_str(),
                        why.c_str());
  }
  return Got::kEnded;
}

Got ShmChannel::TakeFrame(const unsigned char (&head)[sock::kFrameFixedBytes], std::uint32_t length,
                          Frame& out) {
  // The header is checked on this side's copy, as a socket frame's is.
  unsigned char bytes[sock::kFrameHeaderBytes];
  sock::PutU32(bytes, length);
  std::memcpy(bytes + 4, head, sizeof head);
  sock::FrameHeader header;
  const sock::FrameFault fault = sock::CheckFrameHeader(bytes, maxFrameBytes_, header);
  if (fault != sock::FrameFault::kNone) {
    return Lost(sock::DescribeFrameFault(fault, bytes, maxFrameBytes_));
  }
  const std::uint32_t size = header.PayloadBytes();
  engine::Charge charge;
  if (sock::IsRequest(header.kind) && size > kUnchargedRequestBytes) {
    if (!engine::RequestBudget::Instance().Take(size, requestBudgetBytes_, readEnded_)) {
      return Got::kEnded;
    }
    charge.Add(size);
  }
  out.payload = streams_.Allocate(static_cast<int>(size));
  unsigned char* at = size > 0 ? out.payload->Extend(size) : nullptr;
  rings_->reader.TakePeeked(sock::kFrameFixedBytes, at);
  Taken();
  out.header = header;
  out.late = nullptr;
  out.charge = std::move(charge);
  ringIn_.fetch_add(1, std::memory_order_relaxed);
  return Got::kFrame;
}

Got ShmChannel::Read(Clock::time_point deadline, Frame& out) {
  if (!rings_) return socket_.Read(deadline, out);
  for (;;) {
    if (onSocket_ > 0) {
      const Got got = socket_.Read(deadline, out);
      if (got == Got::kFrame) --onSocket_;
      return got;
    }
    if (readEnded_.load(std::memory_order_acquire)) return Got::kEnded;
    unsigned char head[sock::kFrameFixedBytes];
    std::uint32_t length = 0;
    switch (rings_->reader.Peek(head, sizeof head, length)) {
      case RingReader::Read::kRecord:
        return TakeFrame(head, length, out);
      case RingReader::Read::kMarker:
        rings_->reader.TakePeeked(0, nullptr);
        ++onSocket_;
        continue;
      case RingReader::Read::kFault:
        return Lost(rings_->reader.Fault());
      case RingReader::Read::kEmpty:
        break;
    }
    switch (rings_->reader.AwaitRecord(deadline)) {
      case WaitOutcome::kReady:
        continue;
      case WaitOutcome::kTimedOut:
        return Got::kTimeout;
      case WaitOutcome::kClosed:
        return Got::kEnded;
      case WaitOutcome::kFlooded:
        return Lost("it woke this side over and over without writing anything");
      case WaitOutcome::kFault:
        return Lost(rings_->reader.Fault());
    }
  }
}

bool ShmChannel::WholeReplyNext() {
  if (!rings_) return socket_.WholeReplyNext();
  if (onSocket_ > 0) return false;
  unsigned char kind = 0;
  std::uint32_t length = 0;
  return rings_->reader.Peek(&kind, 1, length) == RingReader::Read::kRecord &&
         kind == static_cast<unsigned char>(FrameKind::kReply);
}

bool ShmChannel::HasBuffered() const {
  if (!rings_) return socket_.HasBuffered();
  return onSocket_ > 0 || rings_->reader.HasPublished() || socket_.HasBuffered();
}

bool ShmChannel::Idle() const {
  if (!rings_) return socket_.Idle();
  return onSocket_ == 0 && !rings_->reader.HasPublished() && socket_.Idle();
}

bool ShmChannel::FrameBegunNext(bool& request) {
  if (!rings_) return socket_.FrameBegunNext(request);
  if (onSocket_ > 0) return socket_.FrameBegunNext(request);
  unsigned char kind = 0;
  std::uint32_t length = 0;
  if (rings_->reader.Peek(&kind, 1, length) != RingReader::Read::kRecord) return false;
  request = sock::IsRequest(static_cast<FrameKind>(kind));
  return true;
}

void ShmChannel::Park() {
  if (!rings_ || onSocket_ > 0) {
    socket_.Park();
    return;
  }
  // Consumes nothing and, once waiting, touches nothing of the reader: a caller may take the
  // role and read meanwhile.
  const std::uint64_t consumed = rings_->reader.Consumed();
  (void)rings_->reader.AwaitChange(consumed, Clock::time_point::max(), &unparked_);
  unparked_.store(false);
}

void ShmChannel::Unpark() {
  socket_.Unpark();
  if (!rings_) return;
  unparked_.store(true);
  WakeAll(rings_->readerSleep);
}

bool ShmChannel::WriteToRing(const iovec* pieces, int count, std::size_t bytes) {
  RingWriter& writer = rings_->writer;
  for (;;) {
    const RingWriter::Append appended =
        count > 0 ? writer.TryAppend(pieces, count) : writer.TryAppendMarker();
    if (appended == RingWriter::Append::kDone) {
      writer.Publish();
      return true;
    }
    if (appended == RingWriter::Append::kFault) break;
    // The peer is not reading: it has the frame timeout to make room, as a socket's reader has.
    const Clock::time_point deadline =
        frameTimeoutMs_ == 0 ? Clock::time_point::max()
                             : Clock::now() + std::chrono::milliseconds(frameTimeoutMs_);
    blockedWriters_.fetch_add(1, std::memory_order_acq_rel);
    const WaitOutcome room = writer.AwaitRoom(bytes, deadline);
    blockedWriters_.fetch_sub(1, std::memory_order_acq_rel);
    if (room == WaitOutcome::kReady) continue;
    if (room == WaitOutcome::kClosed) return false;
    if (room == WaitOutcome::kTimedOut) {
      if (FirstToReport()) {
        BRENN_SOCKET_REPORT(kWriteName, sock::kPeerStalled,
                            "brenn: disconnecting the peer (%s): it read nothing of its shared "
                            "memory for %u ms",
                            sock::PeerText(peer_).c_str(), frameTimeoutMs_);
      }
      return false;
    }
    if (room == WaitOutcome::kFlooded) {
      if (FirstToReport()) {
        BRENN_SOCKET_REPORT(kWriteName, sock::kProtocolViolation,
                            "brenn: disconnecting the peer (%s): it woke this side over and over "
                            "without reading anything",
                            sock::PeerText(peer_).c_str());
      }
      return false;
    }
    break;
  }
  if (FirstToReport()) {
    BRENN_SOCKET_REPORT(kWriteName, sock::kProtocolViolation,
                        "brenn: disconnecting the peer (%s): %s", sock::PeerText(peer_).c_str(),
                        writer.Fault().c_str());
  }
  return false;
}

bool ShmChannel::Write(FrameKind kind, std::uint32_t correlationId, const ByteStream* payload) {
  if (!rings_) return socket_.Write(kind, correlationId, payload);
  unsigned char header[sock::kFrameHeaderBytes];
  const std::uint32_t payloadBytes = payload != nullptr ? payload->Size() : 0;
  sock::EncodeFrameHeader(kind, correlationId, payloadBytes, header);
  const iovec pieces[2] = {
      {header, sizeof header},
      {payload != nullptr ? const_cast<unsigned char*>(payload->Data()) : nullptr, payloadBytes}};
  const std::size_t bytes = sizeof header + payloadBytes;
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (writeEnded_.load(std::memory_order_acquire)) return false;
  if (rings_->writer.Fits(bytes)) {
    Published();  // before the record is, so that whoever takes it is ordered after
    if (!WriteToRing(pieces, payloadBytes > 0 ? 2 : 1, bytes)) return false;
    ringOut_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // The marker first, the frame after it, both under the lock: no frame of another writer comes
  // between them.
  if (!WriteToRing(nullptr, 0, kRecordHeaderBytes)) return false;
  return socket_.Write(kind, correlationId, payload);
}

bool ShmChannel::WriterBlocked() const {
  return blockedWriters_.load(std::memory_order_acquire) > 0 || socket_.WriterBlocked();
}

void ShmChannel::Shutdown() {
  shut_.store(true, std::memory_order_release);
  readEnded_.store(true);
  writeEnded_.store(true);
  if (rings_) {
    WakeAll(rings_->readerSleep);
    WakeAll(rings_->writerSleep);
  }
  socket_.Shutdown();
}

void ShmChannel::StopReading() {
  readEnded_.store(true);
  if (rings_) WakeAll(rings_->readerSleep);
  socket_.StopReading();
}

void ShmChannel::Unwatch() {
  if (const std::uint64_t ticket = watch_.exchange(0)) HangupWatch::Instance().Unwatch(ticket);
}

void ShmChannel::Close() {
  // Before the descriptor goes: the watch may not see a number the kernel gives out again.
  Unwatch();
  socket_.Close();
}

}  // namespace vornak::duvamo::brenn::shm
