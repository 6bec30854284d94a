// The text side of a mail: the server field, the Date header, the sender
// field, and whole mails as a mail reader takes them apart (read_mail.py).
#include "mail/mail_message.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <cstdlib>
#include <ctime>

#include "test_support.h"

namespace larvesta {
namespace {

// A server field gives the URL to connect to, or says what is wrong with it.
TEST(MailServerTest, TheServerFieldGivesTheUrlToConnectTo) {
    // These reasons are shared by several cases below, so each is written once.
    const char* const noHost = "не указано имя сервера";
    const char* const badPort = "порт должен быть числом от 1 до 65535";
    const char* const badHost = "в имени сервера пробел, управляющий символ или знак из /?#@\\%[]";
    struct Case {
        const char* field;
        const char* url;     // null: refused
        const char* reason;  // why it is refused
    };
    // The scheme follows the port: 465 gives smtps, every other port smtp, and no port gives 25.
    // Leading zeros pass in "00587" but "000000587" is refused as a bad port. An IPv6 address
    // counts only inside brackets, and a bracket holding a name or nothing is refused.
    const Case cases[] = {
        {"smtp.firm.ru", "smtp://smtp.firm.ru:25", ""},
        {"  smtp.firm.ru:587 ", "smtp://smtp.firm.ru:587", ""},
        {"smtp.firm.ru:465", "smtps://smtp.firm.ru:465", ""},
        {"10.0.0.7:2525", "smtp://10.0.0.7:2525", ""},
        {"smtp.firm.ru:00587", "smtp://smtp.firm.ru:587", ""},
        {"[::1]:587", "smtp://[::1]:587", ""},
        {"[fe80::1]", "smtp://[fe80::1]:25", ""},
        {"почта.рф", "smtp://почта.рф:25", ""},
        {"", nullptr, noHost},
        {"   ", nullptr, noHost},
        {":25", nullptr, noHost},
        {"smtp.firm.ru:", nullptr, badPort},
        {"smtp.firm.ru:0", nullptr, badPort},
        {"smtp.firm.ru:65536", nullptr, badPort},
        {"smtp.firm.ru:000000587", nullptr, badPort},
        {"smtp.firm.ru:58x", nullptr, badPort},
        {"smtp.firm.ru:-1", nullptr, badPort},
        {"user@smtp.firm.ru", nullptr, badHost},
        {"smtp.firm.ru/path", nullptr, badHost},
        {"smtp.firm.ru?x", nullptr, badHost},
        {"smtp firm.ru", nullptr, badHost},
        {"smtp://smtp.firm.ru:587", nullptr, "имя сервера пишется без smtp:// и пути"},
        {"smtp.firm.ru\r\n", nullptr, badHost},
        {"::1", nullptr, "адрес IPv6 пишется в квадратных скобках: [::1]:25"},
        {"[::1", nullptr, "после адреса IPv6 нет закрывающей скобки \"]\""},
        {"[::1]x", nullptr, "после адреса IPv6 в скобках может стоять только :порт"},
        {"[::1]:", nullptr, badPort},
        {"[evil.host]:25", nullptr, "в скобках должен стоять адрес IPv6"},
        {"[]:25", nullptr, "в скобках должен стоять адрес IPv6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.field + "\"");
        const Result<MailServerAddress> address = ParseMailServer(c.field);
        // ASSERT ends the whole test at the first case whose acceptance disagrees, printing the
        // parser's reason.
        ASSERT_EQ(address.Ok(), c.url != nullptr) << address.Reason();
        // Accepted fields are checked for an empty reason too, as the table gives "" for them.
        EXPECT_EQ(address.Reason(), c.reason);
        if (address) {
            EXPECT_EQ(address->url, c.url);
        }
    }
}

// Every padding, and input longer than the pieces OpenSSL is handed at a
// time, give what another encoder gives.
TEST(Base64Test, MatchesAnotherEncoderAtEveryPaddingAndAcrossPieces) {
    // 3 MiB plus 2 bytes: 3145730 leaves a remainder of 2 when divided by 3, so the large input
    // also ends in one "=".
    std::string large(3 * 1024 * 1024 + 2, '\0');
    // Byte i is (i*7 + i/251) mod 256, so the values shift and do not repeat in a short cycle; for
    // example i = 251 gives 1758, stored as 222.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    // Lengths 0 to 3 cover every padding: 1 byte ends in "==", 2 in "=", 3 in none, and empty
    // gives empty. The 4-byte input holds a NUL and high bytes.
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("\x00\xFF\xFE\x80", 4), large}) {
        // QByteArray::toBase64 is the reference. The size is printed, since a failing 3 MiB string
        // would be unreadable.
        EXPECT_EQ(Base64(bytes), QByteArray::fromStdString(bytes).toBase64().toStdString()) << bytes.size();
    }
}

