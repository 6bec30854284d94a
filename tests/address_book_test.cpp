// The address list, the address validator and lookups.
#include "mail/address_book.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "test_support.h"

namespace larvesta {
namespace {

using test_support::ScratchFolder;
using test_support::WriteBytes;

// Per these cases a valid address has exactly one @, a non-empty part before it and exactly two
// non-empty dot-separated parts after it. Letters, digits, dots and underscores are allowed on
// both sides, and a hyphen only before the @. A plus, surrounding whitespace or non-ASCII letters
// are refused.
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
    // The text is streamed in quotes so a failure shows its leading or trailing whitespace.
    for (const auto& c : cases) EXPECT_EQ(IsValidMail(c.text), c.valid) << '"' << c.text << '"';
}

using Loaded = Result<LoadedList, ListRefusal>;

// Writes the bytes under the given name in a fresh scratch folder and loads them from there, so
// messages name that file. entryRequired goes straight to LoadMailList, which then refuses a list
// with no entries instead of returning it with a remark.
Loaded Load(const std::string& bytes, const std::string& name = "list.csv", bool entryRequired = false) {
    ScratchFolder folder;
    WriteBytes(folder.File(name), bytes);
    return LoadMailList(RealFileSystem(), folder.File(name), entryRequired);
}

TEST(LoadMailList, ReadsEntriesLowerCasedAndTrimmed) {
    // Of these six lines three are entries. The line without a semicolon, the line with three
    // fields and the empty line are skipped without a remark.
    const auto loaded = Load(
        " 79161234567 ;  Ivanov@Firm.RU \r\n"
        "+7 916 000;petrov@firm.ru\r\n"
        "\xC0\xC1\xC2;abv@firm.ru\r\n"  // a Cyrillic "number" in windows-1251
        "no separator here\r\n"
        "a;b;c@d.e\r\n"
        "\r\n");
    ASSERT_TRUE(loaded.Ok()) << loaded.Reason();
    EXPECT_EQ(loaded->remark, "");
    EXPECT_EQ(loaded->book.Size(), 3u);
    // Number and address are trimmed, and the address lower-cased, on loading, so the padded
    // mixed-case line is found by its bare number.
    EXPECT_EQ(loaded->book.LookupMail("79161234567"), "ivanov@firm.ru");
    EXPECT_EQ(loaded->book.LookupMail(" 79161234567"), "");  // the bill's number is not trimmed here
    EXPECT_EQ(loaded->book.LookupMail("+7 916 000"), "petrov@firm.ru");
    // Inner spaces belong to the number: only the spelling with them matches.
    EXPECT_EQ(loaded->book.LookupMail("+7916000"), "");
    // The list's number came from windows-1251 bytes, yet both the capital and small UTF-8
    // spellings find it, so lookups ignore letter case beyond ASCII too.
    EXPECT_EQ(loaded->book.LookupMail("АБВ"), "abv@firm.ru");
    EXPECT_EQ(loaded->book.LookupMail("абв"), "abv@firm.ru");
}

// Such lists give no entry: accepted as empty while mail is off, refused with
// a message naming the file while mail is on.
TEST(LoadMailList, SkipsWhatIsNotAnEntry) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case misses the form of two fields split by one semicolon in its own way, including a
    // byte-order mark with nothing after it.
    const Case cases[] = {
        {"an empty file", ""},
        {"empty lines only", "\r\n\n\r\n"},
        {"a byte-order mark alone", "\xEF\xBB\xBF"},
        {"a trailing semicolon makes three fields", "79161234567;ivanov@firm.ru;\r\n"},
        {"a line without separator", "79161234567 ivanov@firm.ru"},
        {"a comma in place of the semicolon", "79161234567,ivanov@firm.ru\n"},
    };
    for (const auto& c : cases) {
        // The Cyrillic file name must come back unchanged inside the message.
        const auto loaded = Load(c.bytes, "адреса.csv");
        ASSERT_TRUE(loaded.Ok()) << c.name;
        EXPECT_EQ(loaded->book.Size(), 0u) << c.name;
        EXPECT_EQ(loaded->remark, "В файле \"адреса.csv\" нет ни одной строки вида номер;адрес.") << c.name;
        const auto required = Load(c.bytes, "адреса.csv", true);
        EXPECT_FALSE(required.Ok()) << c.name;
        EXPECT_EQ(required.Reason(), "В файле \"адреса.csv\" нет ни одной строки вида номер;адрес.") << c.name;
    }
}

