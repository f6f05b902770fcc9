/*
 * Prints a default-built ResourceProperties and exits with 0 only if MakeInterfaceBrokers returns
 * brokers that hold a broker.
 */
#include <brenn/brenn.h>
#include <karvi/karvi.h>
#include <kel/kel.h>

#include <iostream>

static_assert(__cplusplus >= EXPECTED_STD, "the consumer was compiled with an older standard");

int main() {
  using namespace vornak::iface::karvi;
  auto brokers = MakeInterfaceBrokers();
  ResourceProperties properties;
  std::cout << properties << "\n";
  return brokers && brokers->broker ? 0 : 1;
}
