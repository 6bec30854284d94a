// Call-detail export: one subscriber's call table as a file of its own.
//
// The table is cut out of the bill between its head (the header cell "Дата")
// and its total row ("Итого:"), one line per row, each cell's text followed by
// a TAB, each row ended by LF, all in windows-1251, which a spreadsheet opens
// as "<number>.xls" (or in UTF-8, from which a workbook is made). A subscriber
// without call details gets the words "Нет данных" instead.
//
// A row is the bill's text up to a "</tr>", split into line pieces at CR CR
// LF; a row that holds no CR CR LF (a bill saved again by an editor) is split
// at LF instead, a CR just before the LF going with it. A piece that starts with "<tr" gives nothing; any other gives
// one cell unless it is empty. The cell's content runs from the piece's first ">" to its closing tag ("</td" or "</th",
// in any letter case), else to the piece's last
// "<" after that ">", else to the piece's end; a piece without ">" gives an
// empty cell. The content's tags ("<" to the next ">", or to the content's
// end) are removed, the rest is decoded from UTF-8 (invalid bytes as U+FFFD)
// and cut before a NUL, then its character references (see
// character_references.h) are decoded. TAB, CR and LF in the text become
// spaces, so a cell never splits into two or ends its row. In the tenth piece
// of a row, the money column, full stops become commas. Characters that
// windows-1251 lacks become "?" there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bill/table_search.h"

namespace larvesta {

// "Нет данных" in windows-1251.
inline constexpr std::string_view kNoDataText = "\xCD\xE5\xF2 \xE4\xE0\xED\xED\xFB\xF5";

// How a subscriber file's cells are encoded: windows-1251 for the text file,
// UTF-8 for the workbook made from it, which keeps every character.
enum class CellEncoding { Windows1251, Utf8 };

struct ExportResult {
    TableSpan table;  // where the table was found, as far as it was
    // The subscriber file's content, when the table is closed.
    std::optional<std::string> fileText;
};

// Finds the call table with `search` (see TableSearch::Find) and gives the
// content of its subscriber file: the table cut from its head up to and
// including the first byte of its total marker, with cells in `encoding`.
[[nodiscard]] ExportResult ExportCalls(TableSearch& search, std::int64_t from, std::int64_t end,
                                       CellEncoding encoding = CellEncoding::Windows1251);

// The content of a subscriber file for `tableText`: the bytes of the bill from
// the table head up to and including the first byte of the total marker. Only
// rows ended by "</tr>" give lines, and each row's line depends on that row
// alone: a text cut just after a "</tr>" gives, part after part, the bytes of
// the whole.
[[nodiscard]] std::string CallTableFileText(std::string_view tableText,
                                            CellEncoding encoding = CellEncoding::Windows1251);

}  // namespace larvesta
