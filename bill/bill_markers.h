// The fixed texts by which the scanner finds its way through a bill, as the
// bill's own UTF-8 bytes.
//
// A subscriber's section opens with the period heading. Inside it stand the
// number, between the number marker and the end of the bold text, the calls
// heading when the subscriber has call details, and under it the call table,
// from the header cell of its date column to its total row.
#pragma once

#include <string_view>

namespace larvesta {

// Opens every subscriber's section, and the bill's closing part.
inline constexpr std::string_view kPeriodMarker = "Расходы расчетного периода";
// Stands right before the subscriber's number.
inline constexpr std::string_view kNumberMarker = "Абонентский номер\u00A0<strong>";
// Ends the number.
inline constexpr std::string_view kNumberEndMarker = "</strong>";
// Heads the call details; a section without it has none.
inline constexpr std::string_view kCallsMarker = "Сведения о разговорах";
// Opens a call table: the header cell of the date column.
inline constexpr std::string_view kTableHeadMarker = "<th>Дата</th>";
// Closes a call table: "Итого:" without its first byte, so a match begins one
// byte into that word; the table's text runs up to and including that byte.
inline constexpr std::string_view kTotalMarker = std::string_view("Итого:").substr(1);

}  // namespace larvesta
