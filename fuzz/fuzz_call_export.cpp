// The call-table export over arbitrary bytes: the table text cut from a
// buffer, and the subscriber file content it gives.
//
// Input: byte 0 picks where the search for the table head starts; the rest is
// the buffer, whose last byte also picks where the searches must end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "run/call_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view buffer(reinterpret_cast<const char*>(data + 1), size - 1);

    // Every byte of the table gives at most one byte of the file: cells shrink
    // when decoded, and each TAB or LF stands for a line end or "</tr>".
    const std::string file = larvesta::CallTableFileText(buffer);
    FUZZ_CHECK(file.size() <= buffer.size());
    // A cell ends before a NUL character, and "&lt;" always becomes "<".
    FUZZ_CHECK(file.find('\0') == std::string::npos);
    FUZZ_CHECK(file.find("&lt;") == std::string::npos);
    // One line per row; a cell never holds "<", so every "<" came from "&lt;".
    std::size_t rows = 0;
    for (auto at = buffer.find("</tr>"); at != std::string_view::npos; at = buffer.find("</tr>", at + 5)) ++rows;
    std::size_t escapes = 0;
    for (auto at = buffer.find("&lt;"); at != std::string_view::npos; at = buffer.find("&lt;", at + 4)) ++escapes;
    std::size_t lessThan = 0;
    for (const char c : file) lessThan += c == '<';
    FUZZ_CHECK(lessThan <= escapes);
    if (rows == 0) FUZZ_CHECK(file.empty());
    if (rows > 0) FUZZ_CHECK(file.back() == '\n');

    // The export, with a search as the scanner keeps one for a buffer, gives
    // exactly the table between the markers it reports, or nothing.
    const std::int64_t searchFrom = data[0] % (static_cast<std::int64_t>(buffer.size()) + 2);
    const auto bufferEnd = static_cast<std::int64_t>(buffer.size()) + 1;
    larvesta::TableSearch search;
    search.Reset(buffer);
    const larvesta::ExportResult result = larvesta::ExportCalls(search, searchFrom, bufferEnd);
    const larvesta::TableSpan& table = result.table;
    FUZZ_CHECK(result.fileText.has_value() == table.Closed());
    FUZZ_CHECK(table.total == 0 || table.head != 0);
    if (table.head != 0) {
        FUZZ_CHECK(table.head >= std::max<std::int64_t>(searchFrom, 1));
        FUZZ_CHECK(buffer.substr(static_cast<std::size_t>(table.head - 1), larvesta::kTableHeadMarker.size()) ==
                   larvesta::kTableHeadMarker);
    }
    if (result.fileText) {
        FUZZ_CHECK(table.total >= table.head + static_cast<std::int64_t>(larvesta::kTableHeadMarker.size()));
        FUZZ_CHECK(table.End() < bufferEnd);
        FUZZ_CHECK(buffer.substr(static_cast<std::size_t>(table.total - 1), larvesta::kTotalMarker.size()) ==
                   larvesta::kTotalMarker);
        const auto text = buffer.substr(static_cast<std::size_t>(table.head - 1),
                                        static_cast<std::size_t>(table.total - table.head + 1));
        FUZZ_CHECK(*result.fileText == larvesta::CallTableFileText(text));
    }

    // Bounded by an end, the export sees nothing from the end on: the same
    // search, asked again as the scanner asks it, gives what a fresh search
    // gives on the buffer cut there, and a table that ends before the end
    // exactly as without the bound.
    if (buffer.empty()) return 0;
    const std::int64_t searchEnd = bufferEnd - data[size - 1] % bufferEnd;
    const larvesta::ExportResult bounded = larvesta::ExportCalls(search, searchFrom, searchEnd);
    const std::string_view cut = buffer.substr(0, static_cast<std::size_t>(searchEnd - 1));
    larvesta::TableSearch fresh;
    fresh.Reset(cut);
    const larvesta::ExportResult onCut = larvesta::ExportCalls(fresh, searchFrom, searchEnd);
    FUZZ_CHECK(bounded.table.head == onCut.table.head && bounded.table.total == onCut.table.total &&
               bounded.fileText == onCut.fileText);
    if (result.fileText && table.End() < searchEnd) FUZZ_CHECK(bounded.fileText == result.fileText);
    if (bounded.fileText) FUZZ_CHECK(bounded.table.End() < searchEnd);

    // Asked on from a later position, past the table it found, the same search
    // gives what a fresh one gives.
    const std::int64_t later = std::max(table.head, searchFrom) + 1;
    larvesta::TableSearch again;
    again.Reset(buffer);
    const larvesta::ExportResult onwards = larvesta::ExportCalls(search, later, bufferEnd);
    const larvesta::ExportResult onwardsFresh = larvesta::ExportCalls(again, later, bufferEnd);
    FUZZ_CHECK(onwards.table.head == onwardsFresh.table.head && onwards.table.total == onwardsFresh.table.total &&
               onwards.fileText == onwardsFresh.fileText);
    return 0;
}
