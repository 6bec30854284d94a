// Mails sent to real SMTP servers on 127.0.0.1: what arrives, as Python's
// email parser reads it, and what the log says about every outcome.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstdio>
#include <functional>
#include <sstream>

#include "cli/command_line.h"
#include "core/file_system.h"
#include "core/setting_keys.h"
#include "core/text.h"
#include "mail/mail_sender.h"
#include "mail_test_server.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

constexpr const char* kSubject = "Счёт за декабрь";

// Reads a JSON field as std::string; a field that is missing or not a string comes back empty, so
// a comparison with it fails visibly rather than throwing.
std::string Text(const QJsonValue& value) { return value.toString().toStdString(); }

// Decodes the base64 data of the first MIME part reported for a mail; the mail must have at least
// one part, which tests assert before relying on it.
QByteArray Attachment(const QJsonObject& mail) {
    return QByteArray::fromBase64(mail["parts"].toArray()[0].toObject()["data_base64"].toString().toLatin1());
}

// Each test calls StartServer before anything that sends, then drives either a whole run (RunBill,
// ExecuteRun, the command line) or a single MailSender (SendOne), and inspects the log, the front
// end's texts and the mails the server kept.
class MailTest : public MailServerFixture {
  protected:
    // Starts the servers; `refused` are recipients the real one answers with 550.
    void StartServer(std::vector<std::string> refused = {}) {
        // Passes the refused recipients on, so the real server answers those addresses with 550
        // while accepting the rest.
        MailServerFixture::StartServer({.refused = std::move(refused)});
        // `mail` is built with an empty server field, so runs only reach the test server once this
        // has filled it in.
        mail.server = Server().Smtp();
    }

    // Writes the bill and list under fixed names in `folder`, so the run's log.txt lands in the
    // same folder that Records reads.
    RunOutcome RunBill(const std::vector<Section>& sections, const std::string& list) {
        WriteBytes(folder.File("bill.html"), BillHtml(sections));
        WriteBytes(folder.File("list.csv"), list);
        RunOptions runOptions;
        // Copies the fixture's short waits, keeping retries and pacing in the test down to
        // fractions of a second.
        runOptions.mail = options;
        return ExecuteRun({folder.File("bill.html"), folder.File("list.csv"), mail}, front, front.Controls(),
                          runOptions);
    }

    // Mails one file as a run would, with a log of its own, and ends the session.
    // The attachment is read through `files`.
    Delivery SendOne(const std::string& attachment, const std::string& number, const MailSettings& settings,
                     RecordingFrontEnd& frontEnd, FileSystem& files = RealFileSystem()) {
        // The log always goes to the real disk beside bill.html, even when the attachment comes
        // from a memory file system, so Records can read it afterwards.
        RunLog log = OpenRunLog(RealFileSystem(), RunPaths(folder.File("bill.html"), ""), 0);
        // The server address is parsed here from the settings, so a malformed address reaches
        // SendMail as whatever ParseMailServer made of it; the tests then expect a Failed delivery
        // and no connection.
        MailSender sender(settings, ParseMailServer(settings.server), {}, options, files, nullptr, LogRecords(log),
                          frontEnd, frontEnd.Controls().stop);
        const SubscriberFile file{number, GetFileName(attachment), attachment, FileFormat::Text};
        const Delivery outcome = sender.SendMail(file, "a@firm.ru");
        // Ends the session after the single mail, so the server sees the exchange finish before
        // the test looks at what it received.
        sender.EndSession();
        return outcome;
    }

    std::vector<std::string> Records() const { return test_support::LogRecords(folder.File("log.txt")); }
    // The test server offers no STARTTLS: its runs open the log with this warning.
    std::string InTheClear() { return test_support::InTheClearWarning(Server().Smtp()); }

    // Neither the log nor anything the front end was told holds the password.
    void ExpectPasswordNowhere() const {
        // The raw log bytes are searched, not its parsed records, so the password is caught
        // anywhere in the file.
        EXPECT_EQ(ReadBytes(folder.File("log.txt")).find(kPassword), std::string::npos);
        // Covers every text list the recording front end keeps: statuses, failures and summaries.
        for (const auto* texts : {&front.statuses, &front.failures, &front.summaries}) {
            for (const std::string& text : *texts) EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        }
    }

