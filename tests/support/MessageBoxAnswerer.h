#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

// Answers every message box that appears while it lives, recording what it showed. It polls from a timer, so it
// also finds boxes that run their own event loop (QMessageBox::warning and friends) and boxes without a parent.
class MessageBoxAnswerer : public QObject
{
public:
    struct Box
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    MessageBoxAnswerer()
    {
        connect(&timer, &QTimer::timeout, this, &MessageBoxAnswerer::answerVisibleBoxes);
        timer.start(10);
    }

    // Optional: decides which button to press for a box (default: OK, or the box's escape button).
    std::function<QAbstractButton*(QMessageBox*)> chooseButton;

    QList<Box> boxes;

private:
    void answerVisibleBoxes()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget* window : windows) {
            auto* box = qobject_cast<QMessageBox*>(window);
            if (!box || !box->isVisible()) {
                continue;
            }
            boxes.append({box->icon(), box->windowTitle(), box->text()});
            QAbstractButton* button = chooseButton ? chooseButton(box) : nullptr;
            if (!button) {
                button = box->button(QMessageBox::Ok);
            }
            if (!button) {
                button = box->escapeButton();
            }
            if (button) {
                button->click();
            } else {
                box->reject();
            }
        }
    }

    QTimer timer;
};
