#include "ui/Widget.h"

Widget::Widget(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Quillbox"));
    setFixedSize(560, 366);
}

Widget::~Widget() = default;
