/*
 * Turns the walk's reports into text on standard error. start() resets the stage, show() folds a
 * report into the label, the disk note and the permille, and both end in draw(), which picks the
 * redrawn bar or plain lines. drawnWidth remembers how many columns the bar's line occupies, so
 * that clearLine() and the next drawing can blank what is left of it.
 */
#include "cli/ProgressDisplay.h"

#include "cli/Console.h"
#include "commands/CommandMessages.h"
#include "platform/NativeSpace.h"
#include "platform/Terminal.h"

namespace {

// The bar is redrawn at most this often; a terminal over a slow link would otherwise lag behind the walk.
constexpr qint64 redrawIntervalMs = 100;
// As the progress dialog reads the system's count of data still to be written.
constexpr qint64 diskCountIntervalMs = 500;
constexpr int barWidth = 24;

// Columns the text takes on a terminal: Chinese characters take two.
int columnsOf(const QString& text)
{
    // An estimate per UTF-16 unit: "解密 50%" gives 4 + 1 + 3 = 8 columns.
    int columns = 0;
    for (const QChar c : text) {
        columns += c.unicode() >= 0x1100 ? 2 : 1;
    }
    return columns;
}

} // namespace

ProgressDisplay::ProgressDisplay(bool onTerminal) : terminal(onTerminal) {}

// shownLabel is kept: without a terminal, a stage starting under the label last printed adds no
// second line.
void ProgressDisplay::start(const QString& text)
{
    label = text;
    direction.reset();
    finishing = false;
    diskNote.clear();
    permille = -1;
    done = 0;
    total = 0;
    shownPercent = -1;
    draw(true);
}

void ProgressDisplay::show(const JournaledWalk::Report& report)
{
    bool changed = false;
    // The first report leaves start()'s label alone, which already fits a completion that begins
    // as a pass back.
    if (!direction || *direction != report.direction) {
        // A change after the first report is a pass back beginning.
        if (direction) {
            label = passBackLabel(report.direction);
            changed = true;
        }
        direction = report.direction;
    }
    if (report.phase == JournaledWalk::Phase::WaitingForDisk) {
        // An empty note is filled at once when a wait begins; after that the interval limits how
        // often the system is asked.
        if (!sinceDiskCount.isValid() || sinceDiskCount.elapsed() >= diskCountIntervalMs || diskNote.isEmpty()) {
            const QString before = diskNote;
            diskNote = diskWaitNote(systemDataToWrite());
            sinceDiskCount.start();
            changed = changed || diskNote != before;
        }
    } else if (!diskNote.isEmpty()) {
        diskNote.clear();
        changed = true;
    }
    if (report.phase == JournaledWalk::Phase::Finishing && !finishing) {
        finishing = true;
        label = finishingLabel();
        changed = true;
    }
    // Bytes are preferred to file counts; a walk with nothing to do counts as complete. 3 of 8
    // files give 375: 37% and 9 of the bar's 24 marks.
    if (report.bytesTotal > 0) {
        permille = static_cast<int>(report.bytesDone * 1000 / report.bytesTotal);
    } else if (report.total > 0) {
        permille = static_cast<int>(report.done * 1000 / report.total);
    } else {
        permille = 1000;
    }
    done = report.done;
    total = report.total;
    draw(changed);
}

void ProgressDisplay::note(const QString& text)
{
    clearLine();
    Console::write(text + QLatin1Char('\n'), true);
    draw(true);
}

void ProgressDisplay::finish()
{
    clearLine();
}

void ProgressDisplay::clearLine()
{
    if (terminal && drawnWidth > 0) {
        Console::write(QLatin1Char('\r') + QString(drawnWidth, QLatin1Char(' ')) + QLatin1Char('\r'), true);
        drawnWidth = 0;
    }
}

void ProgressDisplay::draw(bool force)
{
    const QString shownText = diskNote.isEmpty() ? label : label + QLatin1Char(' ') + diskNote;
    const int percent = permille < 0 ? -1 : permille / 10;
    if (!terminal) {
        // A new label is printed at any percent and restarts the comparison there, so a pass back
        // may count from a lower figure.
        if (shownText == shownLabel && (percent <= shownPercent || percent < 0)) {
            return;
        }
        QString line = shownText;
        if (percent >= 0) {
            line += QStringLiteral(" %1%（%2/%3 个文件）").arg(percent).arg(done).arg(total);
        }
        Console::write(line + QLatin1Char('\n'), true);
        shownLabel = shownText;
        shownPercent = percent;
        return;
    }
    if (!force && sinceDrawn.isValid() && sinceDrawn.elapsed() < redrawIntervalMs) {
        return;
    }
    sinceDrawn.start();
    QString line = shownText;
    if (permille >= 0) {
        const int filled = permille * barWidth / 1000;
        line += QStringLiteral(" [") + QString(filled, QLatin1Char('#')) +
                QString(barWidth - filled, QLatin1Char('-')) + QStringLiteral("] ") +
                QStringLiteral("%1% %2/%3").arg(percent, 3).arg(done).arg(total);
    }
    // Kept within the terminal's width: a line that wraps could not be redrawn in place.
    const int available = Terminal::columns() > 1 ? Terminal::columns() - 1 : 79;
    // Cutting from the right gives up the counts first and the label last.
    while (columnsOf(line) > available && !line.isEmpty()) {
        line.chop(1);
    }
    const int width = columnsOf(line);
    // Spaces cover the tail of a longer earlier line: after 60 columns, a line of 52 gets 8.
    Console::write(QLatin1Char('\r') + line + QString(qMax(0, drawnWidth - width), QLatin1Char(' ')), true);
    drawnWidth = qMax(width, drawnWidth);
}
