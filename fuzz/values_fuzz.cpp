// Value decoders: records and enumerations (KARVI_FUZZ_GROUP 0), lists (1), interface references
// (2). The first input byte picks the decoder (low 7 bits) and the side of the connection that
// decodes (top bit: the server's side); the rest is the encoded value.
#include "harness.h"

namespace karvifuzz {
namespace {

using Check = void (*)(const std::uint8_t*, std::size_t, std::shared_ptr<brenn::ConnectionHandler>,
                       std::shared_ptr<karvi::InterfaceBrokers>);

#if KARVI_FUZZ_GROUP == 0
// Selected by the low seven bits of the first input byte, so an entry's position is part of the
// input format. Adding at the end keeps the existing seeds' positions; inserting in the middle
// shifts every later one.
constexpr Check kChecks[] = {
    &RoundTrip<karvi::AccessTypeMarshaller>,
    &RoundTrip<karvi::BackupTypeMarshaller>,
    &RoundTrip<karvi::ResourceNotifyTypeMarshaller>,
    &RoundTrip<karvi::AttributePropertiesMarshaller>,
    &RoundTrip<karvi::ResourcePropertiesMarshaller>,
    &RoundTrip<karvi::AttributeItemMarshaller>,
    &RoundTrip<karvi::AttributeItemByPathMarshaller>,
    &RoundTrip<karvi::NotifyAttributeDataMarshaller>,
    &RoundTrip<karvi::NotifyResourceDataMarshaller>,
};
#elif KARVI_FUZZ_GROUP == 1
// Positions 0 to 4 match the selectors that seedgen.cpp writes to its lists directory.
constexpr Check kChecks[] = {
    &RoundTrip<karvi::AttributeIdsMarshaller>,   &RoundTrip<karvi::AttributePathsMarshaller>,
    &RoundTrip<karvi::AttributeItemsMarshaller>, &RoundTrip<karvi::AttributeItemsByPathMarshaller>,
    &RoundTrip<karvi::ResourceItemsMarshaller>,
};
#elif KARVI_FUZZ_GROUP == 2
// One entry for each of the six interfaces; the reference seeds cover positions 0 to 5.
constexpr Check kChecks[] = {
    &RoundTrip<karvi::PersistMarshaller>,
    &RoundTrip<karvi::ServerSessionMarshaller>,
    &RoundTrip<karvi::ResourceMarshaller>,
    &RoundTrip<karvi::NotifyResourceMarshaller>,
    &RoundTrip<karvi::NotifyAttributeMarshaller>,
    &RoundTrip<karvi::ServerOperationMonitorMarshaller>,
};
#else
#error "KARVI_FUZZ_GROUP must be 0, 1 or 2"
#endif

// Taken from whichever table was compiled, so the selection below follows a table's length by
// itself.
constexpr std::size_t kCheckCount = sizeof(kChecks) / sizeof(kChecks[0]);

}  // namespace
}  // namespace karvifuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  karvifuzz::QuietDiagnostics();
  return 0;
}

// The modulo maps every selector to an entry: with the nine entries of group 0, 0x8A decodes on
// the server's side with 10 % 9 = 1, the backup type. A one-byte input is valid and gives the
// decoder an empty value. Both sides are made anew per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvifuzz;
  if (size == 0) return 0;
  Sides sides = Sides::Make();
  std::shared_ptr<brenn::ConnectionHandler> handler = sides.client;
  if ((data[0] & 0x80) != 0) handler = sides.server;
  kChecks[(data[0] & 0x7F) % kCheckCount](data + 1, size - 1, handler, sides.brokers);
  return 0;
}
