/*
 * Checks that RunRequestFrom builds the same request from the stored settings whether the
 * overrides come from the window, which copies the mail fields out of the settings, or from the
 * command line, which gives only the two file paths. One table test covers how each stored
 * option's text is read; a second shows that values set for the run replace stored ones, and that
 * turning mail off drops every mail field.
 */
#include "run/run_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "core/setting_keys.h"

namespace larvesta {
namespace {

constexpr char kKey[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The settings as the store gives them, read through the front ends' reader.
StoredSettings Stored(std::map<std::string, std::string> values) {
    // operator[] makes any key the map lacks read as an empty string; `values` is captured by
    // reference and lives only for this call.
    return StoredSettingsFrom([&values](const std::string& key) { return values[key]; });
}

// The window: the mail fields are in its boxes, loaded from the settings;
// the options are read from the settings at the start.
RunOverrides WindowOverrides(const StoredSettings& settings) {
    // Only the mail fields are copied, so the rate, test address, format and trusted key still
    // come from the settings, as they do for the command line.
    RunOverrides overrides;
    overrides.billPath = "bill.html";
    overrides.listPath = "list.csv";
    overrides.sender = settings.sender;
    overrides.server = settings.server;
    overrides.login = settings.login;
    overrides.subject = settings.subject;
    return overrides;
}

// The command line with no options beyond the two files.
RunOverrides CommandLineOverrides() {
    RunOverrides overrides;
    overrides.billPath = "bill.html";
    overrides.listPath = "list.csv";
    return overrides;
}

// Every field the two front ends could set differently, compared element by element through tuple
// equality.
auto Fields(const RunRequest& r) {
    return std::tuple(r.billPath, r.listPath, r.mail.sender, r.mail.server, r.mail.login, r.mail.subject, r.mail.text,
                      r.mailPolicy.mailsPerMinute, r.mailPolicy.testTo, r.mailPolicy.resendAll,
                      r.mailPolicy.trustedServerKey, r.fileFormat);
}

// Every stored value gives the same request through both front ends.
TEST(RunRequestTest, BothFrontEndsMakeTheSameRequestOfAStoredValue) {
    // Expected results for one stored value; the other options are expected at 0, empty or Text.
    struct Case {
        const char* key;
        std::string stored;
        int mailsPerMinute;
        std::string testTo;
        FileFormat format;
        std::string trustedKey;
    };
    const std::string trusted = std::string("smtp.firm.ru:587 ") + kKey;
    // Surrounding spaces are trimmed from the rate (" 30" gives 30), but a sign, an inner space or
    // letters give 0, and so does anything past 100000, including a value that overflows. The test
    // address is trimmed and not checked as an address. The format becomes Workbook only on
    // exactly "xlsx", untrimmed; the trusted key passes through as stored.
    const Case cases[] = {
        {setting_key::kMailsPerMinute, "", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "   ", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "0", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "30", 30, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, " 30", 30, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "30  ", 30, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "-5", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "+30", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "3 0", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "100000", 100'000, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "100001", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "99999999999999999999", 0, "", FileFormat::Text, ""},
        {setting_key::kMailsPerMinute, "thirty", 0, "", FileFormat::Text, ""},
        {setting_key::kTestTo, "   ", 0, "", FileFormat::Text, ""},
        {setting_key::kTestTo, "  t@firm.ru ", 0, "t@firm.ru", FileFormat::Text, ""},
        {setting_key::kTestTo, "not an address", 0, "not an address", FileFormat::Text, ""},
        {setting_key::kFileFormat, "xls", 0, "", FileFormat::Text, ""},
        {setting_key::kFileFormat, "xlsx", 0, "", FileFormat::Workbook, ""},
        {setting_key::kFileFormat, " xlsx", 0, "", FileFormat::Text, ""},
        {setting_key::kFileFormat, "pdf", 0, "", FileFormat::Text, ""},
        {setting_key::kTrustedServerKey, trusted, 0, "", FileFormat::Text, trusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=\"" + c.stored + "\"");
        // The tested keys never clash with these base keys, so the case's value is the one stored.
        // The sender's leading space checks that it is kept as typed.
        const StoredSettings settings = Stored({{setting_key::kSender, " boss@firm.ru"},
                                                {setting_key::kServer, "smtp.firm.ru:587"},
                                                {setting_key::kLogin, "boss"},
                                                {setting_key::kSubject, "Счёт"},
                                                {setting_key::kMailText, "Текст"},
                                                {c.key, c.stored}});
        const RunRequest window = RunRequestFrom(settings, WindowOverrides(settings));
        const RunRequest commandLine = RunRequestFrom(settings, CommandLineOverrides());
        EXPECT_EQ(Fields(window), Fields(commandLine));
        EXPECT_EQ(window.mailPolicy.mailsPerMinute, c.mailsPerMinute);
        EXPECT_EQ(window.mailPolicy.testTo, c.testTo);
        EXPECT_EQ(window.fileFormat, c.format);
        EXPECT_EQ(window.mailPolicy.trustedServerKey, c.trustedKey);
        EXPECT_EQ(window.mail.sender, " boss@firm.ru");  // trimmed where it is read, as typed
        EXPECT_EQ(window.mail.server, "smtp.firm.ru:587");
        EXPECT_EQ(window.mail.text, "Текст");
    }
}

// What the run sets over the settings wins; a key given for the run is
// trusted for the run's server only.
TEST(RunRequestTest, OverridesWinOverTheStoredSettings) {
    const StoredSettings settings = Stored({{setting_key::kServer, "smtp.firm.ru"},
                                            {setting_key::kMailsPerMinute, "30"},
                                            {setting_key::kTestTo, "t@firm.ru"},
                                            {setting_key::kFileFormat, "xlsx"},
                                            {setting_key::kTrustedServerKey, "old.firm.ru:25 sha256//old"}});
    // Each override replaces a stored value: an IPv6 literal server, the rate as text, an empty
    // test address that clears the stored one, and "xls" over stored "xlsx".
    RunOverrides overrides = CommandLineOverrides();
    overrides.server = "[::1]:2525";
    overrides.mailsPerMinute = "120";
    overrides.testTo = "";
    overrides.fileFormat = "xls";
    overrides.trustServerKey = kKey;
    overrides.resendAll = true;
    const RunRequest request = RunRequestFrom(settings, overrides);
    EXPECT_EQ(request.mail.server, "[::1]:2525");
    EXPECT_EQ(request.mailPolicy.mailsPerMinute, 120);
    EXPECT_EQ(request.mailPolicy.testTo, "");
    EXPECT_EQ(request.fileFormat, FileFormat::Text);
    // The bare key is paired with the run's server, and the stored pair for the other server is
    // dropped.
    EXPECT_EQ(request.mailPolicy.trustedServerKey, std::string("[::1]:2525 ") + kKey);
    EXPECT_TRUE(request.mailPolicy.resendAll);

    // Without mail nothing of the mail is taken, not even a stored test address.
    overrides.mailOn = false;
    // With the optional empty and mail off, every compared field must equal that of a request
    // built from the two paths alone.
    overrides.testTo.reset();
    const RunRequest withoutMail = RunRequestFrom(settings, overrides);
    EXPECT_EQ(Fields(withoutMail), Fields(RunRequest("bill.html", "list.csv")));
}

}  // namespace
}  // namespace larvesta
