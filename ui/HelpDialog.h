#pragma once

#include <QDialog>

QT_BEGIN_NAMESPACE
namespace Ui {
class HelpDialog;
}
QT_END_NAMESPACE

/// The user guide: help.html from the executable's directory, shown read-only in a dialog of fixed size (1024 x 768,
/// or less where the screen's available area is smaller).
class HelpDialog : public QDialog
{
    Q_OBJECT

public:
    /// Reads the guide once, now; a guide that cannot be read leaves the window empty, without a message.
    explicit HelpDialog(QWidget* parent = nullptr);
    ~HelpDialog() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::HelpDialog* ui;
};