    ScratchFolder folder;  // the bill's folder
    MailSettings mail{" boss@firm.ru ", "", kLogin, kPassword, kSubject};
    // Short waits: retries after 0.1 s, a slowed-down pace of 0.2 s to 0.4 s.
    MailOptions options{
        std::chrono::seconds(5),        std::chrono::seconds(5),
        std::chrono::milliseconds(50),  {std::chrono::milliseconds(100), std::chrono::milliseconds(100)},
        std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
    // Shared by RunBill and the single-mail tests; tests that need a fresh record of statuses make
    // their own.
    RecordingFrontEnd front;
};

TEST_F(MailTest, EachKnownNumberGetsOneMailHoldingItsFile) {
    StartServer();
    front.mailOn = true;
    const RunOutcome outcome = RunBill({{"79160000001", true, {SampleRow(1), SampleRow(2)}},
                                        {"79160000002", false, {}},
                                        {"79160000003", true, {SampleRow(3)}}},
                                       "79160000002;B@Firm.ru\r\n79160000001;a@firm.ru\r\n");

    // Only the two numbers found in the list are mailed; the third gets a not-found record
    // instead.
    EXPECT_EQ(outcome.counts.mailed, 2);
    EXPECT_NE(outcome.message.find("Из них отправлены по почте: 2"), std::string::npos) << outcome.message;
    EXPECT_EQ(Records(), (std::vector<std::string>{InTheClear(), "79160000001 - a@firm.ru - отправлено",
                                                   "79160000002 - b@firm.ru - отправлено",
                                                   "79160000003 - в файле list.csv номер не найден."}));
    // A status naming the number and address is shown while the first mail is being sent.
    EXPECT_NE(std::find(front.statuses.begin(), front.statuses.end(), "79160000001 - отправка на a@firm.ru ..."),
              front.statuses.end());
    ExpectPasswordNowhere();

    // The server keeps mails in arrival order, which matches the bill's order, so index i pairs
    // with expected[i].
    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"79160000001", "a@firm.ru"},
                                                                       {"79160000002", "b@firm.ru"}};
    for (std::size_t i = 0; i < mails.size(); ++i) {
        const QJsonObject& m = mails[i];
        const auto& [number, address] = expected[i];
        SCOPED_TRACE(number);
        EXPECT_EQ(Text(m["mail_from"]), "boss@firm.ru");  // the envelope without the typed spaces
        EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray({QString::fromStdString(address)}));
        EXPECT_EQ(Text(m["login"]), kLogin);
        EXPECT_EQ(m["from"].toArray(), QJsonArray({"boss@firm.ru"}));
        EXPECT_EQ(m["to"].toArray(), QJsonArray({QString::fromStdString(address)}));
        EXPECT_EQ(Text(m["subject"]), kSubject);
        // rfind with start 0 returning 0 is a prefix test: the raw subject must begin as a
        // windows-1251 base64 encoded word.
        EXPECT_EQ(Text(m["subject_raw"]).rfind("=?windows-1251?B?", 0), 0u) << Text(m["subject_raw"]);
        EXPECT_TRUE(m["date_valid"].toBool());
        EXPECT_NE(Text(m["message_id"]).find("@firm.ru>"), std::string::npos) << Text(m["message_id"]);
        EXPECT_EQ(Text(m["mime_version"]), "1.0");
        // Each of these headers must appear exactly once; a duplicated or missing one fails with
        // its name.
        for (const char* header : {"From", "To", "Subject", "Date", "Message-ID"}) {
            const QJsonArray names = m["header_names"].toArray();
            EXPECT_EQ(std::count(names.begin(), names.end(), QJsonValue(header)), 1) << header;
        }
        // Python's email parser reports no defects for the message.
        EXPECT_EQ(m["defects"].toArray(), QJsonArray());

        // No body text of any kind: one part, and that part is the attachment.
        EXPECT_EQ(Text(m["content_type"]), "multipart/mixed");
        EXPECT_FALSE(m["has_body"].toBool());
        EXPECT_EQ(m["text_parts"].toInt(), 0);
        // Any preamble before the first boundary may only be spaces and line breaks, so no text is
        // hidden there.
        EXPECT_TRUE(Text(m["preamble"]).find_first_not_of(" \r\n") == std::string::npos) << Text(m["preamble"]);
        ASSERT_EQ(m["parts"].toArray().size(), 1);
        const QJsonObject part = m["parts"].toArray()[0].toObject();
        EXPECT_EQ(Text(part["content_type"]), "application/vnd.ms-excel");
        EXPECT_EQ(Text(part["charset"]), "windows-1251");
        EXPECT_EQ(Text(part["disposition"]), "attachment");
        EXPECT_EQ(Text(part["filename"]), number + ".xls");
        EXPECT_EQ(Text(part["transfer_encoding"]), "base64");
        // The attachment's bytes equal the .xls file the run left in the bill's folder.
        EXPECT_EQ(Attachment(m).toStdString(), ReadBytes(folder.File(number + ".xls")));
    }
    // Two mails from one run still get different Message-IDs.
    EXPECT_NE(mails[0]["message_id"], mails[1]["message_id"]);
}

