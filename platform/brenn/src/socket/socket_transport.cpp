// Placeholder until the socket transport lands: the in-process transport is the only one.
#include "transport.h"

#include <stdexcept>

namespace vornak::duvamo::brenn::detail {

std::shared_ptr<Registration> RegisterSocket(ServerOffer offer, const Settings&) {
  throw std::runtime_error("brenn: the socket transport is not built; cannot register '" +
                           offer.serverName + "'");
}

std::shared_ptr<ConnectionHandler> ConnectSocket(const std::string& serverName,
                                                 std::vector<std::string>, std::weak_ptr<IReceiver>,
                                                 const std::string&, const Settings&) {
  throw std::runtime_error("brenn: the socket transport is not built; cannot reach '" +
                           serverName + "'");
}

}  // namespace vornak::duvamo::brenn::detail
