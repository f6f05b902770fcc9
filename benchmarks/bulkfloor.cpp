#include "bulkfloor.h"

#include <cstring>
#include <iterator>

#include "rawframe.h"

namespace karvibench {
namespace {

void PutInt(unsigned char* at, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int32_t GetInt(const unsigned char* at) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

// Walks the items of a list, handing each one's fields to `take`; false on a malformed list.
template <class Take>
bool WalkItems(const unsigned char* data, std::size_t size, std::size_t& count, Take take) {
  if (size < 4) return false;
  const std::int32_t n = GetInt(data);
  std::size_t at = 4;
  count = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (size - at < 8) return false;
    const int id = GetInt(data + at);
    const std::int32_t length = GetInt(data + at + 4);
    at += 8;
    if (length < 0 || size - at < static_cast<std::size_t>(length) + 5) return false;
    const char* value = reinterpret_cast<const char*>(data + at);
    at += static_cast<std::size_t>(length);
    if (data[at] != 0) return false;  // the floor's items carry no properties
    const int parentId = GetInt(data + at + 1);
    at += 5;
    take(id, value, static_cast<std::size_t>(length), parentId);
  }
  return true;
}

}  // namespace

const std::vector<PlainItem>& PlainStore() {
  static const std::vector<PlainItem> store = [] {
    std::vector<PlainItem> made;
    for (const karvi::AttributeItem& item : BulkItems()) {
      made.push_back(PlainItem{item.getId(), item.getValue(), item.getParentId()});
    }
    return made;
  }();
  return store;
}

std::uint32_t PlainItemsSize(const std::vector<PlainItem>& items) {
  std::size_t total = 4;
  for (const PlainItem& item : items) total += 13 + item.value.size();
  return static_cast<std::uint32_t>(total);
}

void EncodePlainItems(const std::vector<PlainItem>& items, unsigned char* out) {
  PutInt(out, static_cast<std::int32_t>(items.size()));
  out += 4;
  for (const PlainItem& item : items) {
    PutInt(out, item.id);
    PutInt(out + 4, static_cast<std::int32_t>(item.value.size()));
    std::memcpy(out + 8, item.value.data(), item.value.size());
    out += 8 + item.value.size();
    out[0] = 0;
    PutInt(out + 1, item.parentId);
    out += 5;
  }
}

namespace {

// The elements first, then the list, as the library's list decoders do: the list's one large
// allocation made after the elements' small ones does not make the allocator consolidate the
// small chunks that the previous call freed, which the elements then take back. The elements
// wait in slots this thread keeps between calls.
template <class T, class Emplace>
bool DecodeElementsFirst(const unsigned char* data, std::size_t size, std::vector<T>& out,
                         Emplace emplace) {
  thread_local std::vector<T> slots;
  out.clear();  // the previous call's elements go first, as a fresh list's would
  if (size >= 4 && GetInt(data) > 0) slots.reserve(static_cast<std::size_t>(GetInt(data)));
  std::size_t count = 0;
  const bool ok = WalkItems(data, size, count,
                            [&](int id, const char* value, std::size_t length, int parentId) {
                              emplace(slots, id, value, length, parentId);
                            });
  out.assign(std::make_move_iterator(slots.begin()), std::make_move_iterator(slots.end()));
  slots.clear();
  return ok;
}

}  // namespace

bool DecodePlainItems(const unsigned char* data, std::size_t size, std::vector<PlainItem>& out) {
  return DecodeElementsFirst(data, size, out,
                             [](std::vector<PlainItem>& into, int id, const char* value,
                                std::size_t length, int parentId) {
                               into.push_back(PlainItem{id, std::string(value, length), parentId});
                             });
}

bool DecodeRecordItems(const unsigned char* data, std::size_t size,
                       std::vector<karvi::AttributeItem>& out) {
  return DecodeElementsFirst(data, size, out,
                             [](std::vector<karvi::AttributeItem>& into, int id, const char* value,
                                std::size_t length, int parentId) {
                               // One implementation block and one string, moved in.
                               karvi::AttributeItem& item = into.emplace_back();
                               item.setId(id);
                               item.setValue(std::string(value, length));
                               item.setParentId(parentId);
                             });
}

void ServeFloorOp(FloorOp op, const std::vector<unsigned char>& request, RawChannel& channel) {
  const std::vector<PlainItem>& store = PlainStore();
  switch (op) {
    case FloorOp::kGetApi: {
      // The records a server implementation returns: a copy of what it stores.
      const std::vector<karvi::AttributeItem> records = BulkItems();
      EncodePlainItems(store, channel.PrepareFrame(PlainItemsSize(store)));
      break;
    }
    case FloorOp::kGetPlain:
      EncodePlainItems(store, channel.PrepareFrame(PlainItemsSize(store)));
      break;
    case FloorOp::kSetPlain: {
      std::vector<PlainItem> items;
      const bool ok =
          request.size() > 9 && DecodePlainItems(request.data() + 9, request.size() - 9, items);
      *channel.PrepareFrame(1) = ok && !items.empty() ? 1 : 0;
      break;
    }
    case FloorOp::kSetApi: {
      std::vector<karvi::AttributeItem> items;
      const bool ok =
          request.size() > 9 && DecodeRecordItems(request.data() + 9, request.size() - 9, items);
      *channel.PrepareFrame(1) = ok && !items.empty() ? 1 : 0;
      break;
    }
  }
}

}  // namespace karvibench