TEST(MailDateTest, DateHeaderCarriesTheLocalOffsetAndEnglishNames) {
    // One fixed UTC moment, a Sunday at 06:24:16, is shown in every zone below.
    const std::time_t moment = test_support::UtcTime(2026, 12, 13, 6, 24, 16);
    struct Case {
        const char* zone;
        const char* date;
    };
    // POSIX TZ strings count the offset the other way round: "MSK-3" lies 3 hours east, so +0300
    // and 09:24:16. "NST+3:30" gives -0330 and 02:54:16. "XYZ+8" moves the time back past
    // midnight, so the day name and date become Sat, 12 Dec.
    const Case cases[] = {
        {"UTC0", "Sun, 13 Dec 2026 06:24:16 +0000"},
        {"MSK-3", "Sun, 13 Dec 2026 09:24:16 +0300"},
        {"NST+3:30", "Sun, 13 Dec 2026 02:54:16 -0330"},
        {"XYZ+8", "Sat, 12 Dec 2026 22:24:16 -0800"},
    };
    // The old TZ is copied into a string before any setenv, because setenv may invalidate the
    // pointer getenv returned.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        // tzset has just been called, so the local offset MailDate uses is the case's zone.
        EXPECT_EQ(MailDate(moment), c.date) << c.zone;
    }
    // TZ is restored or removed as it was, so later tests in the process see the original zone.
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// Attachment names that do not fit one header line are cut into RFC 2231
// continuations at character boundaries; short ones stay on one line. A name
// outside ASCII comes a second time as encoded words.
TEST(AttachmentHeadersTest, LongNamesAreFoldedIntoContinuations) {
    std::string cyrillic40;
    // Each Ж is two bytes of UTF-8, so 20 of them make the 40 bytes.
    for (int i = 0; i < 20; ++i) cyrillic40 += "Ж";  // 40 bytes of UTF-8
    struct Case {
        std::string name;
        std::size_t contentTypeLines;  // after the head "Content-Type: ...; charset=windows-1251;"
    };
    // The last name is ASCII but long and holds quotes, so it is cut into continuations without a
    // second encoded copy: 3 lines.
    const Case cases[] = {
        {"79160000001.xls", 2},    // the parameter moves to a line of its own
        {"номер-7.xls", 3},        // and the encoded name for older readers
        {cyrillic40 + ".xls", 4},  // two continuations and the encoded name
        {std::string(100, 'x') + "\"q\".xls", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two headers come back, and only the first is counted for lines; both are checked for
        // length and folding below.
        const std::vector<std::string> headers =
            AttachmentHeaders(c.name, "application/vnd.ms-excel; charset=windows-1251");
        ASSERT_EQ(headers.size(), 2u);
        // A header with no CRLF is one line; each CRLF adds one.
        std::size_t lines = 1;
        for (std::size_t at = 0, next; (next = headers[0].find("\r\n", at)) != std::string::npos; at = next + 2) {
            ++lines;
        }
        EXPECT_EQ(lines, c.contentTypeLines) << headers[0];
        for (const std::string& header : headers) {
            std::size_t at = 0;
            for (;;) {
                const std::size_t end = header.find("\r\n", at);
                const std::string line = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
                // 78 characters is the line length every header line must keep to.
                EXPECT_LE(line.size(), 78u) << line;
                // A percent sign always starts a whole %XX: no escape is cut.
                for (std::size_t p = line.find('%'); p != std::string::npos; p = line.find('%', p + 1)) {
                    // A '%' at position p needs two characters after it, so p + 3 may not pass the
                    // line's length.
                    EXPECT_LE(p + 3, line.size()) << line;
                }
                if (end == std::string::npos) break;
                // Each CRLF inside a header must be followed by a space, so the next line reads as
                // a continuation of the same header.
                EXPECT_EQ(header[end + 2], ' ');
                at = end + 2;
            }
        }
    }
}

TEST(SenderFieldTest, ANameMayStandBeforeTheAddressInAngleBrackets) {
    struct Case {
        const char* field;
        const char* name;  // nullptr: refused
        const char* address;
    };
    // A quoted name drops its quotes and backslash escapes. A domain without a dot, an unbalanced
    // angle bracket, an empty address and a name with no brackets are refused. CR, LF and tab are
    // refused anywhere, so no line break can reach the From header.
    const Case cases[] = {
        {"billing@firm.ru", "", "billing@firm.ru"},
        {"  billing@firm.ru ", "", "billing@firm.ru"},
        {"Бухгалтерия <billing@firm.ru>", "Бухгалтерия", "billing@firm.ru"},
        {" Бухгалтерия ООО \"Ромашка\"   < billing@firm.ru > ", "Бухгалтерия ООО \"Ромашка\"", "billing@firm.ru"},
        {"\"Billing, Dept.\" <billing@firm.ru>", "Billing, Dept.", "billing@firm.ru"},
        {"\"ООО \\\"Ромашка\\\" \\\\ счета\" <billing@firm.ru>", "ООО \"Ромашка\" \\ счета", "billing@firm.ru"},
        {"<billing@firm.ru>", "", "billing@firm.ru"},
        {"Бухгалтерия billing@firm.ru", nullptr, nullptr},
        {"Бухгалтерия <billing@firm>", nullptr, nullptr},
        {"Бухгалтерия <billing@firm.ru", nullptr, nullptr},
        {"Бухгалтерия billing@firm.ru>", nullptr, nullptr},
        {"Бухгалтерия <>", nullptr, nullptr},
        {"Бух\r\nBcc: x@y.ru <billing@firm.ru>", nullptr, nullptr},
        {"Бух\tгалтерия <billing@firm.ru>", nullptr, nullptr},
        {"billing@firm.ru\r\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const Result<SenderField> sender = ParseSender(c.field);
        ASSERT_EQ(sender.Ok(), c.name != nullptr);
        if (sender) {
            EXPECT_EQ(sender->name, c.name);
            EXPECT_EQ(sender->address, c.address);
        } else {
            // Every refusal gives the same reason, whatever part of the field was wrong.
            EXPECT_EQ(sender.Reason(), "некорректный адрес отправителя");
        }
    }
}

TEST(FillPlaceholdersTest, NumberAndFileNameStandWhereTheTextAsksForThem) {
    struct Case {
        const char* text;
        const char* filled;
    };
    // Only the exact lowercase {номер} and {файл} are replaced, each time they appear. A
    // capitalised, English or unclosed placeholder stays as written, and empty text stays empty.
    const Case cases[] = {
        {"Счёт {номер}", "Счёт 79160000001"},
        {"{файл} для {номер}, {номер}", "79160000001.xls для 79160000001, 79160000001"},
        {"{номер}{файл}", "7916000000179160000001.xls"},
        {"{Номер} {number} {номер {файл", "{Номер} {number} {номер {файл"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FillPlaceholders(c.text, "79160000001", "79160000001.xls"), c.filled) << c.text;
    }
}

// What read_mail.py made of one mail.
QJsonArray ReadMails(const std::vector<std::string>& mails) {
    // The folder lives until the function returns, and the script has finished reading the files
    // by then.
    test_support::ScratchFolder folder;
    // The script comes first, then one .eml path per mail in order, so the JSON array follows the
    // order of `mails`.
    QStringList arguments{LARVESTA_READ_MAIL_SCRIPT};
    for (std::size_t i = 0; i < mails.size(); ++i) {
        const std::string path = folder.File(std::to_string(i) + ".eml");
        test_support::WriteBytes(path, mails[i]);
        arguments << QString::fromStdString(path);
    }
    QProcess reader;
    reader.start("/usr/bin/python3", arguments);
    // A run over 60 s or a nonzero exit yields an empty array, which the caller's size check then
    // reports.
    if (!reader.waitForFinished(60'000) || reader.exitCode() != 0) {
        ADD_FAILURE() << "read_mail.py failed: " << reader.readAllStandardError().toStdString();
        return {};
    }
    // The script's standard output is read as one JSON array with an object per file.
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
}

// QJsonValue::toString gives an empty string for a value that is absent or not a string.
std::string Text(const QJsonValue& value) { return value.toString().toStdString(); }

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Sender names, subjects, texts and file names of every kind read back as
// they were given, and no line of any mail is longer than 78 characters.
TEST(ComposeMailTest, AMailReaderReadsBackEveryPartAsItWasGiven) {
    struct Case {
        const char* name;
        std::string sender;
        std::string subject;
        std::string text;
        std::string fileName;
        std::string fromName;
    };
    // The explicit length keeps the leading NUL byte, which a plain C string would end at.
    const std::string bytes = std::string("\x00\xFF.\r\n.\r\nFrom x\r\n", 15) + Repeat("Нет данных\t", 40);
    // The first subject is 75 letters: "Счёт" 18 times is 72, plus "Счё". Other cases mix
    // characters outside windows-1251, a bare CR in the text, blank-only text and file names
    // holding quotes, backslashes or "=?".
    const std::vector<Case> cases = {
        {"a 75-letter Cyrillic subject, a name and a text", "Бухгалтерия <billing@firm.ru>", Repeat("Счёт", 18) + "Счё",
         "Здравствуйте!\nДетализация по номеру 79160000001 во вложении.\n", "79160000001.xls", "Бухгалтерия"},
        {"a bare address and no text", "billing@firm.ru", "Invoice for December", "", "79160000002.xls", ""},
        {"a long ASCII subject folds at its spaces", "\"Billing, Dept.\" <billing@firm.ru>",
         Repeat("Invoice for the month ", 6), "Dear subscriber,\r\n\r\nplease find the invoice attached.",
         "79160000003.xls", "Billing, Dept."},
        {"a long Cyrillic name, a long file name, characters outside windows-1251",
         Repeat("Бухгалтерия ", 6) + "<a.very.long.sender.name.for.the.billing.department@firm.ru>", "Счёт ✓ 😀",
         "Текст ✓ 😀\rвторая строка", Repeat("Ж", 40) + ".xls", Repeat("Бухгалтерия ", 5) + "Бухгалтерия"},
        {"a text of nothing but blanks is no text", "billing@firm.ru", "Счёт", " \r\n\t\n", "79160000004.xls", ""},
        {"an ASCII name too long for the line, in quotes",
         "\"" + Repeat("Billing, ", 9) + "Billing\" <billing@firm.ru>", "Invoice", "", "79160000005.xls",
         Repeat("Billing, ", 9) + "Billing"},
        {"a name in ASCII and a quote in the file name", "Billing <billing@firm.ru>",
         "=?utf-8?Q?not_a_word?=", "=?utf-8?Q?not_a_word?=", "quote\"d \\ номер.xls", "Billing"},
        // Left raw, a reader would decode it to "Bcc: evil@evil.ru.xls".
        {"an ASCII file name that looks like encoded words", "billing@firm.ru", "Счёт", "",
         "=?utf-8?B?QmNjOiBldmlsQGV2aWwucnU=?=.xls", ""},
        {"a long ASCII file name holding =?", "billing@firm.ru", "Счёт", "", Repeat("a=?b ", 20) + ".xls", ""},
    };
    std::vector<std::string> mails;
    for (const Case& c : cases) {
        MailContent content;
        const Result<SenderField> sender = ParseSender(c.sender);
        ASSERT_TRUE(sender.Ok()) << c.sender;
        content.sender = sender.Value();
        content.recipient = "a@firm.ru";
        content.subject = c.subject;
        content.text = c.text;
        content.date = test_support::UtcTime(2026, 12, 13, 6, 24, 16);
        content.fileName = c.fileName;
        content.contentType = "application/vnd.ms-excel; charset=windows-1251";
        content.attachment = bytes;
        mails.push_back(ComposeMail(content));
    }
    const QJsonArray read = ReadMails(mails);
    // One object per mail, in the order the mails were composed.
    ASSERT_EQ(read.size(), static_cast<qsizetype>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QJsonObject mail = read[static_cast<qsizetype>(i)].toObject();
        EXPECT_EQ(Text(mail["subject"]), c.subject);
        EXPECT_EQ(Text(mail["from_name"]), c.fromName);
        EXPECT_EQ(Text(mail["from_address"]), ParseSender(c.sender)->address);
        EXPECT_EQ(Text(mail["content_type"]), "multipart/mixed");
        EXPECT_LE(mail["longest_line"].toInt(), 78) << mails[i];
        // A line ending in LF without CR anywhere in the mail would set bare_lf.
        EXPECT_FALSE(mail["bare_lf"].toBool());
        EXPECT_EQ(mail["defects"].toArray(), QJsonArray()) << mails[i];

        const QJsonArray parts = mail["parts"].toArray();
        // A text part is expected only when the text has a non-blank character, so " \r\n\t\n"
        // gives a mail with the attachment alone.
        const bool textPart = c.text.find_first_not_of(" \t\r\n") != std::string::npos;
        ASSERT_EQ(parts.size(), textPart ? 2 : 1);
        if (textPart) {
            const QJsonObject text = parts[0].toObject();
            EXPECT_EQ(Text(text["content_type"]), "text/plain");
            EXPECT_EQ(Text(text["charset"]), "utf-8");
            std::string expected = c.text;
            // The expected text turns CRLF and a lone CR each into one LF: "Текст ✓ 😀\rвторая
            // строка" is expected back with an LF.
            for (std::size_t at = 0; (at = expected.find('\r', at)) != std::string::npos;) {
                expected.replace(at, expected[at + 1] == '\n' ? 2 : 1, "\n");
            }
            // Python gives the lines with LF.
            std::string got = Text(text["text"]);
            for (std::size_t at = 0; (at = got.find("\r\n", at)) != std::string::npos;) got.replace(at, 2, "\n");
            EXPECT_EQ(got, expected);
        }
        // The attachment is the last part whether or not a text part comes before it.
        const QJsonObject attachment = parts[parts.size() - 1].toObject();
        EXPECT_EQ(Text(attachment["filename"]), c.fileName);
        // The name must come back the same from the filename parameter, from the encoded copy for
        // older readers and from the Content-Type name.
        EXPECT_EQ(Text(attachment["old_readers_name"]), c.fileName);
        EXPECT_EQ(Text(attachment["type_name"]), c.fileName);
        EXPECT_EQ(Text(attachment["charset"]), "windows-1251");
        // The attachment decodes back to the original bytes, NUL and CR included.
        EXPECT_EQ(QByteArray::fromBase64(attachment["data_base64"].toString().toLatin1()).toStdString(), bytes);
    }
}

}  // namespace
}  // namespace larvesta
