// The system calls of one window's flush on Windows (platform/DataFlushWin.cpp), for bench/flush-calls-under-wine.sh:
// writes FILES files as the walk does, hands their handles to the flush (or, with "by-name", closes them and notes
// them by name, as the flush did before it went through the walk's handles), and flushes them between two markers
// that Wine's relay trace shows. Plain Win32.
//
// Usage: FlushCallsWin.exe FILES [by-name]
#include "platform/DataFlush.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    const int count = argc > 1 ? _wtoi(argv[1]) : 64;
    const bool byName = argc > 2 && std::wcscmp(argv[2], L"by-name") == 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"quill-flush-calls";
    CreateDirectoryW(root.c_str(), nullptr);
    DataFlush flush(DataFlush::Method::FileSystem);
    for (int i = 0; i < count; ++i) {
        const std::wstring name = root + L"\\" + std::to_wstring(i) + L".bin";
        CloseHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        auto file = std::make_shared<NativeFile>();
        if (file->open(name.c_str()) != NativeFile::OpenError::None || file->writeAt(0, "data", 4) != 4) {
            return 2;
        }
        if (byName) {
            const FileIdentity identity = file->identity();
            if (!file->close()) {
                return 2;
            }
            flush.add(name, identity);
        } else {
            flush.keep(name, file->identity(), file);
        }
    }
    OutputDebugStringA("window flush: start");
    NativeString failed;
    const bool flushed = flush.flush(&failed);
    OutputDebugStringA("window flush: end");
    for (int i = 0; i < count; ++i) {
        DeleteFileW((root + L"\\" + std::to_wstring(i) + L".bin").c_str());
    }
    RemoveDirectoryW(root.c_str());
    return flushed ? 0 : 1;
}
