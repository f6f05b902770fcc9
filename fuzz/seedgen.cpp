// Writes the seed corpora of the fuzz targets from real encodings: requests recorded from the
// library's own proxies, and values encoded by its marshallers.
//
// usage: karvi-fuzz-seeds CORPUS_DIRECTORY   (writes CORPUS_DIRECTORY/<target>/<seed>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "socket/wire.h"
#include "tap.h"

namespace karvifuzz {
using karvibench::Bytes;
using karvibench::OfferServiceInProcess;
using karvibench::Tap;
}  // namespace karvifuzz

namespace karvifuzz {
namespace {

namespace fs = std::filesystem;

// Creates the directory on each call, which does nothing when it already exists, and truncates a
// seed left by an earlier run. Two seeds with the same name in one directory would therefore leave
// only the later one.
void WriteSeed(const fs::path& directory, const std::string& name, const Bytes& bytes) {
  fs::create_directories(directory);
  std::ofstream out(directory / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Requests in the request fuzzer's input form: a 2-byte length before each.
Bytes Framed(const std::vector<Bytes>& requests) {
  // The length goes out low byte first, as the request fuzzer reads it back: a request of 300
  // bytes is preceded by 0x2C, 0x01. Only 16 bits are kept, so a request must be shorter than
  // 65536 bytes to be framed correctly.
  Bytes out;
  for (const Bytes& request : requests) {
    out.push_back(static_cast<std::uint8_t>(request.size()));
    out.push_back(static_cast<std::uint8_t>(request.size() >> 8));
    out.insert(out.end(), request.begin(), request.end());
  }
  return out;
}

// The listeners below have empty bodies because a seed needs only the request that hands one over;
// what a notification would do has no bearing on the recorded bytes.
class Listener : public karvi::INotifyResource {
 public:
  void notifyResource(const karvi::NotifyResourceData&) override {}
};
class AttributeListener : public karvi::INotifyAttribute {
 public:
  void notifyAttribute(const karvi::NotifyAttributeData&) override {}
};
class Monitor : public karvi::IServerOperationMonitor {
 public:
  void notifyOperation(bool) override {}
};

// Sets two flags and leaves the rest at their defaults, so that an encoding made from it differs
// from one of default properties.
karvi::AttributeProperties Properties() {
  karvi::AttributeProperties properties;
  properties.setNotification(true);
  properties.setSecret(true);
  return properties;
}

// The first item carries no properties and the second does, so a list seed shows the decoder both
// forms of the optional field. Callers that want a single item with properties take Items()[1].
std::vector<karvi::AttributeItem> Items() {
  return {karvi::AttributeItem(1, "one", std::nullopt, 7),
          karvi::AttributeItem(2, "two", Properties(), 7)};
}

using Call = std::function<void(Tap&)>;

// The table is built once and shared by RequestSeeds and SocketSeeds. Each name becomes a file
// name, so it must be unique and must not be "release_resource" or "several", which RequestSeeds
// writes itself. Order matters at the front: the first six calls that record a request make up the
// "several" seed.
const std::vector<std::pair<std::string, Call>>& Calls() {
  static const std::vector<std::pair<std::string, Call>> calls = {
      {"register_client", [](Tap& t) { t.persist->registerClient("client"); }},
      {"get_root", [](Tap& t) { t.session->getRoot(); }},
      {"get_resource_by_path",
       [](Tap& t) {
         bool found;
         t.session->getResourceByPath("/a/b", found);
       }},
      {"set_string_attribute_by_path_secret",
       [](Tap& t) { t.session->setStringAttributeByPathUnconvertedSecret("/a/b", "pw"); }},
      {"operation_request",
       [](Tap& t) { t.session->operationRequest14("op", std::make_shared<Monitor>()); }},
      {"create_resource",
       [](Tap& t) {
         bool created;
         t.session->createResource(5, karvi::ResourceProperties(), created);
       }},
      {"get_resource_id", [](Tap& t) { t.root->getResourceId(); }},
      {"get_resource_path", [](Tap& t) { t.root->getResourcePath(); }},
      {"create_child_resource",
       [](Tap& t) {
         bool created;
         t.root->createChildResource(9, karvi::ResourceProperties(), created);
       }},
      {"add_child_resource", [](Tap& t) { t.root->addChildResource(t.root); }},
      {"replace_child_resource", [](Tap& t) { t.root->replaceChildResource(t.root, nullptr); }},
      {"get_child_resource", [](Tap& t) { t.root->getChildResource(3); }},
      {"get_next_child_resource",
       [](Tap& t) {
         bool found;
         t.root->getNextChildResource(t.root, found);
       }},
      {"get_all_child_resources", [](Tap& t) { t.root->getAllChildResources(); }},
      {"notify_attribute_request",
       [](Tap& t) { t.root->notifyAttributeRequest37(std::make_shared<AttributeListener>()); }},
      {"notify_resource_request_kept", [](Tap& t) { t.root->notifyResourceRequest39(t.listener); }},
      {"notify_resource_request_fresh",
       [](Tap& t) { t.root->notifyResourceRequest40(std::make_shared<Listener>()); }},
      {"create_attribute", [](Tap& t) { t.root->createAttribute(Items()[1]); }},
      {"get_string_attribute", [](Tap& t) { t.root->getStringAttribute(4); }},
      {"get_string_attribute_secret", [](Tap& t) { t.root->getStringAttributeSecret(4); }},
      {"set_string_attribute", [](Tap& t) { t.root->setStringAttribute(4, "value"); }},
      {"set_boolean_attribute", [](Tap& t) { t.root->setBooleanAttribute(4, true); }},
      {"get_multiple_attribute",
       [](Tap& t) {
         karvi::AttributeIds ids;
         ids.push_back(1);
         ids.push_back(2);
         std::vector<karvi::AttributeItem> items;
         t.root->getMultipleAttribute(ids, items);
       }},
      {"get_all_attributes", [](Tap& t) { t.root->getAllAttributes(true); }},
      {"get_multiple_attribute_by_path",
       [](Tap& t) {
         karvi::AttributePaths paths;
         paths.push_back("/a");
         paths.push_back("");
         std::vector<karvi::AttributeItem> items;
         t.root->getMultipleAttributeByPath(paths, items);
       }},
      {"set_multiple_attribute", [](Tap& t) { t.root->setMultipleAttribute(Items()); }},
      {"set_multiple_attribute_by_path",
       [](Tap& t) {
         // One item without properties and one with them, the by-path counterpart of Items().
         t.root->setMultipleAttributeByPath({karvi::AttributeItemByPath("/a", "x", std::nullopt),
                                             karvi::AttributeItemByPath("/b", "y", Properties())});
       }},
      {"resource_request", [](Tap& t) { t.root->resourceRequest69(3); }},
  };
  return calls;
}

// Each call runs on a tap of its own, so what one call does to the connection cannot change the
// requests recorded for the next. All requests a call causes go into its own seed, while only the
// first of them is collected for the combined one.
void RequestSeeds(const fs::path& corpus) {
  const fs::path directory = corpus / "requests";
  std::vector<Bytes> all;
  for (const auto& [name, call] : Calls()) {
    Tap tap = Tap::Open(true);
    call(tap);
    std::vector<Bytes> requests = tap.recorder->Take();
    WriteSeed(directory, name, Framed(requests));
    // A call that recorded nothing is left out here, because front() on an empty vector is
    // undefined.
    if (!requests.empty()) all.push_back(requests.front());
  }
  // A release of the root resource's reference, and a run of several calls in one input.
  Tap tap = Tap::Open(true);
  // Dropping the proxy is what sends the release, so it has to happen before Take() collects the
  // recording.
  tap.root.reset();
  WriteSeed(directory, "release_resource", Framed(tap.recorder->Take()));
  // Taking six needs at least six calls with a recorded request in Calls(). The result stays below
  // the 16 requests the request fuzzer reads from one input.
  WriteSeed(directory, "several", Framed(std::vector<Bytes>(all.begin(), all.begin() + 6)));
}

// Value seeds: the selector byte of values_fuzz.cpp, then the encoding.
template <class M, class T>
void ValueSeed(const fs::path& directory, const std::string& name, std::uint8_t selector,
               const T& value, std::shared_ptr<brenn::ConnectionHandler> handler,
               std::shared_ptr<karvi::InterfaceBrokers> brokers) {
  Bytes seed{selector};
  // EncodeChecked ends the program if SizeOf and Encode disagree, so a seed is written only from
  // an encoding of the announced size.
  Bytes encoded = EncodeChecked<M>(value, handler, brokers);
  seed.insert(seed.end(), encoded.begin(), encoded.end());
  WriteSeed(directory, name, seed);
}

// Each selector must stay paired with its marshaller, as it is written into the seed next to that
// marshaller's encoding. A set high bit goes with values encoded through the server's connection:
// 0x80 | 8 gives 0x88 for the resource notification, which uses sides.server, while plain
// selectors use sides.client. Both sides share one broker bundle.
void ValueSeeds(const fs::path& corpus) {
  Sides sides = Sides::Make();
  auto c = sides.client;
  auto b = sides.brokers;
  const fs::path records = corpus / "records";
  // The enumeration marshallers may take no brokers; EncodeWith then picks the overload that drops
  // them, so these calls look like the others.
  ValueSeed<karvi::AccessTypeMarshaller>(records, "access", 0, karvi::ACCESSTYPE_INHERIT, c, b);
  ValueSeed<karvi::BackupTypeMarshaller>(records, "backup", 1, karvi::BACKUPTYPE_ENGINE, c, b);
  ValueSeed<karvi::ResourceNotifyTypeMarshaller>(records, "notify_type", 2,
                                                 karvi::RESOURCENOTIFYTYPE_REPLACED, c, b);
  ValueSeed<karvi::AttributePropertiesMarshaller>(records, "attribute_properties", 3, Properties(),
                                                  c, b);
  ValueSeed<karvi::ResourcePropertiesMarshaller>(records, "resource_properties", 4,
                                                 karvi::ResourceProperties(), c, b);
  ValueSeed<karvi::AttributeItemMarshaller>(records, "attribute_item", 5, Items()[1], c, b);
  ValueSeed<karvi::AttributeItemByPathMarshaller>(
      records, "attribute_item_by_path", 6, karvi::AttributeItemByPath("/p", "v", Properties()), c,
      b);
  ValueSeed<karvi::NotifyAttributeDataMarshaller>(
      records, "notify_attribute_data", 7,
      karvi::NotifyAttributeData(1, 2, "s", 5, "/r", true, nullptr), c, b);
  ValueSeed<karvi::NotifyResourceDataMarshaller>(
      records, "notify_resource_data", 0x80 | 8,
      karvi::NotifyResourceData(karvi::RESOURCENOTIFYTYPE_ADDED, 1, 2, "/r", nullptr), sides.server,
      b);

  const fs::path lists = corpus / "lists";
  karvi::AttributeIds ids;
  ids.push_back(5);
  ids.push_back(7);
  karvi::AttributePaths paths;
  paths.push_back("/a");
  paths.push_back("");
  ValueSeed<karvi::AttributeIdsMarshaller>(lists, "ids", 0, ids, c, b);
  ValueSeed<karvi::AttributePathsMarshaller>(lists, "paths", 1, paths, c, b);
  ValueSeed<karvi::AttributeItemsMarshaller>(lists, "items", 2, Items(), c, b);
  ValueSeed<karvi::AttributeItemsByPathMarshaller>(
      lists, "items_by_path", 3,
      std::vector<karvi::AttributeItemByPath>{karvi::AttributeItemByPath("/a", "x", std::nullopt)},
      c, b);
  // A list of one empty reference, encoded on the server's side: the selector byte is 0x80 | 4, or
  // 0x84.
  ValueSeed<karvi::ResourceItemsMarshaller>(lists, "resource_items", 0x80 | 4,
                                            std::vector<std::shared_ptr<karvi::IResource>>{nullptr},
                                            sides.server, b);

  // References: an object id on either side, and the empty reference.
  const fs::path references = corpus / "references";
  // Written by hand instead of through a marshaller: six selectors, two sides and three ids make
  // 36 seeds. The id takes four bytes, low byte first, and 0xFF is repeated through all four to
  // form the empty reference. The name uses decimal numbers: selector 3 on the 0x80 side with id
  // 0xFF becomes "ref_131_255" and holds 83 FF FF FF FF.
  for (std::uint8_t selector = 0; selector < 6; ++selector) {
    for (std::uint8_t side : {std::uint8_t{0}, std::uint8_t{0x80}}) {
      for (std::uint8_t id : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xFF}}) {
        std::uint8_t fill = id == 0xFF ? 0xFF : 0;
        WriteSeed(references, "ref_" + std::to_string(selector | side) + "_" + std::to_string(id),
                  Bytes{static_cast<std::uint8_t>(selector | side), id, fill, fill, fill});
      }
    }
  }
}

// Socket seeds: the mode byte of socket_fuzz.cpp, then a real client hello and frames.
void SocketSeeds(const fs::path& corpus) {
  namespace sock = brenn::sock;
  const fs::path directory = corpus / "socket";
  sock::ClientHello client;
  // 16u << 20 is 16777216 bytes, or 16 MiB; both hellos announce the same limit.
  client.maxFrameBytes = 16u << 20;
  client.moduleNames = {"karvi"};
  sock::ServerHello server;
  server.accepted = true;
  server.maxFrameBytes = 16u << 20;
  // One module id, matching the single module name in the client hello.
  server.moduleIds = {1};
  sock::ServerHello refusal;
  refusal.reason = "service 'KARVI' has reached its limit of 1 connections";
  auto withMode = [](std::uint8_t mode, const std::vector<unsigned char>& bytes) {
    Bytes seed{mode};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    return seed;
  };
  // Builds a complete frame: the header, which records the payload's size, then the payload. The
  // kind defaults to a request, so only replies, errors and census frames name theirs.
  auto frame = [](std::uint32_t correlation, const Bytes& payload,
                  sock::FrameKind kind = sock::FrameKind::kRequest) {
    unsigned char header[sock::kFrameHeaderBytes];
    sock::EncodeFrameHeader(kind, correlation, static_cast<std::uint32_t>(payload.size()), header);
    Bytes out(header, header + sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  const std::vector<unsigned char> hello = sock::EncodeClientHello(client);
  WriteSeed(directory, "parse_client_hello", withMode(0, hello));
  WriteSeed(directory, "parse_server_hello", withMode(0, sock::EncodeServerHello(server)));
  WriteSeed(directory, "parse_server_refusal", withMode(0, sock::EncodeServerHello(refusal)));
  // Bytes(4, 0) with parentheses means four zero bytes; braces, as in Bytes{1, 0} further down,
  // list the bytes themselves.
  WriteSeed(directory, "parse_frame_header", withMode(0, frame(7, Bytes(4, 0))));
  WriteSeed(directory, "live_hello", withMode(1, hello));

  // A whole session: hello, the connect request, the opening calls, then one call of each kind.
  const Bytes connect(9, 0);  // object id 0, module id 0, method id 0

  // The census request, alone after the hello and after the connect request.
  auto concat = [](Bytes a, const Bytes& b) {
    // The first argument is a copy, so appending to it leaves the caller's bytes unchanged and
    // calls can be nested.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Correlation 2 leaves 1 for the connect request that precedes it in the second census seed. The
  // payload is empty, so the frame is a header alone.
  const Bytes census = frame(2, {}, sock::FrameKind::kCensus);
  WriteSeed(directory, "live_census", concat(withMode(1, hello), census));
  WriteSeed(directory, "live_census_after_connect",
            concat(concat(withMode(1, hello), frame(1, connect)), census));

  // A server's side for the library's handshake: a hello that accepts, with a reply to the
  // connect request and without, and a refusal.
  const std::vector<unsigned char> accepted = sock::EncodeServerHello(server);
  WriteSeed(directory, "hostile_accepting_hello", withMode(3, accepted));
  WriteSeed(directory, "hostile_refusal", withMode(3, sock::EncodeServerHello(refusal)));
  // The reply and the error below carry correlation 1, the number the connect request has in the
  // client-side seeds.
  WriteSeed(directory, "hostile_hello_and_reply",
            concat(withMode(3, accepted), frame(1, Bytes(4, 0), sock::FrameKind::kReply)));
  WriteSeed(directory, "hostile_hello_and_error",
            concat(withMode(3, accepted), frame(1, Bytes{1, 0}, sock::FrameKind::kError)));
  // The same calls as in RequestSeeds, each wrapped in a full session. The opening requests must
  // come before the call's own, since those name objects that the opening ones obtain.
  for (const auto& [name, call] : Calls()) {
    Tap tap = Tap::Open(true);
    call(tap);
    Bytes session = withMode(1, hello);
    std::uint32_t correlation = 1;
    // Numbers the frames in sending order. The connect request gets 1, so with two opening
    // requests the call's first request would be number 4.
    auto add = [&](const Bytes& request) {
      Bytes framed = frame(correlation++, request);
      session.insert(session.end(), framed.begin(), framed.end());
    };
    add(connect);
    for (const Bytes& request : tap.openingRequests) add(request);
    for (const Bytes& request : tap.recorder->Take()) add(request);
    WriteSeed(directory, "live_" + name, session);
  }
}

// Sequences of calls for the server fuzzer (fuzz/server_fuzz.cpp): an opcode and its argument
// bytes each, 0 ending a sequence. Handle 0 is the root; each resource made or found is the
// next handle.
void ServerSeeds(const fs::path& corpus) {
  const fs::path directory = corpus / "server";
  // The last byte of each resource is unpacked by ResourcePropertiesOf in server_fuzz.cpp. 0x1A
  // has access bits 1 and both bits 3 and 4 set, which makes /3 temporary. After these calls
  // handles 1, 2 and 3 are /1, /1/2 and /3. A change to the opcodes or to the argument order in
  // Session::run makes these bytes mean something else.
  const Bytes tree = {
      1, 0, 1, 0x02,        // /1 below the root, writable
      1, 1, 2, 0x04,        // /1/2, access inherited
      1, 0, 3, 0x1A,        // /3, temporary
      7, 1, 1, 0x01, 0x80,  // attribute 1 of /1, value "1", the server's defaults
      7, 2, 2, 0x02, 0x25,  // attribute 2 of /1/2, value " 42 ", secret
      7, 3, 1, 0x00, 0x1D,  // attribute 1 of /3, value "", temporary
  };
  // The tree comes first so that handles 1 to 3 exist for the calls that follow. It has no closing
  // 0, so those calls continue the same sequence.
  auto with = [&](const Bytes& more) {
    Bytes seed = tree;
    seed.insert(seed.end(), more.begin(), more.end());
    return seed;
  };
  // Ends without a 0; running out of input closes the sequence just as well.
  WriteSeed(directory, "tree", tree);
  WriteSeed(directory, "writes",
            with({9, 1, 1, 3, 0, 9, 2, 2, 4, 1, 9, 1, 1, 0, 4, 12, 0, 0x11, 4, 0, 0}));
  WriteSeed(directory, "bulk_writes",
            with({10, 1, 2, 1, 5, 0x80, 3, 6, 0x20, 11, 0, 2, 0x13, 4, 0x80, 0x13, 5, 0x21}));
  // The zeros between the calls end a sequence each, so the database is compared after every step.
  // The first step puts /1/2 below the temporary /3, after which check() expects no row for it.
  WriteSeed(directory, "move_replace_remove",
            with({3, 3, 2, 0, 4, 0, 1, 3, 0, 5, 1, 2, 0, 6, 0, 1, 1, 0, 8, 1, 1}));
  // Five fresh listeners go to /1, more than the four per resource that the fuzzer's Session
  // allows, and together with the two registered before them more than its six per client. A
  // write, a removal and an operation follow while listeners are registered.
  WriteSeed(directory, "listeners",
            with({16, 1, 0, 0, 16, 1, 1,  2, 17, 1, 17, 1, 17, 1,  17, 1, 17,
                  1,  9, 1, 1, 3,  0, 16, 1, 0,  1, 5,  0, 1,  19, 0,  1}));
  WriteSeed(directory, "sessions_and_reads",
            with({18, 3, 13,   0x13, 0,  14, 0,    0x02, 15, 1, 1,  1, 20,
                  1,  1, 0x10, 0x12, 21, 0,  0x13, 22,   2,  2, 23, 1}));
}

}  // namespace
}  // namespace karvifuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
    return 2;
  }
  // Diagnostics are silenced and the in-process service is offered before any seeds are made,
  // because the taps opened by RequestSeeds and SocketSeeds need a service to talk to.
  karvifuzz::QuietDiagnostics();
  karvifuzz::OfferServiceInProcess();
  karvifuzz::RequestSeeds(argv[1]);
  karvifuzz::ValueSeeds(argv[1]);
  karvifuzz::SocketSeeds(argv[1]);
  karvifuzz::ServerSeeds(argv[1]);
  return 0;
}
