// One SMTP session for a whole run, driven on a thread of its own.
//
// libcurl keeps the connection of an easy handle open between transfers, so
// the mails of a run share one connection: greeting, EHLO, STARTTLS and login
// once, then MAIL, RCPT and DATA per mail. A refusal of the end of a message
// leaves the session as it was, so the next mail goes over it; curl itself
// closes the connection after a refusal of MAIL, RCPT or DATA. A new
// connection is made only once the old one is closed: never two at once.
// curl ends the session with QUIT when the handle is released; a connection
// in an unknown state (no reply in time) is cut without one.
//
// The caller watches the exchange (Waiting) and ends a wait that has lasted
// too long, or that the user wants to stop, with Interrupt: it shuts the
// socket down, so even curl's blocking waits end at once.
//
// TLS: from the first byte with implicit TLS, otherwise by STARTTLS whenever
// the server offers it. The server's certificate chain and host name are
// verified against the system's certificate authorities; a server the user
// trusts by its key is checked against that key instead (libcurl's pinning).
// A server that offers no STARTTLS gets the session in the clear, and the
// result says so.
//
// libcurl blocks inside some SMTP steps (the wait for the reply to the end of
// the message, for one) even under its multi interface, so the exchange runs
// on a worker thread that owns the handle for its whole life. The caller gets
// a future and waits for it in short slices, watching the time limits and the
// user's stop in between.
//
// What the exchanged lines mean, and what a failure is, the dialogue tells
// (SmtpDialogue, fed from curl's trace); the server's certificate is noted
// by tls_peer. This session holds curl's options and the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/worker.h"
#include "mail/mail_message.h"
#include "mail/smtp_dialogue.h"

namespace larvesta {

// Where the server is and who logs in; the same for every mail of a session.
struct SmtpAccount {
    MailServerAddress server;  // its URL, and whether TLS starts from the first byte
    // "sha256//<base64>": the only key the server may present; it stands in for
    // the authorities' verdict, and the session must then be encrypted. Empty:
    // the certificate must verify.
    std::string trustedKey;
    // The authorities' certificates (PEM) in place of the system's; empty: the system's.
    std::string caFile;
    std::string login;
    std::string password;  // never written to a log, a message or a trace
    std::chrono::milliseconds connectTimeout{60'000};
    std::chrono::milliseconds responseTimeout{60'000};
    // The reply to the end of a message may take longer (RFC 5321 allows 10 minutes).
    std::chrono::milliseconds messageReplyTimeout{600'000};
};

// One mail, put together and ready to go.
struct OutgoingMail {
    std::string envelopeSender;  // MAIL FROM, without angle brackets
    std::string recipient;       // RCPT TO, without angle brackets
    std::string message;         // headers and body, lines ending in CRLF (see ComposeMail)
};

// What a Send came to: the dialogue's verdict (see SmtpDialogue), and what
// the connection knows of it.
struct SmtpResult : SmtpVerdict {
    std::string detail;  // curl's own words for the failure (English), password masked
    // When the MAIL command went out (or the attempt began, when it never did):
    // the start of the mail as the server counts it.
    std::chrono::steady_clock::time_point startedAt{};
    bool reusedConnection = false;  // the mail went over a connection made for an earlier one
    bool connected = false;         // a connection to the server was made
    bool beforeMail = false;        // the failure came before the MAIL command: the session failed
    bool contentSent = false;       // the server took DATA: the message itself went out
    // The login or the mail went over a connection without TLS.
    bool unencrypted = false;
    // Of a CertificateRejected failure: the certificate's subject (RFC 2253,
    // UTF-8) and its public key's fingerprint, "sha256//<base64>" (the SHA-256
    // of the DER SubjectPublicKeyInfo, as CURLOPT_PINNEDPUBLICKEY takes it).
    std::string certificateSubject;
    std::string certificateKey;

    [[nodiscard]] bool Sent() const { return failure == SmtpFailure::None; }
};

// The exchange under way as the caller's thread sees it; shared between the
// session's worker (curl's callbacks) and the caller.
struct SmtpWatch {
    std::mutex mutex;
    std::vector<int> sockets;  // the open sockets of the connection, under `mutex`
    std::atomic<bool> waiting{false};
    std::atomic<bool> forMessage{false};
    std::atomic<std::int64_t> since{0};  // steady_clock ticks
    std::atomic<SmtpFailure> interruption{SmtpFailure::None};

    void Sent();      // something went out: a reply is awaited from now on
    void Answered();  // the server's reply is complete
    void Cut();       // shuts the sockets down, so that any wait on them ends
};

class SmtpSession {
  public:
    explicit SmtpSession(SmtpAccount account);
    // Ends the session (QUIT) and the thread.
    ~SmtpSession();
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    // Gives curl's transfer handle a try on the worker thread: false when curl
    // cannot give one. Send would then fail at once with NoHandle.
    [[nodiscard]] std::future<bool> Ready();

    // Sends `mail` on the worker thread. With `freshConnection`, an open
    // connection is not reused. When the thread could not be started, fails
    // at once (Other), saying why.
    [[nodiscard]] std::future<SmtpResult> Send(OutgoingMail mail, bool freshConnection);

    // Ends the session with QUIT, if one is open, and releases the handle; a
    // later Send starts a new one.
    [[nodiscard]] std::future<void> End();

    // What the exchange under way waits for, for the caller's watch (any thread).
    struct Wait {
        bool waiting = false;     // something went out and the server has not answered yet
        bool forMessage = false;  // the wait is for the reply to a message
        std::chrono::steady_clock::time_point since{};
    };
    [[nodiscard]] Wait Waiting() const;

    // Ends the exchange under way at once (any thread): the Send under way
    // fails with `why` (Timeout or Stopped), and its connection is cut.
    void Interrupt(SmtpFailure why);

    // From the next connection on, the server's key is checked against `key`
    // ("sha256//<base64>") in place of the authorities (see SmtpAccount).
    void TrustKey(std::string key);

  private:
    // On the worker thread.
    bool MakeHandle();
    SmtpResult SendOnWorker(const OutgoingMail& mail, bool freshConnection);

    SmtpAccount account_;
    SmtpWatch watch_;
    struct Transfer;
    std::unique_ptr<Transfer> transfer_;  // lives on the worker thread only
    Status started_;                      // why the worker has no thread, when it has none
    Worker worker_;                       // last, so it ends before what its jobs use
};

}  // namespace larvesta
