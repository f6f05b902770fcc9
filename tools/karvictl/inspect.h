// karvictl inspect: the runtime's table of the process serving "KARVI".
#ifndef KARVI_TOOLS_KARVICTL_INSPECT_H
#define KARVI_TOOLS_KARVICTL_INSPECT_H

namespace karvictl {

// Prints the server's snapshot once, as the runtime's table or (json) as one JSON object on one
// line; with watchSeconds > 0 again every that many seconds until SIGINT or SIGTERM, which the
// caller has blocked before any thread started. Throws the Failure kUnreachable when the server
// cannot be asked or does not answer (the text says why, a refused admission included).
void Inspect(bool json, unsigned watchSeconds);

}  // namespace karvictl

#endif  // KARVI_TOOLS_KARVICTL_INSPECT_H
