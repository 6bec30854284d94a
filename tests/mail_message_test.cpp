// The text side of a mail: the server field and the Date header.
#include "delivery/mail_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "test_support.h"

namespace larvesta {
namespace {

TEST(MailServerTest, TheServerFieldGivesTheUrlToConnectTo) {
    struct Case {
        const char* field;
        const char* url;  // empty: refused
    };
    const Case cases[] = {
        {"smtp.firm.ru", "smtp://smtp.firm.ru:25"},
        {"  smtp.firm.ru:587 ", "smtp://smtp.firm.ru:587"},
        {"smtp.firm.ru:465", "smtps://smtp.firm.ru:465"},
        {"10.0.0.7:2525", "smtp://10.0.0.7:2525"},
        {"[::1]:587", "smtp://[::1]:587"},
        {"[fe80::1]", "smtp://[fe80::1]:25"},
        {"почта.рф", "smtp://почта.рф:25"},
        {"", ""},
        {"   ", ""},
        {"smtp.firm.ru:", ""},
        {":25", ""},
        {"smtp.firm.ru:0", ""},
        {"smtp.firm.ru:65536", ""},
        {"smtp.firm.ru:000000587", ""},
        {"smtp.firm.ru:58x", ""},
        {"smtp.firm.ru:-1", ""},
        {"user@smtp.firm.ru", ""},
        {"smtp.firm.ru/path", ""},
        {"smtp.firm.ru?x", ""},
        {"smtp firm.ru", ""},
        {"::1", ""},
        {"[::1", ""},
        {"[::1]x", ""},
        {"[evil.host]:25", ""},
        {"smtp.firm.ru\r\n", ""},
    };
    for (const Case& c : cases) {
        const MailServerAddress address = ParseMailServer(c.field);
        EXPECT_EQ(address.ok, *c.url != '\0') << "\"" << c.field << "\"";
        if (address.ok) {
            EXPECT_EQ(address.url, c.url) << "\"" << c.field << "\"";
        }
    }
}

TEST(MailDateTest, DateHeaderCarriesTheLocalOffsetAndEnglishNames) {
    const std::time_t moment = testing::UtcTime(2026, 12, 13, 6, 24, 16);
    struct Case {
        const char* zone;
        const char* date;
    };
    const Case cases[] = {
        {"UTC0", "Sun, 13 Dec 2026 06:24:16 +0000"},
        {"MSK-3", "Sun, 13 Dec 2026 09:24:16 +0300"},
        {"NST+3:30", "Sun, 13 Dec 2026 02:54:16 -0330"},
        {"XYZ+8", "Sat, 12 Dec 2026 22:24:16 -0800"},
    };
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(MailDate(moment), c.date) << c.zone;
    }
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// Attachment names that do not fit one header line are cut into RFC 2231
// continuations at character boundaries; short ones stay on one line.
TEST(AttachmentHeadersTest, LongNamesAreFoldedIntoContinuations) {
    std::string cyrillic40;
    for (int i = 0; i < 20; ++i) cyrillic40 += "Ж";  // 40 bytes of UTF-8
    struct Case {
        std::string name;
        std::size_t contentTypeLines;  // after the head "Content-Type: ...; charset=windows-1251;"
    };
    const Case cases[] = {
        {"79160000001.xls", 2},  // the parameter moves to a line of its own
        {"номер-7.xls", 2},
        {cyrillic40 + ".xls", 3},  // two continuations
        {std::string(100, 'x') + "\"q\".xls", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> headers =
            AttachmentHeaders(c.name, "application/vnd.ms-excel; charset=windows-1251");
        ASSERT_EQ(headers.size(), 2u);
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
                EXPECT_LE(line.size(), 78u) << line;
                // A percent sign always starts a whole %XX: no escape is cut.
                for (std::size_t p = line.find('%'); p != std::string::npos; p = line.find('%', p + 1)) {
                    EXPECT_LE(p + 3, line.size()) << line;
                }
                if (end == std::string::npos) break;
                EXPECT_EQ(header[end + 2], ' ');
                at = end + 2;
            }
        }
    }
}

}  // namespace
}  // namespace larvesta
