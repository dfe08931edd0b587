// An integer carried by a control, so that one handler shared by several
// like controls can tell which of them raised the event.
#pragma once

#include <QObject>
#include <QVariant>

namespace ui {

inline void SetTag(QObject &object, int tag)
{
    object.setProperty("Tag", tag);
}

// The control's tag; 0 for an object that carries none.
inline int Tag(const QObject &object)
{
    return object.property("Tag").toInt();
}

} // namespace ui
