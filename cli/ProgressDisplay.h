#pragma once

#include "cipher/JournaledWalk.h"

#include <QElapsedTimer>
#include <QString>

#include <optional>

/// A command's progress on standard error: on a terminal one line with a bar, redrawn in place a few times a second;
/// otherwise (a file, a pipe, a scheduled task's log) plain lines, one per percent at most, and one for each new label.
class ProgressDisplay
{
public:
    /// `onTerminal`: standard error is a terminal.
    explicit ProgressDisplay(bool onTerminal);

    /// Begins a stage under `label` (the check, a walk), with no progress yet.
    void start(const QString& label);

    /// Where the walk stands; the label follows the pass (a pass back), the wait for the disk and the finishing.
    void show(const JournaledWalk::Report& report);

    /// A line of its own above the bar (a note about a cancel), the bar drawn again below it.
    void note(const QString& text);

    /// Clears the bar, so that what follows starts on a line of its own.
    void finish();

private:
    void draw(bool force);
    void clearLine();

    bool terminal = false;
    QString label;
    QString diskNote;
    std::optional<JournaledWalk::Direction> direction;
    bool finishing = false;
    int permille = -1; // of the pass; -1 before any report
    qsizetype done = 0;
    qsizetype total = 0;
    int shownPercent = -1; // what the last plain line said
    QString shownLabel;    // the label of the last plain line
    int drawnWidth = 0;    // columns of the bar's line on the terminal
    QElapsedTimer sinceDrawn;
    QElapsedTimer sinceDiskCount;
};
