// The baseline for the start-up benchmark: a bare Qt window of Portpeek's
// size, with nothing in it.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    const QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(193, 721);
    window.show();
    return QApplication::exec();
}
