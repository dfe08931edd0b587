/*
 * Derives the title from the program's path by plain text operations.
 */
#include "apptitle.h"

#include <QCoreApplication>

namespace ui {

QString TitleFromPath(const QString &path)
{
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (const auto period = name.indexOf(QLatin1Char('.')); period >= 0)
        name.truncate(period);
    // front() must not be called on an empty string, which "/x/.hidden" leaves.
    if (name.isEmpty())
        return name;
    return name.front() + name.mid(1).toLower();
}

QString ApplicationTitle()
{
    return TitleFromPath(QCoreApplication::applicationFilePath());
}

} // namespace ui
