// The subscriber file: what it is called and what kind of file it is.
//
// Each subscriber's call table is written beside the bill under the
// subscriber's number, as tab-separated windows-1251 text ("<number>.xls",
// what spreadsheets have always been sent) or as a real workbook
// ("<number>.xlsx"). The setting "FileFormat" keeps the choice as "xls" or
// "xlsx".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larvesta {

enum class FileFormat {
    Text,      // <number>.xls: tab-separated windows-1251 text
    Workbook,  // <number>.xlsx: a spreadsheet workbook
};

// "xls" or "xlsx", as the setting and the command line spell the format.
[[nodiscard]] std::string_view FormatName(FileFormat format);
// The format named `name` ("xls" or "xlsx"), or nothing.
[[nodiscard]] std::optional<FileFormat> ParseFormatName(std::string_view name);

// The subscriber file's name for `number`: the number's own bytes and the
// format's extension.
[[nodiscard]] std::string SubscriberFileName(std::string_view number, FileFormat format);

// One subscriber's file, named once by the scanner and handed on to the
// writer, delivery and mail.
struct SubscriberFile {
    std::string number;  // the subscriber's number, as the bill gives it
    std::string name;    // the file's name, without its folder: SubscriberFileName
    std::string path;    // the folder and the name
    FileFormat format = FileFormat::Text;
};

// The file of subscriber `number` in `folder` (with its separator) in `format`.
[[nodiscard]] SubscriberFile SubscriberFileIn(std::string_view folder, std::string_view number, FileFormat format);

// The attachment's Content-Type value for a file of `format`.
[[nodiscard]] std::string_view AttachmentContentType(FileFormat format);

}  // namespace larvesta
