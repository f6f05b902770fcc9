// Helpers shared by the value tests: a diagnostics capture, a scripted connection handler whose
// streams are plain ByteStreams, and stand-in resource pointers for records that only hold,
// compare and print addresses.
#ifndef KARVI_TESTS_VALUES_VALUE_SUPPORT_H
#define KARVI_TESTS_VALUES_VALUE_SUPPORT_H

#include <brenn/bytestream.h>
#include <brenn/objects.h>
#include <gtest/gtest.h>
#include <karvi/fwd.h>
#include <kel/kel.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace karvi_test {

// Collects every fatal diagnostic reported while it lives.
class Diagnostics {
 public:
  Diagnostics()
      : previous_(kel::SetSink([this](const kel::Record& record) {
          if (record.fatal) {
            records_.push_back(record);
          }
        })) {}
  ~Diagnostics() { kel::SetSink(previous_); }
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  const std::vector<kel::Record>& records() const { return records_; }

 private:
  std::vector<kel::Record> records_;
  kel::Sink previous_;
};

// Checks that exactly one fatal report with the library's leading values came from `file` and
// `function` with the text `text`.
inline void ExpectOneReport(const Diagnostics& diagnostics, const std::string& file,
                            const std::string& function, const std::string& text) {
  ASSERT_EQ(diagnostics.records().size(), 1u);
  const kel::Record& record = diagnostics.records().front();
  EXPECT_EQ(record.severity, 1);
  EXPECT_EQ(record.code, 11504);
  EXPECT_EQ(record.text, text);
  EXPECT_NE(record.file.find(file), std::string::npos) << record.file;
  EXPECT_EQ(record.function, function);
  EXPECT_EQ(record.component, "KARVI");
}

// The client end of a connection, scripted for marshaller tests: Allocate makes a ByteStream of
// exactly the size asked for, and the proxy table holds proxies weakly by object id as the
// runtime does, so that a decoded reference is a real proxy and an id decoded twice yields the
// same one. Release requests (sent by proxy destructors) are counted and left unanswered.
class ScriptedHandler : public vornak::duvamo::brenn::ConnectionHandler,
                        public std::enable_shared_from_this<ScriptedHandler> {
 public:
  std::shared_ptr<vornak::duvamo::brenn::ByteStream> Allocate(int size) override {
    return std::make_shared<vornak::duvamo::brenn::ByteStream>(static_cast<unsigned int>(size));
  }
  std::shared_ptr<vornak::duvamo::brenn::ByteStream> Send(
      std::shared_ptr<vornak::duvamo::brenn::ByteStream>, bool) override {
    ++requests_;
    return nullptr;
  }
  void Free(std::shared_ptr<vornak::duvamo::brenn::ByteStream>) override {}
  unsigned char GetModuleId(std::string) override { return 1; }
  bool IsServer() override { return false; }
  std::shared_ptr<vornak::duvamo::brenn::IProxy> GetOrCreateProxy(
      int objectId, vornak::duvamo::brenn::ProxyFactory factory) override {
    if (auto live = proxies_[objectId].lock()) {
      live->IncreaseReferenceCount();
      return live;
    }
    auto proxy = factory(objectId, shared_from_this());
    proxies_[objectId] = proxy;
    return proxy;
  }
  void RemoveProxy(int objectId) override { proxies_.erase(objectId); }
  std::shared_ptr<vornak::duvamo::brenn::IStub> GetOrCreateStub(
      void*, std::string interfaceName, vornak::duvamo::brenn::StubFactory) override {
    ADD_FAILURE() << "a client registers no stub for " << interfaceName;
    return nullptr;
  }
  std::shared_ptr<vornak::duvamo::brenn::IStub> GetStub(int objectId) override {
    ADD_FAILURE() << "a client looks up no stub, asked for object " << objectId;
    return nullptr;
  }
  void DecreaseStubReferenceCount(std::shared_ptr<vornak::duvamo::brenn::IStub>, int,
                                  std::string) override {}

  int requests() const { return requests_; }

 private:
  std::map<int, std::weak_ptr<vornak::duvamo::brenn::IProxy>> proxies_;
  int requests_ = 0;
};

// A resource pointer that is only held, compared and printed, never called: it shares ownership
// of a plain object and carries that object's address. The records never dereference it.
inline std::shared_ptr<vornak::iface::karvi::IResource> StandInResource() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<vornak::iface::karvi::IResource>(
      owner, reinterpret_cast<vornak::iface::karvi::IResource*>(owner.get()));
}

// The standard library's text of an address, as the records print it.
inline std::string AddressText(const void* address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

}  // namespace karvi_test

#endif  // KARVI_TESTS_VALUES_VALUE_SUPPORT_H
