// Wire encodings of enumerations, records and lists: exact bytes, round trips, and decoders
// that refuse short or lying input without reading past it.
#include <brenn/bytestream.h>
#include <brenn/objects.h>
#include <gtest/gtest.h>
#include <karvi/brokers.h>
#include <karvi/interfacemarshallers.h>
#include <karvi/interfaces.h>
#include <karvi/valuemarshallers.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "karvitest/bytes.h"
#include "value_support.h"

namespace karvi = vornak::iface::karvi;
using vornak::duvamo::brenn::ByteStream;
using vornak::duvamo::brenn::StreamError;

namespace {

using karvitest::Bool;
using karvitest::Bytes;
using karvitest::Cat;
using karvitest::Int;
using karvitest::Str;
// An optional field is one presence byte, followed by the value only when it is present.
const Bytes kPresent{0x01};
const Bytes kAbsent{0x00};
// An empty resource reference travels as object id -1, in the same 4 bytes as a real one.
const Bytes kNoResource = Int(-1);

Bytes Contents(const ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// The stream is exactly as large as its content, so a decoder that wants one byte more is refused.
// An empty vector may have a null data pointer, hence the check before writing.
std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(bytes.size()));
  if (!bytes.empty()) {
    stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  }
  return stream;
}

// The client end every test encodes and decodes on: references decode to real proxies of it,
// and only its own proxies encode.
struct Client {
  std::shared_ptr<karvi_test::ScriptedHandler> handler =
      std::make_shared<karvi_test::ScriptedHandler>();
  std::shared_ptr<karvi::InterfaceBrokers> brokers = karvi::MakeInterfaceBrokers();
};
// Built on first use, once, even when several threads arrive together. Sharing one handler and one
// set of brokers is what lets the same object id decode to the same proxy in separate calls.
Client& TheClient() {
  static Client client;
  return client;
}

// Binds a marshaller class to its value type, so that a test can size, encode and decode any
// value the same way, enumerations (which take no brokers) included.
template <class M, class T, bool WithBrokers = true>
struct Codec {
  using Value = T;
  static int size(const T& value) { return M::SizeOf(value); }
  static void encode(std::shared_ptr<ByteStream> stream, const T& value) {
    // The branch not taken is discarded at compile time, so an enumeration marshaller needs no
    // overload that accepts brokers.
    if constexpr (WithBrokers) {
      M::Encode(std::move(stream), value, TheClient().handler, TheClient().brokers);
    } else {
      M::Encode(std::move(stream), value, TheClient().handler);
    }
  }
  static T decode(std::shared_ptr<ByteStream> stream) {
    if constexpr (WithBrokers) {
      return M::Decode(std::move(stream), TheClient().handler, TheClient().brokers);
    } else {
      return M::Decode(std::move(stream), TheClient().handler);
    }
  }
};

using AccessTypeCodec = Codec<karvi::AccessTypeMarshaller, karvi::AccessType, false>;
using BackupTypeCodec = Codec<karvi::BackupTypeMarshaller, karvi::BackupType, false>;
using NotifyTypeCodec =
    Codec<karvi::ResourceNotifyTypeMarshaller, karvi::ResourceNotifyType, false>;
using AttributePropertiesCodec =
    Codec<karvi::AttributePropertiesMarshaller, karvi::AttributeProperties>;
using ResourcePropertiesCodec =
    Codec<karvi::ResourcePropertiesMarshaller, karvi::ResourceProperties>;
using AttributeItemCodec = Codec<karvi::AttributeItemMarshaller, karvi::AttributeItem>;
using AttributeItemByPathCodec =
    Codec<karvi::AttributeItemByPathMarshaller, karvi::AttributeItemByPath>;
using NotifyAttributeDataCodec =
    Codec<karvi::NotifyAttributeDataMarshaller, karvi::NotifyAttributeData>;
using NotifyResourceDataCodec =
    Codec<karvi::NotifyResourceDataMarshaller, karvi::NotifyResourceData>;
