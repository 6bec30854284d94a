// The address list, the address validator and lookups.
#include <gtest/gtest.h>

#include "delivery/address_book.h"
#include "test_support.h"

namespace larvesta {
namespace {

using testing::ScratchFolder;
using testing::WriteBytes;

TEST(IsValidMail, AcceptsExactlyTheAddressLanguage) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"ivanov@firm.ru", true},
        {"I.Ivanov-2_x@Firm.RU", true},
        {"a@b.c", true},
        {".-@_._", true},
        {"", false},
        {"@firm.ru", false},
        {"ivanov@firmru", false},
        {"ivanov@mail.firm.ru", false},
        {"ivanov@fi-rm.ru", false},
        {"ivanov@firm.", false},
        {"ivanov@.ru", false},
        {"iva+nov@firm.ru", false},
        {" ivanov@firm.ru", false},
        {"ivanov@firm.ru\t", false},
        {"ivanov@firm.ru\n", false},
        {"иванов@firm.ru", false},
        {"a@b@c.d", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidMail(c.text), c.valid) << '"' << c.text << '"';
}

struct Loaded {
    LoadListResult result;
    AddressBook book;
};

Loaded Load(const std::string& bytes, const std::string& name = "list.csv") {
    ScratchFolder folder;
    WriteBytes(folder.File(name), bytes);
    Loaded loaded;
    loaded.result = LoadMailList(RealFileSystem(), folder.File(name), loaded.book);
    return loaded;
}

TEST(LoadMailList, ReadsEntriesLowerCasedAndTrimmed) {
    const auto loaded = Load(
        " 79161234567 ;  Ivanov@Firm.RU \r\n"
        "+7 916 000;petrov@firm.ru\r\n"
        "\xC0\xC1\xC2;abv@firm.ru\r\n"  // a Cyrillic "number" in windows-1251
        "no separator here\r\n"
        "a;b;c@d.e\r\n"
        "\r\n");
    ASSERT_TRUE(loaded.result.ok) << loaded.result.message;
    EXPECT_EQ(loaded.book.Size(), 3u);
    EXPECT_EQ(loaded.book.LookupMail("79161234567"), "ivanov@firm.ru");
    EXPECT_EQ(loaded.book.LookupMail(" 79161234567"), "");  // the bill's number is not trimmed here
    EXPECT_EQ(loaded.book.LookupMail("+7 916 000"), "petrov@firm.ru");
    EXPECT_EQ(loaded.book.LookupMail("+7916000"), "");
    EXPECT_EQ(loaded.book.LookupMail("АБВ"), "abv@firm.ru");
    EXPECT_EQ(loaded.book.LookupMail("абв"), "abv@firm.ru");
}

TEST(LoadMailList, SkipsWhatIsNotAnEntry) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"an empty file", ""},
        {"a trailing semicolon makes three fields", "79161234567;ivanov@firm.ru;\r\n"},
        {"LF line ends with several separators are one line", "1;a@b.c\n2;d@e.f\n"},
        {"a line without separator", "79161234567 ivanov@firm.ru"},
    };
    for (const auto& c : cases) {
        const auto loaded = Load(c.bytes);
        EXPECT_TRUE(loaded.result.ok) << c.name;
        EXPECT_EQ(loaded.book.Size(), 0u) << c.name;
    }
}

TEST(LoadMailList, RefusesTheFirstBadAddressNamingItAsWritten) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;  // what the message ends with
    };
    const Case cases[] = {
        {"a header line in words", "Номер;Email\r\n1;a@b.c\r\n", "Email"},
        {"an empty address", "1;a@b.c\r\n2;\r\n3;x\r\n", ""},
        {"spaces only", "2;   \r\n", "   "},
        {"a sub-domain", "2; Petrov@Mail.Firm.ru \r\n", " Petrov@Mail.Firm.ru "},
        {"LF line ends with one separator: the LF shows as an escape", "1;a@b.c\n", "a@b.c\\x0A"},
        {"a tab around the address shows as an escape", "1;\ta@b.c\r\n", "\\x09a@b.c"},
        {"an escape sequence shows as text", "1;a\x1b[2J\r\n", "a\\x1B[2J"},
    };
    for (const auto& c : cases) {
        const auto loaded = Load(c.bytes, "адреса.csv");
        EXPECT_FALSE(loaded.result.ok) << c.name;
        EXPECT_EQ(loaded.result.message,
                  "В файле \"адреса.csv\" указан некорректный почтовый адрес: \r" + c.shown)
            << c.name;
        EXPECT_EQ(loaded.book.Size(), 0u) << c.name;
    }
}

TEST(LoadMailList, ByteOrderMarkStaysInFrontOfTheFirstNumber) {
    const auto loaded = Load("\xEF\xBB\xBF" "111;a@b.c\r\n222;d@e.f");
    ASSERT_TRUE(loaded.result.ok);
    EXPECT_EQ(loaded.book.LookupMail("111"), "");
    EXPECT_EQ(loaded.book.LookupMail("222"), "d@e.f");
}

TEST(LoadMailList, RefusesANumberListedTwice) {
    const auto loaded = Load("111;a@b.c\r\n 111 ;d@e.f\r\n");
    EXPECT_FALSE(loaded.result.ok);
    EXPECT_EQ(loaded.result.message, "В файле \"list.csv\" номер указан более одного раза: \r 111 ");
    const auto caseOnly = Load("abc;a@b.c\r\nABC;d@e.f\r\n");
    EXPECT_FALSE(caseOnly.result.ok);
}

TEST(LoadMailList, RefusesAListThatCannotBeRead) {
    ScratchFolder folder;
    AddressBook book;
    const auto result = LoadMailList(RealFileSystem(), folder.Path(), book);  // a folder, not a file
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.rfind("Ошибка чтения файла \"", 0), 0u) << result.message;
    EXPECT_NE(result.message.find(".\r"), std::string::npos);
}

}  // namespace
}  // namespace larvesta
