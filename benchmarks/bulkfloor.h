// The bulk floors: what a raw program over the floor socket does for getAllAttributes(1000) and
// setMultipleAttribute(1000), writing the same bytes as the library.
//
// - The plain floor encodes the items from a store and decodes them into plain structs with a
//   std::string: the least any program does that turns the bytes into application objects.
// - The API floor makes exactly the allocations and copies that the record API forces and
//   nothing else: the server builds the records it returns as a server implementation must (a
//   copy of its stored records: one implementation block and one string per item), the client
//   decodes into records (one block and one string per item) and copies each value out as an
//   application reads it; for a set, the server decodes into records.
//
// A floor request carries an operation in place of the reply size in its first 4 bytes.
#ifndef KARVI_BENCH_BULKFLOOR_H
#define KARVI_BENCH_BULKFLOOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "benchservice.h"

namespace karvibench {

enum class FloorOp : std::uint32_t {
  kGetPlain = 0x80000001u,  // reply: the store's items
  kGetApi = 0x80000002u,    // reply: the store's items, from records built for the reply
  kSetPlain = 0x80000003u,  // request: items at offset 9, decoded into plain structs; 1 byte back
  kSetApi = 0x80000004u,    // request: items at offset 9, decoded into records; 1 byte back
};
inline bool IsFloorOp(std::uint32_t word) {
  return (word & 0x80000000u) != 0;
}

struct PlainItem {
  int id = 0;
  std::string value;
  int parentId = 0;
};

// The same items as BulkItems(), as plain structs.
const std::vector<PlainItem>& PlainStore();
// The wire bytes of the items (a raw count, then id, value, an absent presence byte, parent id).
std::uint32_t PlainItemsSize(const std::vector<PlainItem>& items);
void EncodePlainItems(const std::vector<PlainItem>& items, unsigned char* out);
// False when the bytes do not hold a list of items.
bool DecodePlainItems(const unsigned char* data, std::size_t size, std::vector<PlainItem>& out);
bool DecodeRecordItems(const unsigned char* data, std::size_t size,
                       std::vector<karvi::AttributeItem>& out);

class RawChannel;
// The floor server's answer to an operation, written straight into the channel's next frame.
void ServeFloorOp(FloorOp op, const std::vector<unsigned char>& request, RawChannel& channel);

}  // namespace karvibench

#endif  // KARVI_BENCH_BULKFLOOR_H
