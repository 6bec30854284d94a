// Mail at a provider's pace, against real SMTP servers on 127.0.0.1: one
// session per run, a window that keeps handling events through every wait,
// pacing, retries of temporary failures, and mailing that stops when the
// server itself fails.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "cli/command_line.h"
#include "common/text.h"
#include "mail_test_server.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::BillHtml;
using testing::LogRecords;
using testing::MailTestServer;
using testing::ReadBytes;
using testing::RecordingFrontEnd;
using testing::SampleRow;
using testing::ScratchFolder;
using testing::Section;
using testing::WriteBytes;

using testing::kLogin;
using testing::kPassword;

using testing::Address;
using testing::Number;

class MailSessionTest : public ::testing::Test {
  protected:
    void StartServer(MailTestServer::Setup setup = {}) {
        setup.login = kLogin;
        setup.password = kPassword;
        server_ = std::make_unique<MailTestServer>(inbox.Path(), setup);
        ASSERT_TRUE(server_->Started()) << server_->Failure();
    }
    MailTestServer& Server() { return *server_; }

    // A bill of `count` subscribers, every one of them in the list, and no
    // journal of mails sent before.
    void WriteBill(int count) {
        (void)std::remove(folder.File("mail-journal.txt").c_str());
        std::vector<Section> sections;
        std::string list;
        for (int i = 1; i <= count; ++i) {
            sections.push_back({Number(i), i % 2 == 1, {SampleRow(i)}});
            list += Number(i) + ";" + Address(i) + "\r\n";
        }
        WriteBytes(folder.File("bill.html"), BillHtml(sections));
        WriteBytes(folder.File("list.csv"), list);
    }

    RunOutcome Run(const std::string& server, int mailsPerMinute = 0) {
        front.mailOn = true;
        RunRequest request{
            folder.File("bill.html"), folder.File("list.csv"), {"boss@firm.ru", server, kLogin, kPassword, "Счёт"}};
        request.mailPolicy.mailsPerMinute = mailsPerMinute;
        RunOptions runOptions;
        runOptions.mail = options;
        return ExecuteRun(request, front, runOptions);
    }

