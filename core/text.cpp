/*
 * Converts text between UTF-8, code points and windows-1251, and makes outside text fit for a log
 * record or a screen. Utf8ToCp1251, WellFormedUtf8 and EscapedControls decode through DecodeUtf8,
 * so each invalid subpart arrives as U+FFFD. EscapedControls is the shared path of LogRecordText
 * and DisplayText, which differ only in keeping TAB and in how other characters are written.
 */
#include "core/text.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace larvesta {

namespace {

// Characters of the windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
constexpr std::array<char32_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Lowers by a fixed offset: ASCII A..Z and U+0410..U+042F move by 0x20, U+0400..U+040F by 0x50, so
// U+0416 becomes U+0436; any other code point comes back unchanged.
char32_t LowerCase(char32_t cp) {
    if (cp >= U'A' && cp <= U'Z') return cp + 0x20;
    if (cp >= 0x0410 && cp <= 0x042F) return cp + 0x20;  // А..Я
    if (cp >= 0x0400 && cp <= 0x040F) return cp + 0x50;  // Ѐ..Џ
    if (cp == 0x0490) return 0x0491;                     // Ґ
    return cp;
}

// Appends "\xNN" for the control character `cp`.
void AppendEscape(char32_t cp, std::string& out) {
    out += "\\x";
    // Callers pass only control characters, all at most U+009F, so the cast keeps the whole code
    // point: ESC gives "\x1B".
    AppendHex(static_cast<unsigned char>(cp), out);
}

// Outside text decoded from UTF-8, each control character as "\xNN" (TAB
// kept as it is when `keepTab`) and every other character as `write` puts it.
template <class Write>
std::string EscapedControls(std::string_view utf8, bool keepTab, Write write) {
    std::string out;
    out.reserve(utf8.size());
    DecodeUtf8(utf8, [&](char32_t cp) {
        // An invalid subpart arrives as U+FFFD, which is not a control character, so it goes to
        // `write`.
        if (IsControlCharacter(cp) && !(keepTab && cp == U'\t')) {
            AppendEscape(cp, out);
        } else {
            write(cp, out);
        }
        return true;
    });
    return out;
}

}  // namespace

void AppendUtf8(char32_t cp, std::string& out) {
    // Each branch fills the lead byte's free bits with the top bits of `cp` and each continuation
    // byte with six more: U+0416 gives 0xD0 0x96.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string WellFormedUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Valid input comes back byte for byte; each invalid subpart becomes the three bytes of
    // U+FFFD.
    DecodeUtf8(bytes, [&text](char32_t cp) {
        AppendUtf8(cp, text);
        return true;
    });
    return text;
}

char ToCp1251(char32_t cp) {
    if (cp < 0x80) return static_cast<char>(cp);
    // The Cyrillic capitals and small letters run in the same order in both: U+0416 gives 0xC6.
    if (cp >= 0x0410 && cp <= 0x044F) return static_cast<char>(cp - 0x0410 + 0xC0);
    // The table also holds U+FFFD, for the unassigned byte; without this check U+FFFD would become
    // that byte rather than "?".
    if (cp == kReplacementCharacter) return '?';
    for (std::size_t i = 0; i < kCp1251High.size(); ++i) {
        if (kCp1251High[i] == cp) return static_cast<char>(0x80 + i);
    }
    return '?';
}

char32_t FromCp1251(unsigned char b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    return kCp1251High[b - 0x80];
}

std::string Utf8ToCp1251(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    DecodeUtf8(utf8, [&out](char32_t cp) {
        out.push_back(ToCp1251(cp));
        return true;
    });
    return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    std::string out;
    out.reserve(cp1251.size() * 2);
    for (const char c : cp1251) AppendUtf8(FromCp1251(static_cast<unsigned char>(c)), out);
    return out;
}

std::string LowerCaseUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 0x20) : static_cast<char>(b));
            ++i;
            continue;
        }
        // Only two-byte sequences hold letters that change; everything else is copied.
        if (b >= 0xC2 && b <= 0xDF && i + 1 < utf8.size()) {
            const auto c = static_cast<unsigned char>(utf8[i + 1]);
            if (c >= 0x80 && c <= 0xBF) {
                // Decodes the pair, lowers it and encodes it again; every lowered letter is still
                // two bytes, so D0 96 becomes D0 B6 and the length never changes.
                AppendUtf8(LowerCase((char32_t{b & 0x1Fu} << 6) | (c & 0x3Fu)), out);
                i += 2;
                continue;
            }
        }
        // A lone lead byte, a continuation byte and each byte of a three- or four-byte sequence
        // are copied one at a time.
        out.push_back(static_cast<char>(b));
        ++i;
    }
    return out;
}

bool HasControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
        // U+0080-U+009F are C2 80 to C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            // 0xC2 can only be a lead byte, so a plain byte scan finds C1 characters without
            // decoding.
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// A log record is a line of a windows-1251 file, where a TAB breaks nothing;
// a screen or terminal shows UTF-8, and a TAB there would shift what follows.
std::string LogRecordText(std::string_view utf8) {
    // Each other character becomes its windows-1251 byte, so U+FFFD from an invalid subpart also
    // becomes "?".
    return EscapedControls(utf8, true, [](char32_t cp, std::string& out) { out.push_back(ToCp1251(cp)); });
}

std::string DisplayText(std::string_view utf8) {
    return EscapedControls(utf8, false, [](char32_t cp, std::string& out) { AppendUtf8(cp, out); });
}

void AppendHex(unsigned char byte, std::string& out, bool lowerCase) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF0123456789abcdef";
    // The second half of kDigits holds the small letters: 0x1B gives "1B", or "1b" with
    // `lowerCase`.
    const std::size_t letters = lowerCase ? 16 : 0;
    out.push_back(kDigits[letters + (byte >> 4)]);
    out.push_back(kDigits[letters + (byte & 15)]);
}

std::string DisplayLines(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (;;) {
        // Each CR ends a line that is made safe on its own and followed by LF, so "a\rb" gives
        // "a\nb"; the part after the last CR ends the result.
        const std::size_t end = message.find('\r');
        out += DisplayText(message.substr(0, end));
        if (end == std::string_view::npos) return out;
        out.push_back('\n');
        message.remove_prefix(end + 1);
    }
}

std::string_view TrimSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    // For "  ab ", first is 2 and last is 3, giving "ab"; text without a non-space returns empty
    // before `last` is needed.
    return text.substr(first, last - first + 1);
}

bool IsBlank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

std::string SystemErrorText(int error) {
    switch (error) {
        case ENOSPC:
            return "нет места на диске";
        case EACCES:
        case EPERM:
            return "нет доступа";
        case EROFS:
            return "диск только для чтения";
        case EISDIR:
            return "это папка";
        case ENAMETOOLONG:
            return "слишком длинное имя файла";
        case ENOENT:
            return "файл или папка не найдены";
        case EIO:
            return "ошибка ввода-вывода";
        // Any errno not listed gets the C library's own text from strerror.
        default:
            return std::strerror(error);
    }
}

}  // namespace larvesta
