/*
 * Opens a modal file dialog in the folder of the current path, using an all-files filter when none
 * is given; an empty result means the user cancelled.
 */
#include "window/file_chooser.h"

#include <QFileDialog>

#include "core/paths.h"

namespace larvesta {

QString OpenFileName(QWidget* owner, const QString& title, const QString& filter, const QString& currentPath) {
    const QString folder = QString::fromStdString(GetFilePath(currentPath.toStdString(), false));
    const QString types = filter.isEmpty() ? QStringLiteral("Все файлы (*)") : filter;
    return QFileDialog::getOpenFileName(owner, title, folder, types);
}

}  // namespace larvesta
