// Every call of the file layer in a whole run with mail fails in turn, once or
// from then on, as SQLite's test file layer does it. After each fault what the
// run left must be safe to have, its summary must not call it a success unless
// nothing was lost, and a second run without faults must finish the work
// without mailing anybody twice.
//
// The rule for the summary: "успешно" only when the subscriber files, the mails
// that went out and the delivery journal are exactly those of the run without
// a fault. The run log is the run's report, not its result: a log that lost a
// record (or was never made) leaves the summary as it was (LogFault in
// fault_test.cpp).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "mail/delivery_journal.h"
#include "mail_test_server.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

const std::string kFolder = "/bills/";
const std::string kBillPath = kFolder + "bill.html";
const std::string kListPath = kFolder + "list.csv";
const std::string kLogPath = kFolder + "log.txt";
const std::string kJournalPath = kFolder + std::string(kJournalFileName);

// Subscriber 1 may have been mailed by an earlier run, 2 has last month's
// file, 3 has no call details, 4 has last month's file in the other format.
// Without a fault the run is a success.
const std::vector<Section> kSections = {
    {Number(1), true, {SampleRow(1), SampleRow(2)}},
    {Number(2), true, {SampleRow(3)}},
    {Number(3), false, {}},
    {Number(4), true, {SampleRow(5), SampleRow(6), SampleRow(7)}},
};

std::string Extension(FileFormat format) { return "." + std::string(FormatName(format)); }

FileFormat Other(FileFormat format) { return format == FileFormat::Text ? FileFormat::Workbook : FileFormat::Text; }

// i of the subscriber whose address is Address(i).
int SubscriberOf(const std::string& address) { return std::stoi(address.substr(1, address.find('@') - 1)); }

// Who got how many mails.
using Deliveries = std::map<std::string, int>;
using JournalKeys = std::set<std::tuple<std::string, std::string, std::string>>;

// What a run left behind, taken before the next run changes it.
struct Snapshot {
    RunOutcome outcome;
    std::map<std::string, std::string> files;
    Deliveries mailed;
    std::vector<std::string> mailOrder;  // the recipients, as the server took the mails

    // The files under a subscriber's final name.
    [[nodiscard]] std::map<std::string, std::string> SubscriberFiles() const {
        std::map<std::string, std::string> found;
        for (const auto& [path, bytes] : files) {
            const bool own = path == kBillPath || path == kListPath || path == kLogPath || path == kJournalPath;
            if (!own && !path.ends_with(".part")) found.emplace(path, bytes);
        }
        return found;
    }

    [[nodiscard]] JournalKeys Journal() const {
        MemoryFileSystem copy;
        copy.files = files;
        JournalKeys keys;
        for (const JournalEntry& entry : ReadJournal(copy, kJournalPath)) {
            keys.emplace(entry.number, entry.address, entry.digest);
        }
        return keys;
    }

    [[nodiscard]] bool JournalHolds(const std::string& number, const std::string& address) const {
        for (const auto& [journaledNumber, journaledAddress, digest] : Journal()) {
            if (journaledNumber == number && journaledAddress == address) return true;
        }
        return false;
    }

    // The log says that the mail to `address` went out without its journal
    // line, so a later run may send it again.
    [[nodiscard]] bool LogSaysMayGoAgain(const std::string& address) const {
        const auto log = files.find(kLogPath);
        return log != files.end() &&
               log->second.find(Number(SubscriberOf(address)) + " - " + address +
                                Utf8ToCp1251(" - отправлено, но не записано в журнал ")) != std::string::npos;
    }

    // The summary counts mails that went out without their journal line.
    [[nodiscard]] bool SummarySaysMayGoAgain() const {
        return outcome.message.find("\rОтправлены, но не записаны в журнал mail-journal.txt: ") != std::string::npos;
    }
};

// The run that is swept.
struct Setting {
    FileFormat format;
    // An earlier run has mailed subscriber 1 this very file, and the journal says so.
    bool resumed;
    std::int64_t chunkSize;  // of the bill's reads
};

