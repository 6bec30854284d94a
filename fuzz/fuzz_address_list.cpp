// The address-list loader over arbitrary file bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "delivery/address_book.h"
#include "fuzz_check.h"
#include "memory_file_system.h"

namespace {

std::vector<std::string_view> SplitAll(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    if (text.empty()) return pieces;
    for (std::size_t start = 0;;) {
        const auto next = text.find(separator, start);
        pieces.push_back(text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos) return pieces;
        start = next + separator.size();
    }
}

bool IsValidUtf8(std::string_view text) {
    std::string again;
    larvesta::DecodeUtf8(text, [&again](char32_t cp) {
        larvesta::AppendUtf8(cp, again);
        return true;
    });
    return again == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    larvesta::testing::MemoryFileSystem files;
    files.files["/lists/list.csv"] = bytes;
    larvesta::AddressBook book;
    const larvesta::LoadListResult result = larvesta::LoadMailList(files, "/lists/list.csv", book);

    if (!result.ok) {
        // Refused: a message for the user, in UTF-8, and nothing kept.
        FUZZ_CHECK(book.Size() == 0);
        FUZZ_CHECK(result.message.starts_with("В файле \"list.csv\" "));
        FUZZ_CHECK(IsValidUtf8(result.message));
        return 0;
    }
    // Accepted: every line with exactly one ";" is an entry, found by its
    // number and holding an address that passes the validator.
    std::size_t entries = 0;
    for (const auto line : SplitAll(bytes, "\r\n")) {
        const auto fields = SplitAll(line, ";");
        if (fields.size() != 2) continue;
        ++entries;
        const std::string number(larvesta::TrimSpaces(larvesta::Cp1251ToUtf8(fields[0])));
        const std::string address = book.LookupMail(number);
        FUZZ_CHECK(larvesta::IsValidMail(address));
        FUZZ_CHECK(address == larvesta::TrimSpaces(larvesta::LowerCaseUtf8(larvesta::Cp1251ToUtf8(fields[1]))));
        FUZZ_CHECK(book.LookupMail(larvesta::LowerCaseUtf8(number)) == address);
    }
    FUZZ_CHECK(book.Size() == entries);
    return 0;
}
