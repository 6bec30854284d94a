// The request of one run, made the same way by the window and the command
// line: the stored settings as text, with what the front end sets for this run
// over them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/subscriber_file.h"
#include "run/run.h"

namespace larvesta {

// The settings a run reads, as the settings store keeps them: text, untrimmed
// and unchecked.
struct StoredSettings {
    std::string sender;
    std::string server;
    std::string login;
    std::string subject;
    std::string mailText;
    std::string mailsPerMinute;
    std::string testTo;
    std::string fileFormat;
    std::string trustedServerKey;
};

// The stored settings, each read by `read` under its key.
[[nodiscard]] StoredSettings StoredSettingsFrom(const std::function<std::string(const std::string& key)>& read);

// What the front end sets for this run; a field left empty is taken from the
// stored settings.
struct RunOverrides {
    std::string billPath;
    std::string listPath;
    // Without mail the request carries no mail fields and no mail policy.
    bool mailOn = true;
    std::optional<std::string> sender;
    std::optional<std::string> server;
    std::optional<std::string> login;
    std::optional<std::string> password;
    std::optional<std::string> subject;
    std::optional<std::string> mailsPerMinute;
    std::optional<std::string> testTo;
    std::optional<std::string> fileFormat;
    // A key fingerprint ("sha256//...") trusted for this run's server, in
    // place of the stored trusted key.
    std::optional<std::string> trustServerKey;
    bool resendAll = false;
};

// The largest limit of mails per minute that a run takes.
inline constexpr int kMostMailsPerMinute = 100'000;

// The limit of mails per minute in `text`: a whole number from 0 to
// kMostMailsPerMinute, spaces around it ignored. Any other text counts as no
// limit (0).
[[nodiscard]] int MailsPerMinuteFrom(std::string_view text);
// The test address in `text` without the spaces around it; empty: no test run.
[[nodiscard]] std::string TestToFrom(std::string_view text);
// The file format named by `text`; a name that is neither counts as the text format.
[[nodiscard]] FileFormat FileFormatFrom(std::string_view text);

// The request of a run with `overrides` over `settings`. Its inputs are not
// checked here: CheckRunInputs does that.
[[nodiscard]] RunRequest RunRequestFrom(const StoredSettings& settings, const RunOverrides& overrides);

}  // namespace larvesta