using AttributeIdsCodec = Codec<karvi::AttributeIdsMarshaller, karvi::AttributeIds>;
using AttributePathsCodec = Codec<karvi::AttributePathsMarshaller, karvi::AttributePaths>;
using AttributeItemsCodec =
    Codec<karvi::AttributeItemsMarshaller, std::vector<karvi::AttributeItem>>;
using AttributeItemsByPathCodec =
    Codec<karvi::AttributeItemsByPathMarshaller, std::vector<karvi::AttributeItemByPath>>;
using ResourceItemsCodec =
    Codec<karvi::ResourceItemsMarshaller, std::vector<std::shared_ptr<karvi::IResource>>>;

// Encodes into a stream of exactly SizeOf bytes, as a proxy does.
template <class C>
Bytes Encoded(const typename C::Value& value) {
  auto stream = TheClient().handler->Allocate(C::size(value));
  C::encode(stream, value);
  // Catches a SizeOf that disagrees with Encode. Tests that use Encoded therefore check the size
  // as well, without saying so.
  EXPECT_EQ(stream->Size(), static_cast<unsigned int>(C::size(value)));
  return Contents(*stream);
}

// The position, if asked for, tells how many bytes the decoder consumed. It is left untouched when
// decoding throws.
template <class C>
typename C::Value Decoded(const Bytes& bytes, unsigned int* position = nullptr) {
  auto stream = StreamOf(bytes);
  typename C::Value value = C::decode(stream);
  if (position != nullptr) {
    *position = stream->Position();
  }
  return value;
}

// The encoder is a plain function pointer, so values of unrelated types share one table and are
// encoded while their test runs, not during static initialisation.
struct WireCase {
  const char* name;
  Bytes (*encode)();
  Bytes expected;
};

// The argument has three states: nullopt leaves the field out, while false and true both write a
// presence byte and then the value. The other fields are fixed, so their bytes can be given once
// in kSecretPrefix.
karvi::AttributeProperties Secret(std::optional<bool> secret) {
  return karvi::AttributeProperties(true, karvi::ACCESSTYPE_INHERIT, false, karvi::BACKUPTYPE_USER,
                                    secret);
}
// Ten bytes: notification, access "inherit" as 2, not temporary, and backup "user" as 2.
const Bytes kSecretPrefix = Cat({Bool(true), Int(2), Bool(false), Int(2)});

