// Mail at a provider's pace, against real SMTP servers on 127.0.0.1: one
// session per run, a window that keeps handling events through every wait,
// pacing, retries of temporary failures, and mailing that stops when the
// server itself fails.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cli/command_line.h"
#include "core/setting_keys.h"
#include "core/text.h"
#include "mail_test_server.h"
#include "run/run.h"
#include "run/run_thread.h"
#include "test_support.h"

namespace larvesta {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace test_support;

class MailSessionTest : public MailServerFixture {
  protected:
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

    // Starts a new server with `setup` and mails a fresh bill of `count`
    // subscribers through it, the front end fresh too.
    RunOutcome RunOnNewServer(MailTestServer::Setup setup, int count) {
        StartServer(std::move(setup));
        WriteBill(count);
        front.Reset();
        return Run(Server().Smtp());
    }

    RunOutcome Run(const std::string& server, int mailsPerMinute = 0) {
        front.mailOn = true;
        RunRequest request{
            folder.File("bill.html"), folder.File("list.csv"), {"boss@firm.ru", server, kLogin, kPassword, "Счёт"}};
        request.mailPolicy.mailsPerMinute = mailsPerMinute;
        RunOptions runOptions;
        runOptions.mail = options;
        return ExecuteRun(request, front, front.Controls(), runOptions);
    }

