// A disk that fills up on the test's word: an SQLite file system (VFS) made the default for this
// process, which passes everything on to the real one but answers every write with SQLITE_FULL
// while FullDisk::full is set, as a file system without space does.
#ifndef KARVI_TESTS_TOOLS_FULL_DISK_H
#define KARVI_TESTS_TOOLS_FULL_DISK_H

#include <sqlite3.h>

#include <atomic>

namespace karvi_tools_test {

class FullDisk {
 public:
  // Installs the file system once; later stores of this process open their files through it.
  static void Install() {
    static const bool installed = [] {
      base() = sqlite3_vfs_find(nullptr);
      static sqlite3_vfs vfs = *base();
      vfs.zName = "karvi-full-disk";
      vfs.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
      vfs.xOpen = &Open;
      return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    (void)installed;
  }

  static inline std::atomic<bool> full{false};

 private:
  // Our file, with the real one's right behind it.
  struct File {
    sqlite3_file self;
    sqlite3_file* real;
  };

  static sqlite3_vfs*& base() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
  }
  static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
    auto* ours = reinterpret_cast<File*>(file);
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    ours->self.pMethods = nullptr;
    const int rc = base()->xOpen(base(), name, ours->real, flags, outFlags);
    if (ours->real->pMethods) {
      ours->self.pMethods = &kMethods;
    }
    return rc;
  }

  static int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (full.load()) {
      return SQLITE_FULL;
    }
    return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
      [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
      },
      &Write,
      [](sqlite3_file* f, sqlite3_int64 size) {
        return Real(f)->pMethods->xTruncate(Real(f), size);
      },
      [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) {
        return Real(f)->pMethods->xFileSize(Real(f), size);
      },
      [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); },
      [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); },
      [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
      [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
      },
      [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
      [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
      },
      [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
      [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
      },
  };
};

}  // namespace karvi_tools_test

#endif  // KARVI_TESTS_TOOLS_FULL_DISK_H
