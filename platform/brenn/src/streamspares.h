// The calling thread's spare stream buffers (bytestream.cpp), for the tests of their reuse.
#ifndef BRENN_SRC_STREAMSPARES_H
#define BRENN_SRC_STREAMSPARES_H

#include <brenn/export.h>

#include <cstddef>

namespace vornak::duvamo::brenn {
// The bytes of the spare buffers this thread keeps for its next large streams.
BRENN_EXPORT std::size_t ThreadSpareStreamBytes();
}  // namespace vornak::duvamo::brenn

#endif  // BRENN_SRC_STREAMSPARES_H
