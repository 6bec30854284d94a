// Workbooks: one subscriber's call table as a real spreadsheet file (.xlsx).
//
// The workbook is made from the subscriber's table in the layout of the
// tab-separated file (see call_export.h), with its cells in UTF-8, so both
// formats hold the same rows and cells and the workbook keeps every
// character: one sheet, its first row bold and frozen, columns as wide as
// their longest text. Dates and times are real date and time cells, plain
// decimal numbers are numbers, and everything else is text, phone numbers
// included (see ReadCellValue). The same content gives the same bytes on
// every run (with the same libxlsxwriter and zlib): every workbook is dated
// kWorkbookCreated, never with a clock or the bill's file time, so a bill
// touched or downloaded again gives unchanged files, which the delivery
// journal knows as sent.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace larvesta {

// (Its file name and content type as an attachment: export/subscriber_file.h.)

// The creation and modification time in every workbook's document
// properties: 1980-01-01 00:00:00 UTC, the earliest time a ZIP entry holds.
inline constexpr std::time_t kWorkbookCreated = 315'532'800;

struct WorkbookOptions {
    // The folder for the library's temporary files: libxlsxwriter 1.1.4
    // assembles a workbook from temporary files, each unlinked as soon as it
    // is made, and writes it only to a named file, which is a file in memory
    // that no folder names, read back and closed. Empty: TMPDIR when set, else
    // /dev/shm (memory; twice as fast as a disk for these small files), else
    // /tmp.
    std::string tempFolder;
};

// The workbook's bytes for `fileText`, a subscriber's table: cells of UTF-8 text each
// followed by a TAB, rows ended by LF (a last row or cell without its TAB or
// LF still counts; invalid UTF-8, and U+FFFE and U+FFFF, which XML forbids,
// show as U+FFFD), or kNoDataText, which gives
// a sheet with "Нет данных" in A1. A cell longer than a sheet's cell may hold
// (32,767 characters) is cut to that length. Fails, with a reason in Russian, when the
// table has more rows or columns than a sheet holds, or the temporary files
// cannot be written or read; no temporary file is left behind either way. May
// be called from several threads at once (the library's part of the work is
// done one call at a time). The first call raises the C library's threshold
// for handing freed memory back to the system to 8 MiB for the whole process
// (see workbook.cpp).
[[nodiscard]] Result<std::string> MakeWorkbook(std::string_view fileText, const WorkbookOptions& options);

// A cell's text read as a number, when it is a plain decimal number that a
// double holds without losing a digit.
struct CellNumber {
    double value = 0;
    int integerDigits = 0;  // digits before the decimal separator
    int decimals = 0;       // digits after it, which the cell's format shows again
};

// `cell` (UTF-8 or windows-1251, whose digits, signs and separators are the
// same bytes) as a number: spaces around it aside, an optional "-", an integer
// part without leading zeros ("0" alone is one), and optionally a point or a
// comma followed by one or more digits; at most 15 digits in all, and not a
// negative zero. Anything else (dates, times, "+7...", "007", "1 000",
// exponents) is text and gives nothing.
[[nodiscard]] std::optional<CellNumber> ParseCellNumber(std::string_view cell);

enum class CellType { Text, Number, Date, Time };

// What a cell of the table is in the sheet.
struct CellValue {
    CellType type = CellType::Text;
    CellNumber number;          // a number's value
    int year = 0;               // a date's year, 1900 to 9999
    int month = 0;              // 1 to 12
    int day = 0;                // 1 to the month's last
    int hour = 0;               // a time's hour, 0 to 23
    int minute = 0;             // 0 to 59
    int second = 0;             // 0 to 59
    bool twoDigitHour = false;  // the time was written with two digits for its hour
};

// What `cell` is, spaces around it aside: a date "dd.mm.yyyy" that the
// calendar has (from 1900 on), a time "hh:mm:ss" or "h:mm:ss" within a day, a
// number as ParseCellNumber reads it, except an unsigned integer of 7 or more
// digits (a phone number or an identifier, which stays text, as would a
// leading zero), or else text.
[[nodiscard]] CellValue ReadCellValue(std::string_view cell);

}  // namespace larvesta
