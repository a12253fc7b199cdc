#pragma once

#include <QPushButton>
#include <QTest>

// Presses a command button of the main window and waits until the command it began is over, its last box answered:
// the window runs its commands off its own thread, with its command buttons disabled until then. False when it does
// not end within `timeoutMs`.
[[nodiscard]] inline bool pressAndWait(QPushButton* button, int timeoutMs = 300000)
{
    button->click();
    return QTest::qWaitFor([button] { return button->isEnabled(); }, timeoutMs);
}
