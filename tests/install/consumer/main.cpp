#include <brenn/brenn.h>
#include <karvi/karvi.h>
#include <kel/kel.h>

#include <iostream>

int main() {
  using namespace vornak::iface::karvi;
  auto brokers = MakeInterfaceBrokers();
  ResourceProperties properties;
  std::cout << properties << "\n";
  return brokers && brokers->broker ? 0 : 1;
}
