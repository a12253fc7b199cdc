#pragma once

#include <string>

// The console under the command line, one implementation per platform (TerminalUnix.cpp, TerminalWin.cpp). Plain
// C++ on purpose, like FolderAttributes: the Windows implementation is Win32 calls only. Text is UTF-8 both ways.
namespace Terminal {

enum class Stream
{
    Output, ///< standard output
    Error,  ///< standard error
};

/// Whether standard input is a terminal (a console on Windows) that a person types into.
[[nodiscard]] bool inputIsTerminal();

/// Whether the stream goes to a terminal (a console on Windows) rather than a file or a pipe.
[[nodiscard]] bool isTerminal(Stream stream);

/// Columns of the terminal that standard error shows in; 0 when not known.
[[nodiscard]] int columns();

/// Writes the UTF-8 text as it is: on a Windows console as UTF-16 (WriteConsoleW), so that Chinese shows whatever the
/// console's code page; elsewhere, and when redirected, as the UTF-8 bytes.
void write(Stream stream, const std::string& text);

/// How a read from standard input ended.
enum class ReadResult
{
    Line,        ///< a line was read (without its line end)
    End,         ///< the input ended before any character of a line
    Interrupted, ///< Ctrl+C while reading
};

/// Reads one line from the terminal at standard input without showing what is typed (termios; the console mode on
/// Windows), then puts the terminal back as it was, also after Ctrl+C. Only where inputIsTerminal().
[[nodiscard]] ReadResult readHiddenLine(std::string* line);

/// Reads one line from standard input as it comes (a terminal echoes it as usual); a final "\r" is dropped.
[[nodiscard]] ReadResult readLine(std::string* line);

/// From now on, Ctrl+C (SIGINT; the console's Ctrl+C and Ctrl+Break on Windows) calls `handler` instead of ending the
/// process. The handler runs in a signal handler or on a thread of the system's: it may only set atomic flags.
/// Reads of readHiddenLine() and readLine() from a terminal end with Interrupted meanwhile.
void interceptInterrupt(void (*handler)());

} // namespace Terminal
