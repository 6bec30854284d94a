/*
 * Builds the request of one run from the stored settings text and the front end's overrides for
 * this run. For each field the override is taken when set, and the stored text otherwise. The
 * number, the test address and the format are then parsed from that text. RunRequestFrom always
 * fills the bill, the list and the format; it fills the mail fields and the mail policy only when
 * mail is on.
 */
#include "run/run_request.h"

#include "core/setting_keys.h"
#include "core/text.h"
#include "mail/mail_message.h"
#include "mail/mail_sender.h"

namespace larvesta {

StoredSettings StoredSettingsFrom(const std::function<std::string(const std::string& key)>& read) {
    StoredSettings settings;
    settings.sender = read(setting_key::kSender);
    settings.server = read(setting_key::kServer);
    settings.login = read(setting_key::kLogin);
    settings.subject = read(setting_key::kSubject);
    settings.mailText = read(setting_key::kMailText);
    settings.mailsPerMinute = read(setting_key::kMailsPerMinute);
    settings.testTo = read(setting_key::kTestTo);
    settings.fileFormat = read(setting_key::kFileFormat);
    settings.trustedServerKey = read(setting_key::kTrustedServerKey);
    return settings;
}

int MailsPerMinuteFrom(std::string_view text) {
    text = TrimSpaces(text);
    // Nine digits at most: the number fits an int before it is compared.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    // Whitespace is trimmed and only digits pass, so " 250 " gives 250 while "-5", "1e3" or ""
    // give 0 before any conversion.
    const int value = std::stoi(std::string(text));
    // A value above the cap, such as 200000, also falls to 0, which means no limit.
    return value <= kMostMailsPerMinute ? value : 0;
}

std::string TestToFrom(std::string_view text) { return std::string(TrimSpaces(text)); }

FileFormat FileFormatFrom(std::string_view text) { return ParseFormatName(text).value_or(FileFormat::Text); }

RunRequest RunRequestFrom(const StoredSettings& settings, const RunOverrides& overrides) {
    RunRequest request;
    request.billPath = overrides.billPath;
    request.listPath = overrides.listPath;
    // The format is settled even when mail is off.
    request.fileFormat = FileFormatFrom(overrides.fileFormat.value_or(settings.fileFormat));
    // Without mail, the server is never parsed and the mail fields and policy keep their defaults.
    if (!overrides.mailOn) return request;
    request.mail.sender = overrides.sender.value_or(settings.sender);
    request.mail.server = overrides.server.value_or(settings.server);
    request.server = ParseMailServer(request.mail.server);
    request.mail.login = overrides.login.value_or(settings.login);
    // The password has no stored setting; without an override it stays empty.
    request.mail.password = overrides.password.value_or(std::string());
    request.mail.subject = overrides.subject.value_or(settings.subject);
    // The mail text has no override and always comes from the stored settings.
    request.mail.text = settings.mailText;
    request.mailPolicy.mailsPerMinute = MailsPerMinuteFrom(overrides.mailsPerMinute.value_or(settings.mailsPerMinute));
    request.mailPolicy.testTo = TestToFrom(overrides.testTo.value_or(settings.testTo));
    request.mailPolicy.resendAll = overrides.resendAll;
    // A key given for this run is trusted for this run's server; the stored one only for its own.
    request.mailPolicy.trustedServerKey = settings.trustedServerKey;
    if (overrides.trustServerKey) {
        // A run for no server is refused before the key counts.
        request.mailPolicy.trustedServerKey =
            request.server ? TrustedServerKeyText(request.server.Value(), *overrides.trustServerKey) : std::string();
    }
    return request;
}

}  // namespace larvesta
