// Code-page conversions, UTF-8 decoding, path helpers and the marker bytes.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bill/bill_markers.h"
#include "bill/marker_search.h"
#include "core/file_system.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace larvesta {
namespace {

TEST(Cp1251, RussianTextRoundTripsThroughTheCodePage) {
    const std::string text = "Нет данных ЁёЇїІіЄєҐґЎў №«»€";
    const std::string bytes = Utf8ToCp1251(text);
    EXPECT_EQ(bytes.size(), 28u);
    EXPECT_EQ(Utf8ToCp1251("Нет данных"), "\xCD\xE5\xF2 \xE4\xE0\xED\xED\xFB\xF5");
    EXPECT_EQ(Cp1251ToUtf8(bytes), text);
}

TEST(Cp1251, CharactersTheCodePageLacksBecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToCp1251("日本 ü ☎"), "?? ? ?");
    // The one unassigned byte reads as U+FFFD and so writes back as "?".
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8("\x98")), "?");
}

TEST(Utf8Decoding, InvalidSequencesGiveOneReplacementPerMaximalSubpart) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u32string expected;
    };
    const Case cases[] = {
        {"a lone continuation byte", "a\x80z", U"a\uFFFDz"},
        {"a truncated three-byte sequence", "\xE2\x82z", U"\uFFFDz"},
        {"an overlong two-byte form", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"a surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"a sequence cut at the end", "ok\xF0\x9F\x98", U"ok\uFFFD"},
        {"a four-byte character", "\xF0\x9F\x98\x80", U"\U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(UTF8ToUnicod(c.bytes), c.expected) << c.name;
}

TEST(Utf8Conversions, StopAtNulAndTurnMarkersIntoTheirBytes) {
    EXPECT_EQ(UTF8ToUnicod(std::string("ab\0cd", 5)), U"ab");
    EXPECT_EQ(UTF8ToUnicod(""), U"");
    EXPECT_EQ(UnicodToUTF8(std::u32string(U"ab\0cd", 5)), "ab");
    // The markers are plain string literals: they are the bill's UTF-8 bytes
    // only when the compiler writes its strings in UTF-8.
    EXPECT_EQ(kPeriodMarker, UnicodToUTF8(U"Расходы расчетного периода"));
    EXPECT_EQ(kNumberMarker, UnicodToUTF8(U"Абонентский номер\u00A0<strong>"));
    EXPECT_EQ(kCallsMarker, UnicodToUTF8(U"Сведения о разговорах"));
    EXPECT_EQ(kTableHeadMarker, UnicodToUTF8(U"<th>Дата</th>"));
    EXPECT_EQ(kTotalMarker, UnicodToUTF8(U"Итого:").substr(1));
    EXPECT_NE(kNumberMarker.find("\xC2\xA0"), std::string::npos);  // a no-break space before the tag
}

TEST(MarkerSearch, FindsWhatAPlainFindFinds) {
    // Markers with and without a capital Cyrillic letter, in texts that hold
    // their pieces, overlapping starts and the rare byte out of place.
    const std::vector<std::string> markers = {"Расходы расчетного", "</strong>", "\x98\xD1\x82:",
                                              "aa\x90"
                                              "a"};
    const std::vector<std::string> tokens = {"Р", "Расходы", " расчетного", "</strong>", "</",   "\x98", "\xD1\x82",
                                             ":", "a",       "aa",          "\x90",      "\xD0", "x"};
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int i = static_cast<int>(random() % 40); i > 0; --i) text += tokens[random() % tokens.size()];
        const std::string& marker = markers[random() % markers.size()];
        MarkerSearch search(marker);
        search.Reset(text);
        for (std::int64_t from = 1; from <= static_cast<std::int64_t>(text.size()) + 1; from += 1 + random() % 5) {
            const auto plain = std::string_view(text).find(marker, static_cast<std::size_t>(from - 1));
            const std::int64_t expected = plain == std::string_view::npos ? 0 : static_cast<std::int64_t>(plain) + 1;
            ASSERT_EQ(search.Find(from), expected) << "round " << round << " from " << from;
        }
    }
}

// A window moving along a text: it grows at its end by a few bytes at a time
// and drops what lies before both the position asked from and the last bytes
// a marker may be cut in. The search resumes where it stopped and answers as a
// plain find over the text read so far.
TEST(MarkerSearch, WindowMovingAlongATextFindsWhatAPlainFindFinds) {
    const std::vector<std::string> markers = {"Расходы расчетного", "</strong>", "\x98\xD1\x82:", "aaa"};
    const std::vector<std::string> tokens = {"Р",        "Расходы", " расчетного", "</strong>", "</",   "\x98",
                                             "\xD1\x82", ":",       "a",           "aa",        "\x90", "x"};
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int i = static_cast<int>(random() % 60); i > 0; --i) text += tokens[random() % tokens.size()];
        const std::string& marker = markers[random() % markers.size()];
        MarkerSearch search(marker);
        std::size_t begin = 0;
        std::size_t end = 0;
        std::int64_t from = 1;
        while (end < text.size()) {
            end = std::min(text.size(), end + 1 + random() % 7);
            if (random() % 4 == 0) from = std::min<std::int64_t>(from + random() % 9, end + 1);
            search.Move(std::string_view(text).substr(begin, end - begin), static_cast<std::int64_t>(begin));
            const std::string_view read = std::string_view(text).substr(0, end);
            const auto plain = read.find(marker, static_cast<std::size_t>(from - 1));
            const std::int64_t expected = plain == std::string_view::npos ? 0 : static_cast<std::int64_t>(plain) + 1;
            ASSERT_EQ(search.Find(from), expected) << "round " << round << " from " << from << " end " << end;
            const std::size_t tail = end - std::min(end, marker.size() - 1);
            const std::size_t keep = std::min(static_cast<std::size_t>(from - 1), tail);
            if (random() % 2 == 0) begin = std::max(begin, keep);
        }
    }
}

