// Failures of the disk and of the bill's reads, made through the file layer:
// what each one costs, and that it costs nothing more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/paths.h"
#include "core/text.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

const std::string kBillPath = "/bills/bill.html";
const std::string kListPath = "/bills/list.csv";
const std::string kLogPath = "/bills/log.txt";

// 79160000003 is missing from the list, so delivering it would leave a record.
const std::vector<Section> kSections = {
    {"79160000001", true, {SampleRow(1), SampleRow(2)}},
    {"79160000002", false, {}},
    {"79160000003", true, {SampleRow(3)}},
    {"79160000004", false, {}},
    {"79160000005", true, {SampleRow(4), SampleRow(5), SampleRow(6)}},
};

std::string NotFound(const std::string& number) {
    return number + Utf8ToCp1251(" - в файле list.csv номер не найден.\r\n");
}

struct FaultyRun {
    MemoryFileSystem files;
    RecordingFrontEnd frontEnd;
    RunOutcome outcome;

    explicit FaultyRun(const std::function<void(MemoryFileSystem&)>& breakSomething = {},
                       const std::string& bill = test_support::BillHtml(kSections),
                       std::int64_t chunkSize = kBillChunkSize) {
        files.files[kBillPath] = bill;
        files.files[kListPath] =
            "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n79160000004;d@firm.ru\r\n"
            "79160000005;e@firm.ru\r\n";
        if (breakSomething) breakSomething(files);
        RunOptions options;
        options.files = &files;
        options.scan.chunkSize = chunkSize;
        options.clock = [] { return std::time_t{1'800'000'000}; };
        outcome = ExecuteRun({kBillPath, kListPath, {}}, frontEnd, frontEnd.Controls(), options);
    }

    // The log without its header line.
    std::string Records() const {
        const std::string& log = files.files.at(kLogPath);
        return log.substr(log.find("\r\n") + 2);
    }
    std::map<std::string, std::string> FilesBut(const std::string& path) const {
        auto copy = files.files;
        copy.erase(path);
        return copy;
    }
};

TEST(SubscriberFileFault, FileThatCannotBeWrittenLeavesNothingIsNotCountedNorDelivered) {
    struct Case {
        const char* name;
        bool noData;  // the failing subscriber's section has no call details
        std::function<void(MemoryFileSystem&)> fault;
        const char* reason;
    };
    const Case cases[] = {
        {"disk full half-way through a call table", false,
         [](MemoryFileSystem& f) { f.fullDiskFor = "79160000003.xls"; }, "No space left on device"},
        {"disk full half-way through the no-data words", true,
         [](MemoryFileSystem& f) { f.fullDiskFor = "79160000003.xls"; }, "No space left on device"},
        {"file that cannot be created", false, [](MemoryFileSystem& f) { f.refuseCreateOf = "79160000003.xls"; },
         "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Section> sections = kSections;
        if (c.noData) sections[2] = {"79160000003", false, {}};
        const std::string number = "79160000003";
        const std::string xls = "/bills/" + number + ".xls";
        const FaultyRun run(
            [&](MemoryFileSystem& f) {
                f.files[xls] = "last month's file";  // must not survive to be mailed again
                c.fault(f);
            },
            test_support::BillHtml(sections));

        EXPECT_EQ(run.outcome.counts.created, 4);
        EXPECT_EQ(run.files.files.count(xls), 0u);
        EXPECT_EQ(run.files.files.count(xls + ".part"), 0u);
        // Its own record and no delivery: the number is not in the list, yet no not-found record.
        EXPECT_EQ(run.Records(), number + Utf8ToCp1251(" - ошибка записи файла ") + number + Utf8ToCp1251(".xls: ") +
                                     c.reason + "\r\n");
        // The other subscribers are untouched.
        const FaultyRun clean({}, test_support::BillHtml(sections));
        auto expected = clean.files.files;
        expected.erase(xls);
        expected.erase(kLogPath);
        EXPECT_EQ(run.FilesBut(kLogPath), expected);
    }
}

// A subscriber's old file of the other format that cannot be deleted keeps
// the new file from being written: the subscriber is never left with two.
TEST(SubscriberFileFault, OldFileOfTheOtherFormatThatCannotGoKeepsTheNewOneFromBeingWritten) {
    const std::string xls = "/bills/79160000001.xls";
    const std::string xlsx = "/bills/79160000001.xlsx";
    const auto withOldWorkbook = [&](MemoryFileSystem& f) { f.files[xlsx] = "last month's workbook"; };
    const FaultyRun clean(withOldWorkbook);
    ASSERT_EQ(clean.files.files.count(xlsx), 0u);
    for (const std::string& call : {"Remove " + xlsx}) {
        SCOPED_TRACE(call);
        const std::int64_t failAt = clean.files.CallNumber(call);
        ASSERT_GT(failAt, 0);
        const FaultyRun run([&](MemoryFileSystem& f) {
            withOldWorkbook(f);
            f.failAt = failAt;
        });
        ASSERT_EQ(run.files.failedCalls, std::vector<std::string>{call});
        EXPECT_EQ(run.files.files.count(xls), 0u);
        EXPECT_EQ(run.files.files.at(xlsx), "last month's workbook");
        EXPECT_EQ(run.outcome.counts.created, clean.outcome.counts.created - 1);
        EXPECT_EQ(run.outcome.counts.withoutFile, 1);
        EXPECT_EQ(run.Records(), Utf8ToCp1251("79160000001 - ошибка записи файла 79160000001.xls: не удалось "
                                              "удалить файл 79160000001.xlsx: Input/output error\r\n") +
                                     NotFound("79160000003"));
    }
}

TEST(LogFault, LogThatCannotBeOpenedOrWrittenChangesNothingElse) {
    const FaultyRun clean;
    ASSERT_EQ(clean.outcome.counts.created, 5);
    ASSERT_EQ(clean.Records(), NotFound("79160000003"));

    struct Fault {
        const char* name;
        std::function<void(MemoryFileSystem&)> fault;
        std::string reason;  // as the summary gives it
    };
    const Fault faults[] = {
        {"the log cannot be created", [](MemoryFileSystem& f) { f.refuseCreateOf = "log.txt"; },
         "Read-only file system"},
        {"every write to the log fails half-way", [](MemoryFileSystem& f) { f.fullDiskFor = "log.txt"; },
         "No space left on device"},
    };
    ASSERT_EQ(clean.frontEnd.summaries.size(), 1u);
    const std::string details = "Для подробностей смотрите log.txt.";
    ASSERT_TRUE(clean.frontEnd.summaries[0].ends_with("\r" + details));
    for (const auto& [name, fault, reason] : faults) {
        SCOPED_TRACE(name);
        const FaultyRun run(fault);
        EXPECT_EQ(run.outcome.ending, RunOutcome::Ending::Finished);
        EXPECT_EQ(run.outcome.counts.created, clean.outcome.counts.created);
        EXPECT_EQ(run.outcome.counts.mailed, clean.outcome.counts.mailed);
        EXPECT_EQ(run.FilesBut(kLogPath), clean.FilesBut(kLogPath));
        EXPECT_EQ(run.frontEnd.progress, clean.frontEnd.progress);
        EXPECT_EQ(run.frontEnd.statuses, clean.frontEnd.statuses);
        // The summary says the same, but that the log which would hold the details is not written.
        std::string summary = clean.frontEnd.summaries[0];
        summary.replace(summary.size() - details.size(), details.size(),
                        "Файл лога log.txt не записан: " + reason + ".");
        EXPECT_EQ(run.frontEnd.summaries, std::vector<std::string>{summary});
        EXPECT_EQ(run.frontEnd.summaryKinds, clean.frontEnd.summaryKinds);
        EXPECT_TRUE(run.frontEnd.failures.empty());
    }
}

TEST(BillReadFault, ReadBreakingMidBillSpoilsOnlyTheSectionsItHits) {
    const std::string bill = test_support::BillHtml(kSections);
    // The break falls inside the third section; chunks of 512 bytes put its
    // whole chunk, or the rest of it, out of reach.
    const auto third = static_cast<std::int64_t>(bill.find("79160000003"));
    const std::int64_t chunk = 512;
    const std::int64_t chunkStart = third / chunk * chunk;
    const std::int64_t chunkEnd = chunkStart + chunk;
    for (const bool shortRead : {false, true}) {
        SCOPED_TRACE(shortRead ? "the read ends early" : "the read fails");
        const FaultyRun clean({}, bill, chunk);
        const FaultyRun run(
            [&](MemoryFileSystem& f) {
                f.brokenReadOf = "bill.html";
                f.brokenReadAt = third;
                f.brokenReadIsShort = shortRead;
            },
            bill, chunk);

        EXPECT_EQ(run.outcome.ending, RunOutcome::Ending::Finished);
        const std::int64_t lost = shortRead ? third : chunkStart;
        const std::string reason = shortRead ? "файл стал короче, чем был при открытии" : "Input/output error";
        const std::string record = Utf8ToCp1251("Ошибка чтения файла bill.html (байты " + std::to_string(lost + 1) +
                                                "-" + std::to_string(chunkEnd) + "): " + reason + "\r\n");
        EXPECT_NE(run.Records().find(record), std::string::npos) << run.Records();

        // Every section that lies wholly outside the lost bytes, up to the next
        // section's start, keeps its exact file.
        int before = 0, after = 0;
        for (std::size_t i = 0; i < kSections.size(); ++i) {
            const auto from = static_cast<std::int64_t>(bill.find(test_support::SectionHtml(kSections[i])));
            const auto to = from + static_cast<std::int64_t>(test_support::SectionHtml(kSections[i]).size()) + 50;
            const std::string xls = "/bills/" + kSections[i].number + ".xls";
            if (to <= lost || from >= chunkEnd) {
                EXPECT_EQ(run.files.files.at(xls), clean.files.files.at(xls)) << kSections[i].number;
                ++(to <= lost ? before : after);
            }
        }
        EXPECT_GT(before, 0);
        EXPECT_GT(after, 0);
        // Nothing lands outside the subscribers' own files, and no temporary file is left.
        for (const auto& [path, bytes] : run.files.files) {
            EXPECT_TRUE(path == kBillPath || path == kListPath || path == kLogPath ||
                        (path.ends_with(".xls") && clean.files.files.contains(path)))
                << path;
        }
    }
}

// Lost bytes may have held whole sections, which then leave no trace but the
// record of the failed read: such a run is never a success. Here the lost
// piece takes the first subscriber's section start and number with it.
TEST(BillReadFault, LostBytesMakeASummaryWithRemarksEvenWhenNoSectionShowsThem) {
    const std::vector<Section> sections = {{"79160000001", true, {SampleRow(1), SampleRow(2)}},
                                           {"79160000002", true, {SampleRow(3)}}};
    const std::string bill = test_support::BillHtml(sections);
    const std::int64_t chunk = 512;
    const auto firstNumber = static_cast<std::int64_t>(bill.find("79160000001"));
    ASSERT_LT(firstNumber, chunk);
    ASSERT_GT(static_cast<std::int64_t>(bill.find(test_support::SectionHtml(sections[1]))), chunk);
    const FaultyRun run(
        [&](MemoryFileSystem& f) {
            f.files[kListPath] = "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n";
            f.brokenReadOf = "bill.html";
            f.brokenReadAt = firstNumber;
        },
        bill, chunk);
    EXPECT_EQ(run.outcome.counts.created, 1);
    EXPECT_EQ(run.outcome.counts.lostBytes, chunk);
    EXPECT_EQ(run.Records(), Utf8ToCp1251("Ошибка чтения файла bill.html (байты 1-512): Input/output error\r\n"));
    EXPECT_EQ(run.frontEnd.summaries,
              std::vector<std::string>{"Файл \"bill.html\" обработан с замечаниями.\r\rCоздано файлов: 1\rИз них "
                                       "отправлены по почте: 0\rВ файле \"bill.html\" не прочитано байт: 512\r\rДля "
                                       "подробностей смотрите log.txt."});
    EXPECT_EQ(run.frontEnd.summaryKinds, std::vector<SummaryKind>{SummaryKind::WithRemarks});
}

TEST(BillReadFault, SectionNextToLostBytesNeverTakesAnotherSubscribersCalls) {
    // The lost bytes take the second section's start and number, but its calls
    // lie in the next chunk. The first section, which has no calls of its own,
    // must not be given them.
    const std::vector<Section> sections = {{"79160000002", false, {}}, {"79160000003", true, {SampleRow(7)}}};
    const std::string bill = test_support::BillHtml(sections);
    const auto firstNumberEnd = static_cast<std::int64_t>(bill.find("</strong>"));
    const auto second = static_cast<std::int64_t>(bill.find(test_support::SectionHtml(sections[1])));
    const auto calls = static_cast<std::int64_t>(bill.find("Сведения о разговорах"));
    const auto secondNumberEnd = static_cast<std::int64_t>(bill.find("</strong>", static_cast<std::size_t>(second)));
    // A chunk size whose broken chunk starts after the first number and ends
    // between the second number and the calls.
    std::int64_t chunk = 16;
    auto fits = [&] {
        const std::int64_t from = second / chunk * chunk, to = from + chunk;
        return from > firstNumberEnd && to > secondNumberEnd && to < calls;
    };
    while (!fits()) ASSERT_LT(++chunk, 4096);
    const std::int64_t brokenChunk = second / chunk * chunk;
    for (const bool shortRead : {false, true}) {
        SCOPED_TRACE(shortRead ? "the read ends early" : "the read fails");
        const FaultyRun run(
            [&](MemoryFileSystem& f) {
                f.brokenReadOf = "bill.html";
                f.brokenReadAt = shortRead ? second : brokenChunk;
                f.brokenReadIsShort = shortRead;
            },
            bill, chunk);
        const std::string theirCalls = test_support::ExpectedFile(sections[1]);
        for (const auto& [path, bytes] : run.files.files) {
            if (path != "/bills/79160000003.xls") {
                EXPECT_NE(bytes, theirCalls) << path;
            }
        }
        EXPECT_EQ(run.files.files.count("/bills/79160000002.xls"), 0u);
        EXPECT_NE(run.Records().find("79160000002" +
                                     Utf8ToCp1251(" - раздел счёта прочитан не полностью, файл не создан.\r\n")),
                  std::string::npos)
            << run.Records();
    }
}

// Anything at all at `path` itself, a link that leads nowhere included.
bool IsThere(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool IsPlainFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A link planted where a temporary file goes, under its old name or its own,
// is never written through: the file elsewhere keeps its bytes, and the
// subscriber's file is made as usual.
TEST(PlantedLinks, TemporaryFilesAreNewFilesAndNeverFollowALink) {
    ScratchFolder folder, elsewhere;
    const std::string target = elsewhere.File("precious.txt");
    WriteBytes(target, "keep me");

    const std::string xls = folder.File("79160000001.xls");
    Result<TemporaryFile> made = RealFileSystem().CreateTemporary(xls);
    ASSERT_TRUE(made.Ok()) << made.Reason();
    const std::string temporary = made->path;
    ASSERT_TRUE(made->file->Close().Ok());
    EXPECT_LT(GetFileName(temporary).size(), 40u) << temporary;
    ASSERT_TRUE(RealFileSystem().Remove(temporary).Ok());
    // The same name again, as a link this time, and the old name too.
    ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), (xls + ".part").c_str()), 0);

    const Section section{"79160000001", true, {SampleRow(1)}};
    WriteBytes(folder.File("bill.html"), test_support::BillHtml({section}));
    WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n");
    RecordingFrontEnd frontEnd;
    const RunOutcome outcome =
        ExecuteRun({folder.File("bill.html"), folder.File("list.csv"), {}}, frontEnd, frontEnd.Controls());
    EXPECT_EQ(outcome.counts.created, 1);
    EXPECT_EQ(ReadBytes(xls), test_support::ExpectedFile(section));
    EXPECT_EQ(ReadBytes(target), "keep me");
    EXPECT_FALSE(IsPlainFile(temporary));  // renamed into place, not left behind
}

// A subscriber's old files go without a look at what they are first: a link
// under either name is removed, never what it leads to, and one that leads
// nowhere goes too. So it is for a file written whole or in parts, and for a
// section without its table, which gets no new file.
TEST(PlantedLinks, OldFilesThatAreLinksGoAndWhatTheyLeadToStays) {
    struct Case {
        const char* name;
        SectionFault fault;
        std::int64_t filePart;  // rows go to the writer in parts of this many bytes
    };
    for (const Case& c : {Case{"whole", SectionFault::None, 1 << 20}, Case{"in parts", SectionFault::None, 1},
                          Case{"no table", SectionFault::NoTotal, 1 << 20}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder, elsewhere;
        const std::string target = elsewhere.File("precious.txt");
        WriteBytes(target, "keep me");
        const std::string xls = folder.File("79160000001.xls");
        const std::string xlsx = folder.File("79160000001.xlsx");
        ASSERT_EQ(::symlink(target.c_str(), xls.c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.File("missing.txt").c_str(), xlsx.c_str()), 0);

        Section section{"79160000001", true, {SampleRow(1), SampleRow(2)}};
        section.fault = c.fault;
        WriteBytes(folder.File("bill.html"), test_support::BillHtml({section}));
        WriteBytes(folder.File("list.csv"), "");
        RunOptions options;
        options.scan.chunkSize = 256;
        options.scan.readAheadFrom = 1;
        options.scan.filePart = c.filePart;
        RecordingFrontEnd frontEnd;
        const RunOutcome outcome =
            ExecuteRun({folder.File("bill.html"), folder.File("list.csv"), {}}, frontEnd, frontEnd.Controls(), options);

        const bool made = c.fault == SectionFault::None;
        EXPECT_EQ(outcome.counts.created, made ? 1 : 0);
        if (made) {
            EXPECT_TRUE(IsPlainFile(xls));
            EXPECT_EQ(ReadBytes(xls), test_support::ExpectedFile(section));
        } else {
            EXPECT_FALSE(IsThere(xls)) << "the old link is left";
        }
        EXPECT_FALSE(IsThere(xlsx)) << "the link of the other format is left";
        EXPECT_EQ(ReadBytes(target), "keep me");
    }
}

// The longest numbers whose file name still fits in 255 bytes get their
// file in both formats: the temporary name does not grow with the number.
TEST(LongNames, NumbersWhoseFileNameFitsGetTheirFile) {
    for (const FileFormat format : {FileFormat::Text, FileFormat::Workbook}) {
        const std::string suffix = format == FileFormat::Text ? ".xls" : ".xlsx";
        const std::string number(255 - suffix.size(), '7');
        SCOPED_TRACE(suffix);
        ScratchFolder folder;
        WriteBytes(folder.File("bill.html"), test_support::BillHtml({{number, true, {SampleRow(1)}}}));
        WriteBytes(folder.File("list.csv"), "");
        RunRequest request{folder.File("bill.html"), folder.File("list.csv"), {}};
        request.fileFormat = format;
        RecordingFrontEnd frontEnd;
        const RunOutcome outcome = ExecuteRun(request, frontEnd, frontEnd.Controls());
        EXPECT_EQ(outcome.counts.created, 1) << test_support::ReadBytes(folder.File("log.txt"));
        EXPECT_TRUE(IsPlainFile(folder.File(number + suffix)));
    }
}

// A real full disk, a small tmpfs mounted by the test: with room for the log
// and one file, the files after it get their records with the reason in
// Russian, no temporary file is left, and the file that fitted is whole.
TEST(FullDisk, FilesThatDoNotFitAreRecordedInRussianAndLeaveNothing) {
    ScratchFolder folder;
    const std::string disk = folder.File("disk");
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
    }
    const std::vector<Section> sections = {
        {"79160000001", true, {SampleRow(1)}}, {"79160000002", true, {SampleRow(2)}}, {"79160000003", false, {}}};
    WriteBytes(disk + "/bill.html", test_support::BillHtml(sections));
    WriteBytes(disk + "/list.csv", "");
    // Fill the disk, then give back two pages: one for the log, one for a file.
    const int filler = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string page(4096, 'x');
    off_t filled = 0;
    while (::write(filler, page.data(), page.size()) == static_cast<ssize_t>(page.size())) filled += 4096;
    EXPECT_EQ(::ftruncate(filler, filled - 2 * 4096), 0);
    ::close(filler);

    RecordingFrontEnd frontEnd;
    const RunOutcome outcome = ExecuteRun({disk + "/bill.html", disk + "/list.csv", {}}, frontEnd, frontEnd.Controls());
    const std::string log = Cp1251ToUtf8(ReadBytes(disk + "/log.txt"));
    const std::vector<std::string> names = test_support::ListFolder(disk);
    const std::string fitted = ReadBytes(disk + "/79160000001.xls");
    ::umount2(disk.c_str(), MNT_DETACH);

    EXPECT_EQ(outcome.counts.created, 1) << log;
    EXPECT_EQ(log.substr(log.find("\r\n") + 2),
              "79160000001 - в файле list.csv номер не найден.\r\n"
              "79160000002 - ошибка записи файла 79160000002.xls: нет места на диске\r\n"
              "79160000003 - ошибка записи файла 79160000003.xls: нет места на диске\r\n");
    EXPECT_EQ(names, (std::vector<std::string>{"79160000001.xls", "bill.html", "filler", "list.csv", "log.txt"}));
    EXPECT_EQ(fitted, test_support::ExpectedFile(sections[0]));
}

}  // namespace
}  // namespace larvesta
