#include "ui/PlainTextBox.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStringList>

namespace {

const QChar ellipsis(0x2026);

// Room for a frame and a title bar (about 30 px on Windows 10 and 11 at any scale), unknown until a window is shown.
const QSize frameAllowance(16, 48);
// The details' text area is 100 px high, below the buttons, with the layout's spacing.
constexpr int detailsAllowance = 130;

QScreen* screenOf(const QWidget* widget)
{
    QScreen* screen = widget != nullptr ? widget->screen() : nullptr;
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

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
    wholeText = text;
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

QSize PlainTextBox::roomOnScreen(const QWidget* near)
{
    return screenOf(near)->availableGeometry().size() - frameAllowance;
}

void PlainTextBox::showEvent(QShowEvent* event)
{
    // QMessageBox sizes itself here, to its text and the screen's width.
    QMessageBox::showEvent(event);
    fitToScreen();
    keepOnScreen();
}

void PlainTextBox::resizeEvent(QResizeEvent* event)
{
    QMessageBox::resizeEvent(event);
    // Opening the details makes the box taller, downwards.
    if (isVisible()) {
        keepOnScreen();
    }
}

void PlainTextBox::fitToScreen()
{
    const QSize room = roomOnScreen(this);
    const auto roomHeight = [&] { return room.height() - (detailedText().isEmpty() ? 0 : detailsAllowance); };
    if (height() <= roomHeight()) {
        return;
    }
    // First the width the screen offers (a message box keeps to half of it), then as many characters as fit.
    if (auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setMinimumWidth(qMax(label->minimumWidth(), qMin(room.width() - 120, 480)));
    }
    const QString shown = text();
    setText(shown);
    if (height() <= roomHeight()) {
        return;
    }
    if (detailedText().isEmpty()) {
        setDetailedText(wholeText);
    }
    const QString more = QStringLiteral("\n……（完整内容见详情）");
    const auto prefix = [&](qsizetype length) {
        QString head = shown.left(length);
        // At the end of a line where one is near, so that no name is cut in two.
        const qsizetype lineEnd = head.lastIndexOf(QLatin1Char('\n'));
        if (lineEnd > length / 2) {
            head.truncate(lineEnd);
        }
        return head + more;
    };
    qsizetype fits = 0;
    qsizetype tooLong = shown.size();
    while (tooLong - fits > 1) {
        const qsizetype middle = (fits + tooLong) / 2;
        setText(prefix(middle));
        if (height() <= roomHeight()) {
            fits = middle;
        } else {
            tooLong = middle;
        }
    }
    setText(prefix(fits));
}

QPoint PlainTextBox::placedOnScreen(QRect frame, const QWidget* near)
{
    const QRect free = screenOf(near)->availableGeometry();
    frame.moveRight(qMin(frame.right(), free.right()));
    frame.moveBottom(qMin(frame.bottom(), free.bottom()));
    frame.moveLeft(qMax(frame.left(), free.left()));
    frame.moveTop(qMax(frame.top(), free.top()));
    return frame.topLeft();
}

void PlainTextBox::keepOnScreen()
{
    const QPoint placed = placedOnScreen(frameGeometry(), this);
    if (placed != frameGeometry().topLeft()) {
        move(placed);
    }
}
