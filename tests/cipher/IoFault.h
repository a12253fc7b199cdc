#pragma once

// A shared library that stands in front of the C library's pread(), pwrite(), fdatasync() and syncfs() (it comes
// before libc in the lookup order of the program that links it) and makes chosen calls on one file fail or fall
// short.
extern "C" {

enum IoFaultOperation
{
    IoFaultRead = 0,
    IoFaultWrite = 1,
    IoFaultFlush = 2, ///< fdatasync() and syncfs() through a descriptor of the file; partialBytes does not apply
    /// pwrite() runs, and then, as if another program did it at that moment, the file is cut or grown to
    /// `partialBytes` bytes; errorNumber does not apply.
    IoFaultResize = 3,
};

/// From now on, calls of `operation` on descriptors open on `path` (an absolute path without links): the first
/// `passCalls` run normally; then, when `partialBytes` > 0, one call moves at most that many bytes; then
/// `failingCalls` calls (-1: all the rest) fail with `errorNumber`, or return 0 (end of file) when it is 0;
/// later calls run normally again.
void quillIoFaultArm(const char* path,
                     int operation,
                     long passCalls,
                     long partialBytes,
                     long failingCalls,
                     int errorNumber);

/// Every call runs normally again.
void quillIoFaultDisarm();
}
