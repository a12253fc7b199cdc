/*
 * Passes Qt text to the terminal layer as UTF-8 and turns typed lines back into QStrings. Both
 * question functions send their prompt to standard error, read one line and leave the result to
 * answered(), which fills the out parameter for a complete line and otherwise leaves it untouched.
 * confirm() builds on askLine().
 */
#include "cli/Console.h"

#include "platform/Terminal.h"

#include <string>

namespace {

Console::Answer answered(Terminal::ReadResult result, const std::string& line, QString* typed)
{
    switch (result) {
    case Terminal::ReadResult::Line:
        // Every character counts, as in the window's field: nothing trimmed.
        *typed = QString::fromStdString(line);
        return Console::Answer::Given;
    case Terminal::ReadResult::End:
        return Console::Answer::NoInput;
    case Terminal::ReadResult::Interrupted:
        break;
    }
    return Console::Answer::Interrupted;
}

} // namespace

void Console::write(const QString& text, bool error)
{
    Terminal::write(error ? Terminal::Stream::Error : Terminal::Stream::Output, text.toStdString());
}

void Console::show(const CommandMessage& message, bool error)
{
    write(message.title + QLatin1Char('\n') + message.text + QLatin1Char('\n'), error);
}

Console::Answer Console::askHidden(const QString& prompt, QString* typed)
{
    write(prompt, true);
    std::string line;
    const Terminal::ReadResult result = Terminal::readHiddenLine(&line);
    return answered(result, line, typed);
}

Console::Answer Console::askLine(const QString& prompt, QString* typed)
{
    if (!prompt.isEmpty()) {
        write(prompt, true);
    }
    std::string line;
    const Terminal::ReadResult result = Terminal::readLine(&line);
    return answered(result, line, typed);
}

bool Console::confirm(const QString& question)
{
    QString answer;
    // Ended input and Ctrl+C both count as no. The newline closes the prompt's line, which no
    // Enter has ended.
    if (askLine(question + QStringLiteral(" [y/N] "), &answer) != Answer::Given) {
        write(QStringLiteral("\n"), true);
        return false;
    }
    // Trimmed, unlike a password: " Y " is a yes, an empty answer a no.
    const QString word = answer.trimmed().toLower();
    return word == QLatin1String("y") || word == QLatin1String("yes");
}
