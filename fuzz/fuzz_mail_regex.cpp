// The e-mail validator against the plain regular expression for the same
// language: they must agree on every text.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "mail/address_book.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // std::regex matches by recursion; long texts would only measure its stack.
    if (size > 256) return 0;
    static const std::regex pattern("[A-Za-z0-9_.-]+@[A-Za-z0-9_]+\\.[A-Za-z0-9_]+");
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(larvesta::IsValidMail(text) == std::regex_match(text, pattern));
    return 0;
}
