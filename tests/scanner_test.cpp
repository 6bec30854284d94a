// Whole runs over small bills: the files, the log, the counts and the front end's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "core/text.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "slow_file_system.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

// End-to-end tests of ExecuteRun over small generated bills. Each test writes a bill and an
// address list, runs the whole pass, and checks the per-subscriber files, the windows-1251 log,
// the counts in RunOutcome and the calls recorded by RecordingFrontEnd. RunTest works in a real
// scratch folder. FaultyDiskTest swaps in MemoryFileSystem and SlowFileSystem layers to inject a
// full disk, a refused open, a stop at a given read, or a bill that changes mid-run. Many tests
// repeat one bill at several chunk sizes and require identical output, so results must not depend
// on where chunk boundaries fall.
constexpr const char* kNoData = "\xCD\xE5\xF2 \xE4\xE0\xED\xED\xFB\xF5";

// Passed as RunOptions::clock so the log header and summary show the same start time on every run.
// The time is built in UTC, which is why the suite pins TZ below.
std::time_t FixedStart() { return test_support::UtcTime(2026, 12, 3, 8, 5, 9); }

class RunTest : public ::testing::Test {
  protected:
    // Forces the process time zone to UTC before any test, so the fixed start time formats
    // identically in the log header on every machine.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    // Writes the bill and the list and runs them through with mail off.
    RunOutcome Run(const std::string& bill, std::int64_t chunkSize = kBillChunkSize) {
        // The bill is rewritten on every call, so a test can run several bills in one folder.
        // Files produced by earlier runs are left in place unless a test removes them.
        WriteBytes(BillPath(), bill);
        // The list is written only when list.csv is absent. Changing the list member after a run
        // therefore has no effect unless list.csv has been removed in between.
        if (!test_support::Exists(ListPath())) WriteBytes(ListPath(), list);
        // The empty third member leaves the mail settings blank, and RecordingFrontEnd keeps mail
        // off unless a test sets mailOn.
        RunRequest request{BillPath(), ListPath(), {}};
        RunOptions options;
        // Only the chunk size varies between runs; all other scan options keep their defaults.
        options.scan.chunkSize = chunkSize;
        options.clock = FixedStart;
        // The same RecordingFrontEnd serves as both the front end and the source of controls, so a
        // test can stop the run from inside one of its callbacks.
        return ExecuteRun(request, frontEnd, frontEnd.Controls(), options);
    }

    std::string BillPath() const { return folder.File("bill.html"); }
    std::string ListPath() const { return folder.File("list.csv"); }
    // Read back as raw bytes, so tests compare the windows-1251 log against Utf8ToCp1251 of the
    // expected text.
    std::string Log() const { return ReadBytes(folder.File("log.txt")); }
    // Every subscriber's file is named after the number exactly as it stands in the bill, plus
    // ".xls".
    std::string File(const std::string& number) const { return ReadBytes(folder.File(number + ".xls")); }

    ScratchFolder folder;
    RecordingFrontEnd frontEnd;
    // Covers subscribers 1, 2 and 4 but not 3, so a run over kFourSubscribers logs exactly one
    // not-found record. Lines end in CR LF.
    std::string list = "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n79160000004;d@firm.ru\r\n";
};

// A mix of sections with calls, one section without calls (its file must be kNoData), and one
// number missing from the list.
const std::vector<Section> kFourSubscribers = {
    {"79160000001", true, {SampleRow(1), SampleRow(2), SampleRow(3)}},
    {"79160000002", false, {}},
    {"79160000003", true, {SampleRow(4)}},  // not in the list
    {"79160000004", true, {SampleRow(5), SampleRow(6)}},
};

TEST_F(RunTest, MultiSubscriberBillGivesExactFilesLogAndSummary) {
    const RunOutcome outcome = Run(BillHtml(kFourSubscribers));

    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Finished);
    // All four sections get a file, including the section without calls and the number missing
    // from the list. Mail is off, so nothing is mailed.
    EXPECT_EQ(outcome.counts.created, 4);
    EXPECT_EQ(outcome.counts.mailed, 0);
    for (const auto& section : kFourSubscribers) EXPECT_EQ(File(section.number), ExpectedFile(section));
    EXPECT_EQ(File("79160000002"), kNoData);
    // The header is the bill's file name, two spaces, then the start date and a time whose hour is
    // not zero-padded. After it comes one record for the number missing from the list.
    EXPECT_EQ(Log(), Utf8ToCp1251("bill.html  03.12.2026 8:05:09\r\n"
                                  "79160000003 - в файле list.csv номер не найден.\r\n"));
    // ListFolder returns sorted names, so the generated files come first, followed by the bill,
    // the list and the log.
    EXPECT_EQ(ListFolder(folder.Path()),
              (std::vector<std::string>{"79160000001.xls", "79160000002.xls", "79160000003.xls", "79160000004.xls",
                                        "bill.html", "list.csv", "log.txt"}));

    // One number is not in the list: a remark.
    const std::string summary =
        "Файл \"bill.html\" обработан с замечаниями.\r\rCоздано файлов: 4\rИз них отправлены по почте: 0\r"
        "Не найдены в списке адресов: 1\r\rДля подробностей смотрите log.txt.";
    // The summary separates its lines with lone CRs rather than CR LF, and a blank line is a
    // double CR.
    ASSERT_EQ(frontEnd.summaries, std::vector<std::string>{summary});
    EXPECT_EQ(frontEnd.summaryKinds, std::vector<SummaryKind>{SummaryKind::WithRemarks});
    const std::string& shown = frontEnd.summaries[0];
    EXPECT_EQ(shown.substr(shown.find("\r\r") + 2, 1), "C");  // a Latin C, as the window always showed
    EXPECT_EQ(frontEnd.enteredRunning, 1);
    EXPECT_EQ(frontEnd.leftRunning, 1);
    // The front end receives one status per section, in bill order.
    ASSERT_EQ(frontEnd.statuses.size(), 4u);
    // The third section's status names its number followed by the xls step.
    EXPECT_EQ(frontEnd.statuses[2], "79160000003 - создание xls");

    // Progress names the position of each section's period marker in the bill, counted from 1.
    const std::string bill = BillHtml(kFourSubscribers);
    std::vector<std::int64_t> expected;
    // Collects the first four occurrences of the period heading. The +1 turns the 0-based find
    // position into the 1-based position that progress reports.
    for (auto at = bill.find("Расходы"); expected.size() < 4; at = bill.find("Расходы", at + 1)) {
        expected.push_back(static_cast<std::int64_t>(at) + 1);
    }
    // Progress therefore reports one value per section, and each value is where that section's
    // heading text starts.
    EXPECT_EQ(frontEnd.progress, expected);
}

