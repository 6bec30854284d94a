// Cutting a call table out of the bill into a subscriber file.
#include "export/call_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "core/text.h"
#include "core/utf8.h"
#include "export/character_references.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

// The head cell and the total cell as they appear in the generated section HTML; tests find them
// to compute expected text and positions.
const std::string kHead = "<th>Дата</th>";
const std::string kTotal = "<td>Итого:</td>";

// The table text the export works on: table head up to the first byte of the total marker.
std::string TableText(const std::string& html) {
    // The total row is cut short inside its marker, so it has no closing row end and yields no
    // line.
    const auto head = html.find(kHead);
    const auto total = html.find(kTotalMarker, head);
    return html.substr(head, total - head + 1);
}

// Three sample rows give a header line and three data lines; the total row never gets its closing
// row end and is left out.
TEST(CallTableFileText, GivesHeaderAndDataRowsWithoutTheTotalRow) {
    Section section{"79161234567", true, {SampleRow(3), SampleRow(4), SampleRow(10)}};
    const std::string file = CallTableFileText(TableText(SectionHtml(section)));
    EXPECT_EQ(file, ExpectedFile(section));
    EXPECT_EQ(file.substr(0, 5), "\xC4\xE0\xF2\xE0\t");  // "Дата" and a TAB
    // The bill's CR CR LF line ends leave no CR behind in the file.
    EXPECT_EQ(file.find('\r'), std::string::npos);
    // Every row, the last included, ends in LF.
    EXPECT_EQ(file.back(), '\n');
}

// One data row whose cells are given as raw line pieces.
std::string RowTable(const std::vector<std::string>& cellLines, const std::string& lineEnd = "\r\r\n") {
    // The header row is closed at once. One data row then holds the given pieces, and a total row
    // starts that is never closed, as the export's input is cut.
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
    // Adds a ninth and tenth cell after the plain eight, so the decimal-comma rule shows on the
    // ninth and not the tenth. Split at CR CR LF, the row's pieces are an empty one, <tr>, then
    // the cells, so the ninth cell is piece 10, the one ReferenceFileText's k == 10 picks.
    auto withNinth = [&](const std::string& ninth, const std::string& tenth) {
        auto cells = eight;
        cells.push_back(ninth);
        cells.push_back(tenth);
        return cells;
    };
    // The eight plain cells as they appear in the row, each followed by its TAB.
    const std::string first = "1.1\t2.2\t3.3\t4.4\t5.5\t6.6\t7.7\t8.8\t";
    // Notable outcomes: '1 < 2' keeps '1 ' because an unclosed '<' swallows the rest. '&amp;lt;'
    // gives '&lt;' and '&am<b>p;' gives '&', since references are decoded once, after tags go. A
    // cell with no closing tag ends at its last '<'.
    const Case cases[] = {
        {"full stops become commas in the ninth cell only", withNinth("<td>1.234.5</td>", "<td>9.9</td>"),
         first + "1,234,5\t9.9\t\n"},
        {"a cost in bold keeps its text and its comma", withNinth("<td><b>5.95</b></td>", "<td><b>1.5</b></td>"),
         first + "5,95\t1.5\t\n"},
        {"a full stop from a reference becomes a comma too", withNinth("<td>1&#46;5&#x2E;</td>", "<td>&#46;</td>"),
         first + "1,5,\t.\t\n"},
        {"tags inside a cell are removed",
         {"<td><span class=\"city\">Москва</span>&nbsp;(МГТС)</td>", "<td>a<br>b<br/>c</td>",
          "<th><b><i>x</i></b></th>"},
         "\xCC\xEE\xF1\xEA\xE2\xE0\xA0(\xCC\xC3\xD2\xD1)\tabc\tx\t\n"},
        {"the closing tag in any letter case ends the cell",
         {"<td>abc</TD><b>x</b>", "<TD>def</Td>y<i>", "<td>ghi</tH >tail<br>", "<td>a</td>b</td>"},
         "abc\tdef\tghi\ta\t\n"},
        {"without a closing tag the cell ends at the piece's last <",
         {"<td>a<b>c", "<td>a</span>", "<td>open", "<td>x</tr"},
         "a\ta\topen\tx\t\n"},
        {"an unclosed < removes the rest of the cell", {"<td>a<b c</td>", "<td>1 < 2</td>"}, "a\t1 \t\n"},
        {"named references of HTML 4 and &apos;",
         {"<td>&quot;\xD0\x92\xD1\x81\xD0\xB5&quot; x &amp; y &lt;b&gt;</td>",
          "<td>&apos;&laquo;&raquo;&mdash;&hellip;</td>", "<td>&nbsp;&euro;&sect;&copy;&deg;</td>"},
         "\"\xC2\xF1\xE5\" x & y <b>\t'\xAB\xBB\x97\x85\t\xA0\x88\xA7\xA9\xB0\t\n"},
        {"numeric references, decimal and hex",
         {"<td>&#1078;&#x436;&#X416;&#65;&#0065;</td>"},
         "\xE6\xE6\xC6"
         "AA\t\n"},
        {"a reference to a character outside the code page becomes ?",
         {"<td>&spades;&#x10FFFF;&#12354;</td>"},
         "???\t\n"},
        {"what is not a reference stays as written",
         {"<td>&bogus; &amp &AMP; &#0; &#x0; &#xD800; &#x110000; &#; &#x; &#65 &</td>"},
         "&bogus; &amp &AMP; &#0; &#x0; &#xD800; &#x110000; &#; &#x; &#65 &\t\n"},
        {"references are decoded once, after the tags are removed", {"<td>&amp;lt; &am<b>p;</b></td>"}, "&lt; &\t\n"},
        {"Cyrillic text is written in windows-1251", {"<td>Звонок</td>"}, "\xC7\xE2\xEE\xED\xEE\xEA\t\n"},
        {"a character outside the code page becomes ?", {"<td>☎ 日</td>"}, "? ?\t\n"},
        {"invalid UTF-8 becomes ?",
         {"<td>a\xFF"
          "b</td>"},
         "a?b\t\n"},
        {"a NUL ends the cell text",
         {std::string("<td>ab\0cd</td>", 14), std::string("<td><b>e\0</b>f</td>", 19)},
         "ab\te\t\n"},
        {"a NUL inside a tag goes with the tag", {std::string("<td><b\0>ef</td>", 15)}, "ef\t\n"},
        {"a piece without > gives an empty text", {"just text"}, "\t\n"},
        {"TAB, CR and LF in a cell become spaces, raw or as references",
         {"<td>a\tb\nc\rd</td>", "<td>&#9;&#10;&#13;&#x9;&#xA;&#XD;&#009;</td>", "<td>e\r\r</td>",
          "<td><b>f\t</b>\ng&#10;</td>"},
         "a b c d\t       \te  \tf  g \t\n"},
    };
    for (const auto& c : cases) {
        const std::string file = CallTableFileText(RowTable(c.cells));
        // Only the data row is compared; the first line is always the header from kHead.
        const auto firstLineEnd = file.find('\n');
        ASSERT_NE(firstLineEnd, std::string::npos) << c.name;
        EXPECT_EQ(file.substr(firstLineEnd + 1), c.row) << c.name;
    }
}

