// The delivery journal: a run that is stopped or killed and started again
// mails every subscriber once; a changed file or address is mailed again; a
// test run sends everything to one address and leaves the journal alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "cli/command_line.h"
#include "core/text.h"
#include "mail/delivery_journal.h"
#include "mail_test_server.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "test_support.h"

extern char** environ;

namespace larvesta {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::string SentRecord(int i) { return Number(i) + " - " + Address(i) + " - отправлено"; }
std::string SkippedRecord(int i) {
    return Number(i) + " - " + Address(i) + " - уже отправлено ранее, повторно не отправляется.";
}

std::string Bill(int count, int rowSeed = 0) {
    std::vector<Section> sections;
    for (int i = 1; i <= count; ++i) sections.push_back({Number(i), true, {SampleRow(i + rowSeed)}});
    return BillHtml(sections);
}

std::string List(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i) list += Number(i) + ";" + Address(i) + "\r\n";
    return list;
}

// How many mails each recipient got.
std::map<std::string, int> Received(const MailTestServer& server) {
    std::map<std::string, int> received;
    for (const QJsonObject& mail : server.Mails()) {
        for (const auto& to : mail["rcpt_tos"].toArray()) ++received[to.toString().toStdString()];
    }
    return received;
}

// Makes the file at `path` immutable, as `chattr +i` does, for as long as it
// lives: a file even root cannot open for writing.
struct ImmutableWhileAlive {
    explicit ImmutableWhileAlive(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        int flags = 0;
        made = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~ImmutableWhileAlive() {
        int flags = 0;
        if (made && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    ImmutableWhileAlive(const ImmutableWhileAlive&) = delete;
    ImmutableWhileAlive& operator=(const ImmutableWhileAlive&) = delete;
    int fd;
    bool made = false;
};

// A journal line with its check, as the program writes one.
std::string Line(const std::string& fields) { return fields + " " + Sha256Hex(fields).substr(0, 8) + "\n"; }

TEST(JournalFileTest, LinesCutShortOrDamagedArePassedOver) {
    const std::string digest(64, 'a');
    const std::string good = Line("2026-12-13T08:20:09Z " + digest + " a@firm.ru 79160000001");
    std::string damaged = Line("2026-12-13T08:20:11Z " + digest + " c@firm.ru 79160000003");
    damaged[30] = 'b';  // one byte of the digest changed after the check was made
    MemoryFileSystem files;
    files.files["/bill/mail-journal.txt"] =
        good + Line("2026-12-13T08:20:10Z " + digest + " b@firm.ru 7916%20000%200002%09%25") +  // spaces, TAB and "%"
        damaged +                                                                               // check does not match
        Line("2026-12-13T08:20:1 " + digest + " d@firm.ru 79160000004") +                       // time cut short
        Line("2026-12-13T08:20:12Z " + digest.substr(1) + " e@firm.ru 1") +                     // digest cut short
        Line("2026-12-13T08:20:13Z " + std::string(64, 'G') + " f@firm.ru 1") +                 // digest not hex
        Line("2026-12-13T08:20:14Z " + digest + " g@firm 79160000007") +                        // no valid address
        Line("2026-12-13T08:20:15Z " + digest + " h@firm.ru") +                                 // no number
        Line("2026-12-13T08:20:16Z " + digest + " i@firm.ru 7916%G0") +                         // a broken escape
        "\n" + good.substr(0, good.size() - 4) + "\n" +                                         // cut short, then LF
        good.substr(0, good.size() - 2);                                                        // check cut short
    const std::vector<JournalEntry> entries = ReadJournal(files, "/bill/mail-journal.txt");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, "2026-12-13T08:20:09Z");
    EXPECT_EQ(entries[0].digest, digest);
    EXPECT_EQ(entries[0].address, "a@firm.ru");
    EXPECT_EQ(entries[0].number, "79160000001");
    EXPECT_EQ(entries[1].number, "7916 000 0002\t%");
    EXPECT_TRUE(ReadJournal(files, "/bill/missing.txt").empty());
}

TEST(JournalFileTest, ALineIsOnTheDiskWhenRecordReturnsAndFollowsALineCutShort) {
    MemoryFileSystem files;
    const std::string path = "/bill/mail-journal.txt";
    // A crash while the last line was written: it lacks the end of its number, its check and its LF.
    files.files[path] = "2026-12-13T08:20:09Z " + std::string(64, 'a') + " a@firm.ru 7916";
    DeliveryJournal journal(files, path, [] { return test_support::UtcTime(2026, 12, 13, 9, 0, 1); });
    ASSERT_TRUE(journal.Load().Ok());
    const std::string digest = Sha256Hex("file bytes");
    const Status recorded = journal.Record("7916 0000002", "b@firm.ru", digest);
    ASSERT_TRUE(recorded.Ok()) << recorded.Reason();
    EXPECT_EQ(files.synced[path], files.files[path]);
    EXPECT_TRUE(journal.Holds("7916 0000002", "b@firm.ru", digest));
    EXPECT_FALSE(journal.Holds("7916 0000003", "b@firm.ru", digest));
    EXPECT_FALSE(journal.Holds("7916", "a@firm.ru", digest));
    const std::vector<JournalEntry> entries = ReadJournal(files, path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].time, "2026-12-13T09:00:01Z");
    EXPECT_EQ(entries[0].number, "7916 0000002");
    EXPECT_EQ(entries[0].address, "b@firm.ru");
    // As Python's hashlib gives it for the same bytes.
    EXPECT_EQ(entries[0].digest, "4f85ab790f08374b7408ce7463ee3fe0d20fc8f7ab2a5df649f4dc53386eabc4");
}

// A journal an editor saved keeps every line: a byte-order mark and CR LF
// line ends are no damage; damaged lines are counted, empty ones are not.
TEST(JournalFileTest, LineEndsAndByteOrderMarkOfAnEditorAreReadWithoutLoss) {
    const std::string digest(64, 'a');
    const std::string first = Line("2026-12-13T08:20:09Z " + digest + " a@firm.ru 79160000001");
    const std::string second = Line("2026-12-13T08:20:10Z " + digest + " b@firm.ru 79160000002");
    std::string damaged = second;
    damaged[25] = 'b';
    const std::string lf = first + "\n" + damaged + second;
    std::string crlf;
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::pair<const char*, std::string> cases[] = {
        {"LF", lf},
        {"CR LF", crlf},
        {"a byte-order mark and LF", "\xEF\xBB\xBF" + lf},
        {"a byte-order mark and CR LF", "\xEF\xBB\xBF" + crlf},
    };
    for (const auto& [name, journal] : cases) {
        SCOPED_TRACE(name);
        MemoryFileSystem files;
        files.files["/bill/mail-journal.txt"] = journal;
        std::size_t unread = 99;
        const std::vector<JournalEntry> entries = ReadJournal(files, "/bill/mail-journal.txt", &unread);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].address, "a@firm.ru");
        EXPECT_EQ(entries[1].number, "79160000002");
        EXPECT_EQ(unread, 1u);
    }
}