class FaultSweep : public MailServerFixture {
  protected:
    // The bill, the list and what earlier runs left: last month's files and,
    // when resumed, a journal that says subscriber 1's file of this bill has gone.
    std::map<std::string, std::string> StartingFolder() {
        MemoryFileSystem files;
        files.files[kBillPath] = BillHtml(kSections);
        for (int i = 1; i <= 4; ++i) files.files[kListPath] += Number(i) + ";" + Address(i) + "\r\n";
        std::map<std::string, std::string> folder = files.files;
        folder[kFolder + Number(2) + Extension(setting_.format)] = "last month's file";
        folder[kFolder + Number(4) + Extension(Other(setting_.format))] = "last month's file in the other format";
        if (!setting_.resumed) return folder;
        // The first subscriber's file as this bill gives it, from a run without mail.
        RecordingFrontEnd frontEnd;
        (void)ExecuteRun(Request(), frontEnd, frontEnd.Controls(), Options(files));
        const std::string firstFile = files.files.at(kFolder + Number(1) + Extension(setting_.format));
        MemoryFileSystem journalFolder;
        DeliveryJournal journal(journalFolder, kJournalPath, [] { return std::time_t{1'790'000'000}; });
        EXPECT_TRUE(journal.Record(Number(1), Address(1), Sha256Hex(firstFile)).Ok());
        folder[kJournalPath] = journalFolder.files.at(kJournalPath);
        return folder;
    }

    RunRequest Request() const {
        RunRequest request{kBillPath, kListPath, {"boss@firm.ru", server_, kLogin, kPassword, "Счёт"}};
        request.fileFormat = setting_.format;
        return request;
    }

    // No waits: a mail that fails is not tried again, and a mail under way is
    // watched as often as it likes.
    RunOptions Options(MemoryFileSystem& files) const {
        RunOptions options;
        options.files = &files;
        options.scan.chunkSize = setting_.chunkSize;
        options.clock = [] { return std::time_t{1'800'000'000}; };
        options.mail.retryWaits = {};
        options.mail.watchInterval = 1ms;
        return options;
    }

    // Runs the bill with mail on, and takes what the run left.
    Snapshot Run(MemoryFileSystem& files) {
        RecordingFrontEnd frontEnd;
        frontEnd.mailOn = true;
        Snapshot snapshot;
        snapshot.outcome = ExecuteRun(Request(), frontEnd, frontEnd.Controls(), Options(files));
        snapshot.files = files.files;
        snapshot.mailed = NewMail(snapshot.mailOrder);
        return snapshot;
    }

    // The recipients of the mails the server accepted since the last call,
    // counted, and in `order` as they came.
    Deliveries NewMail(std::vector<std::string>& order) {
        Deliveries mailed;
        for (;;) {
            char name[32];
            std::snprintf(name, sizeof name, "/%03d.json", seenMails_ + 1);
            const std::string path = Inbox().Path() + name;
            if (!Exists(path)) break;
            ++seenMails_;
            const QJsonObject mail = QJsonDocument::fromJson(QByteArray::fromStdString(ReadBytes(path))).object();
            for (const auto& recipient : mail["rcpt_tos"].toArray()) {
                ++mailed[recipient.toString().toStdString()];
                order.push_back(recipient.toString().toStdString());
            }
        }
        return mailed;
    }

    void Sweep(Setting setting);

    Setting setting_{};
    std::string server_;
    int seenMails_ = 0;
};

// How the files `got` differ from `want`, by path; empty when they do not.
std::string Differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
    std::string differences;
    for (const auto& [path, bytes] : got) {
        const auto wanted = want.find(path);
        if (wanted == want.end()) differences += path + " is there; ";
        if (wanted != want.end() && wanted->second != bytes) differences += path + " differs; ";
    }
    for (const auto& [path, bytes] : want) {
        if (!got.contains(path)) differences += path + " is missing; ";
    }
    return differences;
}

// Checks what the run with the fault left against `clean`, the same run
// without it, and `start`, the folder before it.
void CheckFaultyRun(const Snapshot& faulty, const Snapshot& clean, const std::map<std::string, std::string>& start) {
    // No file stands half-written under its final name: each is this run's
    // whole file or last month's untouched.
    const auto cleanFiles = clean.SubscriberFiles();
    for (const auto& [path, bytes] : faulty.SubscriberFiles()) {
        const auto expected = cleanFiles.find(path);
        const auto old = start.find(path);
        const bool whole = expected != cleanFiles.end() && bytes == expected->second;
        EXPECT_TRUE(whole || (old != start.end() && bytes == old->second)) << path << ", " << bytes.size() << " bytes";
    }
    // Every mail that went out is in the journal, or the run said it may go
    // again: in the log, and in the summary, which counts them (the log may
    // have failed too).
    int unjournaled = 0;
    for (const auto& [address, count] : faulty.mailed) {
        EXPECT_EQ(count, 1) << address;
        if (faulty.JournalHolds(Number(SubscriberOf(address)), address)) continue;
        ++unjournaled;
        EXPECT_TRUE(faulty.LogSaysMayGoAgain(address) || faulty.SummarySaysMayGoAgain()) << address;
    }
    EXPECT_LE(unjournaled, faulty.outcome.unjournaledMails);
    // Mailing stops at a mail whose journal line could not be kept: none follows it.
    const auto firstUnjournaled = std::find_if(
        faulty.mailOrder.begin(), faulty.mailOrder.end(),
        [&](const std::string& address) { return !faulty.JournalHolds(Number(SubscriberOf(address)), address); });
    if (firstUnjournaled != faulty.mailOrder.end()) {
        EXPECT_EQ(firstUnjournaled + 1, faulty.mailOrder.end()) << "a mail after " << *firstUnjournaled;
    }
    // A success only when nothing was lost.
    if (faulty.outcome.message.find("успешно") != std::string::npos) {
        EXPECT_EQ(Differences(faulty.SubscriberFiles(), cleanFiles), "")
            << "a summary of success for a run that lost files";
        EXPECT_EQ(faulty.mailed, clean.mailed) << "a summary of success for a run that lost mail";
        EXPECT_EQ(faulty.Journal(), clean.Journal()) << "a summary of success for a run that lost journal lines";
    }
}

// Checks what a second run without faults, `second`, left after `first`.
void CheckSecondRun(const Snapshot& first, const Snapshot& second, const Snapshot& clean) {
    EXPECT_EQ(second.outcome.summaryKind, SummaryKind::Clean) << second.outcome.message;
    EXPECT_EQ(Differences(second.SubscriberFiles(), clean.SubscriberFiles()), "");
    for (const auto& [path, bytes] : second.files) EXPECT_FALSE(path.ends_with(".part")) << path;
    // Everybody the run mails got the mail; twice only when the first run
    // mailed it without its journal line (and said so, see CheckFaultyRun).
    std::set<std::string> addresses;
    for (const auto& [address, count] : clean.mailed) addresses.insert(address);
    for (const auto& [address, count] : first.mailed) addresses.insert(address);
    for (const auto& [address, count] : second.mailed) addresses.insert(address);
    for (const std::string& address : addresses) {
        const auto countIn = [&](const Deliveries& mailed) {
            const auto found = mailed.find(address);
            return found == mailed.end() ? 0 : found->second;
        };
        const int both = countIn(first.mailed) + countIn(second.mailed);
        const bool journaled = first.JournalHolds(Number(SubscriberOf(address)), address);
        EXPECT_EQ(both > 0, countIn(clean.mailed) > 0) << address;
        EXPECT_LE(both, countIn(first.mailed) > 0 && !journaled ? 2 : 1) << address;
    }
    EXPECT_EQ(second.Journal(), clean.Journal());
}

void FaultSweep::Sweep(Setting setting) {
    setting_ = setting;
    StartServer();
    server_ = Server().Smtp();
    const std::map<std::string, std::string> start = StartingFolder();

    MemoryFileSystem cleanFiles;
    cleanFiles.files = start;
    const Snapshot clean = Run(cleanFiles);
    const auto calls = static_cast<std::int64_t>(cleanFiles.calls.size());
    ASSERT_EQ(clean.outcome.summaryKind, SummaryKind::Clean) << clean.outcome.message;
    ASSERT_EQ(clean.outcome.counts.mailed, setting.resumed ? 3 : 4) << clean.outcome.message;
    ASSERT_EQ(clean.outcome.counts.skipped, setting.resumed ? 1 : 0);
    std::printf("%lld calls in a run, %lld fault points\n", static_cast<long long>(calls),
                static_cast<long long>(2 * calls));

    for (const bool sticky : {false, true}) {
        for (std::int64_t failAt = 1; failAt <= calls; ++failAt) {
            MemoryFileSystem files;
            files.files = start;
            files.failAt = failAt;
            files.failSticky = sticky;
            const Snapshot first = Run(files);
            ASSERT_FALSE(files.failedCalls.empty());
            SCOPED_TRACE(std::string(sticky ? "from call " : "call ") + std::to_string(failAt) +
                         " on fails: " + files.failedCalls.front() + "\n" + first.outcome.message);
            CheckFaultyRun(first, clean, start);

            files.failAt = 0;
            const Snapshot second = Run(files);
            CheckSecondRun(first, second, clean);
            if (HasFailure()) return;  // one fault's story is enough to read
        }
    }
}

// Text files, resuming from the journal of an earlier run, the bill read in
// four pieces (so a lost piece may take a subscriber's number with it).
TEST_F(FaultSweep, TextFilesOfAResumedRun) { Sweep({FileFormat::Text, true, 1024}); }

// Workbooks, the first run in the folder: the journal is made by the run.
TEST_F(FaultSweep, WorkbooksOfAFirstRun) { Sweep({FileFormat::Workbook, false, kBillChunkSize}); }

}  // namespace
}  // namespace larvesta
