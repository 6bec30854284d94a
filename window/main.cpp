// larvesta: the window program.
//
//   larvesta [BILL]   BILL, when given, goes into the bill's box (the desktop
//                     passes the file a user opened with the program).
#include <QApplication>
#include <QFileInfo>

#include "window/form1.h"
#include "window/qt_translations.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("larvesta"));
    // Lets Wayland task bars find the menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("ru.kervalon.Larvesta"));
    larvesta::InstallQtTranslations(application);

    larvesta::Form1 window;
    // The dialogs too carry the program's icon.
    QApplication::setWindowIcon(window.windowIcon());
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() > 1 && !arguments.at(1).isEmpty()) {
        window.OpenBill(QFileInfo(arguments.at(1)).absoluteFilePath());
    }
    window.show();
    return QApplication::exec();
}