// The expected bytes are built during static initialisation from the constants above. These must
// stay defined earlier in this file, since initialisation follows the order of definition.
const WireCase kWireCases[] = {
    {"DefaultResourceProperties",
     [] { return Encoded<ResourcePropertiesCodec>(karvi::ResourceProperties()); },
     Cat({Bool(false), Int(0), Bool(false), Int(0)})},
    {"ResourcePropertiesFields",
     [] {
       return Encoded<ResourcePropertiesCodec>(karvi::ResourceProperties(
           true, karvi::ACCESSTYPE_READ_WRITE, true, karvi::BACKUPTYPE_SERVICE));
     },
     Cat({Bool(true), Int(1), Bool(true), Int(5)})},
    {"PropertiesWithoutSecretEndInAbsent",
     [] { return Encoded<AttributePropertiesCodec>(Secret(std::nullopt)); },
     Cat({kSecretPrefix, kAbsent})},
    {"PropertiesWithSecretEndInPresentAndTheBool",
     [] { return Encoded<AttributePropertiesCodec>(Secret(true)); },
     Cat({kSecretPrefix, kPresent, Bool(true)})},
    {"ItemWithoutPropertiesHasParentIdRightAfterPresence",
     [] { return Encoded<AttributeItemCodec>(karvi::AttributeItem(9, "ab", std::nullopt, -2)); },
     Cat({Int(9), Str("ab"), kAbsent, Int(-2)})},
    {"ItemByPathWithProperties",
     [] {
       // Two presence bytes are at work here: the first announces the properties, the second, at
       // their end, the secret flag. A flag that is present and false takes two bytes, unlike an
       // absent one.
       return Encoded<AttributeItemByPathCodec>(
           karvi::AttributeItemByPath("/p", "", Secret(false)));
     },
     Cat({Str("/p"), Str(""), kPresent, kSecretPrefix, kPresent, Bool(false)})},
    {"BackupTypeOutsideTable",
     [] { return Encoded<BackupTypeCodec>(static_cast<karvi::BackupType>(12)); },
     {0x0C, 0x00, 0x00, 0x00}},
    {"NegativeAccessType",
     [] { return Encoded<AccessTypeCodec>(static_cast<karvi::AccessType>(-2)); },
     {0xFE, 0xFF, 0xFF, 0xFF}},
    {"NotifyType",
     [] { return Encoded<NotifyTypeCodec>(karvi::RESOURCENOTIFYTYPE_UPDATED); },
     {0x03, 0x00, 0x00, 0x00}},
    {"EmptyAttributeIds", [] { return Encoded<AttributeIdsCodec>(karvi::AttributeIds()); }, Int(0)},
    {"AttributeIds",
     [] {
       return Encoded<AttributeIdsCodec>(karvi::AttributeIds{5, 7});
     },
     Cat({Int(2), Int(5), Int(7)})},
    {"PathsWithAnEmptyString",
     [] { return Encoded<AttributePathsCodec>(karvi::AttributePaths{""}); },
     Cat({Int(1), Str("")})},
    {"ItemsEachWithTheirOwnPresence",
     [] {
       return Encoded<AttributeItemsCodec>({karvi::AttributeItem(1, "a", std::nullopt, 0),
                                            karvi::AttributeItem(2, "b", Secret(std::nullopt), 1)});
     },
     Cat({Int(2), Int(1), Str("a"), kAbsent, Int(0), Int(2), Str("b"), kPresent, kSecretPrefix,
          kAbsent, Int(1)})},
    {"DefaultNotifyResourceData",
     [] { return Encoded<NotifyResourceDataCodec>(karvi::NotifyResourceData()); },
     Cat({Int(0), Int(0), Int(0), Str(""), kNoResource})},
    {"NotifyAttributeDataWithoutResource",
     [] {
       // The optional integer sits in the middle of the record, so its presence byte shifts
       // everything behind it: with 5 present, the path starts four bytes later than it would
       // without.
       return Encoded<NotifyAttributeDataCodec>(
           karvi::NotifyAttributeData(3, 4, "s", 5, "/r", true, nullptr));
     },
     Cat({Int(3), Int(4), Str("s"), kPresent, Int(5), Str("/r"), Bool(true), kNoResource})},
    {"ResourceListWithAnEmptyReference",
     [] {
       return Encoded<ResourceItemsCodec>({nullptr, nullptr});
     },
     Cat({Int(2), kNoResource, kNoResource})},
};

// Lets GoogleTest print a failing case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const WireCase& c) {
  return out << c.name;
}

class ExactEncodings : public testing::TestWithParam<WireCase> {};

