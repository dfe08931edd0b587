// The application title: the program file's name, as the system shows it to
// the user in error boxes.
#pragma once

#include <QString>

namespace ui {

// Drops the folder, cuts at the first period and lower-cases all but the first
// character: "/opt/x/PORTPEEK.beta" gives "Portpeek".
QString TitleFromPath(const QString &path);

// The title made from the running program file; needs a QCoreApplication.
QString ApplicationTitle();

} // namespace ui
