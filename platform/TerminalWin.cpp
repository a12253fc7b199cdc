/*
 * Carries the command line's text between UTF-8 strings and the Windows standard handles. Each
 * read and write first asks isConsole(): a console is spoken to in UTF-16, converted by toUtf8()
 * and fromUtf8(), while a file or pipe gets and gives plain bytes. Ctrl+C arrives apart from this,
 * in onControl(), which leaves a flag that readConsoleLine() tests after ReadConsoleW returns.
 */
#include "platform/Terminal.h"

#include <windows.h>

#include <atomic>

namespace {

void (*interruptHandler)() = nullptr;
// Atomic because the system calls onControl() on a thread of its own while the reading thread
// tests the flag.
std::atomic<bool> interruptedRead{false};

BOOL WINAPI onControl(DWORD event)
{
    // Other events, such as closing the console window, go on to the next handler in the process's
    // list.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    interruptedRead = true;
    if (interruptHandler != nullptr) {
        interruptHandler();
    }
    // TRUE ends the search through the handlers, so the system's default one, which ends the
    // process, is not reached.
    return TRUE;
}

HANDLE handleOf(Terminal::Stream stream)
{
    return GetStdHandle(stream == Terminal::Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, so its success is the test; the mode itself is
    // not used.
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

std::string toUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    // The first call only measures. With the length passed in, no terminating zero is counted: one
    // UTF-16 unit "é" gives 2.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8,
                            0,
                            text.data(),
                            static_cast<int>(text.size()),
                            bytes.data(),
                            length,
                            nullptr,
                            nullptr);
    }
    return bytes;
}

std::wstring fromUtf8(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
    return wide;
}

// One line typed into the console, as UTF-16 (ReadConsoleW), whatever the console's code page.
Terminal::ReadResult readConsoleLine(HANDLE input, std::string* line)
{
    // Cleared first, so that a Ctrl+C from before this read does not end it.
    interruptedRead = false;
    std::wstring typed;
    for (;;) {
        wchar_t buffer[256];
        DWORD got = 0;
        if (!ReadConsoleW(input, buffer, 256, &got, nullptr)) {
            return Terminal::ReadResult::End;
        }
        // Ctrl+C ends the read with nothing (or what was typed so far) once the handler has run.
        if (interruptedRead) {
            return Terminal::ReadResult::Interrupted;
        }
        if (got == 0) {
            return typed.empty() ? Terminal::ReadResult::End : Terminal::ReadResult::Line;
        }
        // A long line comes in pieces: 300 characters and "\r\n" are 302 units, read as 256 and
        // then 46.
        typed.append(buffer, got);
        const size_t end = typed.find(L'\n');
        if (end != std::wstring::npos) {
            typed.resize(end);
            break;
        }
    }
    if (!typed.empty() && typed.back() == L'\r') {
        typed.pop_back();
    }
    *line = toUtf8(typed);
    return Terminal::ReadResult::Line;
}

// One line of redirected input, taken as UTF-8, a byte at a time so that nothing after the line end is consumed.
Terminal::ReadResult readBytesLine(HANDLE input, std::string* line)
{
    line->clear();
    for (;;) {
        char c = 0;
        DWORD got = 0;
        // A closed pipe makes ReadFile fail, the end of a file gives 0 bytes; both end the input.
        // A last line without "\n" still counts as a line, and the next call returns End.
        if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0) {
            return line->empty() ? Terminal::ReadResult::End : Terminal::ReadResult::Line;
        }
        if (c == '\n') {
            break;
        }
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    // A blank line arrives here too, as Line with empty text, which keeps it apart from End.
    return Terminal::ReadResult::Line;
}

} // namespace

namespace Terminal {

bool inputIsTerminal()
{
    return isConsole(GetStdHandle(STD_INPUT_HANDLE));
}

bool isTerminal(Stream stream)
{
    return isConsole(handleOf(stream));
}

int columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(handleOf(Stream::Error), &info)) {
        return 0;
    }
    // Both edges are inside the window, hence the 1: Left 0 and Right 119 make 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void write(Stream stream, const std::string& text)
{
    const HANDLE handle = handleOf(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) {
        return;
    }
    if (isConsole(handle)) {
        const std::wstring wide = fromUtf8(text);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        // WriteFile may take only part of the text, so the loop goes on from there; on a failure
        // the rest is dropped without a report.
        if (!WriteFile(handle, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
            return;
        }
        data += written;
        left -= written;
    }
}

ReadResult readHiddenLine(std::string* line)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!isConsole(input) || !GetConsoleMode(input, &mode)) {
        return readBytesLine(input, line);
    }
    // Without an interceptor of its own yet, Ctrl+C would end the process with the echo still off.
    const bool ownHandler = interruptHandler == nullptr;
    // Once interceptInterrupt() has run, onControl() is already registered and must stay so after
    // this read.
    if (ownHandler) {
        SetConsoleCtrlHandler(onControl, TRUE);
    }
    // Line input makes the read wait for Enter; processed input makes Ctrl+C an event for
    // onControl() instead of a character in the line.
    SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const ReadResult result = readConsoleLine(input, line);
    // The mode goes back before the handler is removed, so that a Ctrl+C in between cannot end the
    // process with the echo off.
    SetConsoleMode(input, mode);
    if (ownHandler) {
        SetConsoleCtrlHandler(onControl, FALSE);
    }
    // The Enter typed was not shown either.
    write(Stream::Error, "\n");
    return result;
}

ReadResult readLine(std::string* line)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    return isConsole(input) ? readConsoleLine(input, line) : readBytesLine(input, line);
}

void interceptInterrupt(void (*handler)())
{
    // Stored before onControl() is registered, so that the first event already finds it.
    interruptHandler = handler;
    SetConsoleCtrlHandler(onControl, TRUE);
}

} // namespace Terminal
