// Text helpers shared by the bill side and the delivery side.
//
// Byte text is std::string. Text that the program shows or types in is UTF-8;
// the files it reads and writes for the user (address list, subscriber files,
// run log) are windows-1251, one byte per character. The windows-1251 table is
// kept here by hand because the rules around it are the program's own: a
// character that the code page lacks becomes "?", and invalid UTF-8 decodes to
// U+FFFD for each maximal invalid subpart (which then also becomes "?").
#pragma once

#include <string>
#include <string_view>

namespace larvesta {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8 and hands each code point to `sink`, which returns false to stop.
// An invalid sequence gives one U+FFFD per maximal invalid subpart, as Unicode
// recommends, and decoding goes on after it.
template <class Sink>
void DecodeUtf8(std::string_view bytes, Sink&& sink) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            if (!sink(static_cast<char32_t>(lead))) return;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        char32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            ++p;
            if (!sink(kReplacementCharacter)) return;
            continue;
        }
        ++p;
        bool complete = true;
        for (int i = 0; i < need; ++i) {
            if (p == end || *p < lo || *p > hi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
            lo = 0x80;
            hi = 0xBF;
        }
        if (!sink(complete ? cp : kReplacementCharacter)) return;
    }
}

// Appends the UTF-8 form of `cp` to `out`.
void AppendUtf8(char32_t cp, std::string& out);

// `bytes` as well-formed UTF-8: each maximal invalid subpart becomes U+FFFD.
[[nodiscard]] std::string WellFormedUtf8(std::string_view bytes);

// The windows-1251 byte of `cp`, or "?" when the code page lacks it.
[[nodiscard]] char ToCp1251(char32_t cp);

// The character that the windows-1251 byte `b` stands for (U+FFFD for the one
// unassigned byte, 0x98).
[[nodiscard]] char32_t FromCp1251(unsigned char b);

// UTF-8 text to windows-1251 bytes, "?" for what the code page lacks.
[[nodiscard]] std::string Utf8ToCp1251(std::string_view utf8);

// windows-1251 bytes to UTF-8 text.
[[nodiscard]] std::string Cp1251ToUtf8(std::string_view cp1251);

// Lower-cases the ASCII letters and the Cyrillic letters of windows-1251 in
// UTF-8 text; every other byte, invalid UTF-8 included, stays as it is.
[[nodiscard]] std::string LowerCaseUtf8(std::string_view utf8);

// Appends the two hex digits of `byte`, capital letters unless `lowerCase`.
void AppendHex(unsigned char byte, std::string& out, bool lowerCase = false);

// Whether `cp` is a control character: C0 (U+0000-U+001F), DEL (U+007F) or
// C1 (U+0080-U+009F).
[[nodiscard]] constexpr bool IsControlCharacter(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Whether UTF-8 `text` holds a control character other than TAB: one of the
// bytes 00-1F or 7F, or the UTF-8 form of a C1 character. Other invalid UTF-8
// is not a control character.
[[nodiscard]] bool HasControlCharacter(std::string_view text);

// Text from outside (a subscriber number, a file name, a field of the address
// list, a server's reply) as it goes into a log record: decoded from UTF-8 and
// written in windows-1251, each control character other than TAB as "\xNN"
// (its code in two capital hex digits), so a record stays one line; a
// character the code page lacks, and each invalid UTF-8 subpart, as "?".
[[nodiscard]] std::string LogRecordText(std::string_view utf8);

// Text from outside made safe to show on a screen or a terminal: UTF-8 with
// each control character, TAB included, as "\xNN" and each invalid UTF-8
// subpart as U+FFFD, so it can neither move the cursor nor spread over lines.
[[nodiscard]] std::string DisplayText(std::string_view utf8);

// A message of the engine (lines separated by CR) made safe to show: each line
// as DisplayText gives it, the lines joined by LF.
[[nodiscard]] std::string DisplayLines(std::string_view message);

// `text` without the space characters (code 32) at both ends; tabs and other
// white space stay.
[[nodiscard]] std::string_view TrimSpaces(std::string_view text);

// True when `text` is empty or made of space characters (code 32) only.
[[nodiscard]] bool IsBlank(std::string_view text);

// The reason for the system error `error` (an errno value) as the program's
// records and messages give it: in Russian for the failures a user meets
// (a full or read-only disk, no access, a missing file, a folder, a name too
// long, a broken device), the system's own text for any other.
[[nodiscard]] std::string SystemErrorText(int error);

}  // namespace larvesta
