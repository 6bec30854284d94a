// Character references in a cell's text: "&#N;", "&#xH;" and the named ones of
// HTML 4 ("&nbsp;", "&quot;", "&laquo;", ...) with "&apos;".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace larvesta {

// The character a name stands for between "&" and ";" ("nbsp" gives U+00A0),
// or nothing for a name that is not one of HTML 4's 252 or "apos". Names are
// case-sensitive ("Agrave" and "agrave" differ).
[[nodiscard]] std::optional<char32_t> NamedCharacter(std::string_view name);

struct CharacterReference {
    char32_t character = 0;
    std::size_t length = 0;  // characters of the reference, "&" and ";" included; 0 when there is none
};

// The reference at the start of `text` (a text of bytes or of code points that
// begins with "&"), when it is one: "&#" decimal digits ";", "&#x" or "&#X" hex
// digits ";", or "&" name ";". A number must name a character other than 0
// and the surrogates, at most U+10FFFF; without its ";" nothing is a reference.
template <class Char>
[[nodiscard]] CharacterReference ReadCharacterReference(std::basic_string_view<Char> text) {
    constexpr std::size_t kLongestName = 8;  // "thetasym"
    constexpr char32_t kLast = 0x10FFFF;
    const auto isDigit = [](Char c) { return c >= '0' && c <= '9'; };
    const auto hexValue = [&](Char c) -> int {
        if (isDigit(c)) return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        return -1;
    };
    if (text.size() < 3 || text[0] != '&') return {};
    if (text[1] == '#') {
        const bool hex = text[2] == 'x' || text[2] == 'X';
        std::size_t at = hex ? 3 : 2;
        const std::size_t firstDigit = at;
        char32_t value = 0;
        for (; at < text.size(); ++at) {
            const int digit = hex ? hexValue(text[at]) : (isDigit(text[at]) ? static_cast<int>(text[at] - '0') : -1);
            if (digit < 0) break;
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            if (value > kLast) return {};
        }
        if (at == firstDigit || at == text.size() || text[at] != ';') return {};
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return {};
        return {value, at + 1};
    }
    const auto isNameCharacter = [&](Char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    char name[kLongestName];
    std::size_t length = 0;
    for (std::size_t at = 1; at < text.size(); ++at) {
        if (text[at] == ';') {
            const auto character = NamedCharacter(std::string_view(name, length));
            if (!character) return {};
            return {*character, at + 1};
        }
        if (!isNameCharacter(text[at]) || length == kLongestName) return {};
        name[length++] = static_cast<char>(text[at]);
    }
    return {};
}

}  // namespace larvesta
