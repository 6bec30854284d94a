// Mailing the subscriber files of a run over one SMTP session, at the pace
// the server allows.
//
// Each file goes as the single attachment of a mail, after the user's text
// when there is one. Mails of a run share one connection (see SmtpSession); their starts are kept
// apart by the user's limit of mails per minute; a temporary failure (a 4xx
// reply, a lost or refused connection, no reply in time) is tried again after
// a wait, and slows the later mails down; each mail accepted at once halves
// the slowed interval again, back to the user's pace. When the server itself is the
// problem (no connection, no reply, TLS, the login refused), or it has
// refused three mails in a row for now at every attempt for the sender or the
// session (at the greeting, the login or MAIL, a 421, a 4.7.x code: a quota),
// mailing stops for the rest of the run instead of costing every subscriber
// the full wait. A refused mail costs only itself: the session goes on, and a
// deferral of one recipient (at RCPT, or naming the recipient: a full
// mailbox) counts as that mail's own failure.
//
// A mail whose journal line could not be written stops mailing as well: a
// later run would send it again, and every mail after it too.
//
// A mail whose end went out without a reply (none in time, the connection
// lost) may have reached the server: it is never sent again in the run, and
// its record says so. Not journaled, it goes again in a later run.
//
// A server whose certificate does not verify is such a failure too. The front
// end is asked once per run whether to trust that server's key; on yes the
// mail is tried again with the key pinned. Mail that goes out without
// encryption gets one warning in the log and in the summary.
//
// All waiting happens on the run's thread; a stop asked for during a pause
// ends the pause at once, and a stop during the wait for the server's reply
// ends it once the status line says that the server is awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/front_end.h"
#include "core/result.h"
#include "export/subscriber_file.h"
#include "mail/mail_message.h"
#include "mail/mail_records.h"
#include "mail/mail_settings.h"