TEST_P(ExactEncodings, WriteTheseBytes) {
  // Created before the encoding, so that reports made during it are seen. Enumeration numbers
  // outside the tables must pass without one too.
  karvi_test::Diagnostics diagnostics;
  EXPECT_EQ(GetParam().encode(), GetParam().expected);
  EXPECT_TRUE(diagnostics.records().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, ExactEncodings, testing::ValuesIn(kWireCases),
                         [](const testing::TestParamInfo<WireCase>& param) {
                           // The name becomes part of the test's name, so it has to be unique in
                           // the table and consist of letters, digits or underscores.
                           return std::string(param.param.name);
                         });

TEST(ADecoder, TakesAnyNonZeroPresenceByteAsPresent) {
  const auto properties =
      Decoded<AttributePropertiesCodec>(Cat({kSecretPrefix, {0x7F}, Bool(true)}));
  EXPECT_TRUE(properties.hasSecret());
  EXPECT_TRUE(properties.getOrDefaultSecret(false));
  const auto item =
      Decoded<AttributeItemCodec>(Cat({Int(1), Str(""), {0x80}, kSecretPrefix, kAbsent, Int(6)}));
  EXPECT_EQ(item, karvi::AttributeItem(1, "", Secret(std::nullopt), 6));
}

TEST(ADecoder, KeepsEnumerationNumbersOutsideTheTables) {
  EXPECT_EQ(int{Decoded<BackupTypeCodec>({0x0C, 0, 0, 0})}, 12);
  // The low byte comes first, so these four bytes are the largest positive 32-bit number.
  EXPECT_EQ(int{Decoded<AccessTypeCodec>({0xFF, 0xFF, 0xFF, 0x7F})}, 0x7FFFFFFF);
  EXPECT_EQ(int{Decoded<NotifyTypeCodec>(Int(-8))}, -8);
  // Numbers outside the tables must also survive inside a record, where the access is followed by
  // further fields.
  EXPECT_EQ(Decoded<ResourcePropertiesCodec>(Cat({Bool(false), Int(9), Bool(false), Int(-1)}))
                .getAccess(),
            static_cast<karvi::AccessType>(9));
}

TEST(AListDecoder, TakesANegativeCountAsAnEmptyListAndReadsOnlyTheCount) {
  // Read as unsigned, -1 would be 4294967295 elements. INT32_MIN is included because negating it
  // overflows.
  for (const std::int32_t count : {-1, -5, INT32_MIN}) {
    SCOPED_TRACE(count);
    const Bytes bytes = Cat({Int(count), Int(5)});  // trailing bytes must stay unread
    unsigned int position = 0;
    EXPECT_TRUE(Decoded<AttributeIdsCodec>(bytes, &position).empty());
    // Only the 4 bytes of the count are consumed, so whatever follows the list in a message would
    // still be read from the right place.
    EXPECT_EQ(position, 4u);
    EXPECT_TRUE(Decoded<AttributeItemsCodec>(bytes, &position).empty());
    EXPECT_EQ(position, 4u);
  }
}

// Regression: the list decoders compared a count with the bytes left and threw an exception of
// their own before decoding any element. The count is trusted; the elements that arrived are
// decoded, and the stream itself refuses the first read past the received data.
TEST(AListDecoder, TrustsItsCountUntilTheStreamRefusesToReadPastTheData) {
  struct Case {
    const char* name;
    void (*decode)(std::shared_ptr<ByteStream>);
    Bytes bytes;
    unsigned int refusedAt;  // where the read that the stream refuses begins
  };
  // Each offset is the sum of the fields that were complete. For Items: 4 for the count and 13 for
  // the first item make 17; of the 12 zero bytes, id, string length and presence byte take 9,
  // giving 26, and the parent id then finds 3 bytes where it needs 4.
  const Case cases[] = {
      {"Ids", [](auto s) { AttributeIdsCodec::decode(s); },
       Cat({Int(3), Int(1), Int(2), {0, 0, 0}}), 12},
      {"Paths", [](auto s) { AttributePathsCodec::decode(s); }, Cat({Int(0x7FFFFFFF), Str("")}), 8},
      {"Items", [](auto s) { AttributeItemsCodec::decode(s); },
       Cat({Int(2), Int(1), Str(""), kAbsent, Int(0), Bytes(12, 0)}), 26},
      {"ItemsByPath", [](auto s) { AttributeItemsByPathCodec::decode(s); },
       Cat({Int(1000000), Bytes(18, 0)}), 22},
      {"Resources", [](auto s) { ResourceItemsCodec::decode(s); }, Cat({Int(2), kNoResource}), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = StreamOf(c.bytes);
    // ItemsByPath claims a million elements but holds two of 9 bytes, so the refusal must come
    // after both, at 4 + 18 = 22.
    EXPECT_THROW(c.decode(stream), StreamError);
    // A refused read does not move the position: it stays where that read began, even if a few
    // bytes were left, as the three in Ids.
    EXPECT_EQ(stream->Position(), c.refusedAt);
  }
}

// A thread decodes the elements of a list before the list itself, in slots it keeps between
// decodes: no list may ever see another's elements, after a failed decode, past what the thread
// keeps, or on another thread.
std::vector<karvi::AttributeItem> NumberedItems(int count, int first) {
  // Consecutive ids and values that contain them make each element recognisable, so one that
  // strayed in from another list breaks the comparison.
  std::vector<karvi::AttributeItem> items;
  for (int i = 0; i < count; ++i) {
    items.emplace_back(first + i, "value of " + std::to_string(first + i), std::nullopt, 1);
  }
  return items;
}

TEST(AListDecoder, GivesEachListOnlyItsOwnElements) {
  const auto three = NumberedItems(3, 100);
  const Bytes threeBytes = Encoded<AttributeItemsCodec>(three);
  // Broken off in the middle of its third item: the first two were decoded before the refusal.
  const Bytes broken(threeBytes.begin(), threeBytes.end() - 6);
  // The six missing bytes are the parent id, the presence byte and the last character of the
  // value. The string announces 12 characters, "value of 102", and finds 11.
  EXPECT_THROW(Decoded<AttributeItemsCodec>(broken), StreamError);
  // A list shorter than the broken one shows leftovers best: items 100 and 101 had been decoded
  // before the failure and must not turn up here.
  EXPECT_TRUE(Decoded<AttributeItemsCodec>(Encoded<AttributeItemsCodec>(NumberedItems(1, 7))) ==
              NumberedItems(1, 7));
  EXPECT_TRUE(Decoded<AttributeItemsCodec>(threeBytes) == three);
  EXPECT_TRUE(Decoded<AttributeItemsCodec>(Cat({Int(0)})).empty());
  // Longer than the slots a thread keeps, then short again.
  const auto many = NumberedItems(5000, 0);
  EXPECT_TRUE(Decoded<AttributeItemsCodec>(Encoded<AttributeItemsCodec>(many)) == many);
  // After 5000 elements, a list of three must not bring back any of the long list's elements.
  EXPECT_TRUE(Decoded<AttributeItemsCodec>(threeBytes) == three);
  // Strings take the same route. The one of 40 characters is too long for the in-place buffer of
  // the usual string implementations, so it also covers values held on the heap.
  const karvi::AttributePaths paths{"/a", "/b/c", std::string(40, 'x')};
  EXPECT_EQ(Decoded<AttributePathsCodec>(Encoded<AttributePathsCodec>(paths)), paths);
}

TEST(AListDecoder, KeepsTheListsOfThreadsDecodingAtOnceApart) {
  constexpr int kThreads = 4;
  std::vector<Bytes> encoded;
  std::vector<std::vector<karvi::AttributeItem>> expected;
  for (int t = 0; t < kThreads; ++t) {
    // The lists differ in length, 50 to 53, and in ids, which start at 0, 1000, 2000 and 3000. An
    // element or a length taken from another thread cannot go unnoticed.
    expected.push_back(NumberedItems(50 + t, 1000 * t));
    encoded.push_back(Encoded<AttributeItemsCodec>(expected.back()));
  }
  // Each thread counts in its own slot, so no lock is needed, and the counts are read after all
  // threads have been joined.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The vectors
    // captured by reference are not resized any more.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        if (!(Decoded<AttributeItemsCodec>(encoded[t]) == expected[t])) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(AResourceReference, TravelsInsideRecordsAndListsAsTheProxysObjectId) {
  karvi_test::Diagnostics diagnostics;
  // In wire order: notify type 3, id 1, unique id 2, path and object id 7.
  const Bytes notify = Cat({Int(3), Int(1), Int(2), Str("/r"), Int(7)});
  const auto first = Decoded<NotifyResourceDataCodec>(notify);
  const auto second = Decoded<NotifyResourceDataCodec>(notify);
  const auto proxy =
      std::dynamic_pointer_cast<vornak::duvamo::brenn::IProxy>(first.getResourceItem());
  // The proxy is dereferenced next, so a null one has to end the test here.
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 7);
  EXPECT_EQ(first.getResourceItem(), second.getResourceItem());  // the same proxy again
  EXPECT_EQ(first, second);
  // Encoding gives back object id 7 because the proxy belongs to the client that encodes it.
  EXPECT_EQ(Encoded<NotifyResourceDataCodec>(first), notify);

  // Object id 7 appears twice with an empty reference between, to show that repeated ids give one
  // proxy and that an empty element keeps its place.
  const Bytes list = Cat({Int(3), Int(7), kNoResource, Int(7)});
  const auto resources = Decoded<ResourceItemsCodec>(list);
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0], first.getResourceItem());
  EXPECT_EQ(resources[1], nullptr);
  EXPECT_EQ(resources[2], resources[0]);
  EXPECT_EQ(Encoded<ResourceItemsCodec>(resources), list);
  // 4 bytes for the count and 4 for each reference, the empty one included: 16.
  EXPECT_EQ(ResourceItemsCodec::size(resources), 4 + 4 * 3);

  // The same proxy within the other kind of record, this time with the optional integer absent.
  const karvi::NotifyAttributeData attribute(1, 2, "", std::nullopt, "", false, resources[0]);
  EXPECT_EQ(Decoded<NotifyAttributeDataCodec>(Encoded<NotifyAttributeDataCodec>(attribute)),
            attribute);
  EXPECT_TRUE(diagnostics.records().empty());
}