    // larvesta-cli with the mail fields given and `extra` arguments.
    int RunCommandLine(const std::string& server, std::vector<std::string> extra, std::string& printed,
                       const std::string& password = kPassword) {
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        env.readSetting = [this](const std::string& key) { return settings[key]; };
        env.readEnvironment = OnlyPasswordSet(password);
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
    // The records without the warnings about text in the clear.
    std::vector<std::string> MailRecords() const {
        std::vector<std::string> records = Records();
        std::erase_if(records, [](const std::string& r) { return r.rfind("Внимание: ", 0) == 0; });
        return records;
    }

    // The mail records of a run over three subscribers whose first mail
    // failed for `firstReason` (empty: it was sent) and whose others were sent.
    static std::vector<std::string> RecordsOfThree(const std::string& firstReason) {
        const std::string first = Number(1) + " - " + Address(1) + " - ";
        return {first + (firstReason.empty() ? "отправлено" : "ошибка. " + firstReason),
                Number(2) + " - " + Address(2) + " - отправлено", Number(3) + " - " + Address(3) + " - отправлено"};
    }

    ScratchFolder folder;                         // the bill's folder
    std::map<std::string, std::string> settings;  // the window's stored settings
    // Short waits: retries after 0.1 s, a slowed-down pace of 0.2 s to 0.4 s.
    MailOptions options{5s, 5s, 50ms, {100ms, 100ms}, 200ms, 400ms};
    RecordingFrontEnd front;
};

// A server that takes two seconds over its reply to the message: the run
// waits for it on its own thread, and the front end's thread, which only
// watches for the run's end, has its turn at least every 200 ms all the while.
TEST_F(MailSessionTest, TheFrontEndKeepsItsTurnWhileTheServerHoldsItsReply) {
    StartServer({.holdDataSeconds = 2});  // the login is filled in by StartServer
    WriteBill(1);
    std::atomic<bool> sending{false};
    front.onStatus = [&](RecordingFrontEnd& f) {
        sending = f.statuses.back().find(" - отправка на ") != std::string::npos;
    };
    const RunRequest request{folder.File("bill.html"),
                             folder.File("list.csv"),
                             {"boss@firm.ru", Server().Smtp(), kLogin, kPassword, "Счёт"}};
    RunOptions runOptions;
    runOptions.mail = options;
    RunThread run(request, front, runOptions, true);
    run.Start();
    std::vector<Clock::time_point> yields;  // the front end's turns while the mail is under way
    while (!run.Ended(20ms)) {
        if (sending) yields.push_back(Clock::now());
    }
    const RunOutcome outcome = run.Outcome();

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
        const RunOutcome outcome = RunOnNewServer({.closeAfter = c.closeAfter, .closeSilently = c.closeSilently}, 10);

        EXPECT_EQ(outcome.counts.mailed, 10);
        const std::vector<std::string> records = Records();
        ASSERT_EQ(records.size(), 11u);
        // The server offers no STARTTLS: one warning, however many connections.
        EXPECT_EQ(records[0], test_support::InTheClearWarning(Server().Smtp()));
        for (int i = 1; i <= 10; ++i) EXPECT_EQ(records[i], Number(i) + " - " + Address(i) + " - отправлено");
        const auto mails = Server().Mails();
        ASSERT_EQ(mails.size(), 10u);
        for (int i = 1; i <= 10; ++i) {
            EXPECT_EQ(mails[i - 1]["rcpt_tos"].toArray(), QJsonArray({QString::fromStdString(Address(i))}));
        }
        EXPECT_EQ(Server().Connections(), c.connections);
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
        // them; on a loaded machine tens of milliseconds of that may come off
        // one interval. Without pacing the mails would be milliseconds apart.
        EXPECT_GE(apart, 0.45) << "between mails " << i << " and " << i + 1;
    }
}

// The stored limit counts with the spaces that may surround it, as the
// window counts it.
TEST_F(MailSessionTest, TheStoredRateLimitWithSpacesKeepsMailsApart) {
    StartServer();
    WriteBill(3);
    settings[setting_key::kMailsPerMinute] = " 120 ";
    std::string printed;
    EXPECT_EQ(RunCommandLine(Server().Smtp(), {}, printed), kExitCompleted) << printed;
    const auto mails = Server().Mails();
    ASSERT_EQ(mails.size(), 3u);
    for (std::size_t i = 1; i < mails.size(); ++i) {
        EXPECT_GE(mails[i]["mail_at"].toDouble() - mails[i - 1]["mail_at"].toDouble(), 0.49)
            << "between mails " << i << " and " << i + 1;
    }
}

// A stop asked for while the run waits for the next mail's turn ends the
// wait at once: the mail waiting for its turn is not sent.
TEST_F(MailSessionTest, StopDuringAPauseEndsTheRunAtOnce) {
    StartServer();
    WriteBill(3);
    bool pauseShown = false;
    front.onStatus = [&](RecordingFrontEnd& f) {
        const std::string& status = f.statuses.back();
        if (status.rfind(Number(2) + " - пауза ", 0) == 0 && status.ends_with(" с: не более 2 писем в минуту")) {
            pauseShown = true;
            f.Stop();
        }
    };
    const auto start = Clock::now();
    const RunOutcome outcome = Run(Server().Smtp(), 2);  // one mail every 30 s

    EXPECT_TRUE(pauseShown);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.counts.mailed, 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{test_support::InTheClearWarning(Server().Smtp()),
                                                   Number(1) + " - " + Address(1) + " - отправлено",
                                                   "Обработка остановлена пользователем."}));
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
        {"the first RCPT for a recipient is answered 451", {.deferred = {Address(2)}}, 2},
        {"the first connection is greeted with 421 and closed", {.busyGreetings = 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome outcome = RunOnNewServer(c.setup, 3);

        EXPECT_EQ(outcome.counts.mailed, 3);
        std::vector<std::string> expected = {test_support::InTheClearWarning(Server().Smtp())};
        for (int i = 1; i <= 3; ++i) expected.push_back(Number(i) + " - " + Address(i) + " - отправлено");
        EXPECT_EQ(Records(), expected);
        EXPECT_EQ(Server().Mails().size(), 3u);
        EXPECT_EQ(Server().Connections(), c.connections);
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
            EXPECT_EQ(records[0], test_support::InTheClearWarning(c.server, false));
            records.erase(records.begin());
        }
        ASSERT_EQ(records.size(), 4u);
        const std::string frame = Number(1) + " - " + Address(1) + " - ошибка. ";
        EXPECT_EQ(records[0].rfind(frame + c.reasonStart, 0), 0u) << records[0];
        for (int i = 2; i <= 4; ++i) {
            EXPECT_EQ(records[i - 1],
                      Number(i) + " - " + Address(i) + " - не отправлено: рассылка остановлена после ошибки сервера.");
            EXPECT_TRUE(test_support::Exists(folder.File(Number(i) + ".xls")));
        }
        EXPECT_NE(printed.find("Рассылка остановлена после ошибки сервера: " + c.reasonStart), std::string::npos)
            << printed;
    }
    EXPECT_EQ(Server().Mails().size(), 0u);
}

