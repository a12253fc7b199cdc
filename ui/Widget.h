#pragma once

#include "registry/FolderRegistry.h"

#include <QWidget>

/// The main window.
class Widget : public QWidget
{
    Q_OBJECT

public:
    explicit Widget(QWidget* parent = nullptr);
    ~Widget() override;

private:
    FolderRegistry registry;
};
