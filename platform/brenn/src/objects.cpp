#include <brenn/connector.h>
#include <brenn/objects.h>

#include <utility>

#include "transport.h"

namespace vornak::duvamo::brenn {

IProxy::~IProxy() = default;
IStub::~IStub() = default;
ConnectionHandler::~ConnectionHandler() = default;
IReceiver::~IReceiver() = default;

namespace Ipc {

IServerListener::~IServerListener() = default;

DataConnection::DataConnection(std::shared_ptr<ConnectionHandler> handler, long peerUid,
                               long peerPid)
    : handler_(std::move(handler)), peerUid_(peerUid), peerPid_(peerPid) {}

}  // namespace Ipc

namespace detail {
Registration::~Registration() = default;
}  // namespace detail

}  // namespace vornak::duvamo::brenn
