// Call-detail export: one subscriber's call table as a file of its own.
//
// The table is cut out of the bill between its head (the header cell "Дата")
// and its total row ("Итого:"), one line per row, each cell's text followed by
// a TAB, each row ended by LF, all in windows-1251, which a spreadsheet opens
// as "<number>.xls". A subscriber without call details gets the words
// "Нет данных" instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run/bill_markers.h"
#include "run/marker_search.h"

namespace larvesta {

// "Нет данных" in windows-1251.
inline constexpr std::string_view kNoDataText = "\xCD\xE5\xF2 \xE4\xE0\xED\xED\xFB\xF5";

// Searches for the two table markers that remember their answers within one
// buffer (see MarkerSearch); the scanner keeps one per buffer.
struct TableSearch {
    MarkerSearch head{std::string(kTableHeadMarker)};
    MarkerSearch total{std::string(kTotalMarker)};
    void Reset(std::string_view buffer) {
        head.Reset(buffer);
        total.Reset(buffer);
    }
};

struct ExportResult {
    std::int64_t tableHead = 0;  // position of the table head in the buffer, 0 when not found
    std::int64_t totalPos = 0;   // position of the total marker, 0 when not found
    // The subscriber file's content, when both markers were found.
    std::optional<std::string> fileText;
};

// Finds the call table that begins at or after `searchFrom` in `buffer`
// (positions count from 1) and gives the content of its subscriber file. Both
// markers must end before position `searchEnd`, the first byte that is not the
// subscriber's own; a marker that does not is not found. `search`, when given,
// must have been reset on `buffer`.
[[nodiscard]] ExportResult ExportCalls(std::string_view buffer, std::int64_t searchFrom, std::int64_t searchEnd,
                                       TableSearch* search = nullptr);

// The content of a subscriber file for `tableText`: the bytes of the bill from
// the table head up to and including the first byte of the total marker.
[[nodiscard]] std::string CallTableFileText(std::string_view tableText);

}  // namespace larvesta