TEST(ADefaultNotifyResourceData, RoundTripsWithoutAnyReport) {
  karvi_test::Diagnostics diagnostics;
  // The default record holds an empty resource reference, and neither its encoding as -1 nor its
  // decoding may be reported as a problem.
  const karvi::NotifyResourceData data;
  EXPECT_EQ(Decoded<NotifyResourceDataCodec>(Encoded<NotifyResourceDataCodec>(data)), data);
  EXPECT_TRUE(diagnostics.records().empty());
}

// Generates values of every type with a fixed seed: every byte value in strings, optionals
// present and absent, enumeration numbers inside and outside the tables, signed ids.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Three draws in four give an edge value: 0, -1 or one of the two limits. Uniform numbers would
  // hardly ever hit these.
  int integer() {
    switch (pick(4)) {
      case 0:
        return 0;
      case 1:
        return -1;
      case 2:
        return pick(2) ? INT32_MAX : INT32_MIN;
      default:
        return static_cast<int>(random_());
    }
  }
  bool boolean() { return pick(2) == 1; }
  std::string text() {
    // A third of the strings are empty on purpose, the others 0 to 39 bytes long. Zero bytes can
    // occur inside, so a codec that stops at a terminator would fail.
    std::string value(pick(3) == 0 ? 0 : pick(40), '\0');
    for (char& c : value) {
      c = static_cast<char>(pick(256));
    }
    return value;
  }
  template <class E>
  E enumeration() {
    // Two draws in three give a small number from 0 to 6, the rest any integer, the limits
    // included.
    return static_cast<E>(pick(3) == 0 ? integer() : pick(7));
  }
  template <class T, class Make>
  std::optional<T> maybe(Make make) {
    // make runs only when a value is wanted, so an absent optional uses up one random draw and no
    // more.
    return boolean() ? std::optional<T>(make()) : std::nullopt;
  }

  karvi::AttributeProperties attributeProperties() {
    return karvi::AttributeProperties(boolean(), enumeration<karvi::AccessType>(), boolean(),
                                      enumeration<karvi::BackupType>(),
                                      maybe<bool>([this] { return boolean(); }));
  }
  karvi::ResourceProperties resourceProperties() {
    return karvi::ResourceProperties(boolean(), enumeration<karvi::AccessType>(), boolean(),
                                     enumeration<karvi::BackupType>());
  }
  std::optional<karvi::AttributeProperties> properties() {
    return maybe<karvi::AttributeProperties>([this] { return attributeProperties(); });
  }
  karvi::AttributeItem attributeItem() {
    // Drawn into locals one after the other, because the evaluation order of function arguments is
    // unspecified and a fixed seed could give other values with another compiler. The last draw
    // may stay in the call, as no other argument draws there.
    const int id = integer();
    std::string value = text();
    auto nested = properties();
    return karvi::AttributeItem(id, std::move(value), std::move(nested), integer());
  }
  karvi::AttributeItemByPath attributeItemByPath() {
    std::string path = text();
    std::string value = text();
    return karvi::AttributeItemByPath(std::move(path), std::move(value), properties());
  }
  // Empty, or a proxy of the client for one of a few object ids (so that ids repeat).
  std::shared_ptr<karvi::IResource> resource() {
    if (pick(3) == 0) {
      return nullptr;
    }
    // A proxy is obtained by decoding a 4-byte object id from 0 to 3, as only proxies of the
    // client can be encoded again later.
    return karvi::ResourceMarshaller::Decode(StreamOf(Int(static_cast<int>(pick(4)))),
                                             TheClient().handler, TheClient().brokers);
  }
  karvi::NotifyAttributeData notifyAttributeData() {
    karvi::NotifyAttributeData data;
    data.setId(integer());
    data.setUniqueId(integer());
    data.setStrValue(text());
    // Otherwise the integer is left unset, which exercises the absent form of the field.
    if (boolean()) {
      data.setIntValue(integer());
    }
    data.setResourcePath(text());
    data.setDeprecatedUpdateUsage(boolean());
    data.setParentResource(resource());
    return data;
  }
  karvi::NotifyResourceData notifyResourceData() {
    karvi::NotifyResourceData data;
    data.setNotifyType(enumeration<karvi::ResourceNotifyType>());
    data.setId(integer());
    data.setUniqueId(integer());
    data.setResourcePath(text());
    data.setResourceItem(resource());
    return data;
  }
  template <class List, class Make>
  List list(Make make) {
    List values;
    // Counts down from a single draw of 0 to 5. Calling pick in the loop condition would draw a
    // new limit on each pass.
    for (unsigned i = pick(6); i > 0; --i) {
      values.push_back(make());
    }
    return values;
  }

 private:
  // Returns 0 to bound - 1, so bound must not be zero.
  unsigned pick(unsigned bound) { return static_cast<unsigned>(random_() % bound); }
  std::mt19937 random_;
};

