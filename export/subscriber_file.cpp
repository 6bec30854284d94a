/*
 * Maps each FileFormat to its extension and back, then builds a subscriber's file name, path and
 * mail Content-Type from it; FormatName and ParseFormatName round-trip exactly "xls" and "xlsx".
 */
#include "export/subscriber_file.h"

namespace larvesta {

std::string_view FormatName(FileFormat format) { return format == FileFormat::Workbook ? "xlsx" : "xls"; }

std::optional<FileFormat> ParseFormatName(std::string_view name) {
    // Matching is exact and case-sensitive, so "XLS" or " xls" gives nothing.
    if (name == "xls") return FileFormat::Text;
    if (name == "xlsx") return FileFormat::Workbook;
    return std::nullopt;
}

std::string SubscriberFileName(std::string_view number, FileFormat format) {
    std::string name(number);
    name += '.';
    name += FormatName(format);
    return name;
}

SubscriberFile SubscriberFileIn(std::string_view folder, std::string_view number, FileFormat format) {
    SubscriberFile file;
    file.number = std::string(number);
    file.name = SubscriberFileName(number, format);
    // Plain concatenation with no separator added: folder "out/" and number "123" in Text format
    // give "out/123.xls".
    file.path = std::string(folder) + file.name;
    file.format = format;
    return file;
}

std::string_view AttachmentContentType(FileFormat format) {
    // A text table is declared as the spreadsheet type it has always been
    // mailed as, with its code page.
    return format == FileFormat::Workbook ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                          : "application/vnd.ms-excel; charset=windows-1251";
}

}  // namespace larvesta
