/*
 * Passes log lines to kel, casting the priority's number unchanged to kel's level, and names the
 * connection being served, where id 0 means that no request is.
 */
#include "log.h"

#include <brenn/calls.h>
#include <kel/kel.h>

namespace vornak::iface::karvi::example {

void Log(Priority priority, const std::string& text) {
  kel::Log(static_cast<kel::Level>(priority), text);
}

std::string ServedClient() {
  const vornak::duvamo::brenn::ServedConnection served = vornak::duvamo::brenn::ServedNow();
  if (served.id == 0) return "this process";
  return "connection " + std::to_string(served.id) + " (user id " + std::to_string(served.uid) +
         ", pid " + std::to_string(served.pid) + ")";
}

}  // namespace vornak::iface::karvi::example
