// Conversions between UTF-8 bytes and code points, kept for the tests and
// fuzz targets only: the engine no longer uses them. Its markers are UTF-8
// literals (bill/bill_markers.h), and the cell export decodes with DecodeUtf8
// (core/text.h); these give the tests a second coder to check against.
#pragma once

#include <string>
#include <string_view>

namespace larvesta {

// The UTF-8 bytes of `text`; the result ends before a zero byte if one occurs.
[[nodiscard]] std::string UnicodToUTF8(std::u32string_view text);

// The text that the UTF-8 bytes encode; the result ends before a NUL character.
// Invalid sequences give U+FFFD, one per maximal invalid subpart.
[[nodiscard]] std::u32string UTF8ToUnicod(std::string_view bytes);

}  // namespace larvesta
