// Qt's own texts in the window's language: the file dialogs, the standard
// buttons of message boxes, the context menus of the text boxes.
#pragma once

class QCoreApplication;

namespace larvesta {

// Loads Qt's Russian catalogue ("qtbase_ru" from Qt's translations folder)
// into `application`, which owns it, and makes Russian the default locale, so
// that dates and sizes in the file dialogs read the same way. Russian whatever
// the desktop's language, since the window's own texts are Russian. False
// when the catalogue is not installed; Qt's texts then stay English.
bool InstallQtTranslations(QCoreApplication& application);

}  // namespace larvesta