// For a workbook the cells come in UTF-8, with every character the bill has.
TEST(CallTableFileText, InUtf8KeepsEveryCharacter) {
    // The cells hold characters windows-1251 lacks, a reference beyond the Basic Multilingual
    // Plane and invalid bytes. In UTF-8 mode the invalid bytes become EF BF BD, the replacement
    // character.
    const std::string table = RowTable({"<td>\xC4\xB3 ☎ Звонок</td>", "<td>&spades;&#x1F4DE;&hellip;</td>",
                                        "<td>a\xFF"
                                        "b\xD0</td>"});
    const std::string utf8 = CallTableFileText(table, CellEncoding::Utf8);
    EXPECT_EQ(utf8,
              "Дата\t\n\xC4\xB3 ☎ Звонок\t♠\xF0\x9F\x93\x9E…\ta\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\t\n");
    // The same cells as the text file has them, where windows-1251 has them.
    EXPECT_EQ(Utf8ToCp1251(utf8), CallTableFileText(table));
}

// A bill saved again with LF or CR LF line ends is cut as the bill's own CR CR
// LF: each line one cell, whatever ends the row's lines.
TEST(CallTableFileText, LinesEndingInLfOrCrLfAreCutLikeTheBillsOwn) {
    // The pieces include a lone CR inside a cell, a cell without a closing tag, an empty piece
    // that is skipped, a capitalised tag and a numeric LF reference.
    const std::vector<std::string> cells = {"<td>01.11.2026</td>", "<td>a\rb</td>",  "<td>x", "",
                                            "<TD>1</TD>",          "<td>&#10;c</td>"};
    const std::string row = "01.11.2026\ta b\tx\t1\t c\t\n";
    const std::string expected = CallTableFileText(RowTable(cells));
    // The bill's own CR CR LF form is pinned first; the loop then requires the LF and CR LF forms
    // to match it.
    ASSERT_EQ(expected, "\xC4\xE0\xF2\xE0\t\n" + row);
    for (const std::string lineEnd : {"\n", "\r\n"}) {
        // The line end's size, 1 or 2, names the case, since its characters would not print.
        EXPECT_EQ(CallTableFileText(RowTable(cells, lineEnd)), expected) << "line end " << lineEnd.size();
        EXPECT_EQ(CallTableFileText(RowTable(cells, lineEnd), CellEncoding::Utf8), "Дата\t\n" + row);
    }
    // Each row by its own line ends: a table whose rows were saved in different forms.
    const std::string crCrLf = RowTable(cells);
    // Three tables joined by row ends, each row using its own kind of line end. A row with CR CR
    // LF anywhere is split there; any other row is split at LF, with a CR before the LF removed.
    const std::string mixed = RowTable(cells, "\n") + "</tr>\r\r\n" + crCrLf + "</tr>\r\n" + RowTable(cells, "\r\n");
    const std::string once = "\xC4\xE0\xF2\xE0\t\n" + row;
    // (Each table's unfinished last row "<td>И" ends with the "</tr>" that follows it.)
    EXPECT_EQ(CallTableFileText(mixed), once + "\xC8\t\n" + once + "\xC8\t\n" + once);
    // In the bill's own form an LF or a CR LF is inside a cell, whose text it does not end.
    EXPECT_EQ(CallTableFileText(RowTable({"<td>a\nb</td>", "<td>c\r\nd</td>"})), "\xC4\xE0\xF2\xE0\t\na b\tc  d\t\n");
}

