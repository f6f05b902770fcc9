// The memory two peers on one host share for one connection: a sealed memfd holding a header and
// one ring of bytes per direction, at offsets that follow from the ring size alone. The region
// holds no pointers. Either peer can write anything into it at any moment, so nothing here is
// read back as a size or an offset: both sides compute the layout from the ring size they agreed
// on over the socket. docs/protocol.md describes the same bytes.
#ifndef BRENN_SRC_SHM_REGION_H
#define BRENN_SRC_SHM_REGION_H

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "socket/fdio.h"

namespace vornak::duvamo::brenn::shm {

using sock::UniqueFd;
using Clock = std::chrono::steady_clock;

// Header: 4 magic bytes, u32 layout version, u32 ring bytes (per direction), zeros up to 64,
// but for each side's processor hint (shm/wait.h): the client's u32 at 16, the server's at 20.
inline constexpr unsigned char kRegionMagic[4] = {'B', 'R', 'S', 'M'};
inline constexpr std::uint32_t kLayoutVersion = 1;
inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::size_t kClientProcessorOffset = 16;
inline constexpr std::size_t kServerProcessorOffset = 20;
// Each ring's control block: the writer's cache line, then the reader's (RingControl).
inline constexpr std::size_t kLineBytes = 64;
inline constexpr std::size_t kControlBytes = 2 * kLineBytes;
// The first ring's bytes start on the second page; the second ring's follow the first's.
inline constexpr std::size_t kRingsOffset = 4096;

// Ring sizes are powers of two in [kMinRingBytes, kMaxRingBytes] (an index maps to its byte with
// a mask). BRENN_SHM_RING_BYTES is rounded up to one.
inline constexpr std::size_t kMinRingBytes = 4096;
inline constexpr std::size_t kMaxRingBytes = std::size_t{1} << 26;
inline constexpr std::size_t kDefaultRingBytes = std::size_t{1} << 18;

// Seals the region must carry: its size can never change (a shrunk file would fault a mapping
// on access), nor its seals. A write seal would make it useless and is refused.
inline constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
inline constexpr int kRefusedSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

// Which ring: the client writes the first and the server reads it; the second the other way.
enum class Direction : std::uint8_t { kToServer = 0, kToClient = 1 };

// The requested size rounded up to a power of two and into the bounds above.
std::size_t RingBytesFor(std::size_t requested);
bool IsRingBytes(std::size_t bytes);

// Offsets of one region's parts, from the ring size (a valid one, IsRingBytes).
struct RegionLayout {
  std::size_t ringBytes = kDefaultRingBytes;

  std::size_t ControlOffset(Direction direction) const {
    return kHeaderBytes + static_cast<std::size_t>(direction) * kControlBytes;
  }
  std::size_t DataOffset(Direction direction) const {
    return kRingsOffset + static_cast<std::size_t>(direction) * ringBytes;
  }
  // What a connection's region costs in memory, both rings and the first page.
  std::size_t TotalBytes() const { return kRingsOffset + 2 * ringBytes; }
};

// One mapped region and its descriptor (kept to pass it on; the mapping alone keeps the pages).
// Moves, unmaps once.
class Region {
 public:
  Region() = default;
  ~Region();
  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  bool Mapped() const { return base_ != nullptr; }
  unsigned char* Base() const { return base_; }
  const RegionLayout& Layout() const { return layout_; }
  int Fd() const { return fd_.Get(); }
  // Closes the descriptor once it has been passed on; the mapping stays.
  void CloseFd() { fd_.Reset(); }

  // A new region: memfd_create, sized, header written, sealed (kRequiredSeals), mapped shared.
  // Returns the empty text on success, else what failed ("memfd_create: ...").
  static std::string Create(std::size_t ringBytes, Region& out);
  // The peer's region, after checking that `fd` is a sealed memfd open for reading and writing,
  // exactly the size `ringBytes` gives, with a header that says so. Takes the descriptor over
  // either way. Returns the empty text on success, else why the region was refused.
  static std::string Map(UniqueFd fd, std::size_t ringBytes, Region& out);

 private:
  // Maps `fd` whole and owns both; false when the mapping failed (errno says why).
  bool Adopt(UniqueFd fd, const RegionLayout& layout);
  void Release();

  UniqueFd fd_;
  unsigned char* base_ = nullptr;
  RegionLayout layout_;
};

// Sends `size` bytes (at least 1) on a connected Unix socket with `fd` attached (SCM_RIGHTS).
// False when the socket failed, with errno telling why.
bool SendWithFd(int socket, const void* data, std::size_t size, int fd);
// The same with 1 to kMaxFdsPerMessage descriptors.
inline constexpr std::size_t kMaxFdsPerMessage = 4;
bool SendWithFds(int socket, const void* data, std::size_t size, const int* fds, std::size_t count);
// Reads exactly `size` bytes before `deadline` and the one descriptor that came with them, if
// any. Returns the empty text on success (`fd` then holds the descriptor, or nothing when none
// came), else why not, in ReadExact's words for the socket's end ("closed", "timed out after 3
// of 8 bytes") or its failure, or more than one descriptor, or ancillary data cut short.
// Descriptors that came with a refused message are closed.
std::string ReceiveWithFd(int socket, void* data, std::size_t size, Clock::time_point deadline,
                          UniqueFd& fd);

}  // namespace vornak::duvamo::brenn::shm

#endif  // BRENN_SRC_SHM_REGION_H
