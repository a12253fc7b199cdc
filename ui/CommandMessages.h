#pragma once

#include "ui/FolderCommand.h"

#include <QString>

/// What the main window tells the user when a folder command does not complete.
struct CommandMessage
{
    enum class Severity
    {
        Warning,
        Critical
    };
    Severity severity = Severity::Warning;
    QString title;
    QString text;
};

/// The box for an outcome other than Completed.
[[nodiscard]] CommandMessage messageForOutcome(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome);
