// UTF-8 conversions of the bill side: marker texts to the bytes searched for
// in the bill, and table cells back to text.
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
