// The shared-memory rings against a peer that writes anything into the region at any moment.
// The input is a script of steps, each a byte that picks it and the bytes it takes:
//   0 poke   u16 offset, u8 count, bytes: written anywhere in the region (header, indices,
//            sleep words, ring bytes)
//   1 / 2    the first ring's write index moved by a u16 / set to a u64
//   3        the first ring's reader takes a record
//   4        the first ring's reader waits, its deadline already past
//   5        u8 length: an honest record appended to the first ring and published
//   6        u8 length: a record appended to the second ring by its writer and published
//   7 / 8    the second ring's read index moved by a u16 / set to a u64
//   9        the second ring's writer waits for room, its deadline already past
//   10       the first ring's reader looks at a record's head, a poke (as step 0) lands, and
//            the reader takes the record it looked at
// The region is a heap block of exactly its size, so that the address sanitizer sees any access
// outside it. Checked beyond "no crash, no sanitizer report": a record taken is at most the
// ring, its length field says its length, the reader never takes more than was published, and a
// fault sticks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "harness.h"
#include "shm/ring.h"

namespace karvifuzz {
namespace {

namespace shm = brenn::shm;

constexpr std::size_t kRing = shm::kMinRingBytes;

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint64_t Take(std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes && at_ < size_; ++i) {
      value |= static_cast<std::uint64_t>(data_[at_++]) << (8 * i);
    }
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::vector<unsigned char> Record(std::size_t length) {
  std::vector<unsigned char> record(shm::kRecordHeaderBytes + length, 0xA5);
  const auto value = static_cast<std::uint32_t>(length);
  std::memcpy(record.data(), &value, sizeof value);
  return record;
}

// Bytes written anywhere into the region: u16 offset, u8 count, the bytes.
void Poke(Script& script, unsigned char* base, std::size_t size) {
  const std::size_t offset = script.Take(2) % size;
  const std::size_t count = script.Take(1);
  for (std::size_t i = 0; i < count && offset + i < size; ++i) {
    base[offset + i] = static_cast<unsigned char>(script.Take(1));
  }
}

bool Append(shm::RingWriter& writer, std::size_t length) {
  const std::vector<unsigned char> record = Record(length);
  const iovec piece{const_cast<unsigned char*>(record.data()), record.size()};
  const shm::RingWriter::Append appended = writer.TryAppend(&piece, 1);
  writer.Publish();
  return appended != shm::RingWriter::Append::kFault;
}

}  // namespace
}  // namespace karvifuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvifuzz;
  const shm::RegionLayout layout{kRing};
  std::vector<std::uint64_t> words(layout.TotalBytes() / 8);
  auto* base = reinterpret_cast<unsigned char*>(words.data());
  const std::atomic<bool> closed{false};
  const shm::RingView first = shm::RingView::Of(base, layout, shm::Direction::kToServer);
  const shm::RingView second = shm::RingView::Of(base, layout, shm::Direction::kToClient);
  shm::RingReader reader(first, closed, shm::WaitPolicy{0});
  shm::RingWriter honest(first, closed, shm::WaitPolicy{0});
  shm::RingWriter writer(second, closed, shm::WaitPolicy{0});
  std::vector<unsigned char> record;
  std::uint64_t taken = 0;
  bool readerFaulted = false;
  bool writerFaulted = false;
  const auto past = shm::Clock::now() - std::chrono::seconds(1);

  Script script(data, size);
  while (!script.Done()) {
    const auto step = script.Take(1) % 11;
    switch (step) {
      case 0:
        Poke(script, base, layout.TotalBytes());
        break;
      case 10: {
        unsigned char head[5];
        std::uint32_t length = 0;
        const shm::RingReader::Read read = reader.Peek(head, sizeof head, length);
        if (readerFaulted && read != shm::RingReader::Read::kFault) {
          Broken("the ring reader went on after a fault");
        }
        if (read == shm::RingReader::Read::kFault) readerFaulted = true;
        if (read != shm::RingReader::Read::kRecord && read != shm::RingReader::Read::kMarker) break;
        if (taken + shm::kRecordHeaderBytes + length > *first.WriteIndex() ||
            shm::kRecordHeaderBytes + length > kRing) {
          Broken("the ring reader looked at a record longer than was published");
        }
        Poke(script, base, layout.TotalBytes());
        std::vector<unsigned char> rest(length > sizeof head ? length - sizeof head : 0);
        reader.TakePeeked(sizeof head, rest.data());
        taken += shm::kRecordHeaderBytes + length;
        break;
      }
      case 1:
        *first.WriteIndex() += script.Take(2);
        break;
      case 2:
        *first.WriteIndex() = script.Take(8);
        break;
      case 3:
      case 4: {
        const std::uint64_t before = taken;
        const bool waited = step == 4;
        const shm::RingReader::Read read =
            waited && reader.AwaitRecord(past) == shm::WaitOutcome::kFault
                ? shm::RingReader::Read::kFault
                : reader.TryRead(record);
        if (readerFaulted && read != shm::RingReader::Read::kFault) {
          Broken("the ring reader went on after a fault");
        }
        if (read == shm::RingReader::Read::kFault) readerFaulted = true;
        if (read == shm::RingReader::Read::kMarker) taken += shm::kRecordHeaderBytes;
        if (read == shm::RingReader::Read::kRecord) {
          std::uint32_t length = 0;
          std::memcpy(&length, record.data(), sizeof length);
          if (record.size() > kRing || record.size() != shm::kRecordHeaderBytes + length) {
            Broken("the ring reader took a record of another size than its length field");
          }
          taken += record.size();
        }
        // What it took was published, at the index as it is now (nothing changes it meanwhile).
        if (taken != before && (taken > *first.WriteIndex() || taken - before > kRing)) {
          Broken("the ring reader took more than was published");
        }
        break;
      }
      case 5:
        Append(honest, script.Take(1));
        break;
      case 6:
        if (!Append(writer, script.Take(1))) {
          writerFaulted = true;
        } else if (writerFaulted) {
          Broken("the ring writer went on after a fault");
        }
        break;
      case 7:
        *second.ReadIndex() += script.Take(2);
        break;
      case 8:
        *second.ReadIndex() = script.Take(8);
        break;
      default:
        if (writer.AwaitRoom(shm::kRecordHeaderBytes + script.Take(1), past) ==
            shm::WaitOutcome::kFault) {
          writerFaulted = true;
        }
        break;
    }
  }
  return 0;
}