// Every way the exchange can fail gives one record per subscriber, led by a
// Russian explanation and followed by what the server said. A failure of one
// mail lets the next subscriber be tried; a failure of the server itself
// (no connection, no reply, the login refused) stops mailing for the rest of
// the run, after the retries a temporary failure gets.
TEST_F(MailTest, FailedExchangesAreLoggedAndStopMailingOnlyWhenTheServerFails) {
    // One row per failure mode: how to reach the server, which password to use, which addresses to
    // refuse, and what the log must then show.
    struct Case {
        const char* name;
        std::function<std::string(MailTestServer&)> server;
        std::string password;
        std::vector<std::string> refused;
        // The closed-port reason goes on with a port that varies from run to run, so a trailing
        // "*" makes only the text before it required.
        std::string firstReason;  // after "79160000001 - a@firm.ru - ошибка. "; "*" ends a prefix
        // The fate of the second and third subscribers: mailed, failed with the same reason, or
        // skipped because mailing stopped.
        enum { SecondSent, SecondFailed, MailingStopped } second;
        bool inTheClear;  // the login or a mail went out, without TLS: the log opens with the warning
    };
    const std::vector<Case> cases = {
        {"a wrong password",
         [](MailTestServer& s) { return s.Smtp(); },
         "wrong-password",
         {},
         "сервер отклонил логин или пароль (535 5.7.8 Authentication credentials invalid)",
         Case::MailingStopped,
         true},
        {"a recipient the server refuses",
         [](MailTestServer& s) { return s.Smtp(); },
         kPassword,
         {"a@firm.ru"},
         "сервер отклонил адрес получателя (550 5.1.1 <a@firm.ru>: Recipient address rejected: User unknown)",
         Case::SecondSent,
         true},
        {"nothing listening on the port",
         [](MailTestServer& s) { return s.Closed(); },
         kPassword,
         {},
         "не удалось подключиться к серверу 127.0.0.1:*",
         Case::MailingStopped,
         false},
        {"a server that accepts and never answers",
         [](MailTestServer& s) { return s.Silent(); },
         kPassword,
         {},
         "сервер не ответил за 1 с",
         Case::MailingStopped,
         false},
        {"a server that drops the connection at DATA",
         [](MailTestServer& s) { return s.Dropping(); },
         kPassword,
         {},
         "соединение с сервером прервано",
         Case::SecondFailed,
         false},
    };
    // Each case gets its own folders and server, so logs, counts and received mails never mix
    // between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder bills, received;
        MailTestServer server(received.Path(), {kLogin, kPassword, c.refused});
        ASSERT_TRUE(server.Started()) << server.Failure();
        WriteBytes(bills.File("bill.html"), BillHtml({{"79160000001", true, {SampleRow(1)}},
                                                      {"79160000002", true, {SampleRow(2)}},
                                                      {"79160000003", false, {}}}));
        WriteBytes(bills.File("list.csv"),
                   "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n79160000003;c@firm.ru\r\n");
        RecordingFrontEnd runFront;
        runFront.mailOn = true;
        RunOptions runOptions;
        runOptions.mail = options;
        // A one-second reply limit makes the silent server fail quickly, and it is the "1 с"
        // quoted in that case's reason.
        runOptions.mail.responseTimeout = std::chrono::seconds(1);
        // The case picks which of the server's endpoints to use and which password to send; the
        // login is always the right one.
        const MailSettings settings{mail.sender, c.server(server), kLogin, c.password, kSubject};
        const RunOutcome outcome = ExecuteRun({bills.File("bill.html"), bills.File("list.csv"), settings}, runFront,
                                              runFront.Controls(), runOptions);

        auto records = test_support::LogRecords(bills.File("log.txt"));
        // A login sent without TLS opens the log with the warning; with the flag false, that
        // warning covers only the password.
        if (c.inTheClear) {
            // Only the password went out in the clear until a message did.
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0], test_support::InTheClearWarning(settings.server, false));
            records.erase(records.begin());
            // When later mails go through, the full warning follows the first failure. Records
            // before: [password warning, failure 1, full warning, sent 2, sent 3]; after both
            // erases: [failure 1, sent 2, sent 3].
            if (c.second == Case::SecondSent) {
                ASSERT_GE(records.size(), 2u);
                EXPECT_EQ(records[1], test_support::InTheClearWarning(settings.server));
                records.erase(records.begin() + 1);
            }
        }
        // Whatever the failure, exactly one record per subscriber remains once the warnings are
        // removed.
        ASSERT_EQ(records.size(), 3u);
        const std::string frame = "79160000001 - a@firm.ru - ошибка. ";
        // The reason is whatever follows the fixed lead; a record without that lead yields an
        // empty reason, so the comparisons below fail.
        const std::string reason = records[0].substr(0, frame.size()) == frame ? records[0].substr(frame.size()) : "";
        // For a "*" case, the reason only has to begin with the text before the star.
        if (c.firstReason.back() == '*') {
            EXPECT_EQ(reason.rfind(c.firstReason.substr(0, c.firstReason.size() - 1), 0), 0u) << records[0];
        } else {
            EXPECT_EQ(reason, c.firstReason) << records[0];
        }
        // i = 1 and 2 give numbers 79160000002 and 79160000003 and addresses 'a'+1 = b and 'a'+2 =
        // c.
        for (std::size_t i = 1; i < 3; ++i) {
            const std::string number = "7916000000" + std::to_string(i + 1);
            const std::string address = std::string(1, static_cast<char>('a' + i)) + "@firm.ru";
            switch (c.second) {
                case Case::SecondSent:
                    EXPECT_EQ(records[i], number + " - " + address + " - отправлено");
                    break;
                case Case::SecondFailed:
                    // With the dropping server every later mail fails the same way, so the first
                    // record's reason is repeated word for word.
                    EXPECT_EQ(records[i], number + " - " + address + " - ошибка. " + reason);
                    break;
                case Case::MailingStopped:
                    EXPECT_EQ(records[i], number + " - " + address +
                                              " - не отправлено: рассылка остановлена после ошибки сервера.");
                    break;
            }
        }
        // All three files are made in every case; only mailing is affected by the failure.
        EXPECT_EQ(outcome.counts.created, 3);
        EXPECT_EQ(outcome.counts.mailed, c.second == Case::SecondSent ? 2 : 0);
        EXPECT_EQ(server.Mails().size(), c.second == Case::SecondSent ? 2u : 0u);
        // The stop reason is reported only when mailing stopped, and it equals the reason logged
        // for the first subscriber.
        EXPECT_EQ(outcome.mailingStoppedReason, c.second == Case::MailingStopped ? reason : "");
        if (c.second == Case::MailingStopped) {
            // The summary states the stop and its reason on a line of its own, between carriage
            // returns.
            EXPECT_NE(outcome.message.find("\rРассылка остановлена после ошибки сервера: " + reason + "\r"),
                      std::string::npos)
                << outcome.message;
        }
        const std::string log = ReadBytes(bills.File("log.txt"));
        // Whichever password the case used, right or wrong, it never appears in that case's log.
        EXPECT_EQ(log.find(c.password), std::string::npos);
    }
}

