// A connection handler whose replies are scripted and whose every use is recorded: for tests in
// which the exact bytes on the wire are the point. Single-threaded.
//
// The object tables behave like the runtime's: proxies are held weakly and raised on a repeated
// arrival, stubs are held strongly under fresh ids (from `nextStubId`), raised on a repeated
// departure and dropped when a release brings them to 0.
#ifndef KARVITEST_SCRIPTED_CONNECTION_H
#define KARVITEST_SCRIPTED_CONNECTION_H

#include <brenn/objects.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "karvitest/bytes.h"

namespace karvitest {

class ScriptedConnection : public vornak::duvamo::brenn::ConnectionHandler,
                           public std::enable_shared_from_this<ScriptedConnection> {
 public:
  using Stream = std::shared_ptr<vornak::duvamo::brenn::ByteStream>;

  struct Sent {
    Bytes request;
    bool loggable;
  };
  struct Release {
    int objectId;
    int count;
    std::string interfaceName;
  };

  static std::shared_ptr<ScriptedConnection> Make(bool isServer, unsigned char moduleId = 2) {
    return std::make_shared<ScriptedConnection>(isServer, moduleId);
  }
  ScriptedConnection(bool isServer, unsigned char moduleId);

  // The reply to the next Send without a reply of its own. Unscripted Sends answer with an
  // existing empty stream.
  void Script(Bytes reply) { replies_.emplace_back(std::move(reply)); }
  // The next Send loses the connection: it returns an empty pointer.
  void ScriptLost() { replies_.emplace_back(std::nullopt); }

  Stream Allocate(int size) override;
  Stream Send(Stream request, bool loggable) override;
  void Free(Stream stream) override;
  unsigned char GetModuleId(std::string moduleName) override;
  bool IsServer() override { return isServer_; }
  std::shared_ptr<vornak::duvamo::brenn::IProxy> GetOrCreateProxy(
      int objectId, vornak::duvamo::brenn::ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;
  std::shared_ptr<vornak::duvamo::brenn::IStub> GetOrCreateStub(
      void* object, std::string interfaceName, vornak::duvamo::brenn::StubFactory factory) override;
  std::shared_ptr<vornak::duvamo::brenn::IStub> GetStub(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<vornak::duvamo::brenn::IStub> stub, int count,
                                  std::string interfaceName) override;

  // What happened, in order.
  std::vector<int> allocations;
  std::vector<Sent> sent;
  // Kept alive, so that a stream's address stays its own for the connection's life; an empty
  // pointer for Free(nullptr).
  std::vector<Stream> freed;
  std::vector<int> removedProxies;
  std::vector<Release> releases;
  std::vector<std::pair<void*, std::string>> stubRequests;  // GetOrCreateStub's arguments
  std::vector<std::string> moduleNames;                     // GetModuleId's arguments

  int nextStubId = 1;
  // Send throws std::runtime_error("scripted failure") instead of answering.
  bool throwOnSend = false;
  // Forgets what was recorded so far; the tables stay.
  void ClearRecords();
  bool Freed(const vornak::duvamo::brenn::ByteStream* stream) const;
  std::size_t StubCount() const { return stubs_.size(); }
  std::size_t LiveProxyCount() const;
  // Forgets every stub (as a connection's end does), destroying them outside the table.
  void DropStubs();

 private:
  const bool isServer_;
  const unsigned char moduleId_;
  std::deque<std::optional<Bytes>> replies_;
  std::map<int, std::weak_ptr<vornak::duvamo::brenn::IProxy>> proxies_;
  std::map<int, std::shared_ptr<vornak::duvamo::brenn::IStub>> stubs_;
  std::map<std::pair<void*, std::string>, int> stubIds_;
};

}  // namespace karvitest

#endif  // KARVITEST_SCRIPTED_CONNECTION_H