// A last line that has lost its line end is read when its check holds, and
// the next line written starts on a line of its own; one cut short inside
// its check is passed over and counted.
TEST(JournalFileTest, ALastLineWithoutItsLineEndIsReadWhenItsCheckHolds) {
    const std::string first = Line("2026-12-13T08:20:09Z " + std::string(64, 'a') + " a@firm.ru 79160000001");
    const std::string last = Line("2026-12-13T08:20:10Z " + std::string(64, 'b') + " b@firm.ru 79160000002");
    const std::string withoutLf = last.substr(0, last.size() - 1);
    struct Case {
        const char* name;
        std::string journal;
        bool lastRead;
    };
    const Case cases[] = {
        {"LF lost", first + withoutLf, true},
        {"LF lost after a CR", first + withoutLf + "\r", true},
        {"the only line, LF lost", withoutLf, true},
        {"cut inside the check", first + last.substr(0, last.size() - 3), false},
    };
    const std::string path = "/bill/mail-journal.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileSystem files;
        files.files[path] = c.journal;
        DeliveryJournal journal(files, path, [] { return test_support::UtcTime(2026, 12, 13, 9, 0, 1); });
        ASSERT_TRUE(journal.Load().Ok());
        EXPECT_EQ(journal.Holds("79160000002", "b@firm.ru", std::string(64, 'b')), c.lastRead);
        EXPECT_EQ(journal.UnreadLines(), c.lastRead ? 0u : 1u);
        ASSERT_TRUE(journal.Record("79160000003", "c@firm.ru", Sha256Hex("3")).Ok());
        std::size_t unread = 0;
        const std::vector<JournalEntry> entries = ReadJournal(files, path, &unread);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().number, "79160000003");
        EXPECT_EQ(entries.size(), (c.journal.starts_with(first) ? 2u : 1u) + (c.lastRead ? 1u : 0u));
        EXPECT_EQ(unread, c.lastRead ? 0u : 1u);
    }
}

// A write that fails half-way (a full disk) leaves a fragment; the next line
// starts after it on a line of its own, so only the failed mail is lost. The
// folder is synced once, when the journal is created.
TEST(JournalFileTest, AfterAFailedWriteTheNextLineStartsOnALineOfItsOwn) {
    MemoryFileSystem files;
    const std::string path = "/bill/mail-journal.txt";
    DeliveryJournal journal(files, path, [] { return test_support::UtcTime(2026, 12, 13, 9, 0, 1); });
    ASSERT_TRUE(journal.Load().Ok());
    const Status first = journal.Record("79160000001", "a@firm.ru", Sha256Hex("1"));
    ASSERT_TRUE(first.Ok()) << first.Reason();
    EXPECT_EQ(files.syncedFolders, std::vector<std::string>{"/bill"});
    files.fullDiskFor = "mail-journal.txt";
    const Status onFullDisk = journal.Record("79160000002", "b@firm.ru", Sha256Hex("2"));
    EXPECT_FALSE(onFullDisk.Ok());
    EXPECT_EQ(onFullDisk.Reason(), "No space left on device");
    files.fullDiskFor.clear();
    const Status third = journal.Record("79160000003", "c@firm.ru", Sha256Hex("3"));
    ASSERT_TRUE(third.Ok()) << third.Reason();

    std::size_t unread = 0;
    const std::vector<JournalEntry> entries = ReadJournal(files, path, &unread);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "79160000001");
    EXPECT_EQ(entries[1].number, "79160000003");
    EXPECT_EQ(unread, 1u);  // the fragment
    EXPECT_EQ(files.syncedFolders.size(), 1u);
    EXPECT_FALSE(journal.Holds("79160000002", "b@firm.ru", Sha256Hex("2")));
}

class JournalTest : public MailServerFixture {
  protected:
    RunOutcome Run(RecordingFrontEnd& front, FileSystem* files = nullptr, MailPolicy policy = {}) {
        front.mailOn = true;
        RunRequest request{folder.File("bill.html"),
                           folder.File("list.csv"),
                           {"boss@firm.ru", Server().Smtp(), kLogin, kPassword, "Счёт"}};
        request.mailPolicy = policy;
        RunOptions options;
        options.files = files;
        options.mail.retryWaits = {100ms};
        return ExecuteRun(request, front, front.Controls(), options);
    }

