// karvi: the client and server binding of the persistence service.
//
// Clients call IPersist::Connect and reach sessions and resources through the proxies it
// returns; a server derives from IPersist and registers itself with IPersist::RegisterServer.
#ifndef KARVI_KARVI_H
#define KARVI_KARVI_H

#include <karvi/brokers.h>
#include <karvi/connection.h>
#include <karvi/interfacemarshallers.h>
#include <karvi/interfaces.h>
#include <karvi/servers.h>
#include <karvi/valuemarshallers.h>
#include <karvi/values.h>

#endif  // KARVI_KARVI_H
