// The per-user settings: the paths of the bill and the address list, the mail
// fields and the options, kept between starts of the program under
// organisation and application "Kervalon", group "Options", by the keys of
// settings/setting_keys.h. Values come back exactly as written.
//
// The SMTP password never goes into the settings file: it has functions of
// its own that keep it in the user's keychain (Secret Service, KWallet, the
// macOS or Windows store). Where no keychain answers, the password is simply
// not remembered: it reads back as none and nothing is reported. A build
// without QtKeychain (possible only without the window) has no keychain at
// all, so every password reads back as none there.
#pragma once

#include <QString>
#include <optional>

namespace larvesta {

// The text stored under `key`, or an empty text when there is none.
[[nodiscard]] QString ReadSetting(const QString& key);

// Stores `value` under `key`, replacing what was there. False when the
// settings file could not be written.
bool WriteSetting(const QString& key, const QString& value);

// The password from the keychain, or nothing when none is stored or no
// keychain answers.
[[nodiscard]] std::optional<QString> ReadPassword();

// Keeps `password` in the keychain, replacing the one there; an empty text
// deletes the entry. False when the keychain could not be written.
bool WritePassword(const QString& password);

// How many calls this process has made to the keychain so far (reads, writes
// and deletions alike), so that a step can be seen to leave it alone: a call
// can open the desktop's own dialogs, such as one that creates a keyring.
[[nodiscard]] int KeychainCallCount();

}  // namespace larvesta
