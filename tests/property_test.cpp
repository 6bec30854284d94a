// Random well-formed bills give the same files, log and counts whatever the
// chunk size, and those are the files the bill's sections call for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "common/text.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using testing::MemoryFileSystem;
using testing::RecordingFrontEnd;
using testing::Section;

const std::string kBillPath = "/bills/bill.html";
const std::string kListPath = "/bills/list.csv";

struct RandomBill {
    std::vector<Section> sections;
    std::string html;
    std::string list;              // windows-1251 address list
    std::set<std::string> listed;  // numbers the list holds
};

// Sections with and without calls, numbers that repeat or carry spaces, tables
// that end right before the next section, a preamble that may outgrow a chunk,
// and sometimes no closing part after the last section.
RandomBill MakeBill(std::mt19937& random) {
    auto pick = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    RandomBill bill;
    const int count = pick(1, 8);
    std::vector<std::string> numbers;
    for (int i = 0; i < count; ++i) {
        Section section;
        if (!numbers.empty() && pick(0, 9) == 0) {
            section.number = numbers[static_cast<std::size_t>(pick(0, static_cast<int>(numbers.size()) - 1))];
        } else {
            section.number = "7916" + std::to_string(pick(1'000'000, 9'999'999));
            numbers.push_back(section.number);
        }
        section.hasCalls = pick(0, 2) != 0;
        if (section.hasCalls) {
            for (int r = pick(0, 5); r > 0; --r) section.rows.push_back(testing::SampleRow(pick(0, 10'000)));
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
        std::string html = testing::SectionHtml(section);
        // Some operators cut the total row short: the next section then starts
        // a few bytes after the total marker.
        if (section.hasCalls && pick(0, 3) == 0)
            html.erase(html.find("Итого:") + std::string("Итого:").size()).append("</td>");
        bill.html += html;
    }
    if (pick(0, 3) != 0) bill.html += "<h2>Расходы расчетного периода</h2>\r\n<p>Всего по счёту</p>\r\n";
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
    std::int32_t createdCount = -1;
    std::int32_t mailedCount = -1;
    std::vector<std::int64_t> progress;
};

Result RunBill(const RandomBill& bill, std::int64_t chunkSize) {
    MemoryFileSystem files;
    files.files[kBillPath] = bill.html;
    files.files[kListPath] = bill.list;
    RecordingFrontEnd frontEnd;
    RunOptions options;
    options.files = &files;
    options.scan.chunkSize = chunkSize;
    options.clock = [] { return std::time_t{1'800'000'000}; };
    const RunOutcome outcome = ExecuteRun({kBillPath, kListPath, {}}, frontEnd, options);
    return {files.files, outcome.counts.created, outcome.counts.mailed, frontEnd.progress};
}

TEST(ChunkSizeProperty, RandomBillsGiveTheSameFilesLogAndCountsForEveryChunkSize) {
    std::mt19937 random(20261213);
    const std::string header = Utf8ToCp1251("bill.html  ");
    for (int round = 0; round < 300; ++round) {
        const RandomBill bill = MakeBill(random);
        SCOPED_TRACE("bill " + std::to_string(round));

        // What the sections call for: the last file written for each number, one
        // not-found record per section whose number the list lacks.
        std::map<std::string, std::string> expectedFiles;
        std::string expectedRecords;
        for (const Section& section : bill.sections) {
            const std::string number(TrimSpaces(section.number));
            expectedFiles["/bills/" + number + ".xls"] = testing::ExpectedFile(section);
            if (!bill.listed.contains(number)) {
                expectedRecords += number + Utf8ToCp1251(" - в файле list.csv номер не найден.\r\n");
            }
        }

        const Result reference = RunBill(bill, kBillChunkSize);
        EXPECT_EQ(reference.createdCount, static_cast<std::int32_t>(bill.sections.size()));
        EXPECT_EQ(reference.mailedCount, 0);
        ASSERT_EQ(reference.progress.size(), bill.sections.size());
        std::map<std::string, std::string> subscriberFiles;
        for (const auto& [path, bytes] : reference.files) {
            if (path.ends_with(".xls")) subscriberFiles[path] = bytes;
        }
        EXPECT_EQ(subscriberFiles, expectedFiles);
        const std::string& log = reference.files.at("/bills/log.txt");
        ASSERT_TRUE(log.starts_with(header));
        EXPECT_EQ(log.substr(log.find("\r\n") + 2), expectedRecords);

        for (const std::int64_t chunkSize : {7, 64, 4096}) {
            const Result result = RunBill(bill, chunkSize);
            EXPECT_EQ(result.files, reference.files) << "chunk " << chunkSize;
            EXPECT_EQ(result.createdCount, reference.createdCount) << "chunk " << chunkSize;
            EXPECT_EQ(result.mailedCount, reference.mailedCount) << "chunk " << chunkSize;
            EXPECT_EQ(result.progress, reference.progress) << "chunk " << chunkSize;
        }
        if (HasFailure()) break;  // one bill's report is enough to work from
    }
}

}  // namespace
}  // namespace larvesta
