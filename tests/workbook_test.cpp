// Workbooks made from subscriber files, read back with openpyxl and compared
// with the text files they come from.
#include "export/workbook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "core/text.h"
#include "export/call_export.h"
#include "export/subscriber_file.h"
#include "mail_test_server.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

const std::string kNoDataUtf8 = "Нет данных";
const std::time_t kBillTime = test_support::UtcTime(2026, 12, 13, 8, 20, 9);

// What openpyxl read from one workbook (see read_workbook.py).
struct Book {
    QJsonObject json;

    [[nodiscard]] QJsonArray Cells() const { return json["cells"].toArray(); }
    [[nodiscard]] std::string Freeze() const { return json["freeze"].toString().toStdString(); }
    [[nodiscard]] std::string Created() const { return json["created"].toString().toStdString(); }
    [[nodiscard]] double Width(int column) const { return json["widths"][QString::number(column)].toDouble(); }
};

std::vector<Book> ReadWorkbooks(const std::vector<std::string>& paths) {
    QStringList arguments{LARVESTA_READ_WORKBOOK_SCRIPT};
    for (const auto& path : paths) arguments << QString::fromStdString(path);
    QProcess reader;
    reader.start("/usr/bin/python3", arguments);
    if (!reader.waitForFinished(120'000) || reader.exitCode() != 0) {
        ADD_FAILURE() << "read_workbook.py failed: " << reader.readAllStandardError().toStdString();
        return {};
    }
    std::vector<Book> books;
    for (const auto& book : QJsonDocument::fromJson(reader.readAllStandardOutput()).array()) {
        books.push_back({book.toObject()});
    }
    EXPECT_EQ(books.size(), paths.size());
    return books;
}

// A cell as the text file holds it, decoded; rows and columns count from 1.
struct TextCell {
    int row;
    int column;
    std::string text;
};

// The cells that hold something of a subscriber's table in UTF-8.
std::vector<TextCell> TextCells(const std::string& utf8) {
    std::vector<TextCell> cells;
    int row = 1;
    int column = 1;
    std::string cell;
    for (const char c : utf8 + "\n") {
        if (c != '\t' && c != '\n') {
            cell += c;
            continue;
        }
        if (!cell.empty()) cells.push_back({row, column, cell});
        cell.clear();
        if (c == '\t') {
            ++column;
        } else {
            ++row;
            column = 1;
        }
    }
    return cells;
}

// The decimals that a number format such as "0.00" shows.
int Decimals(const QString& format) {
    const auto point = format.indexOf('.');
    return point < 0 ? 0 : static_cast<int>(format.size() - point - 1);
}

// A cell of a date, a time or a number as it shows: a date or time in its
// format, a number with the decimals of its format.
std::string Shown(const QJsonArray& cell) {
    const QString type = cell[2].toString();
    const QString format = cell[5].toString();
    const std::string value = cell[3].toString().toStdString();
    if (type == "d") {
        if (format != "DD.MM.YYYY") return "date format " + format.toStdString();
        return value.substr(8, 2) + "." + value.substr(5, 2) + "." + value.substr(0, 4);  // from YYYY-MM-DD
    }
    if (type == "t") {
        if (format == "hh:mm:ss") return value;
        if (format == "h:mm:ss") return value[0] == '0' ? value.substr(1) : value;
        return "time format " + format.toStdString();
    }
    if (format != "General" && format != "0" && !format.startsWith("0.")) return "format " + format.toStdString();
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", Decimals(format), cell[3].toDouble());
    return text;
}

// The text file's number as it shows with a point: spaces around it aside.
std::string AsShown(std::string text) {
    text = std::string(TrimSpaces(text));
    for (char& c : text) c = c == ',' ? '.' : c;
    return text;
}

// Checks that `book` holds exactly the cells of `utf8`, each of the type
// `typeOf` gives ("s", "n", "d" or "t") and showing its text, and the first
// row bold.
void ExpectSameCells(const Book& book, const std::string& utf8, const std::function<QString(const TextCell&)>& typeOf,
                     const std::string& name) {
    const auto expected = TextCells(utf8);
    const QJsonArray cells = book.Cells();
    ASSERT_EQ(static_cast<std::size_t>(cells.size()), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TextCell& want = expected[i];
        const QJsonArray cell = cells[static_cast<int>(i)].toArray();
        const std::string where = name + " row " + std::to_string(want.row) + " column " + std::to_string(want.column);
        ASSERT_EQ(cell[0].toInt(), want.row) << where;
        ASSERT_EQ(cell[1].toInt(), want.column) << where;
        const QString type = typeOf(want);
        EXPECT_EQ(cell[2].toString(), type) << where << ": " << want.text;
        if (type == "s") {
            EXPECT_EQ(cell[3].toString().toStdString(), want.text) << where;
        } else {
            EXPECT_EQ(Shown(cell), AsShown(want.text)) << where;
        }
        EXPECT_EQ(cell[4].toBool(), want.row == 1) << where << ": bold";
    }
}

class WorkbookTest : public ::testing::Test {
  protected:
    // Makes the workbook of `file` as `name`.xlsx in the folder; temporary
    // files go to a folder of their own, which must be empty again after.
    std::string Convert(const std::string& file, const std::string& name) {
        const Result<std::string> result = MakeWorkbook(file, Options());
        EXPECT_TRUE(result.Ok()) << name << ": " << result.Reason();
        EXPECT_EQ(ListFolder(temp), std::vector<std::string>{}) << name;
        const std::string path = folder.File(name + ".xlsx");
        WriteBytes(path, result.Ok() ? result.Value() : std::string());
        return path;
    }
    WorkbookOptions Options() const {
        WorkbookOptions options;
        options.tempFolder = temp;
        return options;
    }

    ScratchFolder folder;
    std::string temp = [this] {
        const std::string path = folder.File("temp");
        ::mkdir(path.c_str(), 0700);
        return path;
    }();
};

// A run in the workbook format: each subscriber's workbook holds the cells its
// text file holds (from a run in the text format over the same bill), the
// text files of the earlier run are gone, and a second run gives the same bytes,
// even after the bill was touched or written again as a download would.
TEST_F(WorkbookTest, EachSubscriberOfABillGetsTheCellsOfItsTextFile) {
    std::vector<Section> sections;
    for (int s = 0; s < 5; ++s) {
        Section section{std::to_string(79160000001LL + s), true, {}};
        for (int r = 0; r < 1 + s * 9; ++r) section.rows.push_back(SampleRow(s * 100 + r));
        sections.push_back(section);
    }
    // Characters that windows-1251 lacks: "?" in the text file, themselves in the workbook.
    const std::string beyondCodePage = "\xC4\xB3 ☎ 日";
    sections[1].rows[0][3] = beyondCodePage;
    sections.push_back({"79160000009", false, {}});
    WriteBytes(folder.File("bill.html"), BillHtml(sections));
    WriteBytes(folder.File("list.csv"), "");
    const auto run = [&](FileFormat format) {
        test_support::RecordingFrontEnd frontEnd;
        RunRequest request{folder.File("bill.html"), folder.File("list.csv")};
        request.fileFormat = format;
        EXPECT_EQ(ExecuteRun(request, frontEnd, frontEnd.Controls()).counts.created, 6);
        std::vector<std::string> written;
        for (const auto& section : sections) {
            written.push_back(ReadBytes(folder.File(SubscriberFileName(section.number, format))));
        }
        return written;
    };
    const std::vector<std::string> files = run(FileFormat::Text);
    const std::vector<std::string> workbooks = run(FileFormat::Workbook);
    EXPECT_EQ(run(FileFormat::Workbook), workbooks);  // the same bill gives the same bytes
    const utimbuf touched{kBillTime, kBillTime};
    ASSERT_EQ(::utime(folder.File("bill.html").c_str(), &touched), 0);
    EXPECT_EQ(run(FileFormat::Workbook), workbooks) << "touched";
    const std::string bill = ReadBytes(folder.File("bill.html"));
    ASSERT_EQ(std::remove(folder.File("bill.html").c_str()), 0);
    WriteBytes(folder.File("bill.html"), bill);
    EXPECT_EQ(run(FileFormat::Workbook), workbooks) << "downloaded again";

    std::vector<std::string> paths;
    for (const auto& section : sections) {
        EXPECT_FALSE(test_support::Exists(folder.File(section.number + ".xls"))) << section.number;
        paths.push_back(folder.File(section.number + ".xlsx"));
    }
    const auto books = ReadWorkbooks(paths);
    ASSERT_EQ(books.size(), sections.size());
    // The generated rows' dates and times, and their numbers: "Длительность" and
    // "Стоимость" (with its comma); the phone numbers of "Номер" are text.
    const auto typeOf = [](const TextCell& cell) -> QString {
        if (cell.row == 1) return "s";
        if (cell.column == 1) return "d";
        if (cell.column == 2) return "t";
        return cell.column == 7 || cell.column == 9 ? "n" : "s";
    };
    for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
        const Book& book = books[i];
        std::string utf8 = Cp1251ToUtf8(files[i]);
        if (i == 1) {
            const auto placeholders = utf8.find("? ? ?");
            ASSERT_NE(placeholders, std::string::npos);
            utf8.replace(placeholders, 5, beyondCodePage);
        }
        ExpectSameCells(book, utf8, typeOf, sections[i].number);
        EXPECT_EQ(book.json["sheets"].toArray().size(), 1);
        EXPECT_EQ(book.Freeze(), "A2");
        EXPECT_EQ(book.Created(), "1980-01-01T00:00:00");
        for (const auto& cell : TextCells(utf8)) {
            EXPECT_GE(book.Width(cell.column), QString::fromStdString(cell.text).size())
                << sections[i].number << " column " << cell.column;
        }
    }
    const Book& noData = books.back();
    EXPECT_EQ(files.back(), kNoDataText);
    const QJsonArray cells = noData.Cells();
    ASSERT_EQ(cells.size(), 1);
    EXPECT_EQ(cells[0].toArray(), (QJsonArray{1, 1, "s", QString::fromStdString(kNoDataUtf8), false, "General"}));
    EXPECT_GE(noData.Width(1), 10);
}