// The same two entries as editors and spreadsheet programs save them: windows-1251
// or UTF-8 after a byte-order mark, lines ended by CR LF or LF alone.
TEST(LoadMailList, ReadsTheListsOfTodaysEditors) {
    // Every case is loaded with entryRequired, so a list wrongly read as having no entries fails
    // at once.
    const std::string cp1251Number = "\xC4\xEE\xEF-4247";  // "Доп-4247"
    const std::string utf8Number = "Доп-4247";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"windows-1251, CR LF", "79161234567;a@firm.ru\r\n" + cp1251Number + ";b@firm.ru\r\n"},
        {"windows-1251, LF", "79161234567;a@firm.ru\n" + cp1251Number + ";b@firm.ru\n"},
        {"windows-1251, LF, no end after the last line", "79161234567;a@firm.ru\n" + cp1251Number + ";b@firm.ru"},
        {"windows-1251, CR LF and LF mixed", "79161234567;a@firm.ru\n" + cp1251Number + ";b@firm.ru\r\n"},
        {"UTF-8 with its mark, CR LF", bom + "79161234567;a@firm.ru\r\n" + utf8Number + ";b@firm.ru\r\n"},
        {"UTF-8 with its mark, LF", bom + "79161234567;a@firm.ru\n" + utf8Number + ";b@firm.ru\n"},
    };
    for (const auto& c : cases) {
        const auto loaded = Load(c.bytes, "list.csv", true);
        ASSERT_TRUE(loaded.Ok()) << c.name << ": " << loaded.Reason();
        EXPECT_EQ(loaded->book.Size(), 2u) << c.name;
        // The first number is found without a mark in front of it.
        EXPECT_EQ(loaded->book.LookupMail("79161234567"), "a@firm.ru") << c.name;
        // The key is always the UTF-8 spelling, so the windows-1251 cases pass only if loading
        // converts the number to UTF-8.
        EXPECT_EQ(loaded->book.LookupMail(utf8Number), "b@firm.ru") << c.name;
    }
    // Without the mark UTF-8 is read as windows-1251, and the Cyrillic number is not found.
    const auto unmarked = Load("79161234567;a@firm.ru\n" + utf8Number + ";b@firm.ru\n");
    ASSERT_TRUE(unmarked.Ok()) << unmarked.Reason();
    EXPECT_EQ(unmarked->book.Size(), 2u);
    EXPECT_EQ(unmarked->book.LookupMail(utf8Number), "");
}

