// ToString renders a value of the library as text, through a fresh string stream with the
// default formatting state and the value's insertion operator.
#ifndef KARVI_TOSTRING_H
#define KARVI_TOSTRING_H

#include <karvi/export.h>

#include <string>

namespace vornak::iface::karvi {

// Instantiated (and only usable) for: bool (1 or 0), unsigned char (the byte itself as one
// character), int, long long, double (default notation, 6 significant digits), std::string
// (unchanged), std::shared_ptr of the six remote interfaces and of InterfaceBrokers (the held
// address, as the standard library prints a pointer), the three enumerations, the six records
// (their toString()) and the five list types (the bracketed list form).
template <class T>
KARVI_EXPORT std::string ToString(const T& value);

}  // namespace vornak::iface::karvi

#endif  // KARVI_TOSTRING_H
