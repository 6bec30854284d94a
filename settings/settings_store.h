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
#include <functional>
#include <memory>
#include <optional>

namespace larvesta {

// The text stored under `key`, or an empty text when there is none.
[[nodiscard]] QString ReadSetting(const QString& key);

// Stores `value` under `key`, replacing what was there. False when the
// settings file could not be written.
bool WriteSetting(const QString& key, const QString& value);

// The password from the keychain, or nothing when none is stored or no
// keychain answers within 10 s. Waits for the answer: for the command line,
// which has no window to keep responsive.
[[nodiscard]] std::optional<QString> ReadPassword();

// Keeps `password` in the keychain, replacing the one there; an empty text
// deletes the entry. False when the keychain could not be written or did not
// answer within 10 s. Waits for the answer, as ReadPassword does.
bool WritePassword(const QString& password);

// A keychain request under way. Its answer comes through the event loop of
// the thread that started it; a keychain may take any time to answer, or
// never answer (a desktop that asks the user to create a keyring first).
// Dropping the request abandons it: no answer is delivered any more, and the
// keychain's job, which cannot be called back once sent, frees itself
// whenever the keychain answers. A build without a keychain answers (none,
// false) before it hands the request out.
class KeychainRequest {
  public:
    virtual ~KeychainRequest() = default;
    // True until the answer has been delivered.
    [[nodiscard]] virtual bool Open() const = 0;
};

// Starts reading the password; `answered` gets it, or nothing when none is
// stored or the keychain failed.
[[nodiscard]] std::unique_ptr<KeychainRequest> StartReadingPassword(
    std::function<void(std::optional<QString>)> answered);

// Starts keeping `password` (an empty text deletes the entry); `answered`
// gets whether the keychain took it.
[[nodiscard]] std::unique_ptr<KeychainRequest> StartWritingPassword(const QString& password,
                                                                    std::function<void(bool)> answered);

// How many calls this process has made to the keychain so far (reads, writes
// and deletions alike), so that a step can be seen to leave it alone: a call
// can open the desktop's own dialogs, such as one that creates a keyring.
[[nodiscard]] int KeychainCallCount();

}  // namespace larvesta