    // larvesta-cli with the mail fields given and `extra` arguments.
    int RunCommandLine(const std::string& server, std::vector<std::string> extra, std::string& printed,
                       const std::string& password = kPassword) {
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        env.readSetting = [](const std::string&) { return std::string(); };
        env.readEnvironment = [&](const std::string& name) -> std::optional<std::string> {
            if (name == "LARVESTA_SMTP_PASSWORD") return password;
            return std::nullopt;
        };
        env.runOptions.mail = options;
        std::vector<std::string> arguments = {"--bill",    folder.File("bill.html"),
                                              "--list",    folder.File("list.csv"),
                                              "--from",    "boss@firm.ru",
                                              "--server",  server,
                                              "--login",   kLogin,
                                              "--subject", "Счёт"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const int status = larvesta::RunCommandLine(arguments, env);
        printed = out.str() + err.str();
        return status;
    }

    std::vector<std::string> Records() const { return LogRecords(folder.File("log.txt")); }

    ScratchFolder folder;  // the bill's folder
    ScratchFolder inbox;   // what the server received
    // Short waits: retries after 0.1 s, a slowed-down pace of 0.2 s to 0.4 s.
    MailOptions options{5s, 5s, 50ms, {100ms, 100ms}, 200ms, 400ms};
    RecordingFrontEnd front;

  private:
    std::unique_ptr<MailTestServer> server_;
};

// A server that takes two seconds over its reply to the message: the window
// is given control at least every 200 ms all the while.
TEST_F(MailSessionTest, TheFrontEndKeepsItsTurnWhileTheServerHoldsItsReply) {
    StartServer({.holdDataSeconds = 2});  // the login is filled in by StartServer
    WriteBill(1);
    std::vector<Clock::time_point> yields;
    front.onYield = [&](RecordingFrontEnd& f) {
        if (f.statuses.back().find(" - отправка на ") != std::string::npos) yields.push_back(Clock::now());
    };
    const RunOutcome outcome = Run(Server().Smtp());

    EXPECT_EQ(outcome.counts.mailed, 1);
    ASSERT_GE(yields.size(), 2u);
    EXPECT_GE(yields.back() - yields.front(), 1900ms);
    Clock::duration longestGap{};
    for (std::size_t i = 1; i < yields.size(); ++i) longestGap = std::max(longestGap, yields[i] - yields[i - 1]);
    EXPECT_LT(longestGap, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count();
}

// The mails of a run go over one connection; where the server ends sessions
// after a number of mails, a new one is made without a word in the log.
TEST_F(MailSessionTest, MailsShareOneSessionAndANewOneIsMadeWhenTheServerEndsIt) {
    struct Case {
        const char* name;
        int closeAfter;
        bool closeSilently;
        int connections;
    };
    const Case cases[] = {
        {"a server that keeps the session", 0, false, 1},
        {"a server that answers 421 after three mails", 3, false, 4},
        {"a server that hangs up after three mails", 3, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder received;
        MailTestServer server(
            received.Path(),
            {.login = kLogin, .password = kPassword, .closeAfter = c.closeAfter, .closeSilently = c.closeSilently});
        ASSERT_TRUE(server.Started()) << server.Failure();
        WriteBill(10);
        front = RecordingFrontEnd();
        const RunOutcome outcome = Run(server.Smtp());

        EXPECT_EQ(outcome.counts.mailed, 10);
        const std::vector<std::string> records = Records();
        ASSERT_EQ(records.size(), 11u);
        // The server offers no STARTTLS: one warning, however many connections.
        EXPECT_EQ(records[0], testing::InTheClearWarning(server.Smtp()));
        for (int i = 1; i <= 10; ++i) EXPECT_EQ(records[i], Number(i) + " - " + Address(i) + " - отправлено");
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), 10u);
        for (int i = 1; i <= 10; ++i) {
            EXPECT_EQ(mails[i - 1]["rcpt_tos"].toArray(), QJsonArray({QString::fromStdString(Address(i))}));
        }
        EXPECT_EQ(server.Connections(), c.connections);
    }
}

// --rate 120: the starts of the mails are at least half a second apart, as
// the server sees them.
TEST_F(MailSessionTest, TheRateLimitKeepsMailsApart) {
    StartServer();
    WriteBill(6);
    std::string printed;
    EXPECT_EQ(RunCommandLine(Server().Smtp(), {"--rate", "120"}, printed), kExitCompleted) << printed;
    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 6u);
    for (std::size_t i = 1; i < mails.size(); ++i) {
        const double apart = mails[i]["mail_at"].toDouble() - mails[i - 1]["mail_at"].toDouble();
        // The server's clock sees the commands a little after the client sent
        // them; a few milliseconds of that may come off one interval.
        EXPECT_GE(apart, 0.49) << "between mails " << i << " and " << i + 1;
    }
}

// A stop asked for while the run waits for the next mail's turn ends the
// wait at once: the mail waiting for its turn is not sent.
TEST_F(MailSessionTest, StopDuringAPauseEndsTheRunAtOnce) {
    StartServer();
    WriteBill(3);
    bool pauseShown = false;
    front.onYield = [&](RecordingFrontEnd& f) {
        const std::string& status = f.statuses.back();
        if (status.rfind(Number(2) + " - пауза ", 0) == 0 && status.ends_with(" с: не более 2 писем в минуту")) {
            pauseShown = true;
            f.stop = true;
        }
    };
    const auto start = Clock::now();
    const RunOutcome outcome = Run(Server().Smtp(), 2);  // one mail every 30 s

    EXPECT_TRUE(pauseShown);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.counts.mailed, 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{testing::InTheClearWarning(Server().Smtp()),
                                                   Number(1) + " - " + Address(1) + " - отправлено"}));
    EXPECT_EQ(Server().Mails().size(), 1u);
}