// A mail that cannot be put together is never started: no status, no
// connection; its record says why.
TEST_F(MailTest, AMailThatCannotBePutTogetherIsLoggedWithItsReasonAndNotSent) {
    StartServer();
    // A small real file for the cases whose fault lies in the server address, so that reading the
    // attachment itself succeeds.
    WriteBytes(folder.File("79160000001.xls"), "data");
    // A 100 000-byte file in memory whose read breaks after 70 000 bytes, so part of the file has
    // been read before the error.
    test_support::MemoryFileSystem brokenDisk;
    brokenDisk.files["/bills/79160000001.xls"] = std::string(100'000, 'x');
    brokenDisk.brokenReadOf = "79160000001.xls";
    brokenDisk.brokenReadAt = 70'000;
    const std::string lead = "79160000001 - a@firm.ru - ошибка в параметрах письма: ";
    struct Case {
        const char* name;
        std::string attachment;
        std::string server;
        // A reference, so each case uses either the real disk or the broken memory disk without
        // copying it.
        FileSystem& files;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the attachment is missing", folder.File("79160000009.xls"), Server().Smtp(), RealFileSystem(),
         "не удалось прочитать файл 79160000009.xls: файл или папка не найдены"},
        {"the attachment is a folder", folder.Path(), Server().Smtp(), RealFileSystem(),
         "не удалось прочитать файл " + GetFileName(folder.Path()) + ": это папка"},
        {"reading the attachment breaks off after its first part", "/bills/79160000001.xls", Server().Smtp(),
         brokenDisk, "не удалось прочитать файл 79160000001.xls: Input/output error"},
        {"the server's port is out of range", folder.File("79160000001.xls"), "127.0.0.1:70000", RealFileSystem(),
         "некорректный SMTP сервер"},
        {"the server field holds a path", folder.File("79160000001.xls"), Server().Smtp() + "/x", RealFileSystem(),
         "некорректный SMTP сервер"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFrontEnd caseFront;
        // A copy per case, so changing the server leaves the fixture's settings untouched for the
        // next case.
        MailSettings settings = mail;
        settings.server = c.server;
        // A fresh front end per case, so the empty-status check below concerns this case alone.
        EXPECT_EQ(SendOne(c.attachment, "79160000001", settings, caseFront, c.files), Delivery::Failed);
        // The test expects the log to hold only this case's one record, with no in-the-clear
        // warning, because nothing went to the server.
        EXPECT_EQ(Records(), (std::vector<std::string>{lead + c.reason}));
        EXPECT_TRUE(caseFront.statuses.empty());
    }
    // Across all five cases the server never saw a connection.
    EXPECT_EQ(Server().Connections(), 0);
}

TEST_F(MailTest, TurningMailOffDuringASendAppliesFromTheNextSubscriber) {
    StartServer();
    front.mailOn = true;
    // Switches mail off the moment the first sending status appears, that is, while the first mail
    // is under way.
    front.onStatus = [](RecordingFrontEnd& f) {
        if (f.statuses.back().find(" - отправка на ") != std::string::npos) f.mailOn = false;
    };
    const RunOutcome outcome = RunBill(
        {{"79160000001", true, {SampleRow(1)}}, {"79160000002", true, {SampleRow(2)}}, {"79160000003", false, {}}},
        "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n79160000003;c@firm.ru\r\n");
    // The mail already under way still goes out; only the later subscribers are affected.
    EXPECT_EQ(outcome.counts.mailed, 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{InTheClear(), "79160000001 - a@firm.ru - отправлено"}));
    // The two subscribers left unmailed are counted as a remark.
    EXPECT_EQ(outcome.counts.leftUnmailed, 2);
    EXPECT_NE(outcome.message.find("\rРассылка выключена во время обработки, не отправлены: 2\r"), std::string::npos)
        << outcome.message;
    // Unmailed subscribers make this a summary with remarks rather than a clean completion.
    EXPECT_EQ(outcome.summaryKind, SummaryKind::WithRemarks);
    ASSERT_EQ(Server().Mails().size(), 1u);
    EXPECT_EQ(Server().Mails()[0]["rcpt_tos"].toArray(), QJsonArray({"a@firm.ru"}));
}

