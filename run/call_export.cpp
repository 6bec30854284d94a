#include "run/call_export.h"

#include "common/text.h"

namespace larvesta {

namespace {

constexpr std::string_view kRowEnd = "</tr>";
constexpr std::string_view kLineEnd = "\r\r\n";
// The line piece whose full stops become commas: the ninth cell of a data row,
// a money column that a Russian spreadsheet reads only with a decimal comma.
constexpr int kDecimalCommaPiece = 10;

// Appends a cell's text, decoded from UTF-8 and encoded in windows-1251, with
// "&lt;" turned into "<" and, in the money column, full stops into commas. The
// text ends before a NUL character.
void AppendCellText(std::string_view cellBytes, bool decimalComma, std::string& out) {
    const std::size_t start = out.size();
    DecodeUtf8(cellBytes, [&out](char32_t cp) {
        if (cp == 0) return false;
        out.push_back(ToCp1251(cp));
        return true;
    });
    // The replacements see only ASCII, which the code-page step leaves as it is.
    std::size_t at = start;
    while ((at = out.find("&lt;", at)) != std::string::npos) {
        out.replace(at, 4, "<");
        ++at;
    }
    if (decimalComma) {
        for (std::size_t i = start; i < out.size(); ++i) {
            if (out[i] == '.') out[i] = ',';
        }
    }
}

// The text of one cell line: between the first ">" and the next "<". A piece
// without ">" has no text; one without a later "<" runs to its end.
std::string_view CellBytes(std::string_view piece) {
    const auto open = piece.find('>');
    if (open == std::string_view::npos) return {};
    const auto close = piece.find('<', open + 1);
    return piece.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
}

void AppendRow(std::string_view row, std::string& out) {
    int k = 0;
    std::size_t start = 0;
    for (;;) {
        const auto next = row.find(kLineEnd, start);
        const auto piece = row.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        if (!piece.empty() && piece.substr(0, 3) != "<tr") {
            AppendCellText(CellBytes(piece), k == kDecimalCommaPiece, out);
            out.push_back('\t');
        }
        if (next == std::string_view::npos) break;
        start = next + kLineEnd.size();
        ++k;
    }
    out.push_back('\n');
}

}  // namespace

std::string CallTableFileText(std::string_view tableText) {
    std::string out;
    out.reserve(tableText.size() / 2);
    std::size_t start = 0;
    // Every piece that a "</tr>" closes is a row; what follows the last one is
    // the start of the total row and is left out.
    for (auto end = tableText.find(kRowEnd); end != std::string_view::npos; end = tableText.find(kRowEnd, start)) {
        AppendRow(tableText.substr(start, end - start), out);
        start = end + kRowEnd.size();
    }
    return out;
}

ExportResult ExportCalls(std::string_view buffer, std::int64_t searchFrom, const std::string& xlsPath,
                         FileSystem& files, TableSearch* search) {
    ExportResult result;
    result.tableHead = search ? search->head.Find(searchFrom) : SearchFrom(buffer, searchFrom, kTableHeadMarker);
    if (result.tableHead == 0) return result;
    const std::int64_t totalFrom = result.tableHead + 4;
    result.totalPos = search ? search->total.Find(totalFrom) : SearchFrom(buffer, totalFrom, kTotalMarker);
    if (result.totalPos == 0) return result;
    const auto tableText = buffer.substr(static_cast<std::size_t>(result.tableHead - 1),
                                         static_cast<std::size_t>(result.totalPos - result.tableHead + 1));
    const WriteResult write = WriteFileAtomically(files, xlsPath, CallTableFileText(tableText));
    result.written = write.ok;
    result.error = write.error;
    return result;
}

WriteResult WriteNoData(FileSystem& files, const std::string& xlsPath) {
    return WriteFileAtomically(files, xlsPath, kNoDataText);
}

}  // namespace larvesta
