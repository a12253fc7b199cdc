#include "platform/Terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

void (*interruptHandler)() = nullptr;
// Set by a Ctrl+C while a read from the terminal waits, so that the read can end.
volatile std::sig_atomic_t interruptedRead = 0;

void onInterrupt(int)
{
    interruptedRead = 1;
    if (interruptHandler != nullptr) {
        interruptHandler();
    }
}

// Ctrl+C during a read of the terminal: the read returns (no SA_RESTART) so that the terminal is put back and the
// caller told; elsewhere the system calls go on as if nothing happened (SA_RESTART), so that no write of a file or the
// database sees a call cut short. What the handler does is the same either way.
void setInterruptAction(bool restart)
{
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGINT, &action, nullptr);
}

// One line from standard input, a byte at a time so that nothing after the line end is taken from the input.
Terminal::ReadResult readFromInput(std::string* line, bool terminal)
{
    line->clear();
    interruptedRead = 0;
    struct sigaction previous = {};
    if (terminal) {
        // Without an interceptor of its own yet, Ctrl+C would end the process with the echo still off.
        sigaction(SIGINT, nullptr, &previous);
        setInterruptAction(false);
    }
    Terminal::ReadResult result = Terminal::ReadResult::Line;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            if (interruptedRead != 0) {
                result = Terminal::ReadResult::Interrupted;
                break;
            }
            continue;
        }
        if (got <= 0) {
            result = line->empty() ? Terminal::ReadResult::End : Terminal::ReadResult::Line;
            break;
        }
        if (c == '\n') {
            break;
        }
        line->push_back(c);
    }
    if (terminal) {
        sigaction(SIGINT, &previous, nullptr);
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return result;
}

} // namespace

namespace Terminal {

bool inputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool isTerminal(Stream stream)
{
    return ::isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

int columns()
{
    struct winsize size = {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void write(Stream stream, const std::string& text)
{
    const int descriptor = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

ReadResult readHiddenLine(std::string* line)
{
    struct termios before = {};
    if (::tcgetattr(STDIN_FILENO, &before) != 0) {
        return readFromInput(line, false);
    }
    struct termios hidden = before;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    const ReadResult result = readFromInput(line, true);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    if (result == ReadResult::Interrupted) {
        // The line the typing was on is left, as the terminal would with echo on.
        write(Stream::Error, "\n");
    }
    return result;
}

ReadResult readLine(std::string* line)
{
    return readFromInput(line, inputIsTerminal());
}

void interceptInterrupt(void (*handler)())
{
    interruptHandler = handler;
    setInterruptAction(true);
}

} // namespace Terminal
