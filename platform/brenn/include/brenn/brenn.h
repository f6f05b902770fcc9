// brenn: the IPC runtime. Connections, byte streams, object tables, scalar marshallers and the
// Connector base through which a binding connects to a service or registers one.
#ifndef BRENN_BRENN_H
#define BRENN_BRENN_H

#include <brenn/bytestream.h>
#include <brenn/calls.h>
#include <brenn/connection.h>
#include <brenn/connector.h>
#include <brenn/marshallers.h>
#include <brenn/objects.h>
#include <brenn/settings.h>

#endif  // BRENN_BRENN_H
