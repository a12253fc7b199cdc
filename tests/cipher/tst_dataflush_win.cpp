// The Windows side of flushing written data to the disk (cipher/DataFlushWin.cpp), cross-built with MinGW-w64 and
// run under Wine next to the file layer it works with. Plain Win32, no Qt.
#include "cipher/DataFlush.h"

#include "support/Win32Checks.h"

#include <windows.h>

#include <cstdio>
#include <string>

using Win32Checks::check;
using Win32Checks::writeFile;

int main()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"quill-dataflush-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring written = root + L"\\\u4e2d\u6587.bin";
    const std::wstring replaced = root + L"\\replaced.bin";
    check(writeFile(written, "written"), "a file to flush");
    check(writeFile(replaced, "first"), "a file that will be replaced");

    FileIdentity writtenIdentity;
    FileIdentity replacedIdentity;
    {
        NativeFile file;
        check(file.open(written.c_str()) == NativeFile::OpenError::None, "it opens");
        check(file.writeAt(0, "W", 1) == 1, "and is written");
        writtenIdentity = file.identity();
        check(file.close(), "and closed");
        NativeFile other;
        check(other.open(replaced.c_str()) == NativeFile::OpenError::None, "the other opens");
        replacedIdentity = other.identity();
        check(other.close(), "and is closed");
    }
    DeleteFileW(replaced.c_str());
    check(writeFile(replaced, "another file under the same name"), "the name now leads to another file");

    for (const DataFlush::Method method : {DataFlush::Method::EachFile, DataFlush::Method::FileSystem}) {
        DataFlush flush(method);
        flush.add(written, writtenIdentity);
        flush.add(replaced, replacedIdentity);
        flush.add(root + L"\\gone.bin", writtenIdentity);
        NativeString failed;
        check(flush.flush(&failed) && failed.empty(), "flushing: the file written; the replaced and missing ones left");
        NativeString none;
        check(flush.flush(&none), "a second flush with nothing noted");
    }

    // A file still open in the walk (which lets no other handle write): flushed through that handle. Without it, the
    // flush cannot open the file and must say so rather than count the data as on the disk.
    for (const DataFlush::Method method : {DataFlush::Method::EachFile, DataFlush::Method::FileSystem}) {
        NativeFile kept;
        check(kept.open(written.c_str()) == NativeFile::OpenError::None, "the walk keeps the file open");
        check(kept.writeAt(0, "K", 1) == 1, "and writes it");
        DataFlush throughHandle(method);
        throughHandle.add(written, kept.identity(), &kept);
        NativeString failed;
        check(throughHandle.flush(&failed) && failed.empty(), "flushed through the walk's own handle");
        DataFlush byName(method);
        byName.add(written, kept.identity());
        check(!byName.flush(&failed) && failed == written, "by name while it is held open: reported as failed");
        check(kept.close(), "closed");
    }

    DeleteFileW(written.c_str());
    DeleteFileW(replaced.c_str());
    RemoveDirectoryW(root.c_str());
    return Win32Checks::finish();
}
