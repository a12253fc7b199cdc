#pragma once

#include <QMessageBox>

/// A message box for texts that name the user's files and folders.
///
/// Plain text, so that a name with "<" in it is not taken for markup; modal to its window only, so that the tray
/// menu stays usable while it is up; and sized for the screen: a line too long for it (a deep path) is shortened in
/// the middle with "…", and the whole text is then kept, selectable, in the box's details.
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

    static constexpr qsizetype longestLine = 240;
    static constexpr qsizetype longestRun = 40;
};
