// Code-page conversions, UTF-8 decoding, path helpers and the marker bytes.
#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/text.h"
#include "run/utf8.h"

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
    EXPECT_EQ(UnicodToUTF8(U"Расходы расчетного периода").size(), 50u);
    EXPECT_EQ(UnicodToUTF8(U"Абонентский номер\u00A0<strong>").size(), 43u);
    EXPECT_EQ(UnicodToUTF8(U"Сведения о разговорах").size(), 40u);
    EXPECT_NE(UnicodToUTF8(U"номер\u00A0<").find("\xC2\xA0"), std::string::npos);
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