// Files made while mail was off are not mailed later; from the subscriber at
// which mail is switched on, each file is mailed with its own table, even when
// a number comes back later in the bill.
TEST_F(MailTest, TurningMailOnDuringARunMailsFromThatSubscriberOn) {
    StartServer();
    // Mail starts off and is switched on when the second subscriber's file is being made, so the
    // first file is never mailed.
    front.onStatus = [](RecordingFrontEnd& f) {
        if (f.statuses.back() == "79160000002 - создание xls") f.mailOn = true;
    };
    // 79160000001 comes back as the third section with a different row, after mail is on.
    const RunOutcome outcome = RunBill({{"79160000001", true, {SampleRow(1)}},
                                        {"79160000002", true, {SampleRow(2)}},
                                        {"79160000001", true, {SampleRow(3)}},
                                        {"79160000004", false, {}}},
                                       "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n79160000004;d@firm.ru\r\n");
    EXPECT_EQ(outcome.counts.created, 4);
    // Four files are made; three are mailed: the second subscriber, the repeated first number and
    // the fourth.
    EXPECT_EQ(outcome.counts.mailed, 3);
    // The file made before mail was switched on was never meant to go.
    EXPECT_EQ(outcome.counts.leftUnmailed, 0);
    EXPECT_EQ(outcome.message.find("Рассылка выключена"), std::string::npos) << outcome.message;
    EXPECT_EQ(Records(), (std::vector<std::string>{InTheClear(), "79160000002 - b@firm.ru - отправлено",
                                                   "79160000001 - a@firm.ru - отправлено",
                                                   "79160000004 - d@firm.ru - отправлено"}));
    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(Attachment(mails[0]).toStdString(), ReadBytes(folder.File("79160000002.xls")));
    // The repeated number's mail carries the table built from its later section's row, compared
    // against the expected file content rather than against the disk.
    EXPECT_EQ(Attachment(mails[1]).toStdString(), test_support::ExpectedFile({"79160000001", true, {SampleRow(3)}}));
    EXPECT_EQ(Attachment(mails[2]).toStdString(), ReadBytes(folder.File("79160000004.xls")));
}