TEST(LowerCase, CoversAsciiAndCyrillicAndKeepsEverythingElse) {
    EXPECT_EQ(LowerCaseUtf8("ABC xyz АБВЯ ЁЇЎҐ"), "abc xyz абвя ёїўґ");
    EXPECT_EQ(LowerCaseUtf8("ÄÖ"), "ÄÖ");
    EXPECT_EQ(LowerCaseUtf8("A\xFF\xD0"), "a\xFF\xD0");
}

TEST(Spaces, OnlyTheSpaceCharacterIsTrimmedOrBlank) {
    EXPECT_EQ(TrimSpaces("  a b  "), "a b");
    EXPECT_EQ(TrimSpaces("\ta "), "\ta");
    EXPECT_EQ(TrimSpaces("   "), "");
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank("   "));
    EXPECT_FALSE(IsBlank("\t"));
    EXPECT_FALSE(IsBlank(" x "));
}

// The common failures read in Russian, others keep the system's words; the
// files layer gives the same texts.
TEST(SystemErrors, CommonFailuresReadInRussian) {
    const std::pair<int, const char*> cases[] = {
        {ENOSPC, "нет места на диске"},
        {EACCES, "нет доступа"},
        {EPERM, "нет доступа"},
        {EROFS, "диск только для чтения"},
        {EISDIR, "это папка"},
        {ENAMETOOLONG, "слишком длинное имя файла"},
        {ENOENT, "файл или папка не найдены"},
        {EIO, "ошибка ввода-вывода"},
        {EMFILE, std::strerror(EMFILE)},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(SystemErrorText(error), text) << error;

    EXPECT_EQ(RealFileSystem().OpenRead("/nonexistent-folder/list.csv").Reason(), "файл или папка не найдены");
    EXPECT_EQ(RealFileSystem().OpenRead("/").Reason(), "это папка");
    EXPECT_EQ(RealFileSystem().OpenAppend("/tmp/" + std::string(300, 'n')).Reason(), "слишком длинное имя файла");
}

// Outside text in a log record and on a screen: what each control character,
// missing character and invalid byte becomes.
TEST(OutsideText, ControlCharactersShowAsEscapesInRecordsAndOnScreen) {
    struct Case {
        const char* name;
        std::string text;
        std::string record;  // windows-1251
        std::string screen;  // UTF-8
        bool control;        // holds a control character other than TAB
    };
    const Case cases[] = {
        {"plain digits", "79160000001", "79160000001", "79160000001", false},
        {"Cyrillic", "Доп-4247", "\xC4\xEE\xEF-4247", "Доп-4247", false},
        {"a character windows-1251 lacks", "4247Ω", "4247?", "4247Ω", false},
        {"a tab: kept in records, escaped on screen", "\t1\t", "\t1\t", "\\x091\\x09", false},
        {"ESC and BEL", "1\x1b]0;X\x07", "1\\x1B]0;X\\x07", "1\\x1B]0;X\\x07", true},
        {"CR LF", "1\r\n2", "1\\x0D\\x0A2", "1\\x0D\\x0A2", true},
        {"NUL and DEL", std::string("1\0\x7f", 3), "1\\x00\\x7F", "1\\x00\\x7F", true},
        {"the C1 characters U+0080 and U+009F", "\xC2\x80\xC2\x9F", "\\x80\\x9F", "\\x80\\x9F", true},
        {"U+00A0 is no control character", "\xC2\xA0", "\xA0", "\xC2\xA0", false},
        {"invalid UTF-8, a lone 0x85 among it",
         "\xFF\x85"
         "1",
         "??1",
         "\uFFFD\uFFFD"
         "1",
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogRecordText(c.text), c.record) << c.name;
        EXPECT_EQ(DisplayText(c.text), c.screen) << c.name;
        EXPECT_EQ(HasControlCharacter(c.text), c.control) << c.name;
    }
    // A message's own line breaks stay as LF; outside text in its lines is escaped.
    EXPECT_EQ(DisplayLines("Адрес:\rbad\x1b[2J\n"), "Адрес:\nbad\\x1B[2J\\x0A");
    EXPECT_EQ(DisplayLines("\r"), "\n");
}

TEST(Paths, FolderAndNameSplitAtTheLastSeparator) {
    struct Case {
        const char* path;
        const char* folderWithSlash;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"/home/a/bill.html", "/home/a/", "/home/a", "bill.html"},
        {"bill.html", "", "", "bill.html"},
        {"/bill.html", "/", "", "bill.html"},
        {"/home/a/", "/home/a/", "/home/a", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFilePath(c.path, true), c.folderWithSlash) << c.path;
        EXPECT_EQ(GetFilePath(c.path, false), c.folder) << c.path;
        EXPECT_EQ(GetFileName(c.path), c.name) << c.path;
    }
}

}  // namespace
}  // namespace larvesta