// A temporary failure is tried again after a wait and, once through, logged
// once as sent.
TEST_F(MailSessionTest, TemporaryFailuresAreTriedAgain) {
    struct Case {
        const char* name;
        MailTestServer::Setup setup;
        int connections;
    };
    const Case cases[] = {
        {"the first RCPT for a recipient is answered 451",
         {.login = kLogin, .password = kPassword, .deferred = {Address(2)}},
         2},
        {"the first connection is greeted with 421 and closed",
         {.login = kLogin, .password = kPassword, .busyGreetings = 1},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder received;
        MailTestServer server(received.Path(), c.setup);
        ASSERT_TRUE(server.Started()) << server.Failure();
        WriteBill(3);
        front = RecordingFrontEnd();
        const RunOutcome outcome = Run(server.Smtp());

        EXPECT_EQ(outcome.counts.mailed, 3);
        std::vector<std::string> expected = {testing::InTheClearWarning(server.Smtp())};
        for (int i = 1; i <= 3; ++i) expected.push_back(Number(i) + " - " + Address(i) + " - отправлено");
        EXPECT_EQ(Records(), expected);
        EXPECT_EQ(server.Mails().size(), 3u);
        EXPECT_EQ(server.Connections(), c.connections);
        EXPECT_TRUE(std::any_of(front.statuses.begin(), front.statuses.end(), [](const std::string& s) {
            return s.find(" - повтор через 1 с: сервер временно не принимает письма (4") != std::string::npos;
        }));
    }
}

// A refused login, or no server at all, stops mailing after the first
// subscriber: the bill is still cut to its end, every later known subscriber
// is told why it got no mail, and the run ends within seconds.
TEST_F(MailSessionTest, AFailingServerStopsMailingAndTheRunGoesOn) {
    StartServer();
    struct Case {
        const char* name;
        std::string server;
        std::string password;
        std::string reasonStart;
        bool inTheClear;  // the login went out without TLS: the log opens with the warning
    };
    const Case cases[] = {
        {"the login is refused", Server().Smtp(), "wrong", "сервер отклонил логин или пароль (535 ", true},
        {"nothing listens on the port", Server().Closed(), kPassword,
         "не удалось подключиться к серверу 127.0.0.1:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBill(4);
        std::string printed;
        const auto start = Clock::now();
        const int status = RunCommandLine(c.server, {"--retry-waits", "0.2,0.2"}, printed, c.password);
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_NE(status, kExitUsage) << printed;

        std::vector<std::string> records = Records();
        if (c.inTheClear) {
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0], testing::InTheClearWarning(c.server));
            records.erase(records.begin());
        }
        ASSERT_EQ(records.size(), 4u);
        const std::string frame = Number(1) + " - " + Address(1) + " - ошибка. ";
        EXPECT_EQ(records[0].rfind(frame + c.reasonStart, 0), 0u) << records[0];
        for (int i = 2; i <= 4; ++i) {
            EXPECT_EQ(records[i - 1],
                      Number(i) + " - " + Address(i) + " - не отправлено: рассылка остановлена после ошибки сервера.");
            EXPECT_TRUE(testing::Exists(folder.File(Number(i) + ".xls")));
        }
        EXPECT_NE(printed.find("Рассылка остановлена после ошибки сервера: " + c.reasonStart), std::string::npos)
            << printed;
    }
    EXPECT_EQ(Server().Mails().size(), 0u);
}

// A long Cyrillic subscriber number: the attachment's name is folded into
// RFC 2231 continuations, no header line is over-long, and the name decodes
// back exactly.
TEST_F(MailSessionTest, ALongCyrillicNumberArrivesUnderItsOwnName) {
    StartServer();
    std::string number;
    for (int i = 0; i < 20; ++i) number += "Ж";  // 40 bytes
    WriteBytes(folder.File("bill.html"), BillHtml({{number, true, {SampleRow(1)}}}));
    WriteBytes(folder.File("list.csv"), Utf8ToCp1251(number) + ";a@firm.ru\r\n");
    const RunOutcome outcome = Run(Server().Smtp());

    EXPECT_EQ(outcome.counts.mailed, 1);
    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 1u);
    const QJsonObject part = mails[0]["parts"].toArray()[0].toObject();
    EXPECT_EQ(part["filename"].toString().toStdString(), number + ".xls");
    EXPECT_EQ(mails[0]["defects"].toArray(), QJsonArray());
    // The attachment's header lines, up to the empty line before its content.
    const std::string raw = ReadBytes(inbox.File("001.eml"));
    const std::size_t from = raw.find("Content-Type: application/vnd.ms-excel");
    ASSERT_NE(from, std::string::npos);
    const std::string partHeaders = raw.substr(from, raw.find("\r\n\r\n", from) - from);
    EXPECT_NE(partHeaders.find("filename*1*="), std::string::npos) << partHeaders;
    for (std::size_t at = 0; at < partHeaders.size();) {
        const std::size_t end = std::min(partHeaders.find("\r\n", at), partHeaders.size());
        EXPECT_LE(end - at, 78u) << partHeaders.substr(at, end - at);
        at = end + 2;
    }
}

}  // namespace
}  // namespace larvesta