// Six sections run once at the default chunk size to get the reference output, then rerun at tiny,
// odd and power-of-two chunk sizes that split markers at many different offsets.
TEST_F(RunTest, EveryChunkSizeGivesTheSameFilesLogAndProgress) {
    std::vector<Section> sections = kFourSubscribers;
    // The two extra sections add a second section without calls and a final section with calls
    // after it.
    sections.push_back({"79160000005", false, {}});
    sections.push_back({"79160000006", true, {SampleRow(7)}});
    const std::string bill = BillHtml(sections);
    Run(bill);
    const std::string referenceLog = Log();
    // Copied before Reset clears the recorded calls for the next run.
    const auto referenceProgress = frontEnd.progress;
    for (const std::int64_t chunk : {7, 50, 51, 64, 333, 4096}) {
        // Clears the recorded statuses, progress and summaries so each chunk size is compared on
        // its own calls.
        frontEnd.Reset();
        const RunOutcome outcome = Run(bill, chunk);
        EXPECT_EQ(outcome.counts.created, 6) << "chunk " << chunk;
        for (const auto& section : sections) EXPECT_EQ(File(section.number), ExpectedFile(section)) << chunk;
        EXPECT_EQ(Log(), referenceLog) << "chunk " << chunk;
        EXPECT_EQ(frontEnd.progress, referenceProgress) << "chunk " << chunk;
    }
}

