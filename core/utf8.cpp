/*
 * Converts between UTF-8 bytes and code-point strings through AppendUtf8 and DecodeUtf8; both
 * directions stop at the first zero code point.
 */
#include "core/utf8.h"

#include "core/text.h"

namespace larvesta {

std::string UnicodToUTF8(std::u32string_view text) {
    std::string bytes;
    for (const char32_t cp : text) {
        if (cp == 0) break;
        AppendUtf8(cp, bytes);
    }
    return bytes;
}

std::u32string UTF8ToUnicod(std::string_view bytes) {
    std::u32string text;
    DecodeUtf8(bytes, [&text](char32_t cp) {
        if (cp == 0) return false;
        text.push_back(cp);
        return true;
    });
    return text;
}

}  // namespace larvesta
