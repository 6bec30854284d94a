// Cutting a call table out of the bill into a subscriber file.
#include "run/call_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/text.h"
#include "run/utf8.h"
#include "test_support.h"

namespace larvesta {
namespace {

using testing::ExpectedFile;
using testing::ReadBytes;
using testing::SampleRow;
using testing::ScratchFolder;
using testing::Section;
using testing::SectionHtml;

const std::string kHead = "<th>Дата</th>";
const std::string kTotal = "<td>Итого:</td>";

// The table text the export works on: table head up to the first byte of the total marker.
std::string TableText(const std::string& html) {
    const auto head = html.find(kHead);
    const auto total = html.find(kTotalMarker, head);
    return html.substr(head, total - head + 1);
}

TEST(CallTableFileText, GivesHeaderAndDataRowsWithoutTheTotalRow) {
    Section section{"79161234567", true, {SampleRow(3), SampleRow(4), SampleRow(10)}};
    const std::string file = CallTableFileText(TableText(SectionHtml(section)));
    EXPECT_EQ(file, ExpectedFile(section));
    EXPECT_EQ(file.substr(0, 5), "\xC4\xE0\xF2\xE0\t");  // "Дата" and a TAB
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(file.back(), '\n');
}

// One data row whose cells are given as raw line pieces.
std::string RowTable(const std::vector<std::string>& cellLines, const std::string& lineEnd = "\r\r\n") {
    std::string text = kHead + lineEnd + "</tr>" + lineEnd + "<tr>" + lineEnd;
    for (const auto& line : cellLines) text += line + lineEnd;
    return text + "</tr>" + lineEnd + "<tr>" + lineEnd + "<td>\xD0\x98";
}

TEST(CallTableFileText, CellTextRules) {
    struct Case {
        const char* name;
        std::vector<std::string> cells;
        std::string row;  // the file's second line, windows-1251
    };
    const std::vector<std::string> eight = {"<td>1.1</td>", "<td>2.2</td>", "<td>3.3</td>", "<td>4.4</td>",
                                            "<td>5.5</td>", "<td>6.6</td>", "<td>7.7</td>", "<td>8.8</td>"};
    auto withNinth = [&](const std::string& ninth, const std::string& tenth) {
        auto cells = eight;
        cells.push_back(ninth);
        cells.push_back(tenth);
        return cells;
    };
    const Case cases[] = {
        {"full stops become commas in the ninth cell only", withNinth("<td>1.234.5</td>", "<td>9.9</td>"),
         "1.1\t2.2\t3.3\t4.4\t5.5\t6.6\t7.7\t8.8\t1,234,5\t9.9\t\n"},
        {"&lt; becomes < and other references stay",
         {"<td>a &lt;b&gt; &amp; c&nbsp;d &lt;lt;</td>"},
         "a <b&gt; &amp; c&nbsp;d <lt;\t\n"},
        {"a cell wrapped in a further tag gives an empty text", {"<td><b>bold</b></td>", "<td></td>"}, "\t\t\n"},
        {"Cyrillic text is written in windows-1251", {"<td>Звонок</td>"}, "\xC7\xE2\xEE\xED\xEE\xEA\t\n"},
        {"a character outside the code page becomes ?", {"<td>☎ 日</td>"}, "? ?\t\n"},
        {"invalid UTF-8 becomes ?",
         {"<td>a\xFF"
          "b</td>"},
         "a?b\t\n"},
        {"a NUL ends the cell text", {std::string("<td>ab\0cd</td>", 14)}, "ab\t\n"},
        {"a piece without > gives an empty text", {"just text"}, "\t\n"},
        {"a piece without a later < runs to its end", {"<td>open"}, "open\t\n"},
    };
    for (const auto& c : cases) {
        const std::string file = CallTableFileText(RowTable(c.cells));
        const auto firstLineEnd = file.find('\n');
        ASSERT_NE(firstLineEnd, std::string::npos) << c.name;
        EXPECT_EQ(file.substr(firstLineEnd + 1), c.row) << c.name;
    }
}

TEST(CallTableFileText, LinesEndingInCrLfAloneGiveOneTextPerRow) {
    const std::string file = CallTableFileText(RowTable({"<td>a</td>", "<td>b</td>"}, "\r\n"));
    // The row is one piece: its text is what stands between "<tr>" and "<td>", the line break.
    EXPECT_EQ(file, "\xC4\xE0\xF2\xE0\t\n\r\n\t\n");
}

TEST(CallTableFileText, TableWithoutRowEndGivesAnEmptyFile) {
    EXPECT_EQ(CallTableFileText(kHead + "\r\r\n<td>\xD0\x98"), "");
}

// The export's rules written the plain way: split at every "</tr>", drop the
// last piece, split each row at every CR CR LF, take each cell's text.
std::string ReferenceFileText(std::string_view table) {
    auto split = [](std::string_view text, std::string_view separator) {
        std::vector<std::string_view> pieces;
        for (std::size_t start = 0;;) {
            const auto next = text.find(separator, start);
            pieces.push_back(text.substr(start, next == std::string_view::npos ? next : next - start));
            if (next == std::string_view::npos) return pieces;
            start = next + separator.size();
        }
    };
    std::string file;
    const auto rows = split(table, "</tr>");
    for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
        const auto lines = split(rows[r], "\r\r\n");
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const auto line = lines[k];
            if (line.empty() || line.substr(0, 3) == "<tr") continue;
            std::string text;
            if (const auto open = line.find('>'); open != std::string_view::npos) {
                const auto close = line.find('<', open + 1);
                const auto bytes = line.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
                for (const char32_t cp : UTF8ToUnicod(bytes)) text.push_back(ToCp1251(cp));
                for (auto at = text.find("&lt;"); at != std::string::npos; at = text.find("&lt;", at + 1)) {
                    text.replace(at, 4, "<");
                }
                if (k == 10) std::replace(text.begin(), text.end(), '.', ',');
            }
            file += text + "\t";
        }
        file += "\n";
    }
    return file;
}

