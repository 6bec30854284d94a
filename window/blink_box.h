// Drawing the user's eye to a field: the focus moves into it and its
// background flashes red four times. Used instead of a message when an input
// is missing or wrong.
#pragma once

#include <QList>

class QLineEdit;

namespace larvesta {

// Blinks `field`: focus into it, then eight changes between red and its own
// background 0.1 s apart, handling the window's events meanwhile, ending in its
// own colour. With `onlyIfBlank` the field is left alone (no focus, no flash)
// unless its text is empty or spaces only. True when the field was blinked.
bool BlinkBox(QLineEdit* field, bool onlyIfBlank);

// Blinks the first blank field of `fields` and gives true, or gives false when
// none is blank; the fields after the blinked one are not looked at.
bool BlinkBoxes(const QList<QLineEdit*>& fields);

}  // namespace larvesta
