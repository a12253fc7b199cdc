#pragma once

#include <QStringList>

/// The command line, `quillbox-cli`: encrypts, decrypts, hides and shows folders, lists the encrypted ones, completes
/// interrupted commands and tells how a listed folder's files stand, on the same registry "Mdata" in the working
/// directory, under the same single-copy lock and with the same checks as the window. Messages are the program's own,
/// to standard output on success and to standard error otherwise; progress goes to standard error.
namespace CliProgram {

/// Exit codes.
enum Exit
{
    Done = 0,
    Failed = 1,     ///< refused, failed, cancelled, or only partly done
    WrongUsage = 2, ///< arguments that make no command (the usage is printed)
};

/// Runs the command the arguments (after the program's name) ask for; returns the exit code. Needs a
/// QCoreApplication.
[[nodiscard]] int run(const QStringList& arguments);

/// The text of --help.
[[nodiscard]] QString usage();

} // namespace CliProgram
