// TLS against real SMTP servers on 127.0.0.1, with certificates the test makes
// with openssl: certificates that must verify, a server trusted by its key
// only, and the warning for a server that offers no encryption.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "cli/command_line.h"
#include "core/setting_keys.h"
#include "mail_test_server.h"
#include "run/run.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

const std::string kFirm = "ООО Ромашка";
const std::string kStopped = " - не отправлено: рассылка остановлена после ошибки сервера.";

int Port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

std::string Question(const std::string& server, const std::string& key) {
    return "Сертификат сервера " + server + " не подтверждён. Отпечаток: " + key + " Доверять этому серверу?";
}

// The reason of the record of a certificate that did not verify, up to curl's own words.
std::string RejectedReason(const std::string& key) {
    return "не удалось проверить сертификат сервера \"CN=mail.test,O=" + kFirm + "\", отпечаток ключа " + key + " (";
}

class MailTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certificates.Made()) << certificates.Failure();
        WriteBytes(folder.File("bill.html"),
                   BillHtml({{"79160000001", true, {SampleRow(1)}}, {"79160000002", false, {}}}));
        WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n");
        options.connectTimeout = options.responseTimeout = 5s;
        options.retryWaits = {100ms};
        options.slowedIntervalLeast = options.slowedIntervalMost = 100ms;
        options.caFile = certificates.Trusted();
    }

    TestCertificates::Issued Issue(const std::string& name, const std::string& names, bool byTrusted) {
        TestCertificates::Issued issued = certificates.Issue(name, kFirm, names, byTrusted);
        EXPECT_TRUE(certificates.Made()) << certificates.Failure();
        return issued;
    }

    // A server speaking TLS with `issued` (by STARTTLS, or from the first
    // byte), or without TLS when `issued` is empty, keeping mail in `inbox`.
    static std::unique_ptr<MailTestServer> Start(const ScratchFolder& inbox, const TestCertificates::Issued& issued,
                                                 bool implicitTls = false) {
        MailTestServer::Setup setup{kLogin, kPassword};
        setup.tlsCertificate = issued.certificate;
        setup.tlsKey = issued.key;
        setup.implicitTls = implicitTls;
        auto server = std::make_unique<MailTestServer>(inbox.Path(), setup);
        EXPECT_TRUE(server->Started()) << server->Failure();
        return server;
    }

    // One run over the bill of two known subscribers, with `trust` as the
    // stored "TrustedServerKey". Each run mails afresh, not resuming from the
    // journal of the one before.
    RunOutcome Run(const std::string& server, const std::string& trust, RecordingFrontEnd& front) {
        (void)std::remove(folder.File("mail-journal.txt").c_str());
        front.mailOn = true;
        RunRequest request{
            folder.File("bill.html"), folder.File("list.csv"), {"boss@firm.ru", server, kLogin, kPassword, "Счёт"}};
        request.server = ParseMailServer(server, implicitTlsPort);
        request.mailPolicy.trustedServerKey = trust;
        RunOptions runOptions;
        runOptions.mail = options;
        return ExecuteRun(request, front, front.Controls(), runOptions);
    }

    std::vector<std::string> Records() const { return test_support::LogRecords(folder.File("log.txt")); }

    // Both subscribers' mails failed: the first with a certificate that did
    // not verify, holding `key`, the second not tried.
    void ExpectRejected(const RunOutcome& outcome, const std::string& key) const {
        const auto records = Records();
        ASSERT_EQ(records.size(), 2u);
        const std::string frame = "79160000001 - a@firm.ru - ошибка. ";
        EXPECT_EQ(records[0].rfind(frame + RejectedReason(key), 0), 0u) << records[0];
        EXPECT_EQ(records[0].back(), ')') << records[0];
        EXPECT_EQ(records[1], "79160000002 - b@firm.ru" + kStopped);
        EXPECT_EQ(outcome.counts.mailed, 0);
        EXPECT_EQ(outcome.mailingStoppedReason, records[0].substr(frame.size()));
        EXPECT_EQ(outcome.unencryptedWarning, "");
        EXPECT_EQ(ReadBytes(folder.File("log.txt")).find(kPassword), std::string::npos);
    }

    // Both mails arrived, encrypted, and the log says so and nothing else.
    void ExpectDelivered(const RunOutcome& outcome, const MailTestServer& server, std::size_t alreadyThere = 0) const {
        EXPECT_EQ(Records(), (std::vector<std::string>{"79160000001 - a@firm.ru - отправлено",
                                                       "79160000002 - b@firm.ru - отправлено"}));
        EXPECT_EQ(outcome.counts.mailed, 2);
        EXPECT_EQ(outcome.summaryKind, SummaryKind::Clean) << outcome.message;
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), alreadyThere + 2);
        for (const QJsonObject& mail : mails) EXPECT_TRUE(mail["encrypted"].toBool());
    }

    ScratchFolder certificateFolder;
    TestCertificates certificates{certificateFolder.Path()};
    ScratchFolder folder;  // the bill's
    MailOptions options;
    int implicitTlsPort = kImplicitTlsPort;  // where the test server starts TLS at once
};