// Subjects and file names outside plain ASCII arrive as they were typed.
TEST_F(MailTest, SubjectsAndFileNamesSurviveTheirEncoding) {
    StartServer();
    struct Case {
        std::string subject;
        std::string number;
        std::string rawSubjectStart;
    };
    // The cases cover a plain ASCII subject that stays raw, Cyrillic encoded as windows-1251, a
    // long mixed subject, characters windows-1251 cannot hold (so utf-8 is used), a subject that
    // looks like an encoded word, and a tab.
    const std::vector<Case> cases = {
        {"Invoice for December", "79160000001", "Invoice for December"},
        {"Счёт за декабрь 2026 г.", "79160000002", "=?windows-1251?B?"},
        {std::string(60, 'x') + " " +
             [] {
                 // Twelve repetitions after 60 'x' make a subject far longer than one header line.
                 std::string s;
                 for (int i = 0; i < 12; ++i) s += "Детализация ";
                 return s;
             }(),
         "79160000003", "=?windows-1251?B?"},
        {"Счёт ✓ 😀", "номер-7", "=?utf-8?B?"},
        {"=?utf-8?Q?not_a_word?=", "quote\"d \\ name", "=?windows-1251?B?"},
        {"tab\tand controls", "79160000004", "=?windows-1251?B?"},
    };
    for (const Case& c : cases) {
        // Each attachment holds distinct bytes, so a mix-up between mails is visible.
        WriteBytes(folder.File(c.number + ".xls"), "bytes of " + c.number);
        MailSettings settings = mail;
        settings.subject = c.subject;
        // One session per subject through the fixture's front end; each must end Sent.
        EXPECT_EQ(SendOne(folder.File(c.number + ".xls"), c.number, settings, front), Delivery::Sent) << c.subject;
    }
    const auto mails = Server().Mails();
    // One mail arrives per case, in the order the cases were sent, so index i matches case i.
    ASSERT_EQ(mails.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].subject);
        EXPECT_EQ(Text(mails[i]["subject"]), cases[i].subject);
        EXPECT_EQ(Text(mails[i]["subject_raw"]).rfind(cases[i].rawSubjectStart, 0), 0u)
            << Text(mails[i]["subject_raw"]);
        EXPECT_EQ(Text(mails[i]["parts"].toArray()[0].toObject()["filename"]), cases[i].number + ".xls");
        EXPECT_EQ(Attachment(mails[i]).toStdString(), "bytes of " + cases[i].number);
        EXPECT_EQ(mails[i]["defects"].toArray(), QJsonArray());
    }
}

