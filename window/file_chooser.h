// The file-open dialog behind the two "..." buttons of the window.
#pragma once

#include <QString>

class QWidget;

namespace larvesta {

// Shows a modal file-open dialog owned by `owner`, with `title` and one file
// type `filter` ("Description (*.ext)"; empty: all files), opening in the
// folder of `currentPath` (the dialog's own default place when that is empty).
// Gives the chosen file's full path, or an empty text when the user cancelled.
[[nodiscard]] QString OpenFileName(QWidget* owner, const QString& title, const QString& filter,
                                   const QString& currentPath);

}  // namespace larvesta