// How many of the mails the server holds went to `address`.
int MailsTo(const MailTestServer& server, const std::string& address) {
    const auto mails = server.Mails();
    return static_cast<int>(std::count_if(mails.begin(), mails.end(), [&](const QJsonObject& mail) {
        return mail["rcpt_tos"].toArray() == QJsonArray({QString::fromStdString(address)});
    }));
}

// Waits up to `limit` for the server to hold `count` mails (one it took after a long hold).
void AwaitMails(const MailTestServer& server, std::size_t count, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (server.Mails().size() < count && Clock::now() < until) std::this_thread::sleep_for(50ms);
}

// The reply to the end of a message is awaited for longer than the other
// replies. A message whose end went out without a reply may have reached the
// server: it is recorded so, not sent again in the run (nor journaled, so a
// later run sends it), and the next subscriber goes over a new connection,
// opened only once the old one is closed.
TEST_F(MailSessionTest, AMessageLeftWithoutAReplyIsRecordedAndNotSentAgain) {
    const std::string unanswered = "ответ сервера на письмо не получен, письмо могло быть доставлено: ";
    struct Case {
        const char* name;
        MailTestServer::Setup setup;
        std::string firstReason;  // empty: mailed
        int firstKept;            // the server kept the first message
        int connections;
    };
    const Case cases[] = {
        {"a reply later than other replies may come, within its own limit",
         {.holdDataSeconds = 2, .holdMail = 1},
         "",
         1,
         1},
        // The test server drops a message whose connection is gone.
        {"no reply within the limit",
         {.holdDataSeconds = 4, .holdMail = 1},
         unanswered + "сервер не ответил за 3 с",
         0,
         2},
        {"the server hangs up after the message",
         {.hangUpAfterMessage = 1},
         unanswered + "соединение с сервером прервано",
         1,
         2},
    };
    options.responseTimeout = 1s;
    options.messageReplyTimeout = 3s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome outcome = RunOnNewServer(c.setup, 3);

        EXPECT_EQ(MailRecords(), RecordsOfThree(c.firstReason));
        EXPECT_EQ(outcome.counts.mailed, c.firstReason.empty() ? 3 : 2);
        AwaitMails(Server(), 2 + c.firstKept, 5s);
        EXPECT_EQ(MailsTo(Server(), Address(1)), c.firstKept);
        for (int i = 2; i <= 3; ++i) EXPECT_EQ(MailsTo(Server(), Address(i)), 1) << Address(i);
        EXPECT_EQ(Server().Connections(), c.connections);
        EXPECT_EQ(Server().MostOpenAtOnce(), 1);
        if (c.firstReason.empty()) continue;
        EXPECT_NE(outcome.message.find("Не отправлены из-за ошибок: 1"), std::string::npos) << outcome.message;

        // A later run sends that one mail again, and only it.
        (void)Run(Server().Smtp());
        EXPECT_EQ(MailsTo(Server(), Address(1)), c.firstKept + 1);
        EXPECT_EQ(Server().Mails().size(), static_cast<std::size_t>(3 + c.firstKept));
    }
}

// A stop asked for while the server holds its reply to a message ends the
// wait at once; the mail may have arrived, and its record says so.
TEST_F(MailSessionTest, StopEndsTheWaitForTheReplyToAMessage) {
    StartServer({.holdDataSeconds = 8, .holdMail = 1});
    WriteBill(2);
    options.messageReplyTimeout = 20s;
    options.replyWaitShownAfter = 1s;
    Clock::time_point stoppedAt{};
    // The status line counts the wait from replyWaitShownAfter on: by then the server holds.
    front.onStatus = [&](RecordingFrontEnd& f) {
        if (!f.stopSource.stop_requested() && Server().Holding()) {
            f.Stop();
            stoppedAt = Clock::now();
        }
    };
    const RunOutcome outcome = Run(Server().Smtp());

    ASSERT_NE(stoppedAt, Clock::time_point{});
    EXPECT_LT(Clock::now() - stoppedAt, 3s);
    EXPECT_TRUE(outcome.stopped);
    const std::vector<std::string> records = MailRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], Number(1) + " - " + Address(1) +
                              " - ошибка. ответ сервера на письмо не получен, письмо могло быть доставлено: "
                              "отправка остановлена пользователем");
    EXPECT_EQ(MailsTo(Server(), Address(2)), 0);
}

