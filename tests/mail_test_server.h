// The SMTP servers of smtp_server.py, run as a child process for one test.
#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <string>
#include <vector>

namespace larvesta::testing {

class MailTestServer {
  public:
    struct Setup {
        std::string login{};
        std::string password{};
        std::vector<std::string> refused{};  // recipients answered with 550
        // Like a busy provider (see smtp_server.py):
        double holdDataSeconds = 0;            // the reply to each message comes this late...
        int holdMail = 0;                      // ...or only to this one (counted from 1)
        int closeAfter = 0;                    // sessions end after this many mails...
        bool closeSilently = false;            // ...by a closed connection, not a 421 reply
        std::vector<std::string> deferred{};   // recipients answered with 451 the first time
        int busyGreetings = 0;                 // the first connections are greeted with 421
        std::string tlsCertificate{};          // STARTTLS offered and required, with this
        std::string tlsKey{};                  // certificate and key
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

  private:
    static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }
    void Stop();

    std::string folder_;
    std::string failure_;
    pid_t pid_ = -1;
    int input_ = -1;   // the child's standard input: closing it ends the child
    int output_ = -1;  // the child's standard output
    int smtpPort_ = 0, silentPort_ = 0, dropPort_ = 0, closedPort_ = 0;
};

}  // namespace larvesta::testing
