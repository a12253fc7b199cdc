#pragma once

#include <QMessageBox>

/// A message box for texts that name the user's files and folders.
///
/// Plain text, so that a name with "<" in it is not taken for markup; modal to its window only, so that the tray
/// menu stays usable while it is up; and sized for the screen: a line too long for it (a deep path) is shortened in
/// the middle with "…", and the whole text is then kept, selectable, in the box's details. A box that would still be
/// taller than the screen's available area (a small screen, a large scale) shows as much of its text as fits, then
/// "……", and the whole text in its details; it is kept inside that area, its details open or not.
class PlainTextBox : public QMessageBox
{
    Q_OBJECT

public:
    PlainTextBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons, QWidget* parent);

    /// Shows a box with OK over `parent` and waits until it is answered.
    static void inform(QWidget* parent, Icon icon, const QString& title, const QString& text);

    /// The text as the box shows it: each line at most `longestLine` characters, each run of characters that cannot
    /// be wrapped (no space, slash or CJK character in it) at most `longestRun`.
    [[nodiscard]] static QString shortened(const QString& text);

    /// The size a window's inside may take on the screen of `near` (the primary screen without it): the screen's
    /// available area less room for the window's frame and title bar, which are not known before it is shown.
    [[nodiscard]] static QSize roomOnScreen(const QWidget* near);

    /// Where a window with the frame `frame` goes so that it lies inside the available area of the screen of `near`
    /// (as far as it can): its own place where it already does.
    [[nodiscard]] static QPoint placedOnScreen(QRect frame, const QWidget* near);

    static constexpr qsizetype longestLine = 240;
    static constexpr qsizetype longestRun = 40;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shortens the shown text until the box, with its details open, fits the screen's available area.
    void fitToScreen();
    // Moves the box into the screen's available area.
    void keepOnScreen();

    QString wholeText;
};