// While a reply is awaited, the status line says so after a while and counts the seconds up.
TEST_F(MailSessionTest, TheStatusLineCountsTheWaitForAReply) {
    StartServer({.holdDataSeconds = 2.5, .holdMail = 1});
    WriteBill(1);
    options.replyWaitShownAfter = 1s;
    const RunOutcome outcome = Run(Server().Smtp());

    EXPECT_EQ(outcome.counts.mailed, 1);
    std::vector<std::string> waits;
    std::copy_if(front.statuses.begin(), front.statuses.end(), std::back_inserter(waits),
                 [](const std::string& s) { return s.find("ожидание") != std::string::npos; });
    EXPECT_EQ(waits, (std::vector<std::string>{Number(1) + " - ожидание ответа сервера, 1 с",
                                               Number(1) + " - ожидание ответа сервера, 2 с"}));
}

// A refusal of one mail costs that mail only: the session goes on wherever
// the server keeps it, and a new connection is opened only once the old one
// is closed. A message too big for the server is called so, wherever it is
// refused.
TEST_F(MailSessionTest, ARefusedMailCostsOnlyThatMail) {
    struct Case {
        const char* name;
        std::string answer;
        std::string firstReason;  // empty: mailed at the second attempt
        int connections;
    };
    const Case cases[] = {
        {"the end of the message refused", "data:1:550 5.7.1 Message content rejected",
         "сервер не принял письмо (550 5.7.1 Message content rejected)", 1},
        // A server's control characters show as \xNN, as any outside text does.
        {"the end of the message refused in words with control characters", "data:1:550 5.7.1 Bad\x1b[2Jcontent\there",
         "сервер не принял письмо (550 5.7.1 Bad\\x1B[2Jcontent\\x09here)", 1},
        {"the end of the message deferred once", "data:1:451 4.3.0 Try again later", "", 1},
        {"the message too big at its end", "data:1:552 5.3.4 Message size exceeds fixed limit",
         "письмо больше, чем принимает сервер (552 5.3.4 Message size exceeds fixed limit)", 1},
        // curl itself closes the connection after a refused MAIL or RCPT.
        {"the recipient refused", "rcpt:1:550 5.1.1 User unknown",
         "сервер отклонил адрес получателя (550 5.1.1 User unknown)", 2},
        {"the message too big for MAIL FROM and its SIZE", "mail:1:552 5.3.4 Message size exceeds fixed limit",
         "письмо больше, чем принимает сервер (552 5.3.4 Message size exceeds fixed limit)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome outcome = RunOnNewServer({.answers = {c.answer}}, 3);

        EXPECT_EQ(MailRecords(), RecordsOfThree(c.firstReason));
        EXPECT_EQ(MailsTo(Server(), Address(1)), c.firstReason.empty() ? 1 : 0);
        EXPECT_EQ(Server().Connections(), c.connections);
        EXPECT_EQ(Server().MostOpenAtOnce(), 1);
    }
}

// A server that refuses three mails in a row for now, at every attempt, for
// the sender or the session (a quota reached: at MAIL, a 421, a 4.7.x code)
// ends the mailing as a failing server does; two in a row do not, nor three
// deferrals that concern their recipients (full mailboxes) or their messages.
TEST_F(MailSessionTest, ThreeMailsInARowRefusedForNowStopMailing) {
    // `reply` to every attempt (three each) at the first `mails` mails, "{to}" standing for the mail's address.
    const auto firstMails = [](const std::string& phase, int mails, const std::string& reply) {
        std::vector<std::string> answers;
        for (int attempt = 1; attempt <= 3 * mails; ++attempt) {
            std::string text = reply;
            if (const auto at = text.find("{to}"); at != std::string::npos)
                text.replace(at, 4, Address((attempt - 1) / 3 + 1));
            answers.push_back(phase + ":" + std::to_string(attempt) + ":" + text);
        }
        return answers;
    };
    const std::string full = "451 4.2.2 <{to}>: Recipient address rejected: mailbox full";
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::string reply;  // to the refused mails, "{to}" standing for the address
        int refused;        // the first subscribers refused; the rest mailed or stopped
        bool stops;
    };
    const Case cases[] = {
        {"every mail refused for now",
         {"mail:0:451 4.7.1 Daily sending quota exceeded"},
         "451 4.7.1 Daily sending quota exceeded",
         3,
         true},
        {"two mails refused for now, then the server takes them",
         firstMails("mail", 2, "451 4.7.1 Daily sending quota exceeded"), "451 4.7.1 Daily sending quota exceeded", 2,
         false},
        {"MAIL FROM refused for now without a policy code",
         {"mail:0:451 4.3.0 Temporary lookup failure"},
         "451 4.3.0 Temporary lookup failure",
         3,
         true},
        {"the session closed with 421 at RCPT",
         {"rcpt:0:421 4.4.2 mail.test Error: timeout exceeded"},
         "421 4.4.2 mail.test Error: timeout exceeded",
         3,
         true},
        {"the message refused for now by a policy code",
         {"data:0:451 4.7.1 Sending rate limit exceeded"},
         "451 4.7.1 Sending rate limit exceeded",
         3,
         true},
        {"three full mailboxes in a row", firstMails("rcpt", 3, full), full, 3, false},
        {"three recipients greylisted with a policy code",
         firstMails("rcpt", 3, "450 4.7.1 <{to}>: Recipient address rejected: Greylisted"),
         "450 4.7.1 <{to}>: Recipient address rejected: Greylisted", 3, false},
        {"a full mailbox named at the end of the message", firstMails("data", 3, "452 4.2.2 <{to}>: mailbox full"),
         "452 4.2.2 <{to}>: mailbox full", 3, false},
        {"every message refused for now for a reason of its own",
         {"data:0:451 4.3.0 Error: queue file write error"},
         "451 4.3.0 Error: queue file write error",
         5,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome outcome = RunOnNewServer({.answers = c.answers}, 5);

        std::vector<std::string> expected;
        std::string lastReason;
        for (int i = 1; i <= 5; ++i) {
            const std::string frame = Number(i) + " - " + Address(i) + " - ";
            std::string reply = c.reply;
            if (const auto at = reply.find("{to}"); at != std::string::npos) reply.replace(at, 4, Address(i));
            if (i <= c.refused) lastReason = "сервер временно не принимает письма (" + reply + ")";
            expected.push_back(i <= c.refused ? frame + "ошибка. " + lastReason
                               : c.stops ? frame + "не отправлено: рассылка остановлена после ошибки сервера."
                                         : frame + "отправлено");
        }
        EXPECT_EQ(MailRecords(), expected);
        EXPECT_EQ(outcome.mailingStoppedReason, c.stops ? lastReason : "");
        EXPECT_EQ(Server().Mails().size(), c.stops ? 0u : static_cast<std::size_t>(5 - c.refused));
    }
}

// The slowing after a temporary failure: the interval doubles within its
// bounds at each mail deferred, halves at each mail taken at once, and is the
// set pace again once the half is below the least slowed interval.
TEST(MailPaceTest, TheSlowedIntervalEasesBackToThePace) {
    MailOptions options;
    options.slowedIntervalLeast = 2s;
    options.slowedIntervalMost = 60s;
    struct Case {
        const char* name;
        Clock::duration pacing;
        std::string outcomes;  // D: a mail deferred, A: a mail taken at once
        std::vector<Clock::duration> intervals;
    };
    const Case cases[] = {
        {"no limit", 0s, "DDDAAAA", {2s, 4s, 8s, 4s, 2s, 0s, 0s}},
        {"a limit slower than the least slowing", 6s, "DDAAA", {12s, 24s, 12s, 6s, 6s}},
        {"a limit between", 1s, "DAD", {2s, 1s, 2s}},
        {"the most slowing", 0s, "DDDDDDDA", {2s, 4s, 8s, 16s, 32s, 60s, 60s, 30s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::duration interval = c.pacing;
        std::vector<Clock::duration> intervals;
        for (const char outcome : c.outcomes) {
            interval = outcome == 'D' ? SlowedInterval(interval, c.pacing, options)
                                      : EasedInterval(interval, c.pacing, options);
            intervals.push_back(interval);
        }
        EXPECT_EQ(intervals, c.intervals);
    }
}

// A mail deferred once slows the next one down; the mails the server then
// takes at once bring the run back to its pace (here: none), so the pause
// comes only before the next mail.
TEST_F(MailSessionTest, TheSlowingEndsOnceTheServerTakesMailsAgain) {
    options.slowedIntervalLeast = 1s;
    options.slowedIntervalMost = 4s;
    const RunOutcome outcome = RunOnNewServer({.deferred = {Address(1)}}, 5);

    EXPECT_EQ(outcome.counts.mailed, 5);
    std::set<std::string> paused;
    for (const std::string& status : front.statuses) {
        if (status.find(" - пауза ") != std::string::npos) paused.insert(status.substr(0, status.find(" - ")));
    }
    EXPECT_EQ(paused, std::set<std::string>{Number(2)});
}

// A server that repeats the AUTH exchange in its refusal: neither the
// password nor the lines that carry it reach the log or the summary.
// A second process rewrites the bill in place (`cp`) as the third mail of a
// paced run goes out. The subscribers whose sections were read before it get
// their own rows, nothing of the new bill is mailed, and the run stops with
// its record; the next run over the bill resumes from the journal, mailing
// nobody twice.
TEST_F(MailSessionTest, ABillRewrittenByAnotherProcessStopsTheRunAndTheNextResumes) {
    StartServer();
    constexpr int kCount = 20;
    std::vector<Section> sections;
    std::vector<Section> nextMonth;
    std::string list;
    for (int i = 1; i <= kCount; ++i) {
        sections.push_back({Number(i), true, {SampleRow(i), SampleRow(i + 1)}});
        nextMonth.push_back({Number(i), true, {SampleRow(i + 40)}});
        list += Number(i) + ";" + Address(i) + "\r\n";
    }
    const std::string bill = BillHtml(sections);
    WriteBytes(folder.File("bill.html"), bill);
    WriteBytes(folder.File("next-month.html"), BillHtml(nextMonth));
    WriteBytes(folder.File("list.csv"), list);
    int sending = 0;
    bool copied = false;
    front.onStatus = [&](RecordingFrontEnd& f) {
        if (f.statuses.back().find(" - отправка на ") == std::string::npos || ++sending != 3) return;
        const std::string command = "cp '" + folder.File("next-month.html") + "' '" + folder.File("bill.html") + "'";
        copied = std::system(command.c_str()) == 0;
    };
    const auto run = [&] {
        front.mailOn = true;
        RunRequest request{folder.File("bill.html"),
                           folder.File("list.csv"),
                           {"boss@firm.ru", Server().Smtp(), kLogin, kPassword, "Счёт"}};
        request.mailPolicy.mailsPerMinute = 1200;
        RunOptions runOptions;
        runOptions.mail = options;
        // Small chunks, so the bill is still being read while mail goes out.
        runOptions.scan.chunkSize = 512;
        return ExecuteRun(request, front, front.Controls(), runOptions);
    };
    // The mails the server holds each went to its own subscriber, once, with its own rows.
    const auto checkMails = [&] {
        std::set<std::string> seen;
        for (const QJsonObject& mail : Server().Mails()) {
            const std::string to = mail["rcpt_tos"].toArray()[0].toString().toStdString();
            EXPECT_TRUE(seen.insert(to).second) << to << " mailed twice";
            const int i = std::stoi(to.substr(1, to.find('@') - 1));
            if (i < 1 || i > kCount) {
                ADD_FAILURE() << "a mail to " << to;
                continue;
            }
            const QJsonArray parts = mail["parts"].toArray();
            if (parts.isEmpty()) {
                ADD_FAILURE() << "no parts in the mail to " << to;
                continue;
            }
            EXPECT_EQ(
                QByteArray::fromBase64(parts.last().toObject()["data_base64"].toString().toLatin1()).toStdString(),
                ExpectedFile(sections[static_cast<std::size_t>(i - 1)]))
                << to;
        }
        return seen.size();
    };

    const RunOutcome first = run();
    ASSERT_TRUE(copied);
    EXPECT_TRUE(first.counts.billChanged);
    EXPECT_GE(first.counts.mailed, 3);
    EXPECT_LT(first.counts.mailed, kCount);
    EXPECT_EQ(checkMails(), static_cast<std::size_t>(first.counts.mailed));
    const std::string changed = "Счёт \"bill.html\" изменился во время обработки; обработка остановлена.";
    ASSERT_FALSE(Records().empty());
    EXPECT_EQ(Records().back(), changed);
    ASSERT_EQ(front.summaries.size(), 1u);
    EXPECT_NE(front.summaries[0].find(changed), std::string::npos);
    EXPECT_EQ(first.summaryKind, SummaryKind::WithRemarks);

    // The bill downloaded again: the rest are mailed, those mailed before are not.
    WriteBytes(folder.File("bill.html"), bill);
    front.Reset();
    const RunOutcome second = run();
    EXPECT_FALSE(second.counts.billChanged);
    EXPECT_EQ(second.counts.skipped, first.counts.mailed);
    EXPECT_EQ(second.counts.mailed, kCount - first.counts.mailed);
    EXPECT_EQ(checkMails(), static_cast<std::size_t>(kCount));
}

TEST_F(MailSessionTest, TheServersEchoOfTheLoginIsMasked) {
    const auto base64 = [](const std::string& bytes) {
        return QByteArray::fromStdString(bytes).toBase64().toStdString();
    };
    const std::string login = kLogin, password = kPassword, nul(1, '\0');
    const std::vector<std::string> secrets = {password, base64(password), base64(nul + login + nul + password),
                                              base64(login + nul + login + nul + password)};
    for (const char* mechanism : {"LOGIN", "PLAIN"}) {
        SCOPED_TRACE(mechanism);
        StartServer({.echoAuth = true, .authMechanism = mechanism});
        WriteBill(2);
        std::string printed;
        (void)RunCommandLine(Server().Smtp(), {}, printed);

        const std::vector<std::string> records = MailRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records[0].find("(535 5.7.8 Bad credentials: "), std::string::npos) << records[0];
        const std::string log = Cp1251ToUtf8(ReadBytes(folder.File("log.txt")));
        for (const std::string& secret : secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
            EXPECT_EQ(printed.find(secret), std::string::npos) << secret << "\n" << printed;
        }
    }
}

// A reply line longer than curl takes is judged by its code where that can be read.
TEST_F(MailSessionTest, AnOverlongReplyIsJudgedByItsCode) {
    struct Case {
        const char* name;
        MailTestServer::Setup setup;
        std::string firstRecordStart;
        int mailed;
    };
    const Case cases[] = {
        {"an overlong refusal of the recipient",
         {.answers = {"rcpt:1:550 5.1.1 {pad}"}},
         Number(1) + " - " + Address(1) + " - ошибка. сервер отклонил адрес получателя (550 5.1.1 xxx",
         2},
        {"an overlong refusal of the message",
         {.answers = {"data:1:550 5.7.1 {pad}"}},
         Number(1) + " - " + Address(1) + " - ошибка. сервер не принял письмо (550 5.7.1 xxx",
         2},
        {"an overlong line in the greeting's EHLO reply",
         {.longEhloLine = 20000},
         Number(1) + " - " + Address(1) + " - отправлено",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome outcome = RunOnNewServer(c.setup, 3);

        const std::vector<std::string> records = MailRecords();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].rfind(c.firstRecordStart, 0), 0u) << records[0];
        EXPECT_EQ(outcome.counts.mailed, c.mailed);
        EXPECT_EQ(Server().Mails().size(), static_cast<std::size_t>(c.mailed));
    }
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
    const std::string raw = ReadBytes(Inbox().File("001.eml"));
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
