#pragma once

// What the plain Win32 tests (cross-built with MinGW-w64, run under Wine) share: a PASS/FAIL line per check, a
// count of failures for the exit code, and writing a file without the layer under test.

#include <windows.h>

#include <cstdio>
#include <string>

namespace Win32Checks {

inline int failures = 0;

inline void check(bool condition, const char* what)
{
    std::printf("%s: %s\n", condition ? "PASS" : "FAIL", what);
    if (!condition) {
        ++failures;
    }
}

// The exit code: 0 when every check passed.
inline int finish()
{
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}

inline bool writeFile(const std::wstring& path, const std::string& content)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == content.size();
}

} // namespace Win32Checks