TEST(CallTableFileText, TableWithoutRowEndGivesAnEmptyFile) {
    // Without a row end the whole text is one unfinished piece, which is dropped, so not even the
    // header line is written.
    EXPECT_EQ(CallTableFileText(kHead + "\r\r\n<td>\xD0\x98"), "");
}

// A cell's characters with their references decoded, written the plain way.
std::u32string DecodeReferences(const std::u32string& text) {
    std::u32string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto semicolon = text.find(U';', at);
        // A '&' with no ';' after it, or any other character, is copied as it is.
        if (text[at] != U'&' || semicolon == std::u32string::npos) {
            decoded += text[at];
            continue;
        }
        std::string name;
        // Non-ASCII characters in the name become '?', so they can never match a reference.
        for (const char32_t c : text.substr(at + 1, semicolon - at - 1)) name += c < 0x80 ? static_cast<char>(c) : '?';
        std::optional<char32_t> character;
        // The x must follow the '#' and have something after it: '#x' alone is read as decimal
        // with the digits 'x', and fails.
        const bool hex = name.size() > 2 && (name[1] == 'x' || name[1] == 'X');
        const std::string digits = name.empty() ? "" : name.substr(hex ? 2 : 1);
        const bool numeric =
            name.size() > 1 && name[0] == '#' &&
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
        if (numeric) {
            // Leading zeros are skipped, and more than seven significant digits count as 0, so
            // stoul never sees an oversized number. '&#0065;' gives digits '0065' and the value
            // 65.
            const auto significant = digits.find_first_not_of('0');
            const unsigned long value = significant == std::string::npos || digits.size() - significant > 7
                                            ? 0
                                            : std::stoul(digits.substr(significant), nullptr, hex ? 16 : 10);
            // Zero, values above U+10FFFF and surrogates stay undecoded, so '&#0;' and '&#xD800;'
            // are kept as written.
            if (value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) character = value;
        } else if (!name.empty() && name[0] != '#') {
            // Names not starting with '#' go to NamedCharacter. A '#' name that is not a valid
            // number is never looked up by name.
            character = NamedCharacter(name);
        }
        // An unknown reference keeps only its '&' here; the rest of the name is copied by later
        // turns of the loop.
        if (!character) {
            decoded += text[at];
            continue;
        }
        decoded += *character;
        // Resumes after the ';', since the loop's increment steps past it.
        at = semicolon;
    }
    return decoded;
}

