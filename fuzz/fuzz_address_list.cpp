// The address-list loader over arbitrary file bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_check.h"
#include "mail/address_book.h"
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

// `text` decoded and encoded again: invalid sequences become U+FFFD.
std::string Reencoded(std::string_view text) {
    std::string again;
    larvesta::DecodeUtf8(text, [&again](char32_t cp) {
        larvesta::AppendUtf8(cp, again);
        return true;
    });
    return again;
}

bool IsValidUtf8(std::string_view text) { return Reencoded(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    larvesta::test_support::MemoryFileSystem files;
    files.files["/lists/list.csv"] = bytes;
    const auto loaded = larvesta::LoadMailList(files, "/lists/list.csv");

    if (!loaded) {
        // Refused: a message for the user, in UTF-8.
        const larvesta::ListRefusal& result = loaded.Error();
        const bool utf16 =
            result.reason ==
            "Файл \"list.csv\" сохранён в кодировке UTF-16. Сохраните его в кодировке windows-1251 или UTF-8.";
        FUZZ_CHECK(result.reason.starts_with("В файле \"list.csv\" ") || utf16);
        FUZZ_CHECK(IsValidUtf8(result.reason));
        // The same on one line, naming the list's line that refused it; a
        // list in UTF-16 is refused as a whole, without a line.
        const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
        if (utf16) {
            FUZZ_CHECK(result.line == 0 && result.oneLine == result.reason);
        } else {
            FUZZ_CHECK(result.line >= 1 && result.line <= lines);
            FUZZ_CHECK(result.oneLine.starts_with("list.csv, строка " + std::to_string(result.line) + ": "));
        }
        FUZZ_CHECK(result.oneLine.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(IsValidUtf8(result.oneLine));
        return 0;
    }
    // A list without entries is remarked on.
    const larvesta::AddressBook& book = loaded->book;
    FUZZ_CHECK(loaded->remark.empty() == (book.Size() != 0));
    // Accepted: every line (ended by LF, a CR before it dropped) with exactly
    // one ";" is an entry, found by its number and holding an address that
    // passes the validator. After a UTF-8 byte-order mark the text is UTF-8.
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    const bool utf8 = std::string_view(bytes).starts_with(kUtf8Mark);
    const auto text = [utf8](std::string_view field) {
        return utf8 ? Reencoded(field) : larvesta::Cp1251ToUtf8(field);
    };
    std::size_t entries = 0;
    for (auto line : SplitAll(std::string_view(bytes).substr(utf8 ? kUtf8Mark.size() : 0), "\n")) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto fields = SplitAll(line, ";");
        if (fields.size() != 2) continue;
        ++entries;
        const std::string number(larvesta::TrimSpaces(text(fields[0])));
        const std::string address = book.LookupMail(number);
        FUZZ_CHECK(larvesta::IsValidMail(address));
        FUZZ_CHECK(address == larvesta::TrimSpaces(larvesta::LowerCaseUtf8(text(fields[1]))));
        FUZZ_CHECK(book.LookupMail(larvesta::LowerCaseUtf8(number)) == address);
    }
    FUZZ_CHECK(book.Size() == entries);
    return 0;
}
