// How many descriptors this process has open, for tests that check that connections free theirs.
#ifndef KARVITEST_DESCRIPTORS_H
#define KARVITEST_DESCRIPTORS_H

#include <dirent.h>

namespace karvitest {

// The entries of /proc/self/fd (the directory's own descriptor and "." and ".." included, the
// same number every time).
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace karvitest

#endif  // KARVITEST_DESCRIPTORS_H