// A bill of many chunks of the size read ahead on a thread of their own, while
// files are written behind the scan: the same files, log and progress as in
// one chunk.
TEST_F(RunTest, ChunksReadAheadGiveTheSameFilesLogAndProgress) {
    std::vector<Section> sections;
    // Six hundred sections whose row counts cycle from 0 to 39. Every fortieth section has no rows
    // and so is marked as having no calls.
    for (int i = 0; i < 600; ++i) {
        std::vector<std::vector<std::string>> rows;
        for (int row = 0; row < i % 40; ++row) rows.push_back(SampleRow(i + row));
        // i % 550 makes sections 550 to 599 reuse the numbers of sections 0 to 49. For example, i
        // = 550 gives 79161000000 again, with 550 % 40 = 30 rows, while i = 0 had no rows. The
        // file count is still 600 because each section writes a file.
        sections.push_back({std::to_string(79161000000 + i % 550), !rows.empty(), rows});  // some numbers twice
    }
    const std::string bill = BillHtml(sections);
    // Larger than five 64 KiB chunks, so the 65536 run crosses at least five chunk boundaries.
    ASSERT_GT(bill.size(), 5u * 65536);
    Run(bill);
    const std::string referenceLog = Log();
    const auto referenceProgress = frontEnd.progress;
    // Keyed by number, so each repeated number holds only the bytes of its last section.
    std::map<std::string, std::string> referenceFiles;
    for (const auto& section : sections) referenceFiles[section.number] = File(section.number);
    // Both sizes split the bill into many chunks. 100000 is not a multiple of 65536, so the
    // boundaries land elsewhere in the bill.
    for (const std::int64_t chunk : {65536, 100'000}) {
        frontEnd.Reset();
        const RunOutcome outcome = Run(bill, chunk);
        EXPECT_EQ(outcome.counts.created, 600) << "chunk " << chunk;
        for (const auto& [number, bytes] : referenceFiles) EXPECT_EQ(File(number), bytes) << chunk;
        EXPECT_EQ(Log(), referenceLog) << "chunk " << chunk;
        EXPECT_EQ(frontEnd.progress, referenceProgress) << "chunk " << chunk;
    }
    // The later of two sections with one number wins.
    EXPECT_EQ(File("79161000000"), ExpectedFile(sections[550]));
}

TEST_F(RunTest, SectionStartingRightAfterATotalIsNeverLostAtAChunkBoundary) {
    // The next section begins a few bytes after the total marker; wherever the
    // chunk boundary falls, both subscribers keep their files.
    const Section first{"79160000001", true, {SampleRow(1)}};
    const Section second{"79160000002", true, {SampleRow(2)}};
    std::string firstHtml = test_support::SectionHtml(first);
    // Cuts the first section right after its total marker, so the second section's heading follows
    // only a few bytes later.
    firstHtml.resize(firstHtml.find("Итого:") + std::string("Итого:").size());
    const std::string bill =
        "<html>" + firstHtml + test_support::SectionHtml(second) + "<h2>Расходы расчетного периода</h2></html>";
    // Steps of 7 from 40 to the bill's length put the chunk boundary at many different offsets,
    // including inside the total marker and inside the next heading.
    for (std::int64_t chunk = 40; chunk < static_cast<std::int64_t>(bill.size()); chunk += 7) {
        const RunOutcome outcome = Run(bill, chunk);
        // ASSERT stops at the first failing chunk size, so one boundary problem is not reported
        // once per step.
        ASSERT_EQ(outcome.counts.created, 2) << "chunk " << chunk;
        ASSERT_EQ(File("79160000001"), ExpectedFile(first)) << "chunk " << chunk;
        ASSERT_EQ(File("79160000002"), ExpectedFile(second)) << "chunk " << chunk;
    }
}

TEST_F(RunTest, LastSectionWithCallsGetsItsTableEvenWithoutAClosingPart) {
    const Section last{"79160000001", true, {SampleRow(9)}};
    const Section first{"79160000002", false, {}};
    // No closing period heading follows the last section; the bill's end alone must close its
    // table.
    const std::string bill = "<html>" + test_support::SectionHtml(first) + test_support::SectionHtml(last) + "</html>";
    // Run at the default size and at 64 bytes, so the last section ends both inside one chunk and
    // across chunk boundaries.
    for (const std::int64_t chunk : {kBillChunkSize, std::int64_t{64}}) {
        const RunOutcome outcome = Run(bill, chunk);
        EXPECT_EQ(outcome.counts.created, 2);
        EXPECT_EQ(File("79160000001"), ExpectedFile(last)) << chunk;
        EXPECT_EQ(File("79160000002"), kNoData) << chunk;
    }
}

TEST_F(RunTest, NumbersAreTrimmedOfSpacesOnly) {
    // Only 79160000001 is in the list, so only the second number can get a not-found record.
    list = "79160000001;a@firm.ru\r\n";
    const std::string nbsp = "\xC2\xA0";
    // The first number has ASCII spaces around it. The second starts with a non-breaking space in
    // UTF-8 and ends with a tab.
    Run(BillHtml({{"  79160000001 ", false, {}}, {nbsp + "7916\t", false, {}}}));
    // The spaces are trimmed, so the file is named by the bare number, which is in the list and so
    // gets no record.
    EXPECT_EQ(File("79160000001"), kNoData);
    // Neither the non-breaking space nor the tab is trimmed, so both stay in the file name and in
    // the record.
    EXPECT_EQ(File(nbsp + "7916\t"), kNoData);
    // substr after the first CR LF skips the log header and keeps only the records.
    EXPECT_EQ(Log().substr(Log().find("\r\n") + 2),
              Utf8ToCp1251(nbsp + "7916\t - в файле list.csv номер не найден.\r\n"));
}

TEST_F(RunTest, RepeatedNumbersFollowTheBillAndASectionWithoutANumberIsSkipped) {
    // A period heading with no number after it. The run counts it as a section but skips it with a
    // record.
    const std::string noNumber = "<h2>Расходы расчетного периода</h2>\r\n<p>без номера</p>\r\n";
    const std::string first = "<html>" + test_support::SectionHtml({"555", false, {}});
    const std::string bill = first + noNumber + test_support::SectionHtml({"777", false, {}}) +
                             test_support::SectionHtml({"555", false, {}}) +
                             "<h2>Расходы расчетного периода</h2></html>";
    // The bill holds sections 555, unnamed, 777 and 555, and then a closing heading.
    const RunOutcome outcome = Run(bill);
    EXPECT_EQ(outcome.counts.created, 3);
    // All four count as sections, but the unnamed one gets no file, so three files are created.
    EXPECT_EQ(outcome.counts.sections, 4);
    EXPECT_EQ(outcome.counts.withoutFile, 1);
    const std::string notFound555 = "555" + Utf8ToCp1251(" - в файле list.csv номер не найден.\r\n");
    const std::string notFound777 = "777" + Utf8ToCp1251(" - в файле list.csv номер не найден.\r\n");
    const std::string skipped =
        Utf8ToCp1251("Раздел счёта без номера абонента пропущен (байт " + std::to_string(first.size() + 4) + ").\r\n");
    // Records appear in bill order, and the repeated 555 is logged each time it appears.
    EXPECT_EQ(Log().substr(Log().find("\r\n") + 2), notFound555 + skipped + notFound777 + notFound555);
}

// Bills whose sections depart from the usual layout: each section is decided
// by its own bytes alone, at every chunk size, and every file holds exactly
// its own subscriber's rows.
TEST_F(RunTest, EverySearchStopsAtTheNextSection) {
    using test_support::SectionFault;
    const Section a{"79160000001", true, {SampleRow(1), SampleRow(2)}};
    const Section b{"79160000002", true, {SampleRow(3)}};
    // Takes the section by value, so each faulty variant is a changed copy and a and b stay
    // intact.
    auto faulty = [](Section section, SectionFault fault) {
        section.fault = fault;
        return section;
    };
    const Section noTotal = faulty({"79160000003", true, {SampleRow(4), SampleRow(5)}}, SectionFault::NoTotal);
    const Section noTable = faulty({"79160000003", true, {}}, SectionFault::NoTable);
    const Section noNumber = faulty({"79160000003", true, {SampleRow(6)}}, SectionFault::NoNumber);
    const Section unclosed = faulty({"79160000003", true, {SampleRow(7)}}, SectionFault::NumberUnclosed);
    const std::string tableNotFound =
        "79160000003" + Utf8ToCp1251(" - таблица звонков в разделе не найдена или не закрыта, файл не создан.\r\n");
    // A closing part that looks like a section with calls, but has no number.
    const std::string closingWithTable =
        test_support::SectionHtml(noNumber).substr(0, test_support::SectionHtml(noNumber).find("</table>")) +
        "</table>";
    struct Case {
        const char* name;
        std::string bill;
        std::vector<Section> files;  // the sections that get a file, which must be exactly theirs
        int skippedSection;          // the section (counted from 0) logged as without a number, or -1
        std::string records;         // the records that are no skip record
        std::int32_t sections;
    };
    // Each case puts one faulty section among well-formed ones. The well-formed ones must still
    // get exactly their own files, so no search may run on into the next section.
    const Case cases[] = {
        {"a section without a total before a normal one",
         test_support::BillHtml({noTotal, b}),
         {b},
         -1,
         tableNotFound,
         2},
        {"a calls heading without a table between two normal ones",
         test_support::BillHtml({a, noTable, b}),
         {a, b},
         -1,
         tableNotFound,
         3},
        {"a section without a number between two normal ones",
         test_support::BillHtml({a, noNumber, b}),
         {a, b},
         1,
         "",
         3},
        {"a number without its closing tag between two normal ones",
         test_support::BillHtml({a, unclosed, b}),
         {a, b},
         1,
         "",
         3},
        {"a closing part with calls but no number",
         "<html>" + test_support::SectionHtml(a) + closingWithTable + "</html>",
         {a},
         -1,
         "",
         1},
    };
    // All three numbers are listed, so only the fault records remain after the header.
    list = "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n79160000003;c@firm.ru\r\n";
    for (const Case& c : cases) {
        std::string records = c.records;
        if (c.skippedSection >= 0) {
            // The skip record's offset is the 0-based position of the skippedSection-th period
            // heading text in the bill.
            std::size_t at = c.bill.find("Расходы");
            for (int i = 0; i < c.skippedSection; ++i) at = c.bill.find("Расходы", at + 1);
            records = Utf8ToCp1251("Раздел счёта без номера абонента пропущен (байт " + std::to_string(at) + ").\r\n");
        }
        // The expected folder holds the three input files plus one file per section that gets a
        // file, sorted as ListFolder sorts.
        std::vector<std::string> names = {"bill.html", "list.csv", "log.txt"};
        for (const Section& section : c.files) names.push_back(section.number + ".xls");
        std::sort(names.begin(), names.end());
        // The sizes include whole-bill, tiny and odd chunks, so a fault that crosses a boundary is
        // checked at every position.
        for (const std::int64_t chunk : {kBillChunkSize, std::int64_t{7}, std::int64_t{64}, std::int64_t{333}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            // Removes the files of the previous case or chunk size so the folder listing reflects
            // this run alone.
            for (const std::string& name : ListFolder(folder.Path())) {
                if (name.ends_with(".xls")) std::remove(folder.File(name).c_str());
            }
            // A numbered section that gets no file loses its old one.
            if (c.records == tableNotFound) WriteBytes(folder.File("79160000003.xls"), "old");
            const RunOutcome outcome = Run(c.bill, chunk);
            EXPECT_EQ(outcome.counts.sections, c.sections);
            EXPECT_EQ(outcome.counts.created, static_cast<std::int32_t>(c.files.size()));
            // Every section that gets no file is counted as without a file.
            EXPECT_EQ(outcome.counts.withoutFile, c.sections - static_cast<std::int32_t>(c.files.size()));
            EXPECT_EQ(ListFolder(folder.Path()), names);
            for (const Section& section : c.files) EXPECT_EQ(File(section.number), ExpectedFile(section));
            EXPECT_EQ(Log().substr(Log().find("\r\n") + 2), records);
        }
    }
}

// A bill that does not end in </html> may be a download cut short: the
// section that runs to its end gets no file, and the summary says why. A bill
// with its end is cut as ever, whatever the case of the tag and the spaces
// after it, and wherever the chunks split its end.
TEST_F(RunTest, ABillCutShortGivesNoFileForItsLastSection) {
    const Section a{"79160000001", true, {SampleRow(1), SampleRow(2)}};
    const Section b{"79160000002", true, {SampleRow(3)}};
    const std::string whole = BillHtml({a, b});
    // The substr below assumes BillHtml ends in exactly this tag and a CR LF.
    ASSERT_TRUE(whole.ends_with("</html>\r\n"));
    // The whole bill minus its closing tag, used both as a bill cut just before the tag and as a
    // base for other endings.
    const std::string withoutEnd = whole.substr(0, whole.size() - std::string("</html>\r\n").size());
    // The first occurrence of b's number, where the cut-short cases slice the bill.
    const std::size_t bNumber = whole.find(b.number);
    const std::string cutShort =
        "Счёт \"bill.html\" обрывается: в конце нет </html>, возможно, он скачан не полностью.";
    const auto cutRecord = [](const std::string& number) {
        return number + Utf8ToCp1251(" - раздел обрывается в конце счёта, файл не создан.\r\n");
    };
    struct Case {
        const char* name;
        std::string bill;
        std::vector<Section> files;  // the sections that get a file
        std::string records;         // the log after its header
        bool cutShort;
    };
    const Case cases[] = {
        {"cut inside the last number",
         whole.substr(0, bNumber + 5),
         {a},
         Utf8ToCp1251("Раздел счёта без номера абонента пропущен (байт " +
                      std::to_string(whole.rfind("<h2>Расходы", bNumber) + 4) + ").\r\n"),
         true},
        {"cut after the last number and the <h3> after it",
         whole.substr(0, whole.find("<h3>", bNumber) + 4),
         {a},
         cutRecord(b.number),
         true},
        // The closing part runs to the end, and has no number.
        {"cut after the closing part, before </html>",
         withoutEnd,
         {a, b},
         Utf8ToCp1251("Раздел счёта без номера абонента пропущен (байт " +
                      std::to_string(whole.rfind("<h2>Расходы") + 4) + ").\r\n"),
         true},
        {"a one-section bill cut short", "<html>" + SectionHtml(a), {}, cutRecord(a.number), true},
        {"ends in </HTML> with spaces and line ends after it",
         withoutEnd + "</HTML>  \r\n \r\n\t\n                ",
         {a, b},
         "",
         false},
        {"ends in </html> itself", withoutEnd + "</html>", {a, b}, "", false},
    };
    for (const Case& c : cases) {
        // A 3-byte chunk splits the closing tag and the trailing spaces across several chunks.
        for (const std::int64_t chunk : {kBillChunkSize, std::int64_t{3}, std::int64_t{7}, std::int64_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            for (const std::string& name : ListFolder(folder.Path())) {
                if (name.ends_with(".xls")) std::remove(folder.File(name).c_str());
            }
            // Reset is needed because each run must leave exactly one summary.
            frontEnd.Reset();
            const RunOutcome outcome = Run(c.bill, chunk);
            EXPECT_EQ(outcome.counts.created, static_cast<std::int32_t>(c.files.size()));
            std::vector<std::string> names = {"bill.html", "list.csv", "log.txt"};
            for (const Section& section : c.files) {
                names.push_back(section.number + ".xls");
                EXPECT_EQ(File(section.number), ExpectedFile(section));
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(ListFolder(folder.Path()), names);
            EXPECT_EQ(Log().substr(Log().find("\r\n") + 2), c.records);
            // Only a bill that lacks the closing tag at its end, apart from trailing whitespace,
            // sets billCutShort.
            EXPECT_EQ(outcome.counts.billCutShort, c.cutShort);
            ASSERT_EQ(frontEnd.summaries.size(), 1u);
            EXPECT_EQ(frontEnd.summaries[0].find(cutShort) != std::string::npos, c.cutShort);
            if (c.cutShort) {
                // A cut-short bill makes the summary one with remarks even when every record is
                // otherwise empty.
                EXPECT_EQ(outcome.summaryKind, SummaryKind::WithRemarks);
            }
        }
    }
}

TEST_F(RunTest, EmptyBillAndBillWithoutSectionsWriteOnlyTheLogHeader) {
    // An empty bill and a bill with no period heading both end with only the header in the log and
    // no files.
    for (const std::string& bill : {std::string(), std::string("<html>no sections at all</html>")}) {
        const RunOutcome outcome = Run(bill);
        EXPECT_EQ(outcome.counts.created, 0);
        EXPECT_EQ(outcome.counts.mailed, 0);
        EXPECT_EQ(Log(), "bill.html  03.12.2026 8:05:09\r\n");
        EXPECT_EQ(ListFolder(folder.Path()), (std::vector<std::string>{"bill.html", "list.csv", "log.txt"}));
    }
}

TEST_F(RunTest, OldFileIsDeletedEvenWhenTheSectionGetsNoNewOne) {
    // A file from an earlier run that this run must remove.
    WriteBytes(folder.File("79160000001.xls"), "old");
    // A calls marker but no table head: the table branch finds nothing to write.
    const std::string broken =
        "<h2>Расходы расчетного периода</h2>\r\n<p>Абонентский номер\u00A0<strong>79160000001</strong></p>\r\n"
        "<h3>Сведения о разговорах</h3>\r\n<p>таблица потеряна</p>\r\n";
    // A closing heading follows, so the section is not cut short; it fails only because its table
    // is missing.
    const RunOutcome outcome = Run("<html>" + broken + "<h2>Расходы расчетного периода</h2></html>");
    EXPECT_EQ(outcome.counts.created, 0);
    // The section is counted as without a file, and its old file is deleted.
    EXPECT_EQ(outcome.counts.withoutFile, 1);
    EXPECT_FALSE(test_support::Exists(folder.File("79160000001.xls")));
    EXPECT_EQ(Log(), "bill.html  03.12.2026 8:05:09\r\n79160000001" +
                         Utf8ToCp1251(" - таблица звонков в разделе не найдена или не закрыта, файл не создан.\r\n"));
}

TEST_F(RunTest, NumberThatWouldLeaveTheFolderIsRefused) {
    const RunOutcome outcome =
        Run(BillHtml({{"../../etc/passwd", false, {}}, {"a\\b", false, {}}, {"79160000001", false, {}}}));
    // Only the valid number gets a file; the refused numbers are not counted as created.
    EXPECT_EQ(outcome.counts.created, 1);
    EXPECT_EQ(Log().substr(Log().find("\r\n") + 2),
              "../../etc/passwd" + Utf8ToCp1251(" - недопустимый номер абонента, файл не создан.\r\n") + "a\\b" +
                  Utf8ToCp1251(" - недопустимый номер абонента, файл не создан.\r\n"));
    // Nothing is written outside the folder or under a refused name.
    EXPECT_EQ(ListFolder(folder.Path()),
              (std::vector<std::string>{"79160000001.xls", "bill.html", "list.csv", "log.txt"}));
}

// Numbers with control characters get no file, no count and no mail; their
// record shows each control character as \xNN, so it stays one line.
TEST_F(RunTest, HostileNumbersAreRefusedAndLoggedOnOneLine) {
    // UTF-8 text that is converted to windows-1251 only when compared.
    const std::string refused = " - недопустимый номер абонента, файл не создан.\r\n";
    struct Case {
        const char* name;
        std::string number;
        std::string record;  // UTF-8
        bool fileWritten;
    };
    // Each control character in a record appears as a backslash, x and two upper-case hex digits.
    // U+0085 is written by its code point as \x85.
    const Case cases[] = {
        {"an escape sequence that retitles the window and clears the screen", "111\x1b]0;PWNED\x07\x1b[2J",
         "111\\x1B]0;PWNED\\x07\\x1B[2J" + refused, false},
        {"a bell", "111\a", "111\\x07" + refused, false},
        {"a lone CR", "111\r999", "111\\x0D999" + refused, false},
        {"a lone LF", "111\n999", "111\\x0A999" + refused, false},
        {"CR LF with a forged record after it", "111\r\n999 - a@b.ru - отправлено",
         "111\\x0D\\x0A999 - a@b.ru - отправлено" + refused, false},
        {"DEL", "111\x7f", "111\\x7F" + refused, false},
        {"the C1 character U+0085", "111\xC2\x85", "111\\x85" + refused, false},
        {"a tab around a number, still allowed", "\t111\t", "\t111\t - в файле list.csv номер не найден.\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second, ordinary section must still get its file whatever happens to the first.
        const RunOutcome outcome = Run(BillHtml({{c.number, true, {SampleRow(1)}}, {"79160000001", false, {}}}));
        EXPECT_EQ(outcome.counts.sections, 2);
        EXPECT_EQ(outcome.counts.created, c.fileWritten ? 2 : 1);
        EXPECT_EQ(outcome.counts.withoutFile, c.fileWritten ? 0 : 1);
        std::vector<std::string> names = {"79160000001.xls", "bill.html", "list.csv", "log.txt"};
        // A tab sorts before the digits, so the tabbed file name comes first in the listing.
        if (c.fileWritten) names.insert(names.begin(), c.number + ".xls");
        EXPECT_EQ(ListFolder(folder.Path()), names);
        const std::string records = Log().substr(Log().find("\r\n") + 2);
        EXPECT_EQ(records, Utf8ToCp1251(c.record));
        // One record, one line: CR and LF stand only at its end.
        EXPECT_EQ(records.find_first_of("\r\n"), records.size() - 2);
        // Removing every file, list.csv included, makes the next Run write the bill and list
        // afresh.
        for (const std::string& name : names) std::remove(folder.File(name).c_str());
    }
    // With mail on, a refused number is not mailed either: it never reaches delivery.
    frontEnd.mailOn = true;
    list = "111\a;a@firm.ru\r\n";
    const RunOutcome outcome = Run(BillHtml({{"111\a", true, {SampleRow(1)}}}));
    // None of the three counts is raised for the refused number.
    EXPECT_EQ(outcome.counts.mailed + outcome.counts.notMailed + outcome.counts.created, 0);
    EXPECT_EQ(Log().substr(Log().find("\r\n") + 2), Utf8ToCp1251("111\\x07" + refused));
}

// Numbers in records are windows-1251 text like the rest of the record; file
// names keep the number's own bytes.
TEST_F(RunTest, NumbersInRecordsReadAsWindows1251Text) {
    // Numbers that are not plain digits check how the record text and the file name treat
    // non-ASCII bytes.
    struct Case {
        const char* name;
        std::string number;
        std::string recordNumber;  // windows-1251
    };
    const Case cases[] = {
        {"a Cyrillic number", "Доп-4247", "\xC4\xEE\xEF-4247"},
        {"a character the code page lacks", "4247\u03A9", "4247?"},
        {"invalid UTF-8",
         "\xFF"
         "4247",
         "?4247"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run(BillHtml({{c.number, false, {}}}));
        EXPECT_EQ(File(c.number), kNoData);
        EXPECT_EQ(Log().substr(Log().find("\r\n") + 2),
                  c.recordNumber + Utf8ToCp1251(" - в файле list.csv номер не найден.\r\n"));
        // Each case's file is removed so the next case starts with only its own output.
        std::remove(folder.File(c.number + ".xls").c_str());
    }
}

TEST_F(RunTest, StopAsASectionIsShownWritesAndCountsItButDoesNotDeliverIt) {
    list = "";  // every number would get a not-found record if it were delivered
    // A section's status is shown before it is handled. Stopping on the second status lets that
    // section be written and counted, but it is never delivered.
    frontEnd.onStatus = [](RecordingFrontEnd& front) {
        // The second status belongs to 79160000002, the section without calls.
        if (front.statuses.size() == 2) front.Stop();
    };
    const RunOutcome outcome = Run(BillHtml(kFourSubscribers));
    EXPECT_TRUE(outcome.stopped);
    // The first section and the section shown at the stop are created; sections 3 and 4 are never
    // reached.
    EXPECT_EQ(outcome.counts.created, 2);
    // Only the first section was delivered, so only it has a not-found record, followed by the
    // stop record.
    EXPECT_EQ(Log(), Utf8ToCp1251("bill.html  03.12.2026 8:05:09\r\n"
                                  "79160000001 - в файле list.csv номер не найден.\r\n"
                                  "Обработка остановлена пользователем.\r\n"));
    EXPECT_FALSE(test_support::Exists(folder.File("79160000003.xls")));
    ASSERT_EQ(frontEnd.summaries.size(), 1u);
    // The empty list adds its own remark line, and the stop adds a line before the closing pointer
    // to the log.
    EXPECT_EQ(frontEnd.summaries[0],
              "Файл \"bill.html\" обработан с замечаниями.\r\rCоздано файлов: 2\rИз них отправлены по почте: 0\r"
              "В файле \"list.csv\" нет ни одной строки вида номер;адрес.\r"
              "Не найдены в списке адресов: 1\rОбработка остановлена пользователем.\r\r"
              "Для подробностей смотрите log.txt.");
    EXPECT_EQ(frontEnd.leftRunning, 1);
}

TEST_F(RunTest, BadAddressRefusesTheStartAndLeavesTheOldLog) {
    // Marks the old log so the test can show a refused start never touches it.
    WriteBytes(folder.File("log.txt"), "previous run");
    list = "79160000001;not an address\r\n";
    // The malformed address makes the run refuse to start, so no section is processed.
    const RunOutcome outcome = Run(BillHtml(kFourSubscribers));
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Refused);
    // The failure message puts a lone CR before the offending address.
    EXPECT_EQ(frontEnd.failures,
              std::vector<std::string>{"В файле \"list.csv\" указан некорректный почтовый адрес: \rnot an address"});
    EXPECT_EQ(Log(), "previous run");
    // The running state is never entered, so no file can be written.
    EXPECT_EQ(frontEnd.enteredRunning, 0);
    EXPECT_FALSE(test_support::Exists(folder.File("79160000001.xls")));
}

TEST_F(RunTest, SecondRunReplacesTheLogAndCountsFromZero) {
    // The first run leaves four files and a log with one record.
    Run(BillHtml(kFourSubscribers));
    const RunOutcome second = Run(BillHtml({{"79160000009", false, {}}}));
    EXPECT_EQ(second.counts.created, 1);
    // The log is recreated on the second run and holds only that run's record. The count covers
    // only the new bill's single section.
    EXPECT_EQ(Log(), Utf8ToCp1251("bill.html  03.12.2026 8:05:09\r\n"
                                  "79160000009 - в файле list.csv номер не найден.\r\n"));
}

// Failures of the disk, made through a file layer in memory that holds the
// bill and the list under the same paths.
class FaultyDiskTest : public RunTest {
  protected:
    RunOutcome RunInMemory(const std::string& bill) {
        // Each call replaces the bill and the list in memory, so the same layer can serve several
        // runs.
        files.files[BillPath()] = bill;
        files.files[ListPath()] = list;
        RunOptions options;
        options.files = &files;
        options.clock = FixedStart;
        // No chunk size is set, so the default is used.
        return ExecuteRun({BillPath(), ListPath(), {}}, frontEnd, frontEnd.Controls(), options);
    }
    // at throws when no log was written, which turns a missing log into a test failure.
    std::string MemoryLog() const { return files.files.at(folder.File("log.txt")); }
    // The names of the files in the bill's folder, in order.
    std::vector<std::string> MemoryFolder() const {
        std::vector<std::string> names;
        // The map is ordered by path, and every path starts with the folder's prefix, so stripping
        // it gives sorted bare names.
        for (const auto& [path, bytes] : files.files) names.push_back(path.substr(folder.File("").size()));
        return names;
    }

    MemoryFileSystem files;
};

TEST_F(FaultyDiskTest, FailedWriteLeavesNoFileIsNotCountedAndIsLogged) {
    // Writes for this number fail with a disk-full error, while the other sections write normally.
    files.fullDiskFor = "79160000001";
    const RunOutcome outcome = RunInMemory(BillHtml(kFourSubscribers));
    EXPECT_EQ(outcome.counts.created, 3);
    // The failure is logged with the file name and the error text, and the failed file is neither
    // counted nor left in the layer.
    EXPECT_EQ(MemoryLog(), Utf8ToCp1251("bill.html  03.12.2026 8:05:09\r\n"
                                        "79160000001 - ошибка записи файла 79160000001.xls: No space left on device\r\n"
                                        "79160000003 - в файле list.csv номер не найден.\r\n"));
    EXPECT_EQ(MemoryFolder(), (std::vector<std::string>{"79160000002.xls", "79160000003.xls", "79160000004.xls",
                                                        "bill.html", "list.csv", "log.txt"}));
}

// A section many chunks long is written in parts as its rows arrive; a stop
// while it is still being read drops its temporary file and leaves its old
// file as it was, and no chunk is read after it.
TEST_F(FaultyDiskTest, StopWhileASectionIsWrittenInPartsLeavesItsOldFile) {
    // A front end of its own, so the read callback can stop it without touching the fixture's.
    RecordingFrontEnd stopping;
    // Stop as the 60th chunk is read, in the middle of the second section.
    SlowFileSystem reads(files);
    // Only reads of the bill go through the callback; other files are read directly.
    reads.slowReadsOf = ".html";
    reads.onRead = [&](int read) {
        if (read == 60) stopping.Stop();
    };
    std::vector<Section> sections = {{"79160000001", true, {SampleRow(1)}}, {"79160000002", true, {}}};
    // Sixty rows make the second section span many 64-byte chunks.
    for (int r = 0; r < 60; ++r) sections[1].rows.push_back(SampleRow(r));
    sections.push_back({"79160000003", true, {SampleRow(2)}});
    const std::string bill = BillHtml(sections);
    // The bill is longer than sixty chunks, so the stop at the 60th read comes before the bill
    // ends.
    ASSERT_GT(bill.size(), 60u * 64);
    files.files[BillPath()] = bill;
    files.files[ListPath()] = "";
    // The old file that the stop must leave unchanged.
    files.files[folder.File("79160000002.xls")] = "old";
    // Written to from the writer's thread and from the run's (the log).
    std::mutex writtenMutex;
    std::vector<std::string> written;
    files.onWrite = [&](const std::string& path, std::string_view) {
        const std::lock_guard lock(writtenMutex);
        written.push_back(path);
    };
    RunOptions options;
    options.files = &reads;
    options.clock = FixedStart;
    options.scan.chunkSize = 64;
    // With parts of 1 and chunks of 64 bytes, the second section's temporary .part file is written
    // several times before the stop.
    options.scan.filePart = 1;

    const RunOutcome outcome = ExecuteRun({BillPath(), ListPath(), {}}, stopping, stopping.Controls(), options);
    EXPECT_TRUE(outcome.stopped);
    // Exactly sixty reads start; none follows the stop.
    EXPECT_EQ(reads.readsStarted, 60);
    // Only the first section was completed before the stop.
    EXPECT_EQ(outcome.counts.created, 1);
    EXPECT_GE(std::count(written.begin(), written.end(), folder.File("79160000002.xls.part")), 2)
        << "the table's rows were written as they arrived";
    EXPECT_EQ(files.files.at(folder.File("79160000001.xls")), ExpectedFile(sections[0]));
    EXPECT_EQ(files.files.at(folder.File("79160000002.xls")), "old");
    // The temporary .part file is gone and the third section has no file.
    EXPECT_EQ(MemoryFolder(),
              (std::vector<std::string>{"79160000001.xls", "79160000002.xls", "bill.html", "list.csv", "log.txt"}));
}

// The bill changes while it is read: grown, shrunk, rewritten in place with
// its own size, or replaced under its name by a file of the same bytes. The
// sections decided before the change keep their new files; nothing read after
// it is written, so the others keep their old ones, and the run stops there
// with a record and a remark.
TEST_F(FaultyDiskTest, ABillChangedDuringTheRunStopsItThere) {
    std::vector<Section> sections;
    std::vector<Section> nextMonth;
    for (int i = 1; i <= 8; ++i) {
        sections.push_back({std::to_string(79160000000 + i), true, {SampleRow(i), SampleRow(i + 1)}});
        nextMonth.push_back({std::to_string(79160000000 + i), true, {SampleRow(i + 20)}});
    }
    const std::string bill = BillHtml(sections);
    // The next month's bill padded with spaces to the exact size of bill, so the size alone cannot
    // reveal the rewrite.
    std::string sameSize = BillHtml(nextMonth);
    sameSize.resize(bill.size(), ' ');
    constexpr std::int64_t kChunk = 64;
    // The change comes before this read, half-way through the bill.
    const int changedRead = static_cast<int>(bill.size() / kChunk / 2);
    // Each case runs on a layer of its own.
    MemoryFileSystem* memory = nullptr;
    // Writes through the current case's layer; memory is set just before each case runs.
    const auto rewrite = [&](const std::string& path, const std::string& bytes) {
        auto created = memory->Create(path);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created.Value()->Write(bytes));
        ASSERT_TRUE(created.Value()->Close());
    };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"grown", [&] { rewrite(BillPath(), bill + "<p>ещё</p>"); }},
        {"shrunk", [&] { rewrite(BillPath(), bill.substr(0, bill.size() / 3)); }},
        {"rewritten in place with the same size",
         [&] {
             rewrite(BillPath(), sameSize);
             // Moves the modification time past the layer's default, since size and content length
             // are unchanged.
             memory->Touch(BillPath(), MemoryFileSystem::kModifiedNs + 1);
         }},
        {"replaced by another file of the same bytes",
         [&] {
             rewrite(folder.File("next.html"), bill);
             // Renames another file over the bill's path, giving the bill a new identity but the
             // same bytes.
             ASSERT_TRUE(memory->Rename(folder.File("next.html"), BillPath()));
         }},
    };
    // A section is decided once the next section's heading is read whole.
    const std::string heading = "Расходы расчетного периода";
    std::size_t decided = 0;
    // Counts later headings that lie wholly within the bytes read before the change, which is
    // (changedRead - 1) chunks. Each such heading decides the section before it.
    for (std::size_t at = bill.find(heading, bill.find(heading) + 1);
         at != std::string::npos && at + heading.size() <= static_cast<std::size_t>((changedRead - 1) * kChunk);
         at = bill.find(heading, at + 1)) {
        ++decided;
    }
    // The change must fall after at least one decided section and before the last one, or the test
    // would prove nothing.
    ASSERT_GT(decided, 0u);
    ASSERT_LT(decided, sections.size());
    const std::string changed = "Счёт \"bill.html\" изменился во время обработки; обработка остановлена.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layer per case, so no change from one case leaks into the next.
        MemoryFileSystem layer;
        memory = &layer;
        layer.files[BillPath()] = bill;
        layer.files[ListPath()] = "";
        // Every section starts with an old file, so undecided sections can be told apart by
        // keeping it.
        for (const Section& section : sections) layer.files[folder.File(section.number + ".xls")] = "old";
        SlowFileSystem reads(layer);
        reads.slowReadsOf = "bill.html";
        reads.onRead = [&](int read) {
            if (read == changedRead) c.change();
        };
        RunOptions options;
        options.files = &reads;
        options.clock = FixedStart;
        options.scan.chunkSize = kChunk;
        frontEnd.Reset();
        const RunOutcome outcome = ExecuteRun({BillPath(), ListPath(), {}}, frontEnd, frontEnd.Controls(), options);
        EXPECT_TRUE(outcome.counts.billChanged);
        // Only the sections decided before the change are written.
        EXPECT_EQ(outcome.counts.created, static_cast<std::int32_t>(decided));
        for (std::size_t i = 0; i < sections.size(); ++i) {
            EXPECT_EQ(layer.files.at(folder.File(sections[i].number + ".xls")),
                      i < decided ? ExpectedFile(sections[i]) : "old")
                << i;
        }
        const std::string& log = layer.files.at(folder.File("log.txt"));
        // The log ends with the change record as its last line.
        EXPECT_TRUE(log.ends_with("\r\n" + Utf8ToCp1251(changed) + "\r\n")) << log;
        ASSERT_EQ(frontEnd.summaries.size(), 1u);
        // The summary carries the same text as a line of its own, set off by CRs.
        EXPECT_NE(frontEnd.summaries[0].find("\r" + changed + "\r"), std::string::npos) << frontEnd.summaries[0];
        EXPECT_EQ(outcome.summaryKind, SummaryKind::WithRemarks);
    }
}

// Workbooks of sections read in many chunks, their rows handed over in
// parts, are the workbooks of the same bill read whole.
TEST_F(FaultyDiskTest, WorkbooksOfSectionsWrittenInPartsAreThoseOfTheBillReadWhole) {
    std::vector<Section> sections = {{"79160000001", true, {}}, {"79160000002", false, {}}};
    for (int r = 0; r < 40; ++r) sections[0].rows.push_back(SampleRow(r));
    // Runs the same bill in a fresh memory layer and returns every file it holds, so two runs can
    // be compared byte for byte.
    const auto run = [&](std::int64_t chunkSize, std::int64_t filePart) {
        MemoryFileSystem memory;
        memory.files[BillPath()] = BillHtml(sections);
        memory.files[ListPath()] = "";
        RunRequest request{BillPath(), ListPath(), {}};
        // Workbook output writes .xlsx files, unlike the .xls files of the other tests.
        request.fileFormat = FileFormat::Workbook;
        RunOptions options;
        options.files = &memory;
        options.clock = FixedStart;
        options.scan.chunkSize = chunkSize;
        options.scan.filePart = filePart;
        RecordingFrontEnd quiet;
        EXPECT_EQ(ExecuteRun(request, quiet, quiet.Controls(), options).counts.created, 2);
        return memory.files;
    };
    // One chunk and a part size larger than the bill give the reference output.
    const auto whole = run(kBillChunkSize, 1 << 20);
    // An xlsx workbook is a zip archive, so the file must begin with the zip signature.
    ASSERT_TRUE(whole.at(folder.File("79160000001.xlsx")).starts_with("PK"));
    // Smallest parts and 64-byte chunks must yield the same workbooks, log and inputs.
    EXPECT_EQ(run(64, 1), whole);
}

TEST_F(FaultyDiskTest, BillThatCannotBeOpenedEndsTheRunWithItsMessage) {
    // Opening the bill fails with a permission error in the message.
    files.refuseOpenOf = ".html";
    const RunOutcome outcome = RunInMemory(BillHtml(kFourSubscribers));
    // The run ends early with its own ending, and no summary is shown.
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::BillNotOpened);
    EXPECT_EQ(frontEnd.failures, std::vector<std::string>{"Ошибка открытия HTML файла.\rPermission denied"});
    EXPECT_TRUE(frontEnd.summaries.empty());
    // The running state was entered and left, so the front end is not left in it.
    EXPECT_EQ(frontEnd.leftRunning, 1);
    // The log was created, and its header written, before the bill failed to open.
    EXPECT_EQ(MemoryLog(), "bill.html  03.12.2026 8:05:09\r\n");
}

