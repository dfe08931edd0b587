/*
 * Turns an exception into text and shows it in a modal box, passing it through ExceptionMessage()
 * and then ReportText().
 */
#include "exceptionreport.h"

#include "apptitle.h"
#include "exceptions.h"

#include <QApplication>
#include <QMessageBox>

#include <new>

namespace ui {

QString ReportText(const QString &message)
{
    // Compares character codes: a letter or digit gets a period, "," and ")" do not.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ExceptionMessage(const std::exception &error)
{
    // Takes the QString directly, because what() returns UTF-8 here while the last line decodes
    // the local encoding.
    if (const auto *own = dynamic_cast<const Exception *>(&error))
        return own->Message();
    if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr)
        return QStringLiteral("Out of memory");
    return QString::fromLocal8Bit(error.what());
}

void ShowException(const std::exception &error)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), ReportText(ExceptionMessage(error)),
                    QMessageBox::Ok, QApplication::activeWindow());
    // The message quotes what the user typed or the driver named: never markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace ui
