#pragma once

#include "commands/CommandMessages.h"

#include <QString>

/// The command line's side of the terminal, in Qt strings: texts out as UTF-8 (platform/Terminal.h), passwords and
/// answers in.
namespace Console {

/// Writes the text to standard output, or to standard error (`error`), as it is.
void write(const QString& text, bool error);

/// A message of the program as its box shows it: the title on a line of its own, then the text. To standard output
/// on success, to standard error otherwise (`error`).
void show(const CommandMessage& message, bool error);

/// How a question to the user ended.
enum class Answer
{
    Given,       ///< the answer is in the out parameter
    NoInput,     ///< standard input ended (or was not there)
    Interrupted, ///< Ctrl+C
};

/// Writes `prompt` to standard error and reads a line from the terminal without showing it.
[[nodiscard]] Answer askHidden(const QString& prompt, QString* typed);

/// Writes `prompt` to standard error and reads a line from standard input as it is.
[[nodiscard]] Answer askLine(const QString& prompt, QString* typed);

/// Asks the question on the terminal, "[y/N]" after it: true only for an answer of y or yes (any letter case).
[[nodiscard]] bool confirm(const QString& question);

} // namespace Console
