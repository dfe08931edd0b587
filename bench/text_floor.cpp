// The text floor of the start-up benchmark: a Qt window of Portpeek's size
// that shows a single button, and so pays the font start-up that any window
// with text pays. Portpeek's start-up is measured against it.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

int main(int argc, char **argv)
{
    const QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Floor"));
    window.resize(193, 721);
    QPushButton button(QStringLiteral("0>"), &window);
    button.setGeometry(10, 31, 24, 24);
    window.show();
    return QApplication::exec();
}
