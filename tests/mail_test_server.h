// The SMTP servers of smtp_server.py, run as a child process for one test,
// and certificates for them made with openssl.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QJsonObject>
#include <memory>
#include <string>
#include <vector>

#include "python_child.h"
#include "test_support.h"

namespace larvesta::test_support {

// The account the tests log in with wherever a server asks for one.
inline constexpr const char* kLogin = "buh";
inline constexpr const char* kPassword = "s3cr3t-Pw_42";

class MailTestServer {
  public:
    struct Setup {
        std::string login{};
        std::string password{};
        std::vector<std::string> refused{};  // recipients answered with 550
        // Like a busy provider (see smtp_server.py):
        double holdDataSeconds = 0;           // the reply to each message comes this late...
        int holdMail = 0;                     // ...or only to this one (counted from 1)
        int closeAfter = 0;                   // sessions end after this many mails...
        bool closeSilently = false;           // ...by a closed connection, not a 421 reply
        std::vector<std::string> deferred{};  // recipients answered with 451 the first time
        int busyGreetings = 0;                // the first connections are greeted with 421
        std::string tlsCertificate{};         // STARTTLS offered and required, with this
        std::string tlsKey{};                 // certificate and key...
        bool implicitTls = false;             // ...or TLS from the first byte with them
        // Scripted misbehaviour: "PHASE:N:REPLY" answers the Nth (0: every)
        // MAIL, RCPT or end of message ("mail", "rcpt", "data") with REPLY;
        // "{pad}" in REPLY stands for 20,000 x's.
        std::vector<std::string> answers{};
        int hangUpAfterMessage = -1;  // keeps the Nth message (0: every) and closes without a reply
        int longEhloLine = 0;         // an EHLO reply line of this many characters
        bool echoAuth = false;        // refuses the login with a 535 repeating what the client sent
        std::string authMechanism{};  // offers only this one ("LOGIN", "PLAIN")
    };

    // Starts the servers, keeping what they receive in `folder`. Check
    // Started() before use; Failure() says why it did not start.
    MailTestServer(const std::string& folder, const Setup& setup);
    ~MailTestServer();
    MailTestServer(const MailTestServer&) = delete;
    MailTestServer& operator=(const MailTestServer&) = delete;

    [[nodiscard]] bool Started() const { return smtpPort_ != 0; }
    [[nodiscard]] const std::string& Failure() const { return failure_; }

    // "127.0.0.1:port" of each server.
    [[nodiscard]] std::string Smtp() const { return Address(smtpPort_); }
    [[nodiscard]] std::string Silent() const { return Address(silentPort_); }
    [[nodiscard]] std::string Dropping() const { return Address(dropPort_); }
    [[nodiscard]] std::string Closed() const { return Address(closedPort_); }

    // What the real server parsed out of each mail it accepted, in order.
    [[nodiscard]] std::vector<QJsonObject> Mails() const;
    // True once the server holds its reply to the message given by holdMail.
    [[nodiscard]] bool Holding() const;
    // How many connections the real server has accepted.
    [[nodiscard]] int Connections() const;
    // The most connections the real server has had open at the same time.
    [[nodiscard]] int MostOpenAtOnce() const;

  private:
    static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

    std::string folder_;
    std::string failure_;
    std::unique_ptr<PythonChild> server_;  // smtp_server.py
    int smtpPort_ = 0, silentPort_ = 0, dropPort_ = 0, closedPort_ = 0;
};

// `setup` with the tests' account.
inline MailTestServer::Setup WithAccount(MailTestServer::Setup setup) {
    setup.login = kLogin;
    setup.password = kPassword;
    return setup;
}

// A fixture whose tests start a server, with the tests' account; each start
// is a new server with an empty inbox, so a table of cases can start one a case.
class MailServerFixture : public ::testing::Test {
  protected:
    void StartServer(MailTestServer::Setup setup = {}) {
        server_.reset();
        inbox_ = std::make_unique<ScratchFolder>();
        server_ = std::make_unique<MailTestServer>(inbox_->Path(), WithAccount(std::move(setup)));
        ASSERT_TRUE(server_->Started()) << server_->Failure();
    }
    MailTestServer& Server() { return *server_; }
    // The folder where the server keeps what it received.
    const ScratchFolder& Inbox() const { return *inbox_; }

  private:
    std::unique_ptr<ScratchFolder> inbox_;
    std::unique_ptr<MailTestServer> server_;
};

// Certificate authorities and server certificates made with the openssl
// program in a folder of the test's own; the machine's trust store is never
// touched. The tests give the mail layer Trusted() as its CA file.
class TestCertificates {
  public:
    struct Issued {
        std::string certificate;  // PEM files
        std::string key;
        std::string keyFingerprint;  // "sha256//<base64>", computed by openssl
    };

    // Makes two authorities in `folder`: one the tests trust, one nobody does.
    // Check Made() before use; Failure() says why not.
    explicit TestCertificates(std::string folder);

    [[nodiscard]] bool Made() const { return failure_.empty(); }
    [[nodiscard]] const std::string& Failure() const { return failure_; }
    // The trusted authority's certificate.
    [[nodiscard]] std::string Trusted() const { return folder_ + "/trusted-ca.pem"; }

    // A certificate with a key of its own for the subject "/O=<organisation>/CN=mail.test"
    // (UTF-8) and the subjectAltName `names` ("IP:127.0.0.1"), signed by the
    // trusted authority or the unknown one; files named after `name`. Empty
    // paths, and Failure() set, when openssl failed.
    Issued Issue(const std::string& name, const std::string& organisation, const std::string& names, bool byTrusted);

  private:
    bool Run(const std::string& command, std::string* output = nullptr);

    std::string folder_;
    std::string failure_;
};

}  // namespace larvesta::test_support