// In the workbook format each subscriber gets "<number>.xlsx" with the
// workbook's own content type and the file's exact bytes.
TEST_F(MailTest, AWorkbookIsMailedAsItsOwnFile) {
    StartServer();
    front.mailOn = true;
    WriteBytes(folder.File("bill.html"), BillHtml({{"79160000001", true, {SampleRow(1)}}, {"79160000002", false, {}}}));
    WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n");
    RunRequest request{folder.File("bill.html"), folder.File("list.csv"), mail};
    // The workbook format makes each subscriber's file an .xlsx rather than an .xls.
    request.fileFormat = FileFormat::Workbook;
    RunOptions runOptions;
    runOptions.mail = options;
    EXPECT_EQ(ExecuteRun(request, front, front.Controls(), runOptions).counts.mailed, 2);

    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 2u);
    for (std::size_t i = 0; i < mails.size(); ++i) {
        const std::string number = "7916000000" + std::to_string(i + 1);
        SCOPED_TRACE(number);
        const QJsonObject part = mails[i]["parts"].toArray()[0].toObject();
        EXPECT_EQ(Text(part["filename"]), number + ".xlsx");
        EXPECT_EQ(Text(part["content_type"]), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        // A workbook part carries no charset parameter, unlike the windows-1251 text files.
        EXPECT_TRUE(part["charset"].isNull());
        const std::string workbook = ReadBytes(folder.File(number + ".xlsx"));
        EXPECT_EQ(workbook.substr(0, 2), "PK");  // a zip archive, as every workbook is
        EXPECT_EQ(Attachment(mails[i]).toStdString(), workbook);
    }
}

// larvesta-cli end to end: the files mailed, the summary printed, the password kept out of it.
TEST_F(MailTest, TheCommandLineMailsTheBillsFiles) {
    StartServer();
    WriteBytes(folder.File("bill.html"), BillHtml({{"79160000001", true, {SampleRow(1)}}, {"79160000002", false, {}}}));
    WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n");
    // Two passes over the same files: the right password mails both subscribers; the wrong one
    // mails none and ends with remarks.
    for (const std::string& password : {std::string(kPassword), std::string("wrong-password")}) {
        SCOPED_TRACE(password);
        (void)std::remove(folder.File("mail-journal.txt").c_str());  // each pass mails afresh
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        // No stored setting is found, so only the arguments and the environment count.
        env.readSetting = [](const std::string&) { return std::string(); };
        // The password comes only from the environment; it is never passed as an argument.
        env.readEnvironment = OnlyPasswordSet(password);
        env.runOptions.mail = options;
        const bool good = password == kPassword;
        // The server offers no STARTTLS: a warning in the summary, not a remark.
        EXPECT_EQ(
            RunCommandLine({"--bill", folder.File("bill.html"), "--list", folder.File("list.csv"), "--from",
                            "boss@firm.ru", "--server", Server().Smtp(), "--login", kLogin, "--subject", kSubject},
                           env),
            good ? kExitCompleted : kExitRemarks);
        // The printed summary gives the mailed count for the pass: 2 with the right password, 0
        // with the wrong one.
        EXPECT_NE(out.str().find(good ? "Из них отправлены по почте: 2" : "Из них отправлены по почте: 0"),
                  std::string::npos)
            << out.str();
        // With the wrong password the warning printed is the one for the login alone (flag false),
        // as in the failure test.
        EXPECT_NE(out.str().find("\n" + test_support::InTheClearWarning(Server().Smtp(), good) + "\n"),
                  std::string::npos)
            << out.str();
        const std::string log = ReadBytes(folder.File("log.txt"));
        // The password of the pass is absent from standard output, standard error and the log.
        for (const std::string& text : {out.str(), err.str(), log}) {
            EXPECT_EQ(text.find(password), std::string::npos) << text;
        }
    }
    // The two mails all come from the first pass; the wrong-password pass added none.
    EXPECT_EQ(Server().Mails().size(), 2u);
}

