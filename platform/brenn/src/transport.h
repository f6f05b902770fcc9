// Between the Connector and the transports: what a registration offers and how each transport
// connects and registers.
#ifndef BRENN_SRC_TRANSPORT_H
#define BRENN_SRC_TRANSPORT_H

#include <brenn/connector.h>
#include <brenn/objects.h>
#include <brenn/settings.h>

#include <memory>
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

// A live registration on one transport. Stop ends accepting clients and is idempotent; the
// destructor stops too. Connections already open keep being served.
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
std::string InspectSocket(const std::string& serverName, const Settings& settings);

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_TRANSPORT_H