// On port 465 (here: the port the test names as that of implicit TLS) and
// after STARTTLS, the chain and the host name must verify against the
// authorities; a failure is a failure of the server: no retry, mailing stops,
// and the user is asked once whether to trust the key.
TEST_F(MailTlsTest, TheServersCertificateMustVerify) {
    struct Case {
        const char* name;
        std::string names;  // the certificate's subjectAltName
        bool byTrusted;
        bool implicitTls;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"STARTTLS, a certificate of the trusted authority", "IP:127.0.0.1", true, false, true},
        {"TLS from the first byte, a certificate of the trusted authority", "IP:127.0.0.1", true, true, true},
        {"STARTTLS, a certificate of an unknown authority", "IP:127.0.0.1", false, false, false},
        {"TLS from the first byte, a certificate of an unknown authority", "IP:127.0.0.1", false, true, false},
        {"STARTTLS, the trusted authority's certificate for another host", "DNS:mail.elsewhere.test", true, false,
         false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificates::Issued issued = Issue("server" + std::to_string(++serial), c.names, c.byTrusted);
        ScratchFolder inbox;
        const auto server = Start(inbox, issued, c.implicitTls);
        if (!server->Started()) continue;
        implicitTlsPort = c.implicitTls ? Port(server->Smtp()) : kImplicitTlsPort;
        RecordingFrontEnd front;
        const RunOutcome outcome = Run(server->Smtp(), "", front);
        if (c.delivered) {
            ExpectDelivered(outcome, *server);
            EXPECT_TRUE(front.trustQuestions.empty());
        } else {
            ExpectRejected(outcome, issued.keyFingerprint);
            EXPECT_EQ(server->Mails().size(), 0u);
            EXPECT_EQ(front.trustQuestions, std::vector<std::string>{Question(server->Smtp(), issued.keyFingerprint)});
            EXPECT_TRUE(front.keptTrust.empty());
            EXPECT_NE(outcome.message.find("\rРассылка остановлена после ошибки сервера: " +
                                           RejectedReason(issued.keyFingerprint)),
                      std::string::npos)
                << outcome.message;
        }
    }
}

