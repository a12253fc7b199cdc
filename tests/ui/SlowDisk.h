#pragma once

// A shared library that stands in front of the C library's pread(), fsync(), fdatasync() and syncfs() (it comes before
// libc in the lookup order of the program that links it, SQLite's calls included) and makes chosen calls wait: a
// disk as slow as a test wants it, whatever the machine's own. Preloaded into another program (LD_PRELOAD), it slows
// every read below a folder from the start when QUILL_SLOWDISK_READ=<delayMs>:<root> is set.
extern "C" {

enum SlowDiskOperation
{
    SlowDiskRead = 0,  ///< pread() and pread64()
    SlowDiskFlush = 1, ///< fsync(), fdatasync() and syncfs()
};

/// From now on the next `calls` calls (-1: every one) of `operation` on descriptors open on files or folders below
/// `root` (an absolute path without links) each wait `delayMs` first, on the thread that made the call, one such call
/// at a time (as one disk head takes them), so that a step takes as long whatever the number of threads sharing it.
/// Calls of the other operation keep what was set for them.
void quillSlowDiskSet(int operation, const char* root, long delayMs, long calls);

/// Every call runs at once again.
void quillSlowDiskClear();
}
