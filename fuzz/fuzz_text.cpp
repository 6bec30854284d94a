// The text conversions: UTF-8 both ways, windows-1251 both ways, lower case
// and trimming, with the round trips that hold for them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "core/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Decoding gives scalar values without NUL that encode and decode back to themselves.
    const std::u32string text = larvesta::UTF8ToUnicod(bytes);
    for (const char32_t cp : text) FUZZ_CHECK(cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
    const std::string encoded = larvesta::UnicodToUTF8(text);
    FUZZ_CHECK(larvesta::UTF8ToUnicod(encoded) == text);
    FUZZ_CHECK(encoded.size() <= bytes.size() * 3);
    // Bytes that decode without a replacement character were valid: they come back unchanged.
    if (text.find(larvesta::kReplacementCharacter) == std::u32string::npos) {
        FUZZ_CHECK(encoded == bytes.substr(0, bytes.find('\0')));
    }

    // windows-1251 through UTF-8 and back: every byte but the unassigned 0x98 survives.
    const std::string utf8 = larvesta::Cp1251ToUtf8(bytes);
    std::string expected = bytes;
    for (char& c : expected) {
        if (static_cast<unsigned char>(c) == 0x98) c = '?';
    }
    FUZZ_CHECK(larvesta::Utf8ToCp1251(utf8) == expected);
    FUZZ_CHECK(larvesta::UTF8ToUnicod(utf8).size() == bytes.substr(0, bytes.find('\0')).size());

    // One windows-1251 byte per decoded character, whatever the input.
    std::size_t characters = 0;
    larvesta::DecodeUtf8(bytes, [&characters](char32_t) {
        ++characters;
        return true;
    });
    FUZZ_CHECK(larvesta::Utf8ToCp1251(bytes).size() == characters);

    // Lower case keeps the length and settles after one pass; trimming keeps the middle.
    const std::string lower = larvesta::LowerCaseUtf8(bytes);
    FUZZ_CHECK(lower.size() == bytes.size());
    FUZZ_CHECK(larvesta::LowerCaseUtf8(lower) == lower);
    for (char c = 'A'; c <= 'Z'; ++c) FUZZ_CHECK(lower.find(c) == std::string::npos);
    const std::string_view trimmed = larvesta::TrimSpaces(bytes);
    FUZZ_CHECK(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' '));
    FUZZ_CHECK(std::string_view(bytes).find(trimmed) != std::string_view::npos);
    FUZZ_CHECK(trimmed.empty() == larvesta::IsBlank(bytes));

    // Outside text in a log record: windows-1251 without a control character
    // but TAB, and exactly the plain conversion for text that holds none.
    const std::string record = larvesta::LogRecordText(bytes);
    for (const char c : record) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK((b >= 0x20 && b != 0x7F) || b == '\t');
    }
    if (!larvesta::HasControlCharacter(bytes)) FUZZ_CHECK(record == larvesta::Utf8ToCp1251(bytes));
    // On a screen: valid UTF-8 without any control character, TAB included,
    // that shows the same once more.
    const std::string shown = larvesta::DisplayText(bytes);
    FUZZ_CHECK(!larvesta::HasControlCharacter(shown) && shown.find('\t') == std::string::npos);
    FUZZ_CHECK(larvesta::UnicodToUTF8(larvesta::UTF8ToUnicod(shown)) == shown);
    FUZZ_CHECK(larvesta::DisplayText(shown) == shown);
    const std::string lines = larvesta::DisplayLines(bytes);
    FUZZ_CHECK(lines.find('\r') == std::string::npos);
    FUZZ_CHECK(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) ==
               static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\r')));

    // Text given as code points: valid scalar values encode and decode back, up to the first NUL.
    std::u32string points;
    for (std::size_t i = 0; i + 3 < size; i += 4) {
        char32_t cp = (char32_t{data[i]} | char32_t{data[i + 1]} << 8 | char32_t{data[i + 2]} << 16 |
                       char32_t{data[i + 3]} << 24) %
                      0x110000;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
        points.push_back(cp);
    }
    FUZZ_CHECK(larvesta::UTF8ToUnicod(larvesta::UnicodToUTF8(points)) == points.substr(0, points.find(U'\0')));
    return 0;
}
