// larvesta: the window program.
#include <QApplication>

#include "window/form1.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("larvesta"));

    larvesta::Form1 window;
    window.show();
    return QApplication::exec();
}
