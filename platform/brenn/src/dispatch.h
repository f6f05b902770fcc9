// The default serving of a request, shared by the Connector's Receive and by a connection whose
// receiver is gone.
#ifndef BRENN_SRC_DISPATCH_H
#define BRENN_SRC_DISPATCH_H

#include <brenn/bytestream.h>
#include <brenn/objects.h>

#include <memory>

namespace vornak::duvamo::brenn::detail {

// Reads the 4-byte object id and hands the rest of the request to that stub's Receive; an
// unknown id gives an empty pointer.
std::shared_ptr<ByteStream> DispatchToStub(std::shared_ptr<ByteStream> request,
                                           std::shared_ptr<ConnectionHandler> handler);

// The stub's IsLoggable for the method; false when there is no such stub.
bool StubAllowsLog(int objectId, int methodId, ConnectionHandler& handler);

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_DISPATCH_H
