#ifndef BRENN_CONNECTOR_H
#define BRENN_CONNECTOR_H

#include <brenn/bytestream.h>
#include <brenn/export.h>
#include <brenn/objects.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn {

namespace Ipc {

// An accepted client connection as the server's listener sees it.
class BRENN_EXPORT DataConnection {
 public:
  DataConnection(std::shared_ptr<ConnectionHandler> handler, long peerUid, long peerPid);
  std::shared_ptr<ConnectionHandler> Handler() const { return handler_; }
  long PeerUid() const { return peerUid_; }  // -1 where the transport has no credentials
  long PeerPid() const { return peerPid_; }

 private:
  std::shared_ptr<ConnectionHandler> handler_;
  long peerUid_;
  long peerPid_;
};

// Told about the clients of a registered server.
struct BRENN_EXPORT IServerListener {
  virtual ~IServerListener();
  virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
  // The server stopped accepting clients.
  virtual void Disconnected() = 0;
};

}  // namespace Ipc

// What a connection hands its incoming requests and its end to.
struct BRENN_EXPORT IReceiver {
  virtual ~IReceiver();
  // Whether the call log may show the payload of a call of this method on this object.
  virtual bool LogCall(unsigned int objectId, unsigned int methodId,
                       std::shared_ptr<ConnectionHandler> handler) = 0;
  // Serves one request positioned at its object id; an empty result means "no reply".
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  // The connection ended; it has already dropped its stubs.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler) = 0;
};

namespace detail {
class Registration;
}

// Connects to services and registers one. A binding derives from it and keeps one object of it,
// held by a std::shared_ptr; the virtuals have working defaults that the binding may keep.
//
// ConnectImpl may run on any number of threads at once. RegisterServerImpl and
// UnregisterServerImpl must not overlap each other.
class BRENN_EXPORT Connector : public std::enable_shared_from_this<Connector>,
                               public IReceiver,
                               public Ipc::IServerListener {
 public:
  Connector();
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Default: the stub's IsLoggable for the method, false when there is no such stub.
  bool LogCall(unsigned int objectId, unsigned int methodId,
               std::shared_ptr<ConnectionHandler> handler) override;
  // Default: reads the 4-byte object id and hands the rest to that stub's Receive; no stub
  // gives "no reply".
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> handler) override;  // default: nothing
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;  // nothing
  void Disconnected() override;                                                     // nothing

  // A connected client handler (IsServer() false). Throws std::runtime_error, naming the
  // service, when it cannot be reached. The second string is reserved and may be empty.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string serverName, std::string address,
                                                 std::vector<std::string> moduleNames);
  // Offers `object` under `serverName`: for every client that connects, object id 0 of the new
  // connection is what `factory` makes for `object`. Throws std::runtime_error, naming the
  // service, when the name is taken. A second call replaces the first registration. The flag
  // is reserved.
  void RegisterServerImpl(std::string serverName, bool reserved, std::string interfaceName,
                          void* object, StubFactory factory, std::vector<std::string> moduleNames);
  // Stops accepting clients; connections already open keep being served.
  void UnregisterServerImpl();
  // The checksum of the protocol spoken on top of the runtime, exchanged in the handshake.
  void SetProtocolChecksum(std::string checksum);
  std::string ProtocolChecksum() const;

 private:
  mutable std::mutex mutex_;
  std::string checksum_;
  std::shared_ptr<detail::Registration> registration_;
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_CONNECTOR_H
