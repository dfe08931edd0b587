// Portpeek: read and write the byte registers of I/O cards by hand.
#include "MainUnit.h"

#include "ui/exceptionreport.h"
#include "ui/placement.h"

#include <QApplication>
#include <QScreen>

#include <memory>

namespace {
// Outer size of the window, frame included, that the centring is made for.
constexpr QSize OuterSize(201, 748);
} // namespace

int main(int argc, char *argv[])
{
    const QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.portpeek.Portpeek"));
    std::unique_ptr<TMainForm> form;
    try {
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
        if (const QScreen *screen = QGuiApplication::primaryScreen(); screen != nullptr)
            form->move(ui::ScreenCenter(screen->geometry(), OuterSize));
        form->show();
    } catch (const std::exception &error) {
        ui::ShowException(error);
        return 1;
    }
    return QApplication::exec();
}
