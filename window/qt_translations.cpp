/*
 * Makes Russian the default locale and installs Qt's Russian catalogue, reporting whether the
 * catalogue loaded.
 */
#include "window/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace larvesta {

bool InstallQtTranslations(QCoreApplication& application) {
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    auto* translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        // A translator that did not load or install is deleted rather than left parented to the
        // application.
        delete translator;
        return false;
    }
    return true;
}

}  // namespace larvesta
