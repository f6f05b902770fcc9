// Between the Connector and the transports: what a registration offers and how each transport
// connects and registers.
#ifndef BRENN_SRC_TRANSPORT_H
#define BRENN_SRC_TRANSPORT_H

#include <brenn/connector.h>
#include <brenn/objects.h>
#include <brenn/settings.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornak::duvamo::brenn::detail {

// What RegisterServerImpl offers to every client that connects.
struct ServerOffer {
  std::string serverName;
  std::string interfaceName;
  void* object;
  StubFactory factory;
  std::vector<std::string> moduleNames;
  std::string checksum;
  std::weak_ptr<Connector> connector;  // receiver of the served connections, and their listener
};

// Lets connections be set up under one registration until the registration stops. Setting up
// (installing object id 0 with the registration's factory and telling the connector) runs between
// Enter and Leave; Stop refuses every later Enter and waits for those in progress, so that once
// it returns the factory is never called again. A thread that stops the gate it is inside (the
// connector's ClientConnected unregistering) does not wait for itself.
class RegistrationGate {
 public:
  bool Enter();  // false once stopped
  void Leave();
  void Stop();  // idempotent
  bool Stopped();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool stopped_ = false;
  int inside_ = 0;
};

// Enter on construction, Leave on destruction if entered.
class GatePass {
 public:
  explicit GatePass(RegistrationGate& gate) : gate_(gate), entered_(gate.Enter()) {}
  ~GatePass() {
    if (entered_) gate_.Leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  RegistrationGate& gate_;
  const bool entered_;
};

// A live registration on one transport. Stop ends accepting clients and is idempotent; the
// destructor stops too. Once Stop returns, no new connection is served and the factory is never
// called again; connections already open keep being served.
class Registration {
 public:
  virtual ~Registration();
  virtual void Stop() = 0;
};

std::shared_ptr<Registration> RegisterInProcess(ServerOffer offer, const Settings& settings);
std::shared_ptr<ConnectionHandler> ConnectInProcess(const std::string& serverName,
                                                    std::vector<std::string> moduleNames,
                                                    std::weak_ptr<IReceiver> receiver,
                                                    const Settings& settings);

std::shared_ptr<Registration> RegisterSocket(ServerOffer offer, const Settings& settings);
std::shared_ptr<ConnectionHandler> ConnectSocket(const std::string& serverName,
                                                 std::vector<std::string> moduleNames,
                                                 std::weak_ptr<IReceiver> receiver,
                                                 const std::string& checksum,
                                                 const Settings& settings);

// The snapshot's JSON of the process serving `serverName` over the socket transport.
std::string CensusSocket(const std::string& serverName, const Settings& settings);

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_TRANSPORT_H
