// The per-user settings: the paths of the bill and the address list and the
// mail fields, kept between starts of the program under organisation and
// application "Kervalon", group "Options". Values come back exactly as written.
#pragma once

#include <QString>

namespace larvesta {

// The text stored under `key`, or an empty text when there is none.
[[nodiscard]] QString ReadSetting(const QString& key);

// Stores `value` under `key`, replacing what was there. False when the store
// could not be written.
bool WriteSetting(const QString& key, const QString& value);

}  // namespace larvesta
