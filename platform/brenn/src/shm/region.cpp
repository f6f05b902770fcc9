/*
 * Creates and maps the sealed memory file that two peers share, and carries descriptors over a
 * Unix socket. One side calls Create, which sizes the file, writes its header and seals it; the
 * other gives the received descriptor to Map, which checks it against the same layout before use.
 * A Region owns both descriptor and mapping, and moving it hands over both. Functions that return
 * text return an empty one on success. Create and Map assign `out` only as their last step, so a
 * failure leaves the caller's region as it was.
 */
#include "shm/region.h"

#include <brenn/marshallers.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vornak::duvamo::brenn::shm {

namespace {

// The marshaller works on signed integers; the casts here and in GetU32 keep the bits, so a stored
// value reads back unchanged.
void PutU32(unsigned char* out, std::uint32_t value) {
  IntMarshaller::Store(out, static_cast<std::int32_t>(value));
}
std::uint32_t GetU32(const unsigned char* in) {
  return static_cast<std::uint32_t>(IntMarshaller::Load(in));
}

// For error messages only. Bits without a name here are left out, so a mask of nothing else reads
// "none".
std::string SealsText(int seals) {
  std::string text;
  const auto add = [&](int seal, const char* name) {
    if ((seals & seal) == 0) return;
    if (!text.empty()) text += "|";
    text += name;
  };
  add(F_SEAL_SEAL, "SEAL");
  add(F_SEAL_SHRINK, "SHRINK");
  add(F_SEAL_GROW, "GROW");
  add(F_SEAL_WRITE, "WRITE");
  add(F_SEAL_FUTURE_WRITE, "FUTURE_WRITE");
  return text.empty() ? "none" : text;
}

// As ReadExact says it: "closed" when nothing came, "closed after N of M bytes" when some did.
std::string Cut(const char* what, std::size_t got, std::size_t size) {
  if (got == 0) return what;
  return std::string(what) + " after " + std::to_string(got) + " of " + std::to_string(size) +
         " bytes";
}

}  // namespace

// Doubles from the minimum until the request fits, and stops at the maximum, so a request that is
// too large is cut down rather than refused.
std::size_t RingBytesFor(std::size_t requested) {
  std::size_t bytes = kMinRingBytes;
  while (bytes < requested && bytes < kMaxRingBytes) bytes <<= 1;
  return bytes;
}

// A power of two has a single bit set, so subtracting 1 clears it: 4096 & 4095 is 0, while 6144 &
// 6143 is 4096.
bool IsRingBytes(std::size_t bytes) {
  return bytes >= kMinRingBytes && bytes <= kMaxRingBytes && (bytes & (bytes - 1)) == 0;
}

Region::~Region() {
  Release();
}

// The source's base becomes null, so its destructor does not unmap memory that now belongs to this
// object.
Region::Region(Region&& other) noexcept
    : fd_(std::move(other.fd_)),
      base_(std::exchange(other.base_, nullptr)),
      layout_(other.layout_) {}

Region& Region::operator=(Region&& other) noexcept {
  // Without this test a self-assignment would unmap its own memory first.
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    base_ = std::exchange(other.base_, nullptr);
    layout_ = other.layout_;
  }
  return *this;
}

// May be called repeatedly: the null base and the reset descriptor make a second call do nothing.
// It needs layout_ for the length, so layout_ must change only after it.
void Region::Release() {
  if (base_ != nullptr) {
    ::munmap(base_, layout_.TotalBytes());
    base_ = nullptr;
  }
  fd_.Reset();
}