// Declared without a definition: a codec added to Codecs without its KARVI_TEST_VALUES line fails
// to compile instead of going untested.
template <class C>
struct Values;

// The expression is pasted into make and may use its parameter g, the generator.
#define KARVI_TEST_VALUES(CodecType, expression)                               \
  template <>                                                                  \
  struct Values<CodecType> {                                                   \
    static typename CodecType::Value make(Generator& g) { return expression; } \
  }

KARVI_TEST_VALUES(AccessTypeCodec, g.enumeration<karvi::AccessType>());
KARVI_TEST_VALUES(BackupTypeCodec, g.enumeration<karvi::BackupType>());
KARVI_TEST_VALUES(NotifyTypeCodec, g.enumeration<karvi::ResourceNotifyType>());
KARVI_TEST_VALUES(AttributePropertiesCodec, g.attributeProperties());
KARVI_TEST_VALUES(ResourcePropertiesCodec, g.resourceProperties());
KARVI_TEST_VALUES(AttributeItemCodec, g.attributeItem());
KARVI_TEST_VALUES(AttributeItemByPathCodec, g.attributeItemByPath());
KARVI_TEST_VALUES(NotifyAttributeDataCodec, g.notifyAttributeData());
KARVI_TEST_VALUES(NotifyResourceDataCodec, g.notifyResourceData());
KARVI_TEST_VALUES(AttributeIdsCodec, g.list<karvi::AttributeIds>([&] { return g.integer(); }));
KARVI_TEST_VALUES(AttributePathsCodec, g.list<karvi::AttributePaths>([&] { return g.text(); }));
KARVI_TEST_VALUES(AttributeItemsCodec,
                  g.list<std::vector<karvi::AttributeItem>>([&] { return g.attributeItem(); }));
