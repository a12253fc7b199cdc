#pragma once

#include "commands/CommandMessages.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"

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

/// Opens the registry file (RegistryDatabase::open): false, with the program's message on standard error, when it
/// cannot be used.
[[nodiscard]] bool openRegistry(const QString& fileName);

/// What the program says at the end of a command: its message, and whether the command is done (exit code 0; the
/// message then goes to standard output).
struct Report
{
    CommandMessage message;
    bool done = false;
};

/// At the end of an encryption or decryption of `path` (for EncryptedFilesMissing only the refusal, not the question
/// whether to forget the folder): with the hint to `complete` where the command stays recorded.
[[nodiscard]] Report reportOf(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome, const QString& path);

/// At the end of the completion of an interrupted command.
[[nodiscard]] Report reportOfCompletion(const CommandRecovery::Interrupted& command,
                                        const FolderCommand::Outcome& outcome);

/// Shows the report where it belongs; returns its exit code.
[[nodiscard]] int show(const Report& report);

/// The text of --help.
[[nodiscard]] QString usage();

} // namespace CliProgram
