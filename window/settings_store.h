// The per-user settings: the paths of the bill and the address list and the
// mail fields, kept between starts of the program under organisation and
// application "Kervalon", group "Options". Values come back exactly as written.
//
// The SMTP password ("PW") is the one exception: it goes to the user's
// keychain (Secret Service, KWallet, the macOS or Windows store) and never into
// the settings file. Where no keychain answers, the password is simply not
// remembered: it reads back empty and nothing is reported.
#pragma once

#include <QString>
#include <optional>

namespace larvesta {

// The key under which the window keeps the SMTP password.
inline constexpr auto kPasswordKey = "PW";

// The text stored under `key`, or an empty text when there is none.
[[nodiscard]] QString ReadSetting(const QString& key);

// Stores `value` under `key`, replacing what was there. False when the store
// (for "PW": the keychain) could not be written.
bool WriteSetting(const QString& key, const QString& value);

// The password from the keychain, or nothing when none is stored or no
// keychain answers.
[[nodiscard]] std::optional<QString> ReadKeychainPassword();

// How many calls this process has made to the keychain so far (reads, writes
// and deletions alike), so that a step can be seen to leave it alone: a call
// can open the desktop's own dialogs, such as one that creates a keyring.
[[nodiscard]] int KeychainCallCount();

}  // namespace larvesta