// The text of one line piece, written the plain way.
std::u32string PieceText(std::string_view line, bool decimalComma) {
    // Text starts after the piece's first '>'; a piece without one has no text at all.
    const auto open = line.find('>');
    if (open == std::string_view::npos) return {};
    std::string_view content = line.substr(open + 1);
    std::string lower(content);
    // Lower-cases ASCII only, so byte positions in lower match those in content for the
    // closing-tag search.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    // npos is the largest value, so min picks whichever closing tag exists and comes first. With
    // neither, the cell ends at the last '<': '<td>a</span>' gives 'a'.
    auto end = std::min(lower.find("</td"), lower.find("</th"));
    if (end == std::string::npos) end = content.rfind('<');
    content = content.substr(0, end);
    std::string bytes;
    bool inTag = false;
    // Drops each tag from '<' through '>'. An unclosed '<' drops the rest, so '1 < 2' keeps '1 '.
    for (const char c : content) {
        if (inTag) {
            inTag = c != '>';
        } else if (c == '<') {
            inTag = true;
        } else {
            bytes += c;
        }
    }
    // References are decoded after the tags are gone, so a tag can join a reference's parts:
    // '&am<b>p;' gives '&'.
    std::u32string text = DecodeReferences(UTF8ToUnicod(bytes));  // which ends at a NUL
    std::replace_if(
        text.begin(), text.end(), [](char32_t c) { return c == U'\t' || c == U'\r' || c == U'\n'; }, U' ');
    // The caller passes true only for the piece at index 10.
    if (decimalComma) std::replace(text.begin(), text.end(), U'.', U',');
    return text;
}

// The export's rules written the plain way: split at every "</tr>", drop the
// last piece, split each row at every CR CR LF, or, in a row without one, at
// every LF with a CR before it, take each cell's text.
std::string ReferenceFileText(std::string_view table, CellEncoding encoding) {
    // Splits at every separator and keeps empty pieces, so there is always one piece more than
    // there are separators.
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
    // The piece after the last '</tr>' is the unfinished row and is never written.
    for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
        // The line form is chosen per row: a row with any CR CR LF is split there, others at LF.
        const bool crCrLf = rows[r].find("\r\r\n") != std::string_view::npos;
        const auto lines = split(rows[r], crCrLf ? "\r\r\n" : "\n");
        for (std::size_t k = 0; k < lines.size(); ++k) {
            auto line = lines[k];
            // In LF rows the CR before each LF is dropped. The last piece had no LF after it, so
            // its CR stays and becomes a space later.
            if (!crCrLf && k + 1 < lines.size() && line.ends_with('\r')) line.remove_suffix(1);
            // Empty and <tr pieces are skipped but still count in k, which keeps the ninth cell of
            // RowTable at index 10.
            if (line.empty() || line.substr(0, 3) == "<tr") continue;
            for (const char32_t cp : PieceText(line, k == 10)) {
                if (encoding == CellEncoding::Utf8) {
                    AppendUtf8(cp, file);
                } else {
                    file += ToCp1251(cp);
                }
            }
            file += "\t";
        }
        // Every row ends in LF, even one with no kept pieces.
        file += "\n";
    }
    return file;
}

TEST(CallTableFileText, AgreesWithThePlainReadingOnRandomTables) {
    // Tokens include marker fragments such as '</t' and 'r>' that form markers only when joined,
    // alongside references, NUL, invalid bytes and all three line ends.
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
                                             "</td>\r\r",
                                             "<b>",
                                             "</b>",
                                             "<br/>",
                                             "</TD>",
                                             "</tH",
                                             "&amp;",
                                             "&nbsp;",
                                             "&#46;",
                                             "&#x44f;",
                                             "&#0;",
                                             "&#xD800;",
                                             "&bogus;",
                                             "&#",
                                             "x",
                                             ";",
                                             "\t",
                                             "&#9;",
                                             "&#10;",
                                             "&#x0D;",
                                             "\r\n",
                                             "<td>2.5</td>\n",
                                             "<td>Д</td>\r\n",
                                             "</td>\n</tr>\n<tr>\n",
                                             "<td><b>5.95</b></td>\r\r\n"};
    // A fixed seed makes each failing round repeatable by its number.
    std::mt19937 random(20261213);
    for (int round = 0; round < 6000; ++round) {
        std::string table;
        // Up to 159 tokens a table.
        const int length = static_cast<int>(random() % 160);
        for (int i = 0; i < length; ++i) table += tokens[random() % tokens.size()];
        for (const CellEncoding encoding : {CellEncoding::Windows1251, CellEncoding::Utf8}) {
            const std::string file = CallTableFileText(table, encoding);
            ASSERT_EQ(file, ReferenceFileText(table, encoding)) << "round " << round;
            // Cut after any "</tr>", the parts give the whole's bytes.
            const auto rowEnd = table.find("</tr>", random() % (table.size() + 1));
            // A round with no row end at or after the start has no cut to test.
            if (rowEnd == std::string::npos) continue;
            const std::string_view whole = table;
            ASSERT_EQ(CallTableFileText(whole.substr(0, rowEnd + 5), encoding) +
                          CallTableFileText(whole.substr(rowEnd + 5), encoding),
                      file)
                << "round " << round;
        }
    }
}