TEST(CallTableFileText, AgreesWithThePlainReadingOnRandomTables) {
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "</tr>",
                                             "\r\r\n",
                                             "\r",
                                             "\n",
                                             "<tr>",
                                             "<td>",
                                             "</td>",
                                             "&lt;",
                                             "&",
                                             ".",
                                             "a",
                                             "7",
                                             " ",
                                             "Д",
                                             "ё",
                                             "☎",
                                             "\xFF",
                                             "\xD0",
                                             std::string(1, '\0'),
                                             "</t",
                                             "r>",
                                             "\r\r",
                                             "<th>",
                                             "</th>",
                                             "<td>1.5</td>\r\r\n",
                                             "<td>Д&lt;</td>\r\r\n",
                                             "</td>\r\r"};
    std::mt19937 random(20261213);
    for (int round = 0; round < 6000; ++round) {
        std::string table;
        const int length = static_cast<int>(random() % 160);
        for (int i = 0; i < length; ++i) table += tokens[random() % tokens.size()];
        ASSERT_EQ(CallTableFileText(table), ReferenceFileText(table)) << "round " << round;
    }
}

// An export with a search fresh on `buffer`, as the scanner's is at a buffer's first section.
ExportResult ExportFresh(std::string_view buffer, std::int64_t from, std::int64_t end) {
    TableSearch search;
    search.Reset(buffer);
    return ExportCalls(search, from, end);
}

