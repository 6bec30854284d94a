// Random bills, well-formed or with faulty sections, give the same files, log
// and counts whatever the chunk size, and whether chunks are read ahead on a
// thread or in place, and those are what the bill's sections call for, each
// section decided by its own bytes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/text.h"
#include "export/call_export.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

const std::string kBillPath = "/bills/bill.html";
const std::string kListPath = "/bills/list.csv";

struct RandomBill {
    std::vector<Section> sections;
    std::vector<std::size_t> offsets;  // where each section's period marker starts in the bill, from 0
    bool closingPart = false;          // the bill ends with the operator's closing part
    std::string html;
    std::string list;              // windows-1251 address list
    std::set<std::string> listed;  // numbers the list holds
};

// Sections with and without calls, numbers that repeat or carry spaces, tables
// that end right before the next section, a preamble that may outgrow a chunk,
// and sometimes no closing part after the last section. One section in about
// `faultEvery` departs from the usual layout: no number, a number without its
// closing tag, a calls heading without a table, a table without its total.
RandomBill MakeBill(std::mt19937& random, int sectionCount, int faultEvery, int maxRows = 5) {
    auto pick = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    RandomBill bill;
    std::vector<std::string> numbers;
    for (int i = 0; i < sectionCount; ++i) {
        Section section;
        if (!numbers.empty() && pick(0, 9) == 0) {
            section.number = numbers[static_cast<std::size_t>(pick(0, static_cast<int>(numbers.size()) - 1))];
        } else {
            section.number = "7916" + std::to_string(pick(1'000'000, 9'999'999));
            numbers.push_back(section.number);
        }
        section.hasCalls = pick(0, 2) != 0;
        if (section.hasCalls) {
            for (int r = pick(0, maxRows); r > 0; --r) section.rows.push_back(test_support::SampleRow(pick(0, 10'000)));
        }
        if (faultEvery > 0 && pick(1, faultEvery) == 1) {
            section.fault = static_cast<SectionFault>(pick(1, 4));
            if (section.fault == SectionFault::NoTable || section.fault == SectionFault::NoTotal) {
                section.hasCalls = true;
            }
        }
        bill.sections.push_back(std::move(section));
    }
    std::shuffle(bill.sections.begin(), bill.sections.end(), random);
    for (Section& section : bill.sections) {
        if (pick(0, 5) == 0)
            section.number = std::string(static_cast<std::size_t>(pick(1, 3)), ' ') + section.number + " ";
    }

    bill.html = "<html><body>\r\n<p>" + std::string(static_cast<std::size_t>(pick(0, 300)), 'x') + "</p>\r\n";
    for (const Section& section : bill.sections) {
        std::string html = test_support::SectionHtml(section);
        // Some operators cut the total row short: the next section then starts
        // a few bytes after the total marker.
        if (section.hasCalls && section.fault == SectionFault::None && pick(0, 3) == 0)
            html.erase(html.find("Итого:") + std::string("Итого:").size()).append("</td>");
        bill.offsets.push_back(bill.html.size() + html.find("Расходы"));
        bill.html += html;
    }
    bill.closingPart = pick(0, 3) != 0;
    if (bill.closingPart) bill.html += "<h2>Расходы расчетного периода</h2>\r\n<p>Всего по счёту</p>\r\n";
    bill.html += "</body></html>\r\n";

    for (const std::string& number : numbers) {
        if (pick(0, 2) == 0) continue;
        bill.listed.insert(number);
        bill.list += number + ";" + number.substr(4) + "@firm.ru\r\n";
    }
    return bill;
}

struct Result {
    std::map<std::string, std::string> files;
    ScanCounts counts;
    std::vector<std::int64_t> progress;
};

// What the sections call for, each decided by its own bytes: the last file
// written for each number, and the records in the bill's order.
Result Expected(const RandomBill& bill) {
    Result expected;
    std::string records;
    for (std::size_t i = 0; i < bill.sections.size(); ++i) {
        const Section& section = bill.sections[i];
        const std::string number(TrimSpaces(section.number));
        const std::string path = "/bills/" + number + ".xls";
        const bool last = i + 1 == bill.sections.size();
        switch (section.fault) {
            case SectionFault::NoNumber:
            case SectionFault::NumberUnclosed:
                if (last && !bill.closingPart) break;  // reads as the bill's closing part
                records += Utf8ToCp1251("Раздел счёта без номера абонента пропущен (байт " +
                                        std::to_string(bill.offsets[i]) + ").\r\n");
                ++expected.counts.sections;
                ++expected.counts.withoutFile;
                expected.progress.push_back(static_cast<std::int64_t>(bill.offsets[i]) + 1);
                break;
            case SectionFault::NoTable:
            case SectionFault::NoTotal:
                records += number + Utf8ToCp1251(
                                        " - таблица звонков в разделе не найдена или не закрыта, "
                                        "файл не создан.\r\n");
                expected.files.erase(path);
                ++expected.counts.sections;
                ++expected.counts.withoutFile;
                expected.progress.push_back(static_cast<std::int64_t>(bill.offsets[i]) + 1);
                break;
            case SectionFault::None:
                expected.files[path] = test_support::ExpectedFile(section);
                if (!bill.listed.contains(number)) {
                    records += number + Utf8ToCp1251(" - в файле list.csv номер не найден.\r\n");
                }
                ++expected.counts.sections;
                ++expected.counts.created;
                expected.progress.push_back(static_cast<std::int64_t>(bill.offsets[i]) + 1);
                break;
        }
    }
    expected.files["/bills/log.txt"] = records;  // without its header
    return expected;
}

Result RunBill(const RandomBill& bill, const ScanOptions& scan) {
    MemoryFileSystem files;
    files.files[kBillPath] = bill.html;
    files.files[kListPath] = bill.list;
    RecordingFrontEnd frontEnd;
    RunOptions options;
    options.files = &files;
    options.scan = scan;
    options.clock = [] { return std::time_t{1'800'000'000}; };
    const RunOutcome outcome = ExecuteRun({kBillPath, kListPath, {}}, frontEnd, frontEnd.Controls(), options);
    return {files.files, outcome.counts, frontEnd.progress};
}

// The run's subscriber files and log records, shaped as Expected gives them.
Result Outputs(const Result& result) {
    Result outputs;
    for (const auto& [path, bytes] : result.files) {
        if (path.ends_with(".xls")) outputs.files[path] = bytes;
    }
    const std::string& log = result.files.at("/bills/log.txt");
    outputs.files["/bills/log.txt"] = log.substr(log.find("\r\n") + 2);
    return outputs;
}

void ExpectSameCounts(const ScanCounts& actual, const ScanCounts& expected) {
    EXPECT_EQ(actual.created, expected.created);
    EXPECT_EQ(actual.mailed, expected.mailed);
    EXPECT_EQ(actual.sections, expected.sections);
    EXPECT_EQ(actual.withoutFile, expected.withoutFile);
    EXPECT_EQ(actual.notFound, expected.notFound);
    EXPECT_EQ(actual.notMailed, expected.notMailed);
}

// Reading in chunks of `chunkSize`, on the reader's thread when `onThread`,
// else as a run does: on the thread from 64 KB on.
ScanOptions Reading(std::int64_t chunkSize, bool onThread = false) {
    ScanOptions scan;
    scan.chunkSize = chunkSize;
    if (onThread) scan.readAheadFrom = 1;
    return scan;
}

// Reading in chunks of `chunkSize` with every converted row of a section not
// read whole handed to the writer at once, and every number not read whole
// read from the bill again.
ScanOptions InParts(std::int64_t chunkSize, bool onThread = false) {
    ScanOptions scan = Reading(chunkSize, onThread);
    scan.filePart = 1;
    scan.numberHeld = 2;
    return scan;
}

// Runs `bill` with every reading of `readings` and checks each run against
// what its sections call for and against the run in 5 MB chunks.
void CheckAtChunkSizes(const RandomBill& bill, std::initializer_list<ScanOptions> readings) {
    const Result expected = Expected(bill);
    const Result reference = RunBill(bill, Reading(kBillChunkSize));
    EXPECT_EQ(Outputs(reference).files, expected.files);
    EXPECT_EQ(reference.counts.created, expected.counts.created);
    EXPECT_EQ(reference.counts.sections, expected.counts.sections);
    EXPECT_EQ(reference.counts.withoutFile, expected.counts.withoutFile);
    EXPECT_EQ(reference.counts.mailed, 0);
    EXPECT_EQ(reference.progress, expected.progress);
    ASSERT_TRUE(reference.files.at("/bills/log.txt").starts_with(Utf8ToCp1251("bill.html  ")));

    for (const ScanOptions& reading : readings) {
        SCOPED_TRACE("chunk " + std::to_string(reading.chunkSize) +
                     (reading.chunkSize >= reading.readAheadFrom ? " read ahead" : " read in place"));
        const Result result = RunBill(bill, reading);
        EXPECT_EQ(result.files, reference.files);
        ExpectSameCounts(result.counts, reference.counts);
        EXPECT_EQ(result.progress, reference.progress);
    }
}

TEST(ChunkSizeProperty, RandomBillsGiveTheSameFilesLogAndCountsForEveryChunkSize) {
    std::mt19937 random(20261213);
    for (int round = 0; round < 300; ++round) {
        auto pick = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
        // A third of the bills keeps the usual layout throughout.
        const int faultEvery = round % 3 == 0 ? 0 : pick(2, 5);
        const RandomBill bill = MakeBill(random, pick(1, 8), faultEvery);
        SCOPED_TRACE("bill " + std::to_string(round));
        // Each small chunk size read in place and on the reader's thread.
        CheckAtChunkSizes(bill,
                          {Reading(7), Reading(13), Reading(64), Reading(4096), Reading(7, true), Reading(13, true),
                           Reading(64, true), Reading(4096, true), InParts(7), InParts(64, true)});
        if (HasFailure()) break;  // one bill's report is enough to work from
    }
}

// Sections of up to a hundred rows, each many chunks long: their tables are
// converted and written as their rows arrive.
TEST(ChunkSizeProperty, SectionsOfManyChunksGiveTheSameFilesLogAndCounts) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 40; ++round) {
        auto pick = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
        const RandomBill bill = MakeBill(random, pick(1, 4), round % 2 == 0 ? 0 : 3, 100);
        SCOPED_TRACE("bill " + std::to_string(round));
        CheckAtChunkSizes(
            bill, {Reading(13), Reading(512), InParts(13), InParts(512), InParts(97, true), InParts(1024, true)});
        if (HasFailure()) break;
    }
}

// A call table's file text, converted a few rows at a time (each piece ending
// right after a row's end) and put together, is the text of the table
// converted whole: the scanner relies on it to convert rows as they arrive.
TEST(RowsApart, ConvertingRowsApartGivesWhatConvertingThemTogetherGives) {
    const std::vector<std::string> tokens = {"<tr>",
                                             "</tr>",
                                             "<td>",
                                             "</td>",
                                             "\r\r\n",
                                             "<th>",
                                             "</th>",
                                             "1.50",
                                             "Дата",
                                             "&lt;",
                                             "&",
                                             std::string(1, '\0'),
                                             "\r",
                                             ">",
                                             "<",
                                             "x y",
                                             "<tr class=\"call\">",
                                             "</tr",
                                             "Итого:"};
    std::mt19937 random(20261216);
    for (int round = 0; round < 5000; ++round) {
        std::string table = "<th>Дата</th>\r\r\n";
        for (int i = static_cast<int>(random() % 80); i > 0; --i) table += tokens[random() % tokens.size()];
        const std::string whole = CallTableFileText(table);
        std::string apart;
        std::size_t from = 0;
        for (std::size_t end = table.find("</tr>"); end != std::string::npos; end = table.find("</tr>", end + 1)) {
            if (random() % 2 == 0) continue;
            apart += CallTableFileText(std::string_view(table).substr(from, end + 5 - from));
            from = end + 5;
        }
        apart += CallTableFileText(std::string_view(table).substr(from));
        ASSERT_EQ(apart, whole) << "round " << round;
    }
}

// Bills of many chunks of the sizes read ahead on a thread of their own, with
// files written behind the scan, faulty sections among the rest.
TEST(ChunkSizeProperty, LongFaultyBillsGiveTheSameFilesLogAndCountsWhenReadAhead) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 2; ++round) {
        const RandomBill bill = MakeBill(random, 1500, 4);
        ASSERT_GT(bill.html.size(), 4u * 65536);
        SCOPED_TRACE("bill " + std::to_string(round));
        CheckAtChunkSizes(bill, {Reading(65536), Reading(100'003), Reading(1'000'000)});
    }
}

}  // namespace
}  // namespace larvesta