KARVI_TEST_VALUES(AttributeItemsByPathCodec, g.list<std::vector<karvi::AttributeItemByPath>>([&] {
  return g.attributeItemByPath();
}));
// Lists made here contain empty references only. Proxies within a list are covered by the test of
// resource references.
KARVI_TEST_VALUES(ResourceItemsCodec, (g.list<std::vector<std::shared_ptr<karvi::IResource>>>([] {
                    return std::shared_ptr<karvi::IResource>();
                  })));

#undef KARVI_TEST_VALUES

template <class C>
class EveryMarshalledType : public testing::Test {};

using Codecs = testing::Types<AccessTypeCodec, BackupTypeCodec, NotifyTypeCodec,
                              AttributePropertiesCodec, ResourcePropertiesCodec, AttributeItemCodec,
                              AttributeItemByPathCodec, NotifyAttributeDataCodec,
                              NotifyResourceDataCodec, AttributeIdsCodec, AttributePathsCodec,
                              AttributeItemsCodec, AttributeItemsByPathCodec, ResourceItemsCodec>;
// The trailing comma passes an empty last argument to a variadic macro, which pedantic compilers
// would otherwise complain about.
TYPED_TEST_SUITE(EveryMarshalledType, Codecs, );

TYPED_TEST(EveryMarshalledType, SizesWhatItWritesAndDecodesBackEqual) {
  karvi_test::Diagnostics diagnostics;
  // The fixed seed repeats the same sequence on each run, so the round number in a failure's trace
  // is enough to find the value again.
  Generator generator(20240601);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto value = Values<TypeParam>::make(generator);
    const Bytes bytes = Encoded<TypeParam>(value);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(TypeParam::size(value)));
    unsigned int position = 0;
    const auto decoded = Decoded<TypeParam>(bytes, &position);
    // A decoder that left bytes unread could still return an equal value, but would misplace
    // whatever follows it in a message.
    EXPECT_EQ(position, bytes.size());
    // Compared with == inside EXPECT_TRUE, with the encoded bytes as the message, so a failure
    // shows the input that caused it.
    EXPECT_TRUE(decoded == value) << testing::PrintToString(bytes);
  }
  EXPECT_TRUE(diagnostics.records().empty());
}

TYPED_TEST(EveryMarshalledType, FailsCleanlyOnEveryTruncation) {
  Generator generator(7);
  for (int round = 0; round < 20; ++round) {
    const Bytes bytes = Encoded<TypeParam>(Values<TypeParam>::make(generator));
    // Tries each proper prefix, from nothing up to one byte short. None of them is a complete
    // encoding, since strings and lists state their length first and the other fields have a fixed
    // size, so each must be refused. The full length is left out because it decodes.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(testing::Message()
                   << "round " << round << ", " << length << " of " << bytes.size() << " bytes");
      // The stream holds exactly the prefix: there is nothing beyond it to read.
      auto stream = StreamOf(Bytes(bytes.begin(), bytes.begin() + length));
      EXPECT_THROW(TypeParam::decode(stream), StreamError);
      // Even after a refusal the position may not lie beyond the bytes that were there.
      EXPECT_LE(stream->Position(), length);
    }
  }
}

}  // namespace
