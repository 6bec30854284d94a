// The SMTP dialogue of one transfer, read from the lines curl exchanges with
// the server and curl's result, without a connection of its own.
//
// curl's debug callback hands over each command it sends (CURLINFO_HEADER_OUT)
// and each line of the server's replies (CURLINFO_HEADER_IN); the dialogue
// follows them step by step (greeting, EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA,
// the end of the message, QUIT). Once the transfer is over, curl's result and
// what the connection knows beside the lines (the caller's interruption, the
// server's certificate, the message's bytes handed over, the sockets still
// open) give the verdict: the kind of failure, whether it may pass when the
// mail is tried again, whether the server may have the mail, and whether the
// connection can carry the next mail.
//
// The AUTH exchange carries the password. The dialogue knows which lines are
// AUTH lines and their continuations, and keeps them in its transcript
// masked; every form of the password is masked in the replies it keeps, so a
// server that echoes the login never gets it into a record.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larvesta {

// How an exchange failed, as far as the mail policy needs to know.
enum class SmtpFailure {
    None,                 // the server accepted the mail
    NoHandle,             // curl could not give a transfer handle
    NoConnection,         // the server could not be reached
    Timeout,              // no connection or no reply within the limit
    TlsFailure,           // the encrypted connection could not be set up
    CertificateRejected,  // the server's certificate did not verify, or its key is not the trusted one
    LoginRefused,         // the server refused the login or password
    ServerRefused,        // the server refused the session before any mail (greeting, EHLO)
    SenderRefused,        // MAIL FROM refused
    RecipientRefused,     // RCPT TO refused
    MessageRefused,       // DATA or the message refused
    ConnectionLost,       // the connection broke in the middle
    Stopped,              // the user stopped the exchange while it waited for the server
    Other,                // anything else curl reports
};

// Where the dialogue is: what the server's next reply answers.
enum class SmtpStep {
    Greeting,   // the connection is made; the server greets
    Hello,      // EHLO (or HELO)
    StartTls,   // STARTTLS
    Login,      // AUTH and the lines of its exchange
    Sender,     // MAIL FROM
    Recipient,  // RCPT TO
    Data,       // DATA
    EndOfData,  // the message and its final "." went out after the server's 354
    Quit,       // QUIT
};

// What is known of a transfer's end beside its lines.
struct SmtpTransferEnd {
    CURLcode code = CURLE_OK;
    // The caller ended the exchange: Timeout or Stopped; None when it did not.
    SmtpFailure interruption = SmtpFailure::None;
    bool certificateNoted = false;  // the server's certificate and its key were noted at the handshake
    bool messageWentOut = false;    // every byte of the message was handed to the connection
    bool connectionOpen = false;    // the connection's sockets are still open
};

// What a transfer came to, for the mail policy.
struct SmtpVerdict {
    SmtpFailure failure = SmtpFailure::None;
    int replyCode = 0;  // the server's failure reply (4xx, 5xx), 0 when there was none
    std::string reply;  // that reply's lines joined, secrets masked, control characters blanked
    // The server itself refused for now (a 4xx reply).
    bool refusedForNow = false;
    // The failure may pass when the same mail is tried again later.
    bool temporary = false;
    // The whole message and its final "." went out and no reply came (time
    // out, connection lost, stopped): the server may have taken the mail.
    bool messageUnanswered = false;
    // The connection is still open and the server has answered the last
    // command: the next mail may go over it.
    bool sessionUsable = false;
};

// A server's words (a reply line, a certificate's subject) kept to their
// first 400 bytes and made safe to show: they go into the engine's messages,
// whose lines a CR separates, and into log records.
[[nodiscard]] std::string ServerText(std::string_view text);

class SmtpDialogue {
  public:
    // `login` and `password`: the account the AUTH exchange logs in with, so
    // that every form of the password is masked in what the server says.
    SmtpDialogue(std::string_view login, std::string_view password);

    // A command curl sent (CURLINFO_HEADER_OUT). Gives the step the command
    // begins; none for a line of the AUTH exchange's own, or a command that
    // leaves the step as it was.
    std::optional<SmtpStep> Sent(std::string_view text);
    // Reply lines from the server (CURLINFO_HEADER_IN). True when they end a
    // reply: the server has answered the last command.
    bool Received(std::string_view text);

    [[nodiscard]] SmtpStep Step() const { return step_; }
    [[nodiscard]] bool TlsStarted() const { return tlsStarted_; }            // the server agreed to STARTTLS
    [[nodiscard]] bool LoginSent() const { return loginSent_; }              // AUTH went out
    [[nodiscard]] bool MailCommandSent() const { return mailCommandSent_; }  // MAIL went out
    [[nodiscard]] bool ContentSent() const { return contentSent_; }  // the server took DATA: the message went out
    // The dialogue as it may be shown: "C: " before each command, "S: " before
    // each reply line; AUTH lines and their continuations masked.
    [[nodiscard]] const std::vector<std::string>& Transcript() const { return transcript_; }

    // `text` (curl's words for a failure, say) with every form of the password masked.
    [[nodiscard]] std::string Masked(std::string text) const;

    // What the transfer came to, once curl has ended it as `end` says.
    [[nodiscard]] SmtpVerdict Verdict(const SmtpTransferEnd& end) const;

  private:
    // The server's last failure reply, and the step it answered.
    struct Refusal {
        int code = 0;
        std::string text;
        SmtpStep step = SmtpStep::Greeting;
    };

    void Enter(SmtpStep step);  // the one place the step changes
    void NoteLine(std::string_view line, bool last);
    void OnReply(int code);  // a complete reply: handed to the handler of the step it answers
    void OnStartTlsReply(int code);
    void OnLoginReply(int code);
    void OnDataReply(int code);
    [[nodiscard]] SmtpFailure Kind(CURLcode code, bool certificateNoted) const;

    std::vector<std::string> secrets_;  // the password in every form the login sends it
    SmtpStep step_ = SmtpStep::Greeting;
    bool saslContinues_ = false;  // the server asked for the next line of the AUTH exchange (334)
    bool tlsStarted_ = false;
    bool loginSent_ = false;
    bool mailCommandSent_ = false;
    bool contentSent_ = false;
    Refusal refusal_;
    std::string pending_;  // the lines of a multi-line failure reply so far
    std::vector<std::string> transcript_;
};

}  // namespace larvesta
