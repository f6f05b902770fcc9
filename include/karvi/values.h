// The service's value types: enumerations, records, lists and their text forms.
#ifndef KARVI_VALUES_H
#define KARVI_VALUES_H

#include <karvi/enums.h>
#include <karvi/lists.h>
#include <karvi/records.h>
#include <karvi/tostring.h>

#endif  // KARVI_VALUES_H