TEST_F(FaultyDiskTest, LogThatCannotBeCreatedChangesNothingElse) {
    // Only creating the log fails; every other file write succeeds.
    files.refuseCreateOf = "log.txt";
    const RunOutcome outcome = RunInMemory(BillHtml(kFourSubscribers));
    EXPECT_EQ(outcome.counts.created, 4);
    // No log file is left behind, yet all four files are made and one summary is shown.
    EXPECT_FALSE(files.files.contains(folder.File("log.txt")));
    EXPECT_EQ(frontEnd.summaries.size(), 1u);
}

TEST(CheckRunInputs, FirstFailingCheckInTheWindowsOrder) {
    ScratchFolder folder;
    // Empty bill and list files; the check needs them to exist, not to have any content.
    WriteBytes(folder.File("b.html"), "");
    WriteBytes(folder.File("l.csv"), "");
    // Surrounding spaces in the sender still count as valid, as the first case shows.
    const MailSettings good{" boss@firm.ru ", "smtp.firm.ru", "boss", "secret", "Счёт"};
    struct Case {
        const char* name;
        std::string bill, list;
        MailSettings mail;
        InputProblem expected;
    };
    // Copies the good settings and changes one or two fields, so each case differs from the good
    // settings only where it states.
    auto with = [&](auto change) {
        MailSettings mail = good;
        change(mail);
        return mail;
    };
    // Where a case breaks two inputs, the expected problem shows which check comes first. For
    // example, a missing bill is reported before a missing list, and a blank login before an
    // invalid server.
    const Case cases[] = {
        {"all good", "b.html", "l.csv", good, InputProblem::None},
        {"bill gone", "gone.html", "gone.csv", good, InputProblem::BillMissing},
        {"list gone", "b.html", "gone.csv", good, InputProblem::ListMissing},
        {"server and password blank: server first", "b.html", "l.csv", with([](MailSettings& m) {
             m.server = "  ";
             m.password = "";
         }),
         InputProblem::ServerBlank},
        {"subject blank", "b.html", "l.csv", with([](MailSettings& m) { m.subject = ""; }), InputProblem::SubjectBlank},
        {"a tab is not blank but no address", "b.html", "l.csv", with([](MailSettings& m) { m.sender = "\t"; }),
         InputProblem::SenderInvalid},
        {"no full stop after the at-sign", "b.html", "l.csv", with([](MailSettings& m) { m.sender = "boss@firm"; }),
         InputProblem::SenderInvalid},
        {"an invalid sender before an invalid server", "b.html", "l.csv", with([](MailSettings& m) {
             m.sender = "boss";
             m.server = "smtp firm";
         }),
         InputProblem::SenderInvalid},
        {"a server with a space before its port", "b.html", "l.csv",
         with([](MailSettings& m) { m.server = "127.0.0.1 8025"; }), InputProblem::ServerInvalid},
        {"a blank login before an invalid server", "b.html", "l.csv", with([](MailSettings& m) {
             m.server = ":99999";
             m.login = " ";
         }),
         InputProblem::LoginBlank},
    };
    for (const auto& c : cases) {
        const RunRequest request{folder.File(c.bill), folder.File(c.list), c.mail};
        // The final argument turns the mail checks on.
        EXPECT_EQ(CheckRunInputs(RealFileSystem(), request, true), c.expected) << c.name;
    }
    const RunRequest noMail{folder.File("b.html"), folder.File("l.csv"), {}};
    // With mail off, blank mail settings raise no problem.
    EXPECT_EQ(CheckRunInputs(RealFileSystem(), noMail, false), InputProblem::None);
}

}  // namespace
}  // namespace larvesta