// A list saved as UTF-16, with or without its mark, either byte order, is
// refused by name rather than read as "\x00" between every character.
TEST(LoadMailList, RefusesAListSavedAsUtf16) {
    const std::u16string text = u"79161234567;a@firm.ru\r\nДоп-4247;b@firm.ru\r\n";
    // Writes each UTF-16 code unit as two bytes, high first for big-endian and low first for
    // little-endian, after an optional two-byte mark; '7' becomes 00 37 or 37 00.
    const auto encode = [&](bool bigEndian, bool mark) {
        std::string bytes = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
        for (const char16_t c : text) {
            const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    // The last case holds only a little-endian mark and no text, yet it is still refused as UTF-16
    // rather than as a list without entries.
    const std::pair<const char*, std::string> cases[] = {
        {"little-endian with its mark", encode(false, true)},
        {"big-endian with its mark", encode(true, true)},
        {"little-endian without a mark", encode(false, false)},
        {"big-endian without a mark", encode(true, false)},
        {"only the mark", "\xFF\xFE"},
    };
    for (const auto& [name, bytes] : cases) {
        // With entryRequired set, the UTF-16 message must still win over the no-entry refusal an
        // empty reading would give.
        const auto loaded = Load(bytes, "адреса.csv", true);
        EXPECT_FALSE(loaded.Ok()) << name;
        EXPECT_EQ(loaded.Reason(),
                  "Файл \"адреса.csv\" сохранён в кодировке UTF-16. Сохраните его в кодировке windows-1251 или UTF-8.")
            << name;
    }
}

TEST(LoadMailList, RefusesTheFirstBadAddressNamingItAsWritten) {
    // shown is the field exactly as written, spaces kept, with control characters as \xNN escapes.
    // line counts every line from 1, skipped and empty ones included.
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;  // what the message ends with
        std::size_t line;   // the list's line that refused it
    };
    const Case cases[] = {
        {"a header line in words", "Номер;Email\r\n1;a@b.c\r\n", "Email", 1},
        {"an empty address after skipped lines", "1;a@b.c\r\n\r\nno entry\r\n2;\r\n3;x\r\n", "", 4},
        {"spaces only", "2;   \r\n", "   ", 1},
        {"a sub-domain, lines ended by LF", "1;a@b.c\n2; Petrov@Mail.Firm.ru \n", " Petrov@Mail.Firm.ru ", 2},
        {"a CR before the CR LF stays in the address, shown as an escape", "1;a@b.c\r\r\n", "a@b.c\\x0D", 1},
        {"a tab around the address shows as an escape", "1;\ta@b.c\r\n", "\\x09a@b.c", 1},
        {"an escape sequence shows as text", "1;a\x1b[2J\r\n", "a\\x1B[2J", 1},
        {"lines after a byte-order mark count from the first",
         "\xEF\xBB\xBF"
         "1;a@b.c\r\n2;b\r\n",
         "b", 2},
    };
    for (const auto& c : cases) {
        const auto loaded = Load(c.bytes, "адреса.csv");
        EXPECT_FALSE(loaded.Ok()) << c.name;
        // Reason puts a CR between the file part and the shown field, while oneLine gives file
        // name, line number and field on one line without it.
        EXPECT_EQ(loaded.Reason(), "В файле \"адреса.csv\" указан некорректный почтовый адрес: \r" + c.shown) << c.name;
        EXPECT_EQ(loaded.Error().line, c.line) << c.name;
        EXPECT_EQ(loaded.Error().oneLine,
                  "адреса.csv, строка " + std::to_string(c.line) + ": некорректный почтовый адрес: " + c.shown)
            << c.name;
    }
}

TEST(LoadMailList, RefusesANumberListedTwice) {
    // The second number trims to 111, so it repeats the first; both messages show it untrimmed,
    // its spaces included.
    const auto loaded = Load("111;a@b.c\r\n 111 ;d@e.f\r\n");
    EXPECT_FALSE(loaded.Ok());
    EXPECT_EQ(loaded.Reason(), "В файле \"list.csv\" номер указан более одного раза: \r 111 ");
    EXPECT_EQ(loaded.Error().oneLine, "list.csv, строка 2: номер указан более одного раза:  111 ");
    // Numbers that differ only in letter case count as the same, as lookups do.
    const auto caseOnly = Load("abc;a@b.c\r\nABC;d@e.f\r\n");
    EXPECT_FALSE(caseOnly.Ok());
}

TEST(LoadMailList, RefusesAListThatCannotBeRead) {
    ScratchFolder folder;
    // Passing a folder makes the read itself fail, before any line is looked at.
    const auto result = LoadMailList(RealFileSystem(), folder.Path());  // a folder, not a file
    ASSERT_FALSE(result.Ok());
    // rfind from position 0 checks only that the reason starts with this prefix.
    EXPECT_EQ(result.Reason().rfind("Ошибка чтения файла \"", 0), 0u) << result.Reason();
    EXPECT_NE(result.Reason().find(".\r"), std::string::npos);
    EXPECT_EQ(result.Error().line, 0u);
    // The one-line form must hold no CR, although the reason has one.
    EXPECT_EQ(result.Error().oneLine.find('\r'), std::string::npos) << result.Error().oneLine;
}

}  // namespace
}  // namespace larvesta