    // Puts a bill and an address list of `subscribers` into `files`, in the test's folder.
    void PutBillAndList(MemoryFileSystem& files, int subscribers) {
        files.files[folder.File("bill.html")] = Bill(subscribers);
        files.files[folder.File("list.csv")] = List(subscribers);
    }

    // Starts larvesta-cli as a process of its own, mailing the folder's bill
    // with the user's settings kept in `home`.
    pid_t StartProgram(const std::string& home) {
        std::vector<std::string> arguments = {LARVESTA_CLI,
                                              "--bill",
                                              folder.File("bill.html"),
                                              "--list",
                                              folder.File("list.csv"),
                                              "--from",
                                              "boss@firm.ru",
                                              "--server",
                                              Server().Smtp(),
                                              "--login",
                                              kLogin,
                                              "--subject",
                                              "Счёт",
                                              "--rate",
                                              "0"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = {"LARVESTA_SMTP_PASSWORD=" + std::string(kPassword), "HOME=" + home,
                                                "QT_QPA_PLATFORM=offscreen"};
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits until the server holds its reply to the mail it was told to hold.
    void WaitUntilHolding() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!Server().Holding() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(Server().Holding());
    }

    // The log's records about subscribers: the test server speaks without
    // encryption, and the warning about that is another test's business.
    std::vector<std::string> Records() const {
        std::vector<std::string> records = LogRecords(folder.File("log.txt"));
        std::erase_if(records, [](const std::string& record) { return record.rfind("Внимание: ", 0) == 0; });
        return records;
    }

    ScratchFolder folder;
};

// Stopped after three of eight mails and started again: each subscriber gets
// exactly one mail; the second run says which three it skipped.
TEST_F(JournalTest, AStoppedRunStartedAgainMailsEverySubscriberOnce) {
    StartServer();
    WriteBytes(folder.File("bill.html"), Bill(8));
    WriteBytes(folder.File("list.csv"), List(8));
    RecordingFrontEnd first;
    first.onStatus = [](RecordingFrontEnd& f) {
        if (f.statuses.back().rfind(Number(3) + " - отправка на ", 0) == 0) f.Stop();
    };
    const RunOutcome stopped = Run(first);
    ASSERT_EQ(stopped.counts.mailed, 3);

    RecordingFrontEnd second;
    const RunOutcome resumed = Run(second);
    EXPECT_EQ(resumed.counts.mailed, 5);
    EXPECT_EQ(resumed.counts.skipped, 3);
    std::vector<std::string> expected;
    for (int i = 1; i <= 8; ++i) expected.push_back(i <= 3 ? SkippedRecord(i) : SentRecord(i));
    EXPECT_EQ(Records(), expected);
    EXPECT_NE(resumed.message.find("\rИз них отправлены по почте: 5\rПропущены, так как уже отправлены ранее: 3\r"),
              std::string::npos)
        << resumed.message;
    EXPECT_EQ(resumed.summaryKind, SummaryKind::Clean);

    std::map<std::string, int> once;
    for (int i = 1; i <= 8; ++i) once[Address(i)] = 1;
    EXPECT_EQ(Received(Server()), once);
    EXPECT_EQ(ReadJournal(RealFileSystem(), folder.File("mail-journal.txt")).size(), 8u);
}

// Three numbers with one address and no call data have byte-identical files:
// each gets its mail, and only once. A journal re-saved by an editor with CR LF
// and a damaged line still holds all three, and the summary counts the line.
TEST_F(JournalTest, NumbersSharingAnAddressAndIdenticalFilesAreEachMailedOnce) {
    StartServer();
    WriteBytes(folder.File("bill.html"),
               BillHtml({{Number(1), false, {}}, {Number(2), false, {}}, {Number(3), false, {}}}));
    WriteBytes(folder.File("list.csv"),
               Number(1) + ";boss@corp.ru\r\n" + Number(2) + ";boss@corp.ru\r\n" + Number(3) + ";boss@corp.ru\r\n");
    RecordingFrontEnd first;
    EXPECT_EQ(Run(first).counts.mailed, 3);
    EXPECT_EQ(Received(Server()), (std::map<std::string, int>{{"boss@corp.ru", 3}}));

    std::string edited;
    for (const char c : ReadBytes(folder.File("mail-journal.txt"))) {
        edited += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    WriteBytes(folder.File("mail-journal.txt"), edited + "hand-written note\r\n");
    RecordingFrontEnd second;
    const RunOutcome again = Run(second);
    EXPECT_EQ(again.counts.mailed, 0);
    EXPECT_EQ(again.counts.skipped, 3);
    EXPECT_EQ(Server().Mails().size(), 3u);
    EXPECT_NE(again.message.find("\rВ журнале mail-journal.txt не прочитано строк: 1\r"), std::string::npos)
        << again.message;
    EXPECT_EQ(again.summaryKind, SummaryKind::Clean);
}

// What the journal remembers is this file at this address: a corrected file,
// a new address or a damaged line gets the mail again; "resend all" forgets.
TEST_F(JournalTest, AChangedFileOrAddressIsMailedAgain) {
    struct Case {
        const char* name;
        std::function<void()> change;
        MailPolicy policy;
        std::vector<int> mailedAgain;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, {}, {}},
        {"the second subscriber's calls were corrected",
         [this] {
             WriteBytes(folder.File("bill.html"), BillHtml({{Number(1), true, {SampleRow(1)}},
                                                            {Number(2), true, {SampleRow(42)}},
                                                            {Number(3), true, {SampleRow(3)}}}));
         },
         {},
         {2}},
        {"the third subscriber has a new address",
         [this] { WriteBytes(folder.File("list.csv"), List(2) + Number(3) + ";new3@firm.ru\r\n"); },
         {},
         {3}},
        {"the journal's last line lost its line end",
         [this] {
             std::string journal = ReadBytes(folder.File("mail-journal.txt"));
             journal.pop_back();
             WriteBytes(folder.File("mail-journal.txt"), journal);
         },
         {},
         {}},
        {"the journal's last line was cut short",
         [this] {
             std::string journal = ReadBytes(folder.File("mail-journal.txt"));
             journal.resize(journal.size() - 5);
             WriteBytes(folder.File("mail-journal.txt"), journal);
         },
         {},
         {3}},
        {"resend all", [] {}, {.resendAll = true}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        WriteBytes(folder.File("bill.html"), Bill(3));
        WriteBytes(folder.File("list.csv"), List(3));
        (void)std::remove(folder.File("mail-journal.txt").c_str());
        RunRequest request{folder.File("bill.html"),
                           folder.File("list.csv"),
                           {"boss@firm.ru", Server().Smtp(), kLogin, kPassword, "Счёт"}};
        RecordingFrontEnd first;
        first.mailOn = true;
        ASSERT_EQ(ExecuteRun(request, first, first.Controls()).counts.mailed, 3);

        c.change();
        request.mailPolicy = c.policy;
        RecordingFrontEnd second;
        second.mailOn = true;
        const RunOutcome again = ExecuteRun(request, second, second.Controls());
        EXPECT_EQ(again.counts.mailed, static_cast<std::int32_t>(c.mailedAgain.size()));
        EXPECT_EQ(again.counts.skipped, 3 - static_cast<std::int32_t>(c.mailedAgain.size()));
        EXPECT_EQ(Server().Mails().size(), 3 + c.mailedAgain.size());
        const std::vector<std::string> records = Records();
        ASSERT_EQ(records.size(), 3u);
        for (int i = 1; i <= 3; ++i) {
            const bool mailed = std::count(c.mailedAgain.begin(), c.mailedAgain.end(), i) != 0;
            EXPECT_EQ(records[i - 1].find(" - уже отправлено ранее") == std::string::npos, mailed) << records[i - 1];
        }
    }
}

// The journal's line is on the disk before the log says "отправлено": a
// run on the in-memory file layer checks it at every write to the log.
TEST_F(JournalTest, TheJournalIsFlushedBeforeTheSentRecordIsWritten) {
    StartServer();
    MemoryFileSystem files;
    PutBillAndList(files, 3);
    const std::string journal = folder.File("mail-journal.txt");
    int checked = 0;
    files.onWrite = [&](const std::string& path, std::string_view bytes) {
        if (!path.ends_with("log.txt") || Cp1251ToUtf8(bytes).find(" - отправлено") == std::string::npos) return;
        ++checked;
        const std::string number(bytes.substr(0, bytes.find(' ')));
        EXPECT_NE(files.synced[journal].find(" " + number + " "), std::string::npos) << number;
    };
    RecordingFrontEnd front;
    EXPECT_EQ(Run(front, &files).counts.mailed, 3);
    EXPECT_EQ(checked, 3);
}

// Mailing every file again, a journal that cannot be emptied is named in the
// log with the reason, ahead of the mails, which go out all the same.
TEST_F(JournalTest, AJournalThatCannotBeEmptiedIsLogged) {
    StartServer();
    class RefusingToEmpty : public MemoryFileSystem {
      public:
        Result<TemporaryFile> CreateTemporary(const std::string& path) override {
            if (path.ends_with("mail-journal.txt")) return Failure{"Permission denied"};
            return MemoryFileSystem::CreateTemporary(path);
        }
    } files;
    PutBillAndList(files, 2);
    const std::string old = Line("2026-12-13T08:20:09Z " + std::string(64, 'a') + " " + Address(1) + " " + Number(1));
    files.files[folder.File("mail-journal.txt")] = old;
    RecordingFrontEnd front;
    EXPECT_EQ(Run(front, &files, {.resendAll = true}).counts.mailed, 2);
    const std::string log = Cp1251ToUtf8(files.files[folder.File("log.txt")]);
    const auto warning = log.find("\r\nВнимание: не удалось очистить журнал mail-journal.txt: Permission denied\r\n");
    EXPECT_NE(warning, std::string::npos) << log;
    EXPECT_LT(warning, log.find(SentRecord(1))) << log;
    EXPECT_TRUE(files.files[folder.File("mail-journal.txt")].starts_with(old));
}

// A journal that is there but cannot be read is no empty journal: the mails
// it records are not sent again. No mail goes until it is read; it is tried
// again at each mail.
TEST_F(JournalTest, AJournalThatCannotBeReadSendsNothingAgain) {
    struct Case {
        const char* name;
        bool readableAgain;  // after the first mail's record
        std::vector<std::string> records;
    };
    const std::string notRead = " - не отправлено: не удалось прочитать журнал mail-journal.txt: Permission denied";
    const Case cases[] = {
        {"unreadable throughout",
         false,
         {Number(1) + " - " + Address(1) + notRead, Number(2) + " - " + Address(2) + notRead,
          Number(3) + " - " + Address(3) + notRead}},
        {"readable again from the second mail",
         true,
         {Number(1) + " - " + Address(1) + notRead, SkippedRecord(2), SkippedRecord(3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        MemoryFileSystem files;
        PutBillAndList(files, 3);
        RecordingFrontEnd first;
        ASSERT_EQ(Run(first, &files).counts.mailed, 3);

        files.refuseOpenOf = "mail-journal.txt";
        const std::string logPath = folder.File("log.txt");
        files.onWrite = [&](const std::string& path, std::string_view bytes) {
            if (c.readableAgain && path == logPath && Cp1251ToUtf8(bytes).find(notRead) != std::string::npos) {
                files.refuseOpenOf.clear();
            }
        };
        RecordingFrontEnd second;
        const RunOutcome outcome = Run(second, &files);
        EXPECT_EQ(outcome.counts.mailed, 0);
        EXPECT_EQ(outcome.counts.notMailed, 1 + (c.readableAgain ? 0 : 2));
        EXPECT_EQ(outcome.summaryKind, SummaryKind::WithRemarks);
        EXPECT_EQ(Server().Mails().size(), 3u);
        std::vector<std::string> records = LogRecordsIn(files.files[logPath]);
        std::erase_if(records, [](const std::string& record) { return record.rfind("Внимание: ", 0) == 0; });
        EXPECT_EQ(records, c.records);
    }
}

// A journal the run cannot write. One that will not open for appending is
// refused before anything is written, in the window and on the command line
// (exit 1). A line that cannot be written mid-run stops mailing at once: no
// mail follows one the journal does not hold; the log and the summary say
// that it may go again (exit 3), and the next run mails what is left. A test
// run keeps no journal and goes on as ever.
TEST_F(JournalTest, AJournalThatCannotBeWrittenStopsMailing) {
    const std::string notJournaled = " - отправлено, но не записано в журнал mail-journal.txt: No space left on device";
    const std::string stopped = " - не отправлено: рассылка остановлена, не удалось записать журнал mail-journal.txt.";
    const auto record = [](int i, const std::string& what) { return Number(i) + " - " + Address(i) + what; };
    struct Case {
        const char* name;
        bool refusedAtStart;  // the journal opens for reading only
        int failingLine;      // the journal line whose write fails, from 1; 0: none
        std::string testTo;
        int exitCode;
        std::vector<std::string> records;  // empty: no log at all
        std::map<std::string, int> received;
    };
    const Case cases[] = {
        {"not writable at the start", true, 0, "", kExitFailed, {}, {}},
        {"the first line fails",
         false,
         1,
         "",
         kExitRemarks,
         {record(1, notJournaled), record(2, stopped), record(3, stopped)},
         {{Address(1), 1}}},
        {"the second line fails",
         false,
         2,
         "",
         kExitRemarks,
         {SentRecord(1), record(2, notJournaled), record(3, stopped)},
         {{Address(1), 1}, {Address(2), 1}}},
        {"a test run, the journal not writable",
         true,
         0,
         "tester@firm.ru",
         kExitCompleted,
         {record(1, " (проверка: tester@firm.ru) - отправлено"), record(2, " (проверка: tester@firm.ru) - отправлено"),
          record(3, " (проверка: tester@firm.ru) - отправлено")},
         {{"tester@firm.ru", 3}}},
    };
    const std::string journal = folder.File("mail-journal.txt");
    const std::string logPath = folder.File("log.txt");
    const std::string earlier = Line("2026-12-13T08:20:09Z " + std::string(64, 'a') + " s9@firm.ru " + Number(9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        MemoryFileSystem files;
        PutBillAndList(files, 3);
        files.files[journal] = earlier;
        if (c.refusedAtStart) files.refuseCreateOf = "mail-journal.txt";
        int journalWrites = 0;
        files.onWrite = [&](const std::string& path, std::string_view) {
            if (path == journal && ++journalWrites == c.failingLine) files.fullDiskFor = "mail-journal.txt";
        };
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        env.readSetting = [](const std::string&) { return std::string(); };
        env.readEnvironment = OnlyPasswordSet(kPassword);
        env.runOptions.files = &files;
        std::vector<std::string> arguments = {"--bill",    folder.File("bill.html"),
                                              "--list",    folder.File("list.csv"),
                                              "--from",    "boss@firm.ru",
                                              "--server",  Server().Smtp(),
                                              "--login",   kLogin,
                                              "--subject", "Счёт"};
        if (!c.testTo.empty()) arguments.insert(arguments.end(), {"--test-to", c.testTo});
        EXPECT_EQ(RunCommandLine(arguments, env), c.exitCode) << out.str() << err.str();
        EXPECT_EQ(Received(Server()), c.received);
        if (c.records.empty()) {
            EXPECT_TRUE(
                err.str().ends_with("Нет доступа на запись в журнал \"mail-journal.txt\": Read-only file system\n"))
                << err.str();
            EXPECT_FALSE(files.files.contains(logPath));
            EXPECT_EQ(files.files[journal], earlier);
            // The window shows the same refusal in its error box, never running.
            RecordingFrontEnd window;
            EXPECT_EQ(Run(window, &files).ending, RunOutcome::Ending::Refused);
            EXPECT_EQ(window.failures, std::vector<std::string>{"Нет доступа на запись в журнал \"mail-journal.txt\": "
                                                                "Read-only file system"});
            EXPECT_EQ(window.enteredRunning, 0);
            EXPECT_FALSE(files.files.contains(logPath));
        } else {
            std::vector<std::string> records = LogRecordsIn(files.files[logPath]);
            std::erase_if(records, [](const std::string& r) { return r.rfind("Внимание: ", 0) == 0; });
            EXPECT_EQ(records, c.records);
        }
        if (c.failingLine > 0) {
            EXPECT_NE(out.str().find("\nОтправлены, но не записаны в журнал mail-journal.txt: 1\n"), std::string::npos)
                << out.str();
            EXPECT_NE(out.str().find("\nРассылка остановлена: не удалось записать журнал mail-journal.txt: No space "
                                     "left on device\n"),
                      std::string::npos)
                << out.str();
        }
        if (!c.testTo.empty()) {
            EXPECT_EQ(files.files[journal], earlier);
            continue;
        }
        // Without the fault the next run mails what is left; only the mail
        // whose line was lost goes twice.
        files.refuseCreateOf.clear();
        files.fullDiskFor.clear();
        files.onWrite = nullptr;
        out.str("");
        EXPECT_EQ(RunCommandLine(arguments, env), kExitCompleted) << out.str() << err.str();
        std::map<std::string, int> twice;
        for (int i = 1; i <= 3; ++i) twice[Address(i)] = i == c.failingLine ? 2 : 1;
        EXPECT_EQ(Received(Server()), twice);
    }
}

// A subscriber whose file the journal holds has had its mail, whether mailing
// goes on or has stopped: after a stop it still reads "уже отправлено ранее"
// and counts as skipped, never as a failed mail.
TEST_F(JournalTest, AfterMailingStopsTheJournalStillSaysWhatWentBefore) {
    const std::string stoppedByJournal =
        " - не отправлено: рассылка остановлена, не удалось записать журнал mail-journal.txt.";
    const auto record = [](int i, const std::string& what) { return Number(i) + " - " + Address(i) + what; };
    struct Case {
        const char* name;
        bool serverGone;                         // the server refuses connections: a server failure stops mailing
        std::vector<std::string> thirdAndFifth;  // the records of the two mails not journaled before
        int mailed, notMailed;
    };
    StartServer();
    const Case cases[] = {
        {"the server is gone",
         true,
         {record(3, " - ошибка. не удалось подключиться к серверу " + Server().Closed()),
          record(5, " - не отправлено: рассылка остановлена после ошибки сервера.")},
         0,
         2},
        {"a journal line fails",
         false,
         {record(3, " - отправлено, но не записано в журнал mail-journal.txt: No space left on device"),
          record(5, stoppedByJournal)},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileSystem files;
        PutBillAndList(files, 5);
        RecordingFrontEnd first;
        ASSERT_EQ(Run(first, &files).counts.mailed, 5);
        // The journal of a run that mailed 1, 2 and 4 only.
        const std::string journal = folder.File("mail-journal.txt");
        std::vector<std::string> lines;
        std::istringstream kept(files.files[journal]);
        for (std::string line; std::getline(kept, line);) lines.push_back(line + "\n");
        ASSERT_EQ(lines.size(), 5u);
        files.files[journal] = lines[0] + lines[1] + lines[3];

        files.onWrite = [&](const std::string& path, std::string_view) {
            if (path == journal) files.fullDiskFor = "mail-journal.txt";
        };
        RecordingFrontEnd second;
        second.mailOn = true;
        RunRequest request{
            folder.File("bill.html"),
            folder.File("list.csv"),
            {"boss@firm.ru", c.serverGone ? Server().Closed() : Server().Smtp(), kLogin, kPassword, "Счёт"}};
        RunOptions options;
        options.files = &files;
        options.mail.retryWaits = {};
        const RunOutcome outcome = ExecuteRun(request, second, second.Controls(), options);
        std::vector<std::string> records = LogRecordsIn(files.files[folder.File("log.txt")]);
        std::erase_if(records, [](const std::string& r) { return r.rfind("Внимание: ", 0) == 0; });
        EXPECT_EQ(records, (std::vector<std::string>{SkippedRecord(1), SkippedRecord(2), c.thirdAndFifth[0],
                                                     SkippedRecord(4), c.thirdAndFifth[1]}));
        EXPECT_EQ(outcome.counts.skipped, 3);
        EXPECT_EQ(outcome.counts.mailed, c.mailed);
        EXPECT_EQ(outcome.counts.notMailed, c.notMailed);
        EXPECT_NE(outcome.message.find("\rПропущены, так как уже отправлены ранее: 3\r"), std::string::npos)
            << outcome.message;
        EXPECT_NE(outcome.message.find("\rНе отправлены из-за ошибок: " + std::to_string(c.notMailed) + "\r"),
                  std::string::npos)
            << outcome.message;
    }
}

// A journal the user may not write, on the machine's own files: refused
// before anything is written. Permission bits do not stop root, so for root
// the journal is made immutable instead (skipped where that is not allowed).
TEST_F(JournalTest, AJournalTheUserMayNotWriteIsRefused) {
    StartServer();
    WriteBytes(folder.File("bill.html"), Bill(2));
    WriteBytes(folder.File("list.csv"), List(2));
    const std::string journal = folder.File("mail-journal.txt");
    const std::string earlier = Line("2026-12-13T08:20:09Z " + std::string(64, 'a') + " s9@firm.ru " + Number(9));
    WriteBytes(journal, earlier);
    ASSERT_EQ(::chmod(journal.c_str(), 0444), 0);
    ImmutableWhileAlive immutable(journal);
    if (::geteuid() == 0 && !immutable.made) GTEST_SKIP() << "root, and the journal cannot be made immutable here";

    RecordingFrontEnd window;
    const RunOutcome refused = Run(window);
    EXPECT_EQ(refused.ending, RunOutcome::Ending::Refused);
    EXPECT_EQ(window.failures,
              std::vector<std::string>{"Нет доступа на запись в журнал \"mail-journal.txt\": нет доступа"});
    EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
    EXPECT_EQ(ReadBytes(journal), earlier);
    EXPECT_TRUE(Server().Mails().empty());
}

// Killed without warning while the server holds its reply to the fourth
// mail, then started again: every subscriber has its mail once, except that
// the fourth may have it twice (accepted, but not yet in the journal).
TEST_F(JournalTest, AKilledRunStartedAgainMailsEverySubscriberOnce) {
    StartServer({.holdDataSeconds = 3, .holdMail = 4});
    WriteBytes(folder.File("bill.html"), Bill(6));
    WriteBytes(folder.File("list.csv"), List(6));
    ScratchFolder home;
    const auto runProgram = [&](bool killAtHold) {
        const pid_t pid = StartProgram(home.Path());
        if (killAtHold) {
            WaitUntilHolding();
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    const int killed = runProgram(true);
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    EXPECT_EQ(ReadJournal(RealFileSystem(), folder.File("mail-journal.txt")).size(), 3u);
    // Wait until the held mail is through the server, as it would be by the time
    // an administrator starts the program again.
    std::this_thread::sleep_for(3500ms);
    runProgram(false);

    std::map<std::string, int> received = Received(Server());
    EXPECT_TRUE(received[Address(4)] == 1 || received[Address(4)] == 2) << received[Address(4)];
    received.erase(Address(4));
    std::map<std::string, int> once;
    for (int i : {1, 2, 3, 5, 6}) once[Address(i)] = 1;
    EXPECT_EQ(received, once);
}

// Two runs on one bill: while the first, a process of its own, is mailing, a
// second refuses before it writes anything, on the command line and in the
// window; the first one killed, its lock goes with it and the next run mails
// what is left.
TEST_F(JournalTest, ASecondRunOnTheBillRefusesWhileTheFirstIsUnderWay) {
    StartServer({.holdDataSeconds = 4, .holdMail = 2});
    WriteBytes(folder.File("bill.html"), Bill(3));
    WriteBytes(folder.File("list.csv"), List(3));
    ScratchFolder home;
    const pid_t first = StartProgram(home.Path());
    WaitUntilHolding();
    const std::vector<std::string> names = test_support::ListFolder(folder.Path());
    const std::string log = ReadBytes(folder.File("log.txt"));
    const std::string journal = ReadBytes(folder.File("mail-journal.txt"));
    const std::string refusal = "Счёт \"bill.html\" уже обрабатывается другим запуском программы.";

    std::ostringstream out, err;
    CommandLineEnvironment env(out, err);
    env.readSetting = [](const std::string&) { return std::string(); };
    env.readEnvironment = [](const std::string&) -> std::optional<std::string> { return kPassword; };
    const std::vector<std::string> arguments = {"--bill",    folder.File("bill.html"),
                                                "--list",    folder.File("list.csv"),
                                                "--from",    "boss@firm.ru",
                                                "--server",  Server().Smtp(),
                                                "--login",   kLogin,
                                                "--subject", "Счёт"};
    EXPECT_EQ(RunCommandLine(arguments, env), kExitFailed);
    EXPECT_TRUE(err.str().ends_with(refusal + "\n")) << err.str();
    EXPECT_EQ(out.str(), "");
    RecordingFrontEnd window;
    const RunOutcome refused = Run(window);
    EXPECT_EQ(refused.ending, RunOutcome::Ending::Refused);
    EXPECT_EQ(window.failures, std::vector<std::string>{refusal});
    EXPECT_EQ(window.enteredRunning, 0);
    EXPECT_EQ(test_support::ListFolder(folder.Path()), names);
    EXPECT_EQ(ReadBytes(folder.File("log.txt")), log);
    EXPECT_EQ(ReadBytes(folder.File("mail-journal.txt")), journal);

    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_EQ(RunCommandLine(arguments, env), kExitCompleted) << err.str();
    EXPECT_FALSE(
        test_support::Exists(folder.File("larvesta.lock")));  // left by the killed run, gone with this one's lock
    std::map<std::string, int> received = Received(Server());
    EXPECT_GE(received[Address(2)], 1);  // the held mail may have gone through before the kill
    received.erase(Address(2));
    EXPECT_EQ(received, (std::map<std::string, int>{{Address(1), 1}, {Address(3), 1}}));
}

// --test-to: every mail goes to the tester with the subscriber's own file;
// the records name both addresses; the journal is neither read nor written.
TEST_F(JournalTest, ATestRunMailsEverythingToTheTesterAndLeavesTheJournalAlone) {
    StartServer();
    WriteBytes(folder.File("bill.html"), Bill(3));
    WriteBytes(folder.File("list.csv"), List(3));
    const std::string journal = "2026-12-13T08:20:09Z " + Sha256Hex("x") + " " + Address(1) + " " + Number(1) + "\n";
    WriteBytes(folder.File("mail-journal.txt"), journal);

    std::ostringstream out, err;
    CommandLineEnvironment env(out, err);
    env.readSetting = [](const std::string&) { return std::string(); };
    env.readEnvironment = OnlyPasswordSet(kPassword);
    const int status = RunCommandLine(
        {"--bill", folder.File("bill.html"), "--list", folder.File("list.csv"), "--from", "boss@firm.ru", "--server",
         Server().Smtp(), "--login", kLogin, "--subject", "Счёт", "--test-to", " Tester@Firm.ru "},
        env);
    EXPECT_EQ(status, kExitCompleted) << out.str() << err.str();

    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 3u);
    for (int i = 1; i <= 3; ++i) {
        const QJsonObject& mail = mails[static_cast<std::size_t>(i - 1)];
        EXPECT_EQ(mail["rcpt_tos"].toArray(), QJsonArray({"Tester@Firm.ru"}));
        EXPECT_EQ(mail["to"].toArray(), QJsonArray({"Tester@Firm.ru"}));
        const QJsonObject part = mail["parts"].toArray()[0].toObject();
        EXPECT_EQ(part["filename"].toString().toStdString(), Number(i) + ".xls");
        EXPECT_EQ(QByteArray::fromBase64(part["data_base64"].toString().toLatin1()).toStdString(),
                  ReadBytes(folder.File(Number(i) + ".xls")));
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
        expected.push_back(Number(i) + " - " + Address(i) + " (проверка: Tester@Firm.ru) - отправлено");
    }
    EXPECT_EQ(Records(), expected);
    EXPECT_EQ(ReadBytes(folder.File("mail-journal.txt")), journal);
    EXPECT_NE(out.str().find("Проверочный запуск: все письма отправлены на адрес Tester@Firm.ru, а не абонентам."),
              std::string::npos)
        << out.str();
    EXPECT_EQ(err.str(), "larvesta-cli: проверочный запуск: все письма уходят на Tester@Firm.ru, а не абонентам\n");
}

// A journal that is a link or a pipe: the run is refused before anything is
// written or mailed, "resend all" empties nothing, nothing hangs; a link made
// once the run is under way is not written through either.
TEST_F(JournalTest, AJournalThatIsALinkOrAPipeIsRefusedAndNeverWrittenThrough) {
    StartServer();
    ScratchFolder elsewhere;
    const std::string target = elsewhere.File("precious.txt");
    const std::string journal = folder.File("mail-journal.txt");
    WriteBytes(folder.File("bill.html"), Bill(2));
    WriteBytes(folder.File("list.csv"), List(2));
    struct Case {
        const char* name;
        bool pipe;
        bool resendAll;
    };
    for (const Case& c : {Case{"a link", false, false}, Case{"a link, resend all", false, true},
                          Case{"a pipe, resend all", true, true}}) {
        SCOPED_TRACE(c.name);
        WriteBytes(target, "keep me");
        (void)std::remove(journal.c_str());
        (void)std::remove(folder.File("log.txt").c_str());
        ASSERT_EQ(c.pipe ? ::mkfifo(journal.c_str(), 0644) : ::symlink(target.c_str(), journal.c_str()), 0);
        RecordingFrontEnd front;
        const RunOutcome outcome = Run(front, nullptr, {.resendAll = c.resendAll});
        EXPECT_EQ(outcome.ending, RunOutcome::Ending::Refused);
        EXPECT_EQ(front.failures, std::vector<std::string>{"Журнал отправленных писем \"mail-journal.txt\" - не "
                                                           "обычный файл (ссылка, канал или папка). Удалите или "
                                                           "переименуйте его."});
        EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
        EXPECT_EQ(ReadBytes(target), "keep me");
        EXPECT_TRUE(Server().Mails().empty());

        DeliveryJournal planted(RealFileSystem(), journal, [] { return std::time_t{0}; });
        EXPECT_TRUE(planted.Load().Ok());
        EXPECT_EQ(planted.Clear().Reason(), "не обычный файл (ссылка, канал или папка)");
        const Status recorded = planted.Record(Number(1), Address(1), Sha256Hex("1"));
        EXPECT_FALSE(recorded.Ok());
        EXPECT_EQ(recorded.Reason(), "не обычный файл (ссылка, канал или папка)");
        EXPECT_EQ(ReadBytes(target), "keep me");
    }
}

// A journal with a second name (a backup made with `cp -al`): emptying it for
// "resend all" replaces it, resuming gives it a copy of its own before the
// first line; either way the backup keeps exactly what it held.
TEST_F(JournalTest, AHardLinkedBackupOfTheJournalIsLeftAsItWas) {
    struct Case {
        const char* name;
        bool resendAll;
        std::size_t linesAfter;  // in the journal after the second run
    };
    const std::string journal = folder.File("mail-journal.txt");
    for (const Case& c : {Case{"resend all", true, 2}, Case{"resume, one file changed", false, 3}}) {
        SCOPED_TRACE(c.name);
        StartServer();
        WriteBytes(folder.File("bill.html"), Bill(2));
        WriteBytes(folder.File("list.csv"), List(2));
        (void)std::remove(journal.c_str());
        RecordingFrontEnd first;
        ASSERT_EQ(Run(first).counts.mailed, 2);
        ScratchFolder backups;
        const std::string backup = backups.File("mail-journal.txt");
        ASSERT_EQ(::link(journal.c_str(), backup.c_str()), 0);
        const std::string kept = ReadBytes(backup);

        WriteBytes(folder.File("bill.html"),
                   BillHtml({{Number(1), true, {SampleRow(1)}}, {Number(2), true, {SampleRow(42)}}}));
        RecordingFrontEnd second;
        const RunOutcome outcome = Run(second, nullptr, {.resendAll = c.resendAll});
        EXPECT_EQ(outcome.counts.mailed, c.resendAll ? 2 : 1) << outcome.message;
        EXPECT_EQ(ReadBytes(backup), kept);
        EXPECT_EQ(ReadJournal(RealFileSystem(), journal).size(), c.linesAfter);
        struct stat info {};
        ASSERT_EQ(::stat(backup.c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

// The command line resumes without asking and says so on its error stream.
TEST_F(JournalTest, TheCommandLineSaysThatItResumes) {
    StartServer();
    WriteBytes(folder.File("bill.html"), Bill(2));
    WriteBytes(folder.File("list.csv"), List(2));
    for (const bool resendAll : {false, true}) {
        SCOPED_TRACE(resendAll ? "--resend-all" : "resume");
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        env.readSetting = [](const std::string&) { return std::string(); };
        env.readEnvironment = [](const std::string&) -> std::optional<std::string> { return kPassword; };
        std::vector<std::string> arguments = {"--bill",    folder.File("bill.html"),
                                              "--list",    folder.File("list.csv"),
                                              "--from",    "boss@firm.ru",
                                              "--server",  Server().Smtp(),
                                              "--login",   kLogin,
                                              "--subject", "Счёт"};
        if (resendAll) arguments.push_back("--resend-all");
        // The first pass fills the journal; the second finds it.
        ASSERT_EQ(RunCommandLine(arguments, env), kExitCompleted) << err.str();
        err.str("");
        ASSERT_EQ(RunCommandLine(arguments, env), kExitCompleted) << err.str();
        const bool told =
            err.str().find("в журнале mail-journal.txt записано доставленных писем: 2;") != std::string::npos;
        EXPECT_EQ(told, !resendAll) << err.str();
    }
    // Resuming sent two and then none; resending all sent two each time.
    EXPECT_EQ(Server().Mails().size(), 6u);
}

}  // namespace
}  // namespace larvesta
