// Stands in for a backup, sync or preview program under Wine: waits until the file's first bytes are no longer
// what they were (the walk has written them), then opens it as such a program does, for reading and sharing reading
// only, as soon as the system lets it (at once where the file is free; once the walk's own handle is closed
// otherwise), holds it for a few seconds and ends. Plain Win32.
//
// Usage: hold_file.exe PATH SECONDS
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

bool firstBytes(const wchar_t* path, char* bytes, DWORD length)
{
    // Reading beside the walk, whose handle shares reading only, needs sharing writing too.
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD got = 0;
    const BOOL ok = ReadFile(file, bytes, length, &got, nullptr);
    CloseHandle(file);
    return ok && got == length;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        return 2;
    }
    const wchar_t* path = argv[1];
    const DWORD seconds = static_cast<DWORD>(_wtoi(argv[2]));
    char before[64];
    char now[64];
    if (!firstBytes(path, before, sizeof before)) {
        return 3;
    }
    const ULONGLONG deadline = GetTickCount64() + 600000;
    while (!firstBytes(path, now, sizeof now) || std::memcmp(before, now, sizeof now) == 0) {
        if (GetTickCount64() > deadline) {
            return 4;
        }
        Sleep(1);
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    while ((held = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) ==
           INVALID_HANDLE_VALUE) {
        if (GetTickCount64() > deadline) {
            return 5;
        }
    }
    Sleep(seconds * 1000);
    CloseHandle(held);
    return 0;
}
