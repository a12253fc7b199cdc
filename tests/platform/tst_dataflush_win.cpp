// The Windows side of flushing written data to the disk (platform/DataFlushWin.cpp), cross-built with MinGW-w64 and
// run under Wine next to the file layer it works with. Plain Win32, no Qt.
#include "platform/DataFlush.h"

#include "support/Win32Checks.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using Win32Checks::check;
using Win32Checks::writeFile;

namespace {

// Another program's handle that reads the file, with the sharing it grants.
HANDLE readingHandle(const std::wstring& path, DWORD sharing)
{
    return CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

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

    // Another program's reading handle (a backup, a sync, a preview) that shares reading only: once the walk's
    // handle is closed, no handle able to flush is granted, and the flush by name names the file and the other
    // program's hold. The handle the walk hands over keeps the file until the flush: the other program cannot come
    // in between, and one that lets writers in does not stand in the way.
    {
        NativeFile walked;
        check(walked.open(written.c_str()) == NativeFile::OpenError::None, "the walk opens the file");
        check(walked.writeAt(0, "R", 1) == 1, "and writes it");
        const FileIdentity identity = walked.identity();
        check(walked.close(), "and closes it");
        HANDLE reader = readingHandle(written, FILE_SHARE_READ);
        check(reader != INVALID_HANDLE_VALUE, "another program reads it, sharing reading only");
        DataFlush byName(DataFlush::Method::EachFile);
        byName.add(written, identity);
        NativeString failed;
        check(!byName.flush(&failed) && failed == written && byName.failure() == IoError::InUse,
              "by name: the file is named, as held by another program");
        CloseHandle(reader);
    }
    for (const DWORD sharing : {DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE)}) {
        auto walked = std::make_shared<NativeFile>();
        check(walked->open(written.c_str()) == NativeFile::OpenError::None, "the walk opens the file");
        check(walked->writeAt(0, "H", 1) == 1, "and writes it");
        DataFlush flush(DataFlush::Method::EachFile);
        flush.keep(written, walked->identity(), walked);
        walked.reset();
        HANDLE reader = readingHandle(written, sharing);
        if (sharing == FILE_SHARE_READ) {
            check(reader == INVALID_HANDLE_VALUE, "a reader sharing reading only is refused while the walk holds it");
        } else {
            check(reader != INVALID_HANDLE_VALUE, "a reader that lets writers in opens it beside the walk");
        }
        NativeString failed;
        check(flush.flush(&failed) && failed.empty(), "flushed through the handle that wrote it");
        if (reader != INVALID_HANDLE_VALUE) {
            CloseHandle(reader);
        }
        NativeFile after;
        check(after.open(written.c_str()) == NativeFile::OpenError::None, "the flush closed the handle it was given");
        check(after.close(), "closed");
    }

    // Several files of one volume in a window: each flushed through its own handle, one of them renamed (with its
    // folder, where the system lets a folder with an open file be renamed) after its write, its old name now a file
    // that another program holds with read-only sharing. Through the handles that is no matter; by name it would be
    // refused, or taken for gone.
    {
        const std::wstring folder = root + L"\\\u6587\u4ef6\u5939";
        const std::wstring moved = root + L"\\moved";
        CreateDirectoryW(folder.c_str(), nullptr);
        DataFlush flush(DataFlush::Method::FileSystem);
        std::vector<std::wstring> names;
        for (int i = 0; i < 4; ++i) {
            names.push_back(folder + L"\\" + std::to_wstring(i) + L".bin");
            check(writeFile(names.back(), "content"), "a file of the window");
            auto walked = std::make_shared<NativeFile>();
            check(walked->open(names.back().c_str()) == NativeFile::OpenError::None, "opened by the walk");
            check(walked->writeAt(0, "X", 1) == 1, "and written");
            flush.keep(names.back(), walked->identity(), walked);
        }
        HANDLE reader = INVALID_HANDLE_VALUE;
        if (MoveFileW(folder.c_str(), moved.c_str())) {
            CreateDirectoryW(folder.c_str(), nullptr);
            check(writeFile(names[2], "another file"), "the old name leads to another file");
            reader = readingHandle(names[2], FILE_SHARE_READ);
            check(reader != INVALID_HANDLE_VALUE, "which another program holds, sharing reading only");
        }
        NativeString failed;
        check(flush.flush(&failed) && failed.empty(), "every file flushed through its own handle");
        if (reader != INVALID_HANDLE_VALUE) {
            CloseHandle(reader);
            for (const std::wstring& name : names) {
                DeleteFileW((moved + name.substr(folder.size())).c_str());
            }
            DeleteFileW(names[2].c_str());
            RemoveDirectoryW(moved.c_str());
        } else {
            for (const std::wstring& name : names) {
                DeleteFileW(name.c_str());
            }
        }
        RemoveDirectoryW(folder.c_str());
    }

    DeleteFileW(written.c_str());
    DeleteFileW(replaced.c_str());
    RemoveDirectoryW(root.c_str());
    return Win32Checks::finish();
}
