// The call-table export over arbitrary bytes: the table text cut from a
// buffer, and the subscriber file content it gives.
//
// Input: byte 0 picks where the search for the table head starts, and where
// the table is cut in two at a row's end; the rest is the buffer, whose last
// byte also picks where the searches must end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "export/call_export.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view buffer(reinterpret_cast<const char*>(data + 1), size - 1);

    // Every byte of the table gives at most one byte of the file: cells shrink
    // when decoded, and each TAB or LF stands for a line end or "</tr>".
    const std::string file = larvesta::CallTableFileText(buffer);
    FUZZ_CHECK(file.size() <= buffer.size());
    // A cell ends before a NUL character, and no reference stands for one.
    FUZZ_CHECK(file.find('\0') == std::string::npos);
    std::size_t rows = 0;
    std::size_t firstRowEnd = std::string_view::npos;  // just after the first "</tr>" at or after byte data[0]
    for (auto at = buffer.find("</tr>"); at != std::string_view::npos; at = buffer.find("</tr>", at + 5)) {
        ++rows;
        if (firstRowEnd == std::string_view::npos && at >= data[0]) firstRowEnd = at + 5;
    }
    if (rows == 0) FUZZ_CHECK(file.empty());
    if (rows > 0) FUZZ_CHECK(file.back() == '\n');
    // No cell holds a CR or LF: each row gives exactly one line.
    FUZZ_CHECK(file.find('\r') == std::string::npos);
    FUZZ_CHECK(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) == rows);

    // The cells in UTF-8 are well-formed, and where windows-1251 has their
    // characters they are the text file's.
    const std::string utf8 = larvesta::CallTableFileText(buffer, larvesta::CellEncoding::Utf8);
    FUZZ_CHECK(larvesta::Utf8ToCp1251(utf8) == file);
    std::string reencoded;
    larvesta::DecodeUtf8(utf8, [&reencoded](char32_t cp) {
        larvesta::AppendUtf8(cp, reencoded);
        return true;
    });
    FUZZ_CHECK(reencoded == utf8);

    // Each row's line depends on that row alone: the table cut just after a
    // "</tr>" gives, part after part, the whole's bytes.
    if (firstRowEnd != std::string_view::npos) {
        for (const auto encoding : {larvesta::CellEncoding::Windows1251, larvesta::CellEncoding::Utf8}) {
            const std::string whole = encoding == larvesta::CellEncoding::Utf8 ? utf8 : file;
            FUZZ_CHECK(larvesta::CallTableFileText(buffer.substr(0, firstRowEnd), encoding) +
                           larvesta::CallTableFileText(buffer.substr(firstRowEnd), encoding) ==
                       whole);
        }
    }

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
