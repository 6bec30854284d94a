// larvesta: the window program.
#include <QApplication>

#include "window/form1.h"
#include "window/qt_translations.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("larvesta"));
    larvesta::InstallQtTranslations(application);

    larvesta::Form1 window;
    window.show();
    return QApplication::exec();
}
