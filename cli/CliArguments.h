#pragma once

#include <QString>
#include <QStringList>

/// What the command line asks for, as `quillbox-cli <command> [<folder>] [options]` gives it.
struct CliArguments
{
    enum class Command
    {
        None,
        Encrypt,
        Decrypt,
        Hide,
        Show,
        List,
        Complete,
        Status,
    };

    Command command = Command::None;
    /// The folder as given (still relative, as typed); empty for list and complete.
    QString folder;
    /// The password is the first line of standard input (one per interrupted command for complete).
    bool passwordStdin = false;
    /// Decrypt: remove the folder's row without asking when its folder or files are gone.
    bool forget = false;
    bool help = false;
    bool version = false;
    /// Why the arguments are wrong; empty when they are not.
    QString error;

    /// Reads the arguments after the program's name.
    [[nodiscard]] static CliArguments parse(const QStringList& arguments);

    /// The folder made absolute against the working directory and cleaned, as the folder dialog gives a path: forward
    /// slashes, no "." or "..", no slash at the end, links left as they are.
    [[nodiscard]] static QString absoluteFolder(const QString& folder);
};