TEST_F(WorkbookTest, CellsAreTextNumbersDatesOrTimesAndShowAsWritten) {
    struct Case {
        const char* name;
        std::string cell;   // UTF-8, as the table gives it
        const char* type;   // "s", "n", "d" or "t"
        std::string shown;  // the text read back, or the number, date or time as its format shows it
        const char* format = "General";
    };
    std::string longCell;
    for (int i = 0; i < 40'000; ++i) longCell += "Ж";
    const Case cases[] = {
        {"an integer", "600", "n", "600"},
        {"a cost with the comma of the text file keeps its two decimals", "12,50", "n", "12.50", "0.00"},
        {"a point works as well", "0.5", "n", "0.5", "0.0"},
        {"spaces around a number are dropped", "  42 ", "n", "42"},
        {"a negative number", "-3,75", "n", "-3.75", "0.00"},
        {"six digits are a number", "123456", "n", "123456"},
        {"seven digits are an identifier: text", "1234567", "s", "1234567"},
        {"an 11-digit phone number is text", "79161234567", "s", "79161234567"},
        {"a 12-digit international number is text", "375291234567", "s", "375291234567"},
        {"a phone number with spaces around is text", " 79161234567 ", "s", " 79161234567 "},
        {"a 12-digit negative integer gets the format 0, not an exponent", "-380441234567", "n", "-380441234567", "0"},
        {"15 digits in all are kept", "123456789012,345", "n", "123456789012.345", "0.000"},
        {"a leading zero keeps a code as text", "0951234", "s", "0951234"},
        {"a date is a date", "01.11.2026", "d", "01.11.2026", "DD.MM.YYYY"},
        {"a leap day is a date", "29.02.2024", "d", "29.02.2024", "DD.MM.YYYY"},
        {"the sheet's first day is a date", "01.01.1900", "d", "01.01.1900", "DD.MM.YYYY"},
        {"a day the calendar lacks stays text", "29.02.2026", "s", "29.02.2026"},
        {"a month past 12 stays text", "01.13.2026", "s", "01.13.2026"},
        {"a year before a sheet's first stays text", "31.12.1899", "s", "31.12.1899"},
        {"a date without its leading zero stays text", "1.11.2026", "s", "1.11.2026"},
        {"a time is a time", "00:01:23", "t", "00:01:23", "hh:mm:ss"},
        {"a time with a one-digit hour shows it so", "8:10:01", "t", "8:10:01", "h:mm:ss"},
        {"the day's last second is a time", "23:59:59", "t", "23:59:59", "hh:mm:ss"},
        {"24 hours stay text", "24:00:00", "s", "24:00:00"},
        {"60 minutes stay text", "12:60:00", "s", "12:60:00"},
        {"a time without seconds stays text", "12:30", "s", "12:30"},
        {"a plus sign stays text", "+79161234567", "s", "+79161234567"},
        {"a group space stays text", "1 000", "s", "1 000"},
        {"negative zero stays text", "-0,00", "s", "-0,00"},
        {"Cyrillic text", "Исходящий звонок", "s", "Исходящий звонок"},
        {"characters windows-1251 lacks", "\xC4\xB3 ☎ 日 \xF0\x9F\x93\x9E", "s", "\xC4\xB3 ☎ 日 \xF0\x9F\x93\x9E"},
        {"spaces around text are kept", "  смс ", "s", "  смс "},
        {"XML's own characters", "a<b & c>\"d'", "s", "a<b & c>\"d'"},
        {"a CR inside a cell", "a\rb", "s", "a\rb"},
        {"a control character", "a\x01z", "s", "a\x01z"},
        {"text that looks like an escape stays itself", "_x0041_", "s", "_x0041_"},
        {"invalid UTF-8 becomes U+FFFD", "a\xFFz\xD0", "s", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
        {"U+FFFE and U+FFFF, which XML forbids, become U+FFFD",
         "a\xEF\xBF\xBE"
         "b\xEF\xBF\xBF",
         "s",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"the characters next to them stay", "\xEF\xBF\xBC\xEF\xBF\xBD\xEF\xBE\xBF", "s",
         "\xEF\xBF\xBC\xEF\xBF\xBD\xEF\xBE\xBF"},
        {"a cell over 32,767 characters is cut there", longCell, "s", longCell.substr(0, 2 * 32'767)},
    };
    std::string file = "Число\t12\t01.11.2026\t\n";  // a header: a text, a number and a date, all bold
    for (const auto& c : cases) file += c.cell + "\t\n";
    file += "last\tcell";  // neither TAB nor LF at the end
    const auto books = ReadWorkbooks({Convert(file, "cells")});
    ASSERT_EQ(books.size(), 1u);
    const QJsonArray cells = books[0].Cells();
    ASSERT_EQ(cells.size(), 3 + static_cast<int>(std::size(cases)) + 2);
    EXPECT_EQ(cells[0].toArray(), (QJsonArray{1, 1, "s", "Число", true, "General"}));
    EXPECT_EQ(cells[1].toArray(), (QJsonArray{1, 2, "n", 12, true, "General"}));
    EXPECT_EQ(cells[2].toArray(), (QJsonArray{1, 3, "d", "2026-11-01", true, "DD.MM.YYYY"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const QJsonArray cell = cells[static_cast<int>(i) + 3].toArray();
        EXPECT_EQ(cell[0].toInt(), static_cast<int>(i) + 2) << c.name;
        EXPECT_EQ(cell[1].toInt(), 1) << c.name;
        EXPECT_EQ(cell[4].toBool(), false) << c.name;
        EXPECT_EQ(cell[2].toString().toStdString(), c.type) << c.name;
        EXPECT_EQ(cell[5].toString().toStdString(), c.format) << c.name;
        if (std::string_view(c.type) == "s") {
            EXPECT_EQ(cell[3].toString().toStdString(), c.shown) << c.name;
        } else {
            EXPECT_EQ(Shown(cell), c.shown) << c.name;
        }
    }
    const int last = static_cast<int>(std::size(cases)) + 2;
    EXPECT_EQ(cells[last + 1].toArray(), (QJsonArray{last, 1, "s", "last", false, "General"}));
    EXPECT_EQ(cells[last + 2].toArray(), (QJsonArray{last, 2, "s", "cell", false, "General"}));
    // The widest a column may be; the library adds the cell's margins.
    EXPECT_EQ(std::floor(books[0].Width(1)), 255);
}

TEST(ParseCellNumber, PlainDecimalNumbersOnly) {
    struct Case {
        const char* cell;
        std::optional<double> value;
        int decimals = 0;
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"600", 600},
        {"12,50", 12.5, 2},
        {"12.5", 12.5, 1},
        {"0,05", 0.05, 2},
        {" 3 ", 3},
        {"-3,75", -3.75, 2},
        {"999999999999999", 999999999999999.0},
        {"0,12345678901234", 0.12345678901234, 14},
        // Text:
        {"", {}},
        {"   ", {}},
        {"-", {}},
        {"-0", {}},
        {"-0,0", {}},
        {"+5", {}},
        {"- 5", {}},
        {"007", {}},
        {"00", {}},
        {"01.11.2026", {}},
        {"1,234,5", {}},
        {"00:01:23", {}},
        {"8:10:01", {}},
        {"12,", {}},
        {",5", {}},
        {".5", {}},
        {"1e5", {}},
        {"1 000", {}},
        {"12\t", {}},
        {"1234567890123456", {}},
        {"0,123456789012345", {}},
        {"inf", {}},
        {"12 руб.", {}},
        {"\xA0"
         "5",
         {}},  // a no-break space in windows-1251 is no space
    };
    for (const auto& c : cases) {
        const auto number = ParseCellNumber(c.cell);
        ASSERT_EQ(number.has_value(), c.value.has_value()) << '"' << c.cell << '"';
        if (!number) continue;
        EXPECT_EQ(number->value, *c.value) << c.cell;
        EXPECT_EQ(number->decimals, c.decimals) << c.cell;
    }
}

// The same content gives the same bytes: at another moment and in a locale
// whose decimal separator is a comma (the window runs in the user's); the
// workbook is dated with the fixed time, not the clock.
TEST_F(WorkbookTest, SameContentGivesTheSameBytes) {
    Section section{"79161234567", true, {}};
    for (int r = 0; r < 30; ++r) section.rows.push_back(SampleRow(r));
    const std::string contents[] = {Cp1251ToUtf8(test_support::ExpectedFile(section)), std::string(kNoDataText),
                                    "1,5\t-2\t\n"};
    const auto made = [this](const std::string& content) {
        const Result<std::string> workbook = MakeWorkbook(content, Options());
        EXPECT_TRUE(workbook.Ok()) << workbook.Reason();
        return workbook.Ok() ? workbook.Value() : std::string();
    };
    std::vector<std::string> first;
    for (const auto& content : contents) first.push_back(made(content));

    const std::string locales = folder.File("locales");
    const std::string command = "localedef -i ru_RU -f UTF-8 " + locales + "/ru_RU.UTF-8 >/dev/null 2>&1";
    ASSERT_EQ(std::system(("mkdir -p " + locales + " && " + command).c_str()), 0) << "needs Debian's locales";
    ::setenv("LOCPATH", locales.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "ru_RU.UTF-8"), nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<std::string> second;
    for (const auto& content : contents) second.push_back(made(content));
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");

    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_GT(first[i].size(), 1000u) << i;
        EXPECT_TRUE(first[i] == second[i]) << "content " << i;
    }
    const auto books = ReadWorkbooks({Convert(contents[2], "numbers")});
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0].Created(), "1980-01-01T00:00:00");
    EXPECT_EQ(books[0].Cells()[0].toArray(), (QJsonArray{1, 1, "n", 1.5, true, "0.0"}));
}

// U+FFFE and U+FFFF written as references in the bill, or raw, give a
// workbook that reads, with U+FFFD in their place.
TEST_F(WorkbookTest, CharactersXmlForbidsFromTheBillGiveAReadableWorkbook) {
    const std::string table =
        "<th>Дата</th>\r\r\n</tr>\r\r\n<tr>\r\r\n<td>&#xFFFF;x</td>\r\r\n<td>&#65534;</td>\r\r\n"
        "<td>y\xEF\xBF\xBF</td>\r\r\n</tr>\r\r\n<tr>\r\r\n<td>\xD0\x98";
    const std::string file = CallTableFileText(table, CellEncoding::Utf8);
    ASSERT_EQ(file, "Дата\t\n\xEF\xBF\xBFx\t\xEF\xBF\xBE\ty\xEF\xBF\xBF\t\n");
    const auto books = ReadWorkbooks({Convert(file, "forbidden")});
    ASSERT_EQ(books.size(), 1u);
    const QJsonArray cells = books[0].Cells();
    ASSERT_EQ(cells.size(), 4);
    EXPECT_EQ(cells[1].toArray()[3].toString().toStdString(), "\xEF\xBF\xBDx");
    EXPECT_EQ(cells[2].toArray()[3].toString().toStdString(), "\xEF\xBF\xBD");
    EXPECT_EQ(cells[3].toArray()[3].toString().toStdString(), "y\xEF\xBF\xBD");
}

TEST_F(WorkbookTest, FailuresGiveAReasonAndLeaveNoFile) {
    struct Case {
        const char* name;
        std::string content;
        std::string tempFolder;
        std::string reason;  // a part of the error text
    };
    const Case cases[] = {
        {"more columns than a sheet has", std::string(16'384, '\t') + "x\t\n", temp, "16384"},
        {"more rows than a sheet has", std::string(1'048'576, '\n') + "x\t\n", temp, "1048576"},
        {"a temporary folder that does not exist", "x\t\n", folder.File("missing"), folder.File("missing")},
    };
    for (const auto& c : cases) {
        WorkbookOptions options = Options();
        options.tempFolder = c.tempFolder;
        const Result<std::string> result = MakeWorkbook(c.content, options);
        EXPECT_FALSE(result.Ok()) << c.name;
        EXPECT_NE(result.Reason().find(c.reason), std::string::npos) << c.name << ": " << result.Reason();
        EXPECT_EQ(ListFolder(temp), std::vector<std::string>{}) << c.name;
    }
    // The last column and row a sheet has still work.
    EXPECT_TRUE(MakeWorkbook(std::string(16'383, '\t') + "x\t\n", Options()).Ok());
    EXPECT_TRUE(MakeWorkbook(std::string(1'048'575, '\n') + "x\t\n", Options()).Ok());
    // Without a folder named, the system's is used.
    EXPECT_TRUE(MakeWorkbook("x\t\n", WorkbookOptions{}).Ok());
}

}  // namespace
// A bill touched, or downloaded again with the same bytes, resumes from the
// delivery journal: its workbooks are the files already sent, so nobody gets a
// second mail.
class WorkbookMailTest : public MailServerFixture {
  protected:
    RunOutcome Run() {
        RunRequest request{folder.File("bill.html"),
                           folder.File("list.csv"),
                           {"boss@firm.ru", Server().Smtp(), kLogin, kPassword, "Счёт"}};
        request.fileFormat = FileFormat::Workbook;
        RecordingFrontEnd front;
        front.mailOn = true;
        return ExecuteRun(request, front, front.Controls());
    }
    void SetBillTime(std::time_t time) {
        const utimbuf times{time, time};
        ASSERT_EQ(::utime(folder.File("bill.html").c_str(), &times), 0);
    }

    ScratchFolder folder;
};

TEST_F(WorkbookMailTest, ATouchedOrDownloadedAgainBillMailsNoWorkbookAgain) {
    const std::string bill = BillHtml(
        {{Number(1), true, {SampleRow(1), SampleRow(2)}}, {Number(2), true, {SampleRow(3)}}, {Number(3), false, {}}});
    const auto touch = [this] { SetBillTime(kBillTime + 3600); };
    const auto downloadAgain = [this, &bill] {
        ASSERT_EQ(std::remove(folder.File("bill.html").c_str()), 0);
        WriteBytes(folder.File("bill.html"), bill);
        SetBillTime(kBillTime + 7200);
    };
    const std::pair<const char*, std::function<void()>> changes[] = {{"touched", touch},
                                                                     {"downloaded again", downloadAgain}};
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        StartServer();
        WriteBytes(folder.File("bill.html"), bill);
        WriteBytes(folder.File("list.csv"), Number(1) + ";" + Address(1) + "\r\n" + Number(2) + ";" + Address(2) +
                                                "\r\n" + Number(3) + ";" + Address(3) + "\r\n");
        (void)std::remove(folder.File("mail-journal.txt").c_str());
        SetBillTime(kBillTime);
        ASSERT_EQ(Run().counts.mailed, 3);

        change();
        const RunOutcome again = Run();
        EXPECT_EQ(again.counts.mailed, 0);
        EXPECT_EQ(again.counts.skipped, 3);
        EXPECT_EQ(Server().Mails().size(), 3u);
    }
}

}  // namespace larvesta
