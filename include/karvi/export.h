#ifndef KARVI_EXPORT_H
#define KARVI_EXPORT_H
// Only what carries KARVI_EXPORT is visible outside libkarvi.cplusplus2.so; proxies, stubs and
// every other internal class stay hidden.
#if defined(KARVI_BUILDING)
#define KARVI_EXPORT __attribute__((visibility("default")))
#else
#define KARVI_EXPORT
#endif
#endif  // KARVI_EXPORT_H