namespace larvesta {

class DeliveryJournal;
class SmtpSession;
struct SmtpResult;
struct OutgoingMail;

struct MailOptions {
    // Longest wait for the connection to the server.
    std::chrono::milliseconds connectTimeout{60'000};
    // Longest wait for each reply of the server once connected, but the one
    // to the end of a message (messageReplyTimeout).
    std::chrono::milliseconds responseTimeout{60'000};
    // How often a wait for the server or for the user's answer is looked at:
    // its time limit, the seconds on the status line, a stop.
    std::chrono::milliseconds watchInterval{50};
    // The waits before the second, third, ... attempt of a mail that failed
    // temporarily; a mail is tried once more than there are waits.
    std::vector<std::chrono::milliseconds> retryWaits{std::chrono::seconds(30), std::chrono::seconds(120)};
    // After a mail that met a temporary failure, the interval between the
    // starts of mails is doubled, to at least the first and at most the second
    // of these, so the run does not hammer a server that is limiting it; each
    // mail accepted at once halves it, down to the user's pace once the half
    // is below the first.
    std::chrono::milliseconds slowedIntervalLeast{2'000};
    std::chrono::milliseconds slowedIntervalMost{60'000};
    // For tests only, never set from what the user typed: the certificate
    // authorities (a PEM file) in place of the system's.
    std::string caFile{};
    // The reply to the end of a message may take 10 minutes (RFC 5321).
    std::chrono::milliseconds messageReplyTimeout{600'000};
    // After this long without a reply the status line says that the server is
    // awaited, and a stop ends the wait.
    std::chrono::milliseconds replyWaitShownAfter{5'000};
};

// What the user chose about how mail goes out.
struct MailPolicy {
    // Mails per minute at most; 0: no limit.
    int mailsPerMinute = 0;
    // Test mode: every mail goes to this address instead of the subscriber's
    // (envelope and To), and the delivery journal is neither read nor written.
    std::string testTo{};
    // Mail every file again: the delivery journal is emptied before the first mail.
    bool resendAll = false;
    // The server the user trusts by its key, as the setting "TrustedServerKey"
    // keeps it (see TrustedServerKeyText); honoured only for that server.
    std::string trustedServerKey{};
};

// The "TrustedServerKey" text for `key` ("sha256//<base64>") of the server at
// `server`: "host:port sha256//<base64>", such as
// "smtp.firm.ru:587 sha256//AbC...=".
[[nodiscard]] std::string TrustedServerKeyText(const MailServerAddress& server, std::string_view key);

// True when `text` is one key fingerprint as libcurl pins it: "sha256//" and
// the base64 of 32 bytes.
[[nodiscard]] bool IsKeyFingerprint(std::string_view text);

// The interval between the starts of mails after a mail that met a temporary
// failure: `interval` doubled, within the options' slowed bounds, never below
// `pacing` (the user's limit as an interval).
[[nodiscard]] std::chrono::steady_clock::duration SlowedInterval(std::chrono::steady_clock::duration interval,
                                                                 std::chrono::steady_clock::duration pacing,
                                                                 const MailOptions& options);
// The interval after a mail the server accepted at once: `interval` halved,
// and `pacing` again once the half is below the least slowed interval.
[[nodiscard]] std::chrono::steady_clock::duration EasedInterval(std::chrono::steady_clock::duration interval,
                                                                std::chrono::steady_clock::duration pacing,
                                                                const MailOptions& options);

// What became of one subscriber file, from its mail up to the run's counts.
enum class Delivery {
    NotFound,     // the number is not in the address list (logged)
    NotMailed,    // known, but mail is switched off (nothing logged)
    Sent,         // mailed: the server accepted it (logged)
    Failed,       // the mail could not be sent, or was not tried after a server failure (logged)
    Interrupted,  // the user asked to stop before the mail went out (nothing logged)
    AlreadySent,  // not mailed again: the journal says it has reached this address (logged)
};

class MailSender {
  public:
    // `server` is the server field of `settings` as ParseMailServer read it.
    // `clock` gives the mail's Date; the attachment is read through `files`.
    // `stop` is the run's. Accepted mails go into `journal`, which also tells
    // what was sent before; without one (test mode) nothing is remembered.
    MailSender(MailSettings settings, Result<MailServerAddress> server, MailPolicy policy, MailOptions options,
               FileSystem& files, std::function<std::time_t()> clock, RecordWriter writeRecord, FrontEnd& frontEnd,
               std::stop_token stop, DeliveryJournal* journal = nullptr);
    // Ends the session if EndSession was not called.
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    // Mails the subscriber's `file` to `recipient` and writes the outcome's
    // record into the log: Sent, Failed, Interrupted or AlreadySent. Never
    // fails towards the caller.
    [[nodiscard]] Delivery SendMail(const SubscriberFile& file, const std::string& recipient);

    // Ends the session with QUIT, waiting for the server at most its reply time.
    void EndSession();

    // Why mailing was stopped after a server failure, or empty while it goes on.
    [[nodiscard]] const std::string& StoppedReason() const { return stoppedReason_; }

    // The warning that the password or mail went out without encryption, or empty when neither did.
    [[nodiscard]] const std::string& UnencryptedWarning() const { return unencryptedWarning_; }

    // Mails the server accepted whose journal line could not be written: a
    // later run sends them again.
    [[nodiscard]] int UnjournaledMails() const { return unjournaledMails_; }

    // Why mailing was stopped after a journal line could not be written, or
    // empty while it goes on: no mail follows one the journal does not hold.
    [[nodiscard]] const std::string& JournalFailure() const { return journalFailure_; }

  private:
    // The mail of the subscriber's file put together, and the digest of its attachment.
    struct ComposedMail;
    // Puts the mail together, or says why it cannot be: the server field, the
    // sender or the recipient is unusable, or the attachment cannot be read.
    [[nodiscard]] Result<ComposedMail> Compose(const SubscriberFile& file, const std::string& recipient);
    struct Attempts;
    // True when the journal says this very file has reached `recipient`
    // before; fails with the reason when the journal could not be read.
    [[nodiscard]] Result<bool> SentBefore(const std::string& number, const std::string& recipient,
                                          const std::string& digest);
    [[nodiscard]] bool HandleReady();
    [[nodiscard]] Attempts SendWithRetries(const OutgoingMail& mail, const std::string& number,
                                           const std::string& recipient);
    [[nodiscard]] SmtpResult Attempt(const OutgoingMail& mail, bool freshConnection, const std::string& number,
                                     const std::string& sendingStatus);
    void WatchReply(const std::string& number, std::int64_t& shownSeconds);
    [[nodiscard]] Delivery RecordSent(const std::string& number, const std::string& recipient, const std::string& shown,
                                      const std::string& digest);
    [[nodiscard]] Delivery RecordFailure(const Attempts& attempts, const std::string& number, const std::string& shown);
    [[nodiscard]] bool WaitForTurn(const std::string& number);
    [[nodiscard]] bool WaitToRetry(const std::string& number, std::chrono::milliseconds wait,
                                   const std::string& reason);
    void NoteUnencrypted(const SmtpResult& result);
    [[nodiscard]] bool AskToTrust(const SmtpResult& result);
    [[nodiscard]] std::string Describe(const SmtpResult& result) const;
    // What kind of failure `result` is, in words, before the server's reply or curl's.
    [[nodiscard]] std::string FailureText(const SmtpResult& result) const;
    // The address as records and the status line name it: in test mode with
    // the test address beside it.
    [[nodiscard]] std::string Shown(const std::string& recipient) const;

    MailSettings settings_;
    MailPolicy policy_;
    MailOptions options_;
    Result<MailServerAddress> server_;  // mails are composed only when it is a server
    FileSystem& files_;
    std::function<std::time_t()> clock_;
    RecordWriter writeRecord_;
    FrontEnd& frontEnd_;
    std::stop_token stop_;
    DeliveryJournal* journal_;
    bool journalTakenIn_ = false;
    std::unique_ptr<SmtpSession> session_;            // started with the first mail
    std::chrono::steady_clock::duration pacing_{};    // the user's limit as an interval
    std::chrono::steady_clock::duration interval_{};  // between starts of mails, after any slowing down
    std::chrono::steady_clock::time_point lastStart_{};
    bool started_ = false;
    bool freshConnection_ = false;
    bool trustAsked_ = false;      // the front end has been asked to trust the server's key
    int deferredInARow_ = 0;       // mails in a row refused for now at every attempt
    int unjournaledMails_ = 0;     // mails accepted whose journal line could not be written
    bool mailInTheClear_ = false;  // the warning says that mail, not only the password, went out unencrypted
    std::string stoppedReason_;
    std::string journalFailure_;
    std::string unencryptedWarning_;
};

}  // namespace larvesta