TEST(ExportCalls, GivesTheFileOnlyWhenBothMarkersAreFound) {
    Section section{"1", true, {SampleRow(1)}};
    const std::string html = "xx" + SectionHtml(section);

    // Positions count from 1: a whole buffer ends before its size plus 1.
    auto end = [](std::string_view buffer) { return static_cast<std::int64_t>(buffer.size()) + 1; };
    const auto noHead = ExportFresh("no table here", 1, 14);
    EXPECT_EQ(noHead.table.head, 0);
    EXPECT_EQ(noHead.table.total, 0);
    EXPECT_FALSE(noHead.fileText);

    const std::string cut = html.substr(0, html.find(kTotal));
    const auto noTotal = ExportFresh(cut, 1, end(cut));
    EXPECT_EQ(noTotal.table.head, static_cast<std::int64_t>(html.find(kHead) + 1));
    EXPECT_EQ(noTotal.table.total, 0);
    EXPECT_FALSE(noTotal.table.Closed());
    EXPECT_FALSE(noTotal.fileText);

    const auto found = ExportFresh(html, 1, end(html));
    EXPECT_EQ(found.table.head, static_cast<std::int64_t>(html.find(kHead) + 1));
    EXPECT_EQ(found.table.total, static_cast<std::int64_t>(html.find(kTotal) + 4 + 2));  // one byte into "Итого"
    // The span ends with the colon after "Итого".
    EXPECT_EQ(found.table.End(), static_cast<std::int64_t>(html.find(kTotal) + 4 + std::string("Итого:").size()));
    ASSERT_TRUE(found.fileText);
    EXPECT_EQ(*found.fileText, ExpectedFile(section));

    // The search starts at the given position.
    const auto later = ExportFresh(html, found.table.head + 1, end(html));
    EXPECT_EQ(later.table.head, 0);

    // A marker counts only when it ends before the given end: one byte short
    // of the total marker's end, the table is not closed; one byte short of the
    // head's end, there is no table.
    const std::int64_t totalEnd = found.table.End() + 1;
    const auto totalPastEnd = ExportFresh(html, 1, totalEnd - 1);
    EXPECT_EQ(totalPastEnd.table.head, found.table.head);
    EXPECT_EQ(totalPastEnd.table.total, 0);
    EXPECT_FALSE(totalPastEnd.fileText);
    EXPECT_TRUE(ExportFresh(html, 1, totalEnd).fileText);
    const std::int64_t headEnd = found.table.head + static_cast<std::int64_t>(kTableHeadMarker.size());
    EXPECT_EQ(ExportFresh(html, 1, headEnd - 1).table.head, 0);
    EXPECT_EQ(ExportFresh(html, 1, headEnd).table.head, found.table.head);
}

// The scanner keeps one search for a whole buffer and asks it section after
// section, each time bounded by the next section's start: every section gets
// its own table, or none, exactly as a search fresh on that section alone.
TEST(ExportCalls, OneSearchAskedSectionAfterSectionGivesEachItsOwnTable) {
    using testing::SectionFault;
    Section noTotal{"2", true, {SampleRow(2)}};
    noTotal.fault = SectionFault::NoTotal;
    const std::vector<Section> sections = {{"1", true, {SampleRow(1)}},
                                           {"5", false, {}},
                                           noTotal,
                                           {"3", true, {SampleRow(3), SampleRow(4)}},
                                           {"4", true, {}}};
    std::string buffer = "<html>";
    std::vector<std::int64_t> starts;
    for (const Section& section : sections) {
        starts.push_back(static_cast<std::int64_t>(buffer.size()) + 1);
        buffer += SectionHtml(section);
    }
    starts.push_back(static_cast<std::int64_t>(buffer.size()) + 1);

    TableSearch search;
    search.Reset(buffer);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE("section " + sections[i].number);
        const auto fromStart = static_cast<std::size_t>(starts[i] - 1);
        const std::string alone = buffer.substr(fromStart, static_cast<std::size_t>(starts[i + 1] - starts[i]));
        const ExportResult shared = ExportCalls(search, starts[i], starts[i + 1]);
        const ExportResult fresh = ExportFresh(alone, 1, static_cast<std::int64_t>(alone.size()) + 1);
        EXPECT_EQ(shared.fileText, fresh.fileText);
        EXPECT_EQ(shared.table.head, fresh.table.head == 0 ? 0 : fresh.table.head + starts[i] - 1);
        EXPECT_EQ(shared.table.total, fresh.table.total == 0 ? 0 : fresh.table.total + starts[i] - 1);
        const bool closed = sections[i].hasCalls && sections[i].fault == SectionFault::None;
        EXPECT_EQ(shared.fileText.has_value(), closed);
        if (closed) {
            EXPECT_EQ(*shared.fileText, ExpectedFile(sections[i]));
        }
    }
}

TEST(NoDataText, IsTheWordsInWindows1251) { EXPECT_EQ(Utf8ToCp1251("Нет данных"), std::string(kNoDataText)); }

}  // namespace
}  // namespace larvesta