// A fingerprint the user trusts stands in for the authorities, for its own
// server (host and port) and for that exact key only.
TEST_F(MailTlsTest, AServerIsTrustedByItsKeyForThatServerAndThatKeyOnly) {
    const TestCertificates::Issued first = Issue("first", "IP:127.0.0.1", false);
    const TestCertificates::Issued second = Issue("second", "IP:127.0.0.1", false);
    ScratchFolder firstInbox, secondInbox;
    const auto server = Start(firstInbox, first);
    const auto other = Start(secondInbox, second);
    ASSERT_TRUE(server->Started() && other->Started());
    ASSERT_NE(first.keyFingerprint, second.keyFingerprint);
    const std::string trustFirst = server->Smtp() + " " + first.keyFingerprint;

    {
        SCOPED_TRACE("nothing trusted: the record gives the fingerprint");
        RecordingFrontEnd front;
        ExpectRejected(Run(server->Smtp(), "", front), first.keyFingerprint);
        EXPECT_EQ(front.trustQuestions, std::vector<std::string>{Question(server->Smtp(), first.keyFingerprint)});
        EXPECT_EQ(server->Mails().size(), 0u);
    }
    {
        SCOPED_TRACE("that fingerprint trusted for that server");
        RecordingFrontEnd front;
        ExpectDelivered(Run(server->Smtp(), trustFirst, front), *server);
        EXPECT_TRUE(front.trustQuestions.empty());
    }
    {
        SCOPED_TRACE("the same trust given for another server");
        RecordingFrontEnd front;
        ExpectRejected(Run(server->Smtp(), other->Smtp() + " " + first.keyFingerprint, front), first.keyFingerprint);
        EXPECT_EQ(front.trustQuestions.size(), 1u);
    }
    {
        SCOPED_TRACE("a server with a different key and the same trust");
        RecordingFrontEnd front;
        ExpectRejected(Run(other->Smtp(), other->Smtp() + " " + first.keyFingerprint, front), second.keyFingerprint);
        EXPECT_EQ(front.trustQuestions, std::vector<std::string>{Question(other->Smtp(), second.keyFingerprint)});
        EXPECT_EQ(other->Mails().size(), 0u);
    }
    {
        SCOPED_TRACE("the question left unanswered, and Stop pressed: the wait ends as a no");
        RecordingFrontEnd front;
        front.trustUnanswered = true;
        front.onQuestion = [](RecordingFrontEnd& f) { f.Stop(); };
        const RunOutcome stopped = Run(other->Smtp(), "", front);
        EXPECT_TRUE(stopped.stopped);
        EXPECT_EQ(front.trustQuestions.size(), 1u);
        EXPECT_TRUE(front.keptTrust.empty());
        EXPECT_EQ(other->Mails().size(), 0u);
    }
    {
        SCOPED_TRACE("the question answered yes: kept, and the mail tried again");
        RecordingFrontEnd front;
        front.trustAnswer = true;
        ExpectDelivered(Run(other->Smtp(), "", front), *other);
        EXPECT_EQ(front.trustQuestions, std::vector<std::string>{Question(other->Smtp(), second.keyFingerprint)});
        EXPECT_EQ(front.keptTrust, std::vector<std::string>{other->Smtp() + " " + second.keyFingerprint});
    }
    EXPECT_EQ(server->Mails().size(), 2u);
}

// A server without STARTTLS still gets the mail (relays on port 25), with one
// warning in the log, right after the header here, and in the summary.
TEST_F(MailTlsTest, MailToAServerWithoutEncryptionGoesOutWithAWarning) {
    ScratchFolder inbox;
    const auto server = Start(inbox, {});
    ASSERT_TRUE(server->Started());
    RecordingFrontEnd front;
    const RunOutcome outcome = Run(server->Smtp(), "", front);

    const std::string warning = test_support::InTheClearWarning(server->Smtp());
    EXPECT_EQ(Records(), (std::vector<std::string>{warning, "79160000001 - a@firm.ru - отправлено",
                                                   "79160000002 - b@firm.ru - отправлено"}));
    EXPECT_EQ(outcome.counts.mailed, 2);
    EXPECT_EQ(outcome.unencryptedWarning, warning);
    // A warning in the summary, not a remark: a relay without encryption is the firm's own choice.
    EXPECT_EQ(outcome.summaryKind, SummaryKind::Clean);
    EXPECT_EQ(outcome.message,
              "Файл \"bill.html\" успешно обработан.\r\rCоздано файлов: 2\rИз них отправлены по "
              "почте: 2\r" +
                  warning + "\r\rДля подробностей смотрите log.txt.");
    const auto mails = server->Mails();
    ASSERT_EQ(mails.size(), 2u);
    for (const QJsonObject& mail : mails) EXPECT_FALSE(mail["encrypted"].toBool());

    // A server trusted by its key must encrypt: nothing goes out in the clear.
    RecordingFrontEnd trusting;
    const RunOutcome refused =
        Run(server->Smtp(), server->Smtp() + " " + Issue("any", "IP:127.0.0.1", true).keyFingerprint, trusting);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rfind(
                  "79160000001 - a@firm.ru - ошибка. не удалось установить шифрованное соединение с сервером", 0),
              0u)
        << records[0];
    EXPECT_EQ(refused.unencryptedWarning, "");
    EXPECT_EQ(server->Mails().size(), 2u);
}

