#include "ui/PlainTextBox.h"

#include <QStringList>

namespace {

const QChar ellipsis(0x2026);

QString middleElided(const QString& text, qsizetype atMost)
{
    if (text.size() <= atMost) {
        return text;
    }
    const qsizetype head = (atMost - 1) / 2;
    const qsizetype tail = atMost - 1 - head;
    return text.left(head) + ellipsis + text.right(tail);
}

// Where a line of a label may wrap: spaces, the separators of a path, and CJK text, which wraps between any two
// characters.
bool wrapsAfter(QChar c)
{
    return c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() >= 0x2E80;
}

QString withShortRuns(const QString& line)
{
    QString out;
    QString run;
    for (const QChar c : line) {
        if (wrapsAfter(c)) {
            out += middleElided(run, PlainTextBox::longestRun) + c;
            run.clear();
        } else {
            run += c;
        }
    }
    return out + middleElided(run, PlainTextBox::longestRun);
}

} // namespace

PlainTextBox::PlainTextBox(Icon icon,
                           const QString& title,
                           const QString& text,
                           StandardButtons buttons,
                           QWidget* parent)
    : QMessageBox(icon, title, QString(), buttons, parent)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // An application-modal box would also block the tray icon's own window, and with it the tray menu.
    if (parent != nullptr) {
        setWindowModality(Qt::WindowModal);
    }
    const QString shown = shortened(text);
    setText(shown);
    if (shown != text) {
        setDetailedText(text);
    }
}

void PlainTextBox::inform(QWidget* parent, Icon icon, const QString& title, const QString& text)
{
    PlainTextBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

QString PlainTextBox::shortened(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        line = middleElided(withShortRuns(line), longestLine);
    }
    return lines.join(QLatin1Char('\n'));
}