// An export with a search fresh on `buffer`, as the scanner's is at a buffer's first section.
ExportResult ExportFresh(std::string_view buffer, std::int64_t from, std::int64_t end) {
    // A new search reset on the buffer; from and end are 1-based positions into it.
    TableSearch search;
    search.Reset(buffer);
    return ExportCalls(search, from, end);
}

TEST(ExportCalls, GivesTheFileOnlyWhenBothMarkersAreFound) {
    Section section{"1", true, {SampleRow(1)}};
    const std::string html = "xx" + SectionHtml(section);

    // Positions count from 1: a whole buffer ends before its size plus 1.
    auto end = [](std::string_view buffer) { return static_cast<std::int64_t>(buffer.size()) + 1; };
    // The buffer has 13 bytes, so 14 is one past its end. No head gives 0 for both positions and
    // no file.
    const auto noHead = ExportFresh("no table here", 1, 14);
    EXPECT_EQ(noHead.table.head, 0);
    EXPECT_EQ(noHead.table.total, 0);
    EXPECT_FALSE(noHead.fileText);

    // Cut before the total cell, the head is found but the table never closes, so no file is made.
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
    // Likewise the first position past the head marker.
    const std::int64_t headEnd = found.table.head + static_cast<std::int64_t>(kTableHeadMarker.size());
    EXPECT_EQ(ExportFresh(html, 1, headEnd - 1).table.head, 0);
    EXPECT_EQ(ExportFresh(html, 1, headEnd).table.head, found.table.head);
}

// The scanner keeps one search for a whole buffer and asks it section after
// section, each time bounded by the next section's start: every section gets
// its own table, or none, exactly as a search fresh on that section alone.
TEST(ExportCalls, OneSearchAskedSectionAfterSectionGivesEachItsOwnTable) {
    using test_support::SectionFault;
    Section noTotal{"2", true, {SampleRow(2)}};
    noTotal.fault = SectionFault::NoTotal;
    // The sections cover a table with calls, a section without calls, a table missing its total, a
    // table with two rows, and one that has calls set but no rows.
    const std::vector<Section> sections = {{"1", true, {SampleRow(1)}},
                                           {"5", false, {}},
                                           noTotal,
                                           {"3", true, {SampleRow(3), SampleRow(4)}},
                                           {"4", true, {}}};
    std::string buffer = "<html>";
    std::vector<std::int64_t> starts;
    for (const Section& section : sections) {
        // starts holds each section's 1-based first position, plus one past the buffer's end as
        // the last section's bound.
        starts.push_back(static_cast<std::int64_t>(buffer.size()) + 1);
        buffer += SectionHtml(section);
    }
    starts.push_back(static_cast<std::int64_t>(buffer.size()) + 1);

    TableSearch search;
    search.Reset(buffer);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE("section " + sections[i].number);
        const auto fromStart = static_cast<std::size_t>(starts[i] - 1);
        // The same section copied out alone, for the fresh search to compare with.
        const std::string alone = buffer.substr(fromStart, static_cast<std::size_t>(starts[i + 1] - starts[i]));
        const ExportResult shared = ExportCalls(search, starts[i], starts[i + 1]);
        const ExportResult fresh = ExportFresh(alone, 1, static_cast<std::int64_t>(alone.size()) + 1);
        EXPECT_EQ(shared.fileText, fresh.fileText);
        // Shared positions count from the buffer's start, so fresh ones are shifted by the
        // section's start to compare; 0 means not found in both.
        EXPECT_EQ(shared.table.head, fresh.table.head == 0 ? 0 : fresh.table.head + starts[i] - 1);
        EXPECT_EQ(shared.table.total, fresh.table.total == 0 ? 0 : fresh.table.total + starts[i] - 1);
        // A file is expected only for sections with calls and no fault; the section with calls set
        // but no rows still counts.
        const bool closed = sections[i].hasCalls && sections[i].fault == SectionFault::None;
        EXPECT_EQ(shared.fileText.has_value(), closed);
        if (closed) {
            EXPECT_EQ(*shared.fileText, ExpectedFile(sections[i]));
        }
    }
}

// kNoDataText must hold the windows-1251 bytes of the phrase.
TEST(NoDataText, IsTheWordsInWindows1251) { EXPECT_EQ(Utf8ToCp1251("Нет данных"), std::string(kNoDataText)); }

}  // namespace
}  // namespace larvesta
