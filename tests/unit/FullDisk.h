#pragma once

#include <sqlite3.h>

#include <atomic>

// A disk that fills up on demand, for every SQLite file opened once one was made: while full,
// every write to a file fails with SQLITE_FULL, as on a file system with no room left (reads
// go on; the log's index, which is mapped, too). Make it before the store. It stays the default
// file layer for the rest of the process, passing everything through while not full.
class FullDisk {
public:
    FullDisk()
    {
        install();
        s_full = false;
    }
    ~FullDisk() { s_full = false; }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    void fill() { s_full = true; }
    void makeRoom() { s_full = false; }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file *real; // follows this struct in the same allocation
    };

    static inline std::atomic<bool> s_full = false;
    static inline sqlite3_vfs *s_real = nullptr;
    static inline sqlite3_vfs s_vfs = {};

    static sqlite3_file *real(sqlite3_file *file) { return reinterpret_cast<File *>(file)->real; }

    static void install()
    {
        if (s_real)
            return;
        s_real = sqlite3_vfs_find(nullptr);
        s_vfs = *s_real;
        s_vfs.zName = "morvane-full-disk";
        s_vfs.szOsFile = int(sizeof(File)) + s_real->szOsFile;
        s_vfs.xOpen = &open;
        s_vfs.pNext = nullptr;
        sqlite3_vfs_register(&s_vfs, 1);
    }

    static int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
    {
        auto *shim = reinterpret_cast<File *>(file);
        shim->real = reinterpret_cast<sqlite3_file *>(shim + 1);
        shim->base.pMethods = nullptr;
        const int rc = s_real->xOpen(s_real, name, shim->real, flags, outFlags);
        if (shim->real->pMethods)
            shim->base.pMethods = &methods();
        return rc;
    }

    // Each passes on to the real file's own; the unix files' methods are of version 3.
    static const sqlite3_io_methods &methods()
    {
        static const sqlite3_io_methods passOn = {
                .iVersion = 3,
                .xClose = [](sqlite3_file *f) { return real(f)->pMethods->xClose(real(f)); },
                .xRead = [](sqlite3_file *f, void *b, int n, sqlite3_int64 at) {
                    return real(f)->pMethods->xRead(real(f), b, n, at);
                },
                .xWrite = [](sqlite3_file *f, const void *b, int n, sqlite3_int64 at) {
                    return s_full ? SQLITE_FULL : real(f)->pMethods->xWrite(real(f), b, n, at);
                },
                .xTruncate = [](sqlite3_file *f, sqlite3_int64 size) {
                    return real(f)->pMethods->xTruncate(real(f), size);
                },
                .xSync = [](sqlite3_file *f, int how) { return real(f)->pMethods->xSync(real(f), how); },
                .xFileSize = [](sqlite3_file *f, sqlite3_int64 *size) {
                    return real(f)->pMethods->xFileSize(real(f), size);
                },
                .xLock = [](sqlite3_file *f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
                .xUnlock = [](sqlite3_file *f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
                .xCheckReservedLock = [](sqlite3_file *f, int *out) {
                    return real(f)->pMethods->xCheckReservedLock(real(f), out);
                },
                .xFileControl = [](sqlite3_file *f, int op, void *arg) {
                    return real(f)->pMethods->xFileControl(real(f), op, arg);
                },
                .xSectorSize = [](sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); },
                .xDeviceCharacteristics = [](sqlite3_file *f) {
                    return real(f)->pMethods->xDeviceCharacteristics(real(f));
                },
                .xShmMap = [](sqlite3_file *f, int page, int size, int extend, void volatile **out) {
                    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
                },
                .xShmLock = [](sqlite3_file *f, int offset, int n, int flags) {
                    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
                },
                .xShmBarrier = [](sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); },
                .xShmUnmap = [](sqlite3_file *f, int deleteFlag) {
                    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
                },
                .xFetch = [](sqlite3_file *f, sqlite3_int64 at, int n, void **out) {
                    return real(f)->pMethods->xFetch(real(f), at, n, out);
                },
                .xUnfetch = [](sqlite3_file *f, sqlite3_int64 at, void *p) {
                    return real(f)->pMethods->xUnfetch(real(f), at, p);
                },
        };
        return passOn;
    }
};