// larvesta-cli asks nothing: it trusts a key given with --trust-server-key, or
// the one the window stored for that server.
TEST_F(MailTlsTest, TheCommandLineTrustsAKeyGivenOrStored) {
    const TestCertificates::Issued issued = Issue("server", "IP:127.0.0.1", false);
    ScratchFolder inbox;
    const auto server = Start(inbox, issued);
    ASSERT_TRUE(server->Started());
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string stored;
        int status;
        std::size_t mails;  // on the server after the case
    };
    const std::vector<Case> cases = {
        {"nothing trusted", {}, "", kExitRemarks, 0},
        {"the key given", {"--trust-server-key", issued.keyFingerprint}, "", kExitCompleted, 2},
        {"the key stored for this server", {}, server->Smtp() + " " + issued.keyFingerprint, kExitCompleted, 4},
        {"a key given wins over the stored one",
         {"--trust-server-key", issued.keyFingerprint},
         server->Smtp() + " sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
         kExitCompleted,
         6},
        {"a malformed key", {"--trust-server-key", "sha256//abc"}, "", kExitUsage, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)std::remove(folder.File("mail-journal.txt").c_str());  // each case mails afresh
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        env.readSetting = [&](const std::string& key) {
            return key == setting_key::kTrustedServerKey ? c.stored : std::string();
        };
        env.readEnvironment = OnlyPasswordSet(kPassword);
        env.runOptions.mail = options;
        std::vector<std::string> arguments = {"--bill",    folder.File("bill.html"),
                                              "--list",    folder.File("list.csv"),
                                              "--from",    "boss@firm.ru",
                                              "--server",  server->Smtp(),
                                              "--login",   kLogin,
                                              "--subject", "Счёт"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(RunCommandLine(arguments, env), c.status) << out.str() << err.str();
        EXPECT_EQ(server->Mails().size(), c.mails);
        if (c.status == kExitRemarks) {
            EXPECT_NE(
                out.str().find("\nРассылка остановлена после ошибки сервера: " + RejectedReason(issued.keyFingerprint)),
                std::string::npos)
                << out.str();
        }
        if (c.status == kExitUsage) {
            EXPECT_NE(err.str().find("--trust-server-key: нужен отпечаток ключа вида sha256//"), std::string::npos)
                << err.str();
        }
    }
}

// What --trust-server-key and the stored setting accept: exactly one SHA-256
// fingerprint as libcurl pins it.
TEST(KeyFingerprint, OnlyOneSha256InBase64IsAKey) {
    const std::string key = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const std::vector<std::pair<std::string, bool>> cases = {
        {key, true},
        {"sha256//" + std::string(42, '/') + "w=", true},
        {key.substr(0, key.size() - 1), false},                           // no padding
        {"SHA256//" + key.substr(8), false},                              // the prefix as libcurl writes it only
        {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=", false},  // bits beyond the 32 bytes
        {"sha256//47DEQpj8HBSa-_TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", false},  // base64url
        {key + ";" + key, false},                                         // two pins
        {"sha256//" + std::string(44, 'A'), false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsKeyFingerprint(text), valid) << text;
}

}  // namespace
}  // namespace larvesta