// larvesta-cli with a sender name and a text file: each mail opens with the
// text, in which, as in the subject, the number and the file name stand where
// the user asked for them; the envelope carries the bare address.
TEST_F(MailTest, TheCommandLineSendsTheTextFromItsFileBeforeTheAttachment) {
    StartServer();
    WriteBytes(folder.File("bill.html"), BillHtml({{"79160000001", true, {SampleRow(1)}}, {"79160000002", false, {}}}));
    WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n");
    // The text file starts with a UTF-8 byte order mark and uses {номер} and {файл} as places for
    // the number and the file name.
    WriteBytes(folder.File("text.txt"),
               "\xEF\xBB\xBFЗдравствуйте!\n\nДетализация по номеру {номер} - во вложении {файл}.\n");
    std::ostringstream out, err;
    CommandLineEnvironment env(out, err);
    env.readSetting = [](const std::string&) { return std::string(); };
    env.readEnvironment = OnlyPasswordSet(kPassword);
    env.runOptions.mail = options;
    const std::vector<std::string> arguments = {"--bill",      folder.File("bill.html"),
                                                "--list",      folder.File("list.csv"),
                                                "--from",      "Бухгалтерия ООО \"Ромашка\" <boss@firm.ru>",
                                                "--server",    Server().Smtp(),
                                                "--login",     kLogin,
                                                "--subject",   "Счёт за декабрь, номер {номер}",
                                                "--resend-all"};
    // The base arguments are kept unchanged, because the later runs reuse them without the text
    // file.
    std::vector<std::string> withFile = arguments;
    withFile.insert(withFile.end(), {"--text-file", folder.File("text.txt")});
    EXPECT_EQ(RunCommandLine(withFile, env), kExitCompleted) << err.str();

    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 2u);
    // Python reads the two .eml files the server stored, so the text and the display name are
    // checked as a real mail parser decodes them.
    QProcess reader;
    reader.start("/usr/bin/python3", {LARVESTA_READ_MAIL_SCRIPT, QString::fromStdString(Inbox().File("001.eml")),
                                      QString::fromStdString(Inbox().File("002.eml"))});
    // Waits up to 60 s; a nonzero exit fails with the script's error output.
    ASSERT_TRUE(reader.waitForFinished(60'000) && reader.exitCode() == 0)
        << reader.readAllStandardError().toStdString();
    const QJsonArray read = QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
    ASSERT_EQ(read.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const std::string number = "7916000000" + std::to_string(i + 1);
        SCOPED_TRACE(number);
        EXPECT_EQ(Text(mails[i]["mail_from"]), "boss@firm.ru");
        const QJsonObject mail = read[i].toObject();
        EXPECT_EQ(Text(mail["from_name"]), "Бухгалтерия ООО \"Ромашка\"");
        EXPECT_EQ(Text(mail["from_address"]), "boss@firm.ru");
        EXPECT_EQ(Text(mail["subject"]), "Счёт за декабрь, номер " + number);
        // No line of the stored mail is longer than 78 characters.
        EXPECT_LE(mail["longest_line"].toInt(), 78);
        const QJsonArray parts = mail["parts"].toArray();
        ASSERT_EQ(parts.size(), 2);
        EXPECT_EQ(Text(parts[0].toObject()["content_type"]), "text/plain");
        std::string text = Text(parts[0].toObject()["text"]);
        // Line breaks are turned into plain newlines before comparing. The mark at the file's
        // start must be gone, and the places filled in: for 79160000001 they read "79160000001"
        // and "79160000001.xls".
        for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
        EXPECT_EQ(text, "Здравствуйте!\n\nДетализация по номеру " + number + " - во вложении " + number + ".xls.\n");
        EXPECT_EQ(Text(parts[1].toObject()["filename"]), number + ".xls");
        EXPECT_EQ(QByteArray::fromBase64(parts[1].toObject()["data_base64"].toString().toLatin1()).toStdString(),
                  ReadBytes(folder.File(number + ".xls")));
    }

    // Without the option the stored text serves; an empty file name sends none.
    env.readSetting = [](const std::string& key) {
        return key == setting_key::kMailText ? std::string("Сохранённый текст") : std::string();
    };
    // With the same arguments, this run and the next each mail both subscribers again, four more
    // mails in all.
    EXPECT_EQ(RunCommandLine(arguments, env), kExitCompleted) << err.str();
    std::vector<std::string> withoutText = arguments;
    withoutText.insert(withoutText.end(), {"--text-file", ""});
    EXPECT_EQ(RunCommandLine(withoutText, env), kExitCompleted) << err.str();
    const auto later = Server().Mails();
    ASSERT_EQ(later.size(), 6u);
    // Mails 2 and 3 come from the run without the option and carry the stored text; mails 4 and 5,
    // from the run with an empty file name, carry none.
    for (std::size_t i = 2; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(later[i]["text_parts"].toInt(), i < 4 ? 1 : 0);
        if (i < 4) {
            // In these mails the text is the first part, ahead of the attachment.
            const QJsonObject text = later[i]["parts"].toArray()[0].toObject();
            EXPECT_EQ(QByteArray::fromBase64(text["data_base64"].toString().toLatin1()).toStdString(),
                      "Сохранённый текст");
        }
    }
}

}  // namespace
}  // namespace larvesta