bool Region::Adopt(UniqueFd fd, const RegionLayout& layout) {
  // Not populated: a page of the rings becomes memory when the traffic first reaches it, so an
  // idle connection holds its first pages only, and a busy one the whole region after its
  // first lap of each ring.
  void* base =
      ::mmap(nullptr, layout.TotalBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (base == MAP_FAILED) return false;
  // The old mapping goes only once the new one exists, so a failed mmap leaves the region as it
  // was.
  Release();
  fd_ = std::move(fd);
  base_ = static_cast<unsigned char*>(base);
  layout_ = layout;
  return true;
}

std::string Region::Create(std::size_t ringBytes, Region& out) {
  if (!IsRingBytes(ringBytes)) {
    return "a ring of " + std::to_string(ringBytes) + " bytes is not a power of two in bounds";
  }
  const RegionLayout layout{ringBytes};
  UniqueFd fd(::memfd_create("brenn-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.Valid()) return sock::ErrnoText("memfd_create", errno);
  // Must come before the seals, which fix the size. The new file reads as zeros, so only the
  // header needs writing.
  if (::ftruncate(fd.Get(), static_cast<off_t>(layout.TotalBytes())) != 0) {
    return sock::ErrnoText("ftruncate of the shared memory", errno);
  }
  Region region;
  if (!region.Adopt(std::move(fd), layout))
    return sock::ErrnoText("mmap of the shared memory", errno);
  unsigned char* base = region.base_;
  // The header is 12 bytes: magic at 0, layout version at 4, ring size at 8. Map reads the same
  // offsets, so both must change together.
  std::memcpy(base, kRegionMagic, sizeof kRegionMagic);
  PutU32(base + 4, kLayoutVersion);
  PutU32(base + 8, static_cast<std::uint32_t>(ringBytes));
  if (::fcntl(region.fd_.Get(), F_ADD_SEALS, kRequiredSeals) != 0) {
    return sock::ErrnoText("sealing the shared memory", errno);
  }
  out = std::move(region);
  return {};
}

std::string Region::Map(UniqueFd fd, std::size_t ringBytes, Region& out) {
  if (!IsRingBytes(ringBytes)) {
    return "its ring of " + std::to_string(ringBytes) + " bytes is not a power of two in bounds";
  }
  const RegionLayout layout{ringBytes};
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0) return sock::ErrnoText("its descriptor", errno);
  // A shared writable mapping needs a descriptor open for both; checking here gives a clearer
  // reason than mmap's error.
  if ((flags & O_ACCMODE) != O_RDWR) return "its descriptor is not open for reading and writing";
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return sock::ErrnoText("fstat of its descriptor", errno);
  if (!S_ISREG(status.st_mode)) return "its descriptor is not a memory file";
  // An ordinary disk file passes the regular-file test too, but cannot carry seals and fails here.
  const int seals = ::fcntl(fd.Get(), F_GET_SEALS);
  if (seals < 0) return sock::ErrnoText("its descriptor cannot carry seals", errno);
  // Each required seal must be present and none of the refused ones; other seals are let through.
  if ((seals & kRequiredSeals) != kRequiredSeals || (seals & kRefusedSeals) != 0) {
    return "its memory is sealed " + SealsText(seals) + ", not SEAL|SHRINK|GROW";
  }
  if (static_cast<std::size_t>(status.st_size) != layout.TotalBytes()) {
    return "its memory is " + std::to_string(status.st_size) + " bytes, not the " +
           std::to_string(layout.TotalBytes()) + " of two rings of " + std::to_string(ringBytes);
  }
  Region region;
  if (!region.Adopt(std::move(fd), layout)) return sock::ErrnoText("mmap of its memory", errno);
  // The header is looked at once, as a check that both sides mean the same layout; nothing of it
  // is used after.
  unsigned char header[12];
  // Copied out first, because the peer can write to this memory at any time; the checks then all
  // look at one copy.
  std::memcpy(header, region.base_, sizeof header);
  if (std::memcmp(header, kRegionMagic, sizeof kRegionMagic) != 0 ||
      GetU32(header + 4) != kLayoutVersion || GetU32(header + 8) != ringBytes) {
    return "its memory does not start with the header of layout " + std::to_string(kLayoutVersion) +
           " and rings of " + std::to_string(ringBytes);
  }
  out = std::move(region);
  return {};
}

bool SendWithFd(int socket, const void* data, std::size_t size, int fd) {
  return SendWithFds(socket, data, size, &fd, 1);
}

bool SendWithFds(int socket, const void* data, std::size_t size, const int* fds,
                 std::size_t count) {
  // The control buffer below has room for kMaxFdsPerMessage descriptors, so a larger count would
  // write past it.
  if (count == 0 || count > kMaxFdsPerMessage) {
    errno = EINVAL;
    return false;
  }
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFdsPerMessage * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // CMSG_SPACE includes the padding after the data and CMSG_LEN does not. For one descriptor on
  // 64-bit Linux that is 24 bytes here and 20 in cmsg_len.
  message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. An interrupted
    // call has sent nothing, so repeating it does not send the descriptors twice.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    // The descriptor went with the first byte; the rest, if the socket took only part, follows
    // as plain bytes.
    const auto moved = static_cast<std::size_t>(sent);
    // If 40 of 100 bytes went, SendAll sends the 60 from offset 40. Calling sendmsg again with the
    // same message would attach the descriptors a second time.
    return moved == size ||
           sock::SendAll(socket, static_cast<const unsigned char*>(data) + moved, size - moved);
  }
}

// Reads exactly `size` bytes and keeps at most one descriptor. An empty result means that all
// bytes came, not that a descriptor did: the caller must check `fd` for that.
std::string ReceiveWithFd(int socket, void* data, std::size_t size, Clock::time_point deadline,
                          UniqueFd& fd) {
  fd.Reset();
  std::string refused;
  std::size_t got = 0;
  while (got < size) {
    if (!sock::WaitReadable(socket, deadline)) {
      refused = Cut("timed out", got, size);
      break;
    }
    iovec iov{static_cast<unsigned char*>(data) + got, size - got};
    // Room for several descriptors, so that a peer sending more than one is seen doing so.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFdsPerMessage * sizeof(int))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Does not block even if the socket is no longer readable after the wait; the loop then waits
    // again under the same deadline. The close-on-exec flag is set on arrival, leaving no gap in
    // which a new program could inherit the descriptor.
    const ssize_t read = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (read < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      refused = sock::ErrnoText("recvmsg", errno);
      break;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The header's own length is taken off first: a cmsg_len of 24 with 16 bytes of header holds
      // two descriptors.
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
        if (fd.Valid()) {
          ::close(received);
          // Records the refusal but does not leave the loop: the kernel has already opened the
          // remaining descriptors in this process, and each must be closed or it leaks. `fd`
          // outlives one recvmsg, so a second descriptor in a later piece is caught as well.
          refused = "more than one descriptor came";
        } else {
          fd.Reset(received);
        }
      }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) refused = "its descriptors were cut short";
    // Zero bytes means the peer ended the stream before the message was complete.
    if (read == 0) {
      refused = Cut("closed", got, size);
    }
    // Tested only after the control data has been walked, so that no received descriptor is left
    // without an owner.
    if (!refused.empty()) break;
    got += static_cast<std::size_t>(read);
  }
  // A failed receive hands out no descriptor, even if one arrived before the failure.
  if (!refused.empty()) fd.Reset();
  return refused;
}

}  // namespace vornak::duvamo::brenn::shm
