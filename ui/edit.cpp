/*
 * Sets the box's height from its size hint once it is polished and after font or style changes.
 */
#include "edit.h"

#include <QEvent>

namespace ui {

TEdit::TEdit(QWidget *parent) : QLineEdit(parent) {}

void TEdit::changeEvent(QEvent *event)
{
    // The base class goes first so that the size hint reflects the change.
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        FitHeight();
}

bool TEdit::event(QEvent *event)
{
    const bool handled = QLineEdit::event(event);
    if (event->type() == QEvent::Polish)
        FitHeight();
    return handled;
}

void TEdit::FitHeight()
{
    resize(width(), sizeHint().height());
}

} // namespace ui
