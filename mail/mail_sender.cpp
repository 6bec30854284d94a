#include "mail/mail_sender.h"

#include <algorithm>
#include <future>
#include <utility>

#include "core/paths.h"
#include "core/text.h"
#include "core/waiting.h"
#include "mail/delivery_journal.h"
#include "mail/smtp_session.h"

namespace larvesta {

namespace {

using Clock = std::chrono::steady_clock;

// Mails in a row that the server refuses for now at every attempt before
// mailing stops: a quota reached will not pass within the run.
constexpr int kDeferredMailsToStop = 3;

// A failure of the server rather than of this one mail: every later mail
// would meet it too.
bool IsServerFailure(const SmtpResult& result) {
    switch (result.failure) {
        case SmtpFailure::NoConnection:
        case SmtpFailure::Timeout:
        case SmtpFailure::TlsFailure:
        case SmtpFailure::CertificateRejected:
        case SmtpFailure::LoginRefused:
        case SmtpFailure::ServerRefused:
            return true;
        case SmtpFailure::ConnectionLost:
            return result.beforeMail;
        default:
            return false;
    }
}

// An enhanced status code of the class "4.7" (RFC 3463: security or policy,
// such as a quota of the account) at the start of the reply.
bool IsPolicyDeferral(std::string_view reply) {
    return reply.size() > 8 && (reply[3] == ' ' || reply[3] == '-') && reply.substr(4, 4) == "4.7.";
}

// A refusal for now that concerns the sender or the session, which every later
// mail would meet as well; one at RCPT or one that names the recipient (a full
// mailbox) is only that mail's own.
bool RefusesTheSession(const SmtpResult& result, const std::string& recipient) {
    if (result.replyCode == 421) return true;
    if (result.failure == SmtpFailure::RecipientRefused) return false;
    if (!recipient.empty() && LowerCaseUtf8(result.reply).find(LowerCaseUtf8(recipient)) != std::string::npos)
        return false;
    switch (result.failure) {
        case SmtpFailure::ServerRefused:
        case SmtpFailure::LoginRefused:
        case SmtpFailure::SenderRefused:
            return true;
        default:
            return IsPolicyDeferral(result.reply);
    }
}

// The server closed a session that was kept open from an earlier mail (idle
// time-out, a limit of mails per connection, 421): a new one is simply made.
bool SessionWasClosed(const SmtpResult& result) {
    return result.reusedConnection && (result.replyCode == 421 || result.failure == SmtpFailure::ConnectionLost);
}

// Failures whose text is general enough that curl's own words help, where
// the server gave no reply.
bool WithCurlDetail(SmtpFailure failure) {
    return failure == SmtpFailure::TlsFailure || failure == SmtpFailure::CertificateRejected ||
           failure == SmtpFailure::Other;
}

}  // namespace

std::string TrustedServerKeyText(const MailServerAddress& server, std::string_view key) {
    return server.Name() + " " + std::string(key);
}

bool IsKeyFingerprint(std::string_view text) {
    constexpr std::string_view kPrefix = "sha256//";
    // 32 bytes take 43 base64 characters and one "=" of padding.
    if (text.size() != kPrefix.size() + 44 || text.substr(0, kPrefix.size()) != kPrefix || text.back() != '=') {
        return false;
    }
    const std::string_view digits = text.substr(kPrefix.size(), 43);
    const bool base64 = digits.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
                        std::string_view::npos;
    // The last character holds 2 bits of padding, which must be zero.
    return base64 && std::string_view("AEIMQUYcgkosw048").find(digits.back()) != std::string_view::npos;
}

MailSender::MailSender(MailSettings settings, Result<MailServerAddress> server, MailPolicy policy, MailOptions options,
                       FileSystem& files, std::function<std::time_t()> clock, RecordWriter writeRecord,
                       FrontEnd& frontEnd, std::stop_token stop, DeliveryJournal* journal)
    : settings_(std::move(settings)),
      policy_(std::move(policy)),
      options_(options),
      server_(std::move(server)),
      files_(files),
      clock_(clock ? std::move(clock) : [] { return std::time(nullptr); }),
      writeRecord_(std::move(writeRecord)),
      frontEnd_(frontEnd),
      stop_(std::move(stop)),
      journal_(policy_.testTo.empty() ? journal : nullptr) {
    if (policy_.mailsPerMinute > 0) {
        pacing_ = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) / policy_.mailsPerMinute;
    }
    interval_ = pacing_;
}

MailSender::~MailSender() = default;

void MailSender::EndSession() {
    if (!session_) return;
    std::future<void> ended = session_->End();
    // A server that does not answer QUIT in time is simply left.
    const Clock::time_point until = Clock::now() + options_.responseTimeout;
    while (ended.wait_for(options_.watchInterval) != std::future_status::ready) {
        if (Clock::now() >= until) session_->Interrupt(SmtpFailure::Timeout);
    }
}

struct MailSender::ComposedMail {
    OutgoingMail mail;
    std::string attachmentDigest;
};

// What the attempts at one mail came to.
struct MailSender::Attempts {
    SmtpResult result;         // of the last attempt
    bool interrupted = false;  // the user stopped the wait before a retry
    bool deferred = false;     // a temporary failure met this mail
    // ...and every attempt was refused for now, for the sender or the session
    bool everyAttemptDeferred = true;
};

Result<MailSender::ComposedMail> MailSender::Compose(const SubscriberFile& file, const std::string& recipient) {
    if (!server_) return Failure{"некорректный SMTP сервер"};
    const Result<SenderField> sender = ParseSender(settings_.sender);
    if (!sender) return Failure{sender.Reason()};
    if (!FitsOnHeaderLine(recipient)) return Failure{"недопустимый символ в адресе получателя"};
    // Read now, so that a file that is missing or unreadable is known before
    // anything goes to the server.
    Result<std::string> attachment = ReadWholeFile(files_, file.path);
    if (!attachment) return Failure{"не удалось прочитать файл " + file.name + ": " + attachment.Reason()};

    MailContent content;
    content.sender = sender.Value();
    // In test mode the mail is exactly the subscriber's, but addressed to the tester.
    content.recipient = policy_.testTo.empty() ? recipient : policy_.testTo;
    content.fileName = file.name;
    content.subject = FillPlaceholders(settings_.subject, file.number, file.name);
    content.text = FillPlaceholders(settings_.text, file.number, file.name);
    content.date = clock_();
    content.contentType = std::string(AttachmentContentType(file.format));
    content.attachment = attachment.Value();

    ComposedMail composed;
    composed.mail.envelopeSender = sender->address;
    composed.mail.recipient = content.recipient;
    composed.mail.message = ComposeMail(content);
    composed.attachmentDigest = Sha256Hex(attachment.Value());
    return composed;
}

bool MailSender::HandleReady() {
    if (!session_) {
        SmtpAccount account;
        account.server = server_.Value();
        // The stored trust counts only for the server it was given for.
        const std::string& trust = policy_.trustedServerKey;
        const auto space = trust.rfind(' ');
        if (space != std::string::npos && IsKeyFingerprint(trust.substr(space + 1)) &&
            LowerCaseUtf8(trust.substr(0, space)) == LowerCaseUtf8(server_->Name())) {
            account.trustedKey = trust.substr(space + 1);
        }
        account.caFile = options_.caFile;
        account.login = settings_.login;
        account.password = settings_.password;
        account.connectTimeout = options_.connectTimeout;
        account.responseTimeout = options_.responseTimeout;
        account.messageReplyTimeout = options_.messageReplyTimeout;
        session_ = std::make_unique<SmtpSession>(std::move(account));
    }
    // The session's thread makes the handle at once: nothing to watch.
    return session_->Ready().get();
}

SmtpResult MailSender::Attempt(const OutgoingMail& mail, bool freshConnection, const std::string& number,
                               const std::string& sendingStatus) {
    frontEnd_.SetStatus(sendingStatus);
    std::future<SmtpResult> future = session_->Send(mail, freshConnection);
    std::int64_t shownSeconds = 0;
    while (future.wait_for(options_.watchInterval) != std::future_status::ready) {
        const std::int64_t shownBefore = shownSeconds;
        WatchReply(number, shownSeconds);
        // The reply has come: the status line goes back to the mail.
        if (shownBefore != 0 && shownSeconds == 0) frontEnd_.SetStatus(sendingStatus);
    }
    SmtpResult result = future.get();
    lastStart_ = result.failure == SmtpFailure::NoHandle ? Clock::now() : result.startedAt;
    started_ = true;
    return result;
}

// Holds the wait for the server's reply to its limit, ends it when the user
// stops, and from a few seconds on says on the status line how long it lasts.
void MailSender::WatchReply(const std::string& number, std::int64_t& shownSeconds) {
    const SmtpSession::Wait wait = session_->Waiting();
    if (!wait.waiting) {
        shownSeconds = 0;
        return;
    }
    const Clock::duration waited = Clock::now() - wait.since;
    if (waited >= (wait.forMessage ? options_.messageReplyTimeout : options_.responseTimeout)) {
        session_->Interrupt(SmtpFailure::Timeout);
    } else if (waited >= options_.replyWaitShownAfter && stop_.stop_requested()) {
        // Once the status line says that the server is awaited; a server
        // that answers within those seconds finishes the mail under way.
        session_->Interrupt(SmtpFailure::Stopped);
    }
    if (waited < options_.replyWaitShownAfter) return;
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds == shownSeconds) return;
    shownSeconds = seconds;
    frontEnd_.SetStatus(number + " - ожидание ответа сервера, " + std::to_string(seconds) + " с");
}

bool MailSender::WaitForTurn(const std::string& number) {
    if (!started_ || interval_ == Clock::duration::zero()) return !stop_.stop_requested();
    const std::string why = interval_ == pacing_
                                ? "не более " + std::to_string(policy_.mailsPerMinute) + " писем в минуту"
                                : "сервер временно отклонял письма, отправка замедлена";
    // The seconds come first, so a narrow status line still shows them.
    return PauseUnlessStopped(stop_, lastStart_ + interval_, [&](std::int64_t left) {
        frontEnd_.SetStatus(number + " - пауза " + std::to_string(left) + " с: " + why);
    });
}

bool MailSender::WaitToRetry(const std::string& number, std::chrono::milliseconds wait, const std::string& reason) {
    return PauseUnlessStopped(stop_, Clock::now() + wait, [&](std::int64_t left) {
        frontEnd_.SetStatus(number + " - повтор через " + std::to_string(left) + " с: " + reason);
    });
}

// Says once what went out in the clear: the password, and once a message has
// gone too, the mail (a second record then, should the first be only of the password).
void MailSender::NoteUnencrypted(const SmtpResult& result) {
    if (!result.unencrypted) return;
    if (!unencryptedWarning_.empty() && (mailInTheClear_ || !result.contentSent)) return;
    mailInTheClear_ = result.contentSent;
    unencryptedWarning_ = "Внимание: сервер " + server_->Name() + " не поддерживает шифрование, " +
                          (mailInTheClear_ ? "пароль и письма переданы" : "пароль передан") + " открытым текстом.";
    writeRecord_(records::Warning(unencryptedWarning_));
}

bool MailSender::AskToTrust(const SmtpResult& result) {
    if (result.failure != SmtpFailure::CertificateRejected || trustAsked_) return false;
    trustAsked_ = true;
    const std::string question = "Сертификат сервера " + server_->Name() +
                                 " не подтверждён. Отпечаток: " + result.certificateKey + " Доверять этому серверу?";
    // The question waits for the user; a stop ends the wait as a no.
    std::future<bool> answer =
        frontEnd_.TrustServerKey(question, TrustedServerKeyText(server_.Value(), result.certificateKey));
    if (!WaitUnlessStopped(answer, stop_, options_.watchInterval).value_or(false)) return false;
    session_->TrustKey(result.certificateKey);
    return true;
}

Clock::duration SlowedInterval(Clock::duration interval, Clock::duration pacing, const MailOptions& options) {
    const Clock::duration doubled = std::max<Clock::duration>(2 * interval, options.slowedIntervalLeast);
    return std::max<Clock::duration>(pacing, std::min<Clock::duration>(doubled, options.slowedIntervalMost));
}

Clock::duration EasedInterval(Clock::duration interval, Clock::duration pacing, const MailOptions& options) {
    const Clock::duration halved = interval / 2;
    // Below the least slowed interval the slowing is over.
    return halved < options.slowedIntervalLeast ? pacing : std::max(halved, pacing);
}

Delivery MailSender::SendMail(const SubscriberFile& file, const std::string& recipient) {
    const std::string& number = file.number;
    const std::string shown = Shown(recipient);
    const Result<ComposedMail> composed = Compose(file, recipient);
    const Result<bool> sentBefore =
        composed ? SentBefore(number, recipient, composed->attachmentDigest) : Result<bool>(false);
    // A file the journal holds has gone before, whether mailing goes on or has stopped.
    if (composed && sentBefore && sentBefore.Value()) {
        writeRecord_(records::AlreadySent(number, shown));
        return Delivery::AlreadySent;
    }
    if (!stoppedReason_.empty()) {
        writeRecord_(records::MailingStopped(number, shown));
        return Delivery::Failed;
    }
    if (!journalFailure_.empty()) {
        writeRecord_(records::MailingStoppedByJournal(number, shown, kJournalFileName));
        return Delivery::Failed;
    }
    if (!composed) {
        writeRecord_(records::BadMailParameters(number, shown, composed.Reason()));
        return Delivery::Failed;
    }
    if (!sentBefore) {
        writeRecord_(records::JournalNotRead(number, shown, kJournalFileName, sentBefore.Reason()));
        return Delivery::Failed;
    }
    // Asked for afresh at the next subscriber.
    if (!HandleReady()) {
        writeRecord_(records::MissingComponent(number, shown));
        return Delivery::Failed;
    }
    // The pace applies between mails; a retry has a wait of its own.
    if (!WaitForTurn(number)) return Delivery::Interrupted;
    const Attempts attempts = SendWithRetries(composed->mail, number, recipient);
    if (attempts.result.failure == SmtpFailure::NoHandle) {
        writeRecord_(records::MissingComponent(number, shown));
        return Delivery::Failed;
    }
    // A server that defers gets later mails more slowly, and each mail it
    // takes brings the pace back towards the set one.
    if (attempts.deferred) {
        interval_ = SlowedInterval(interval_, pacing_, options_);
    } else if (attempts.result.Sent()) {
        interval_ = EasedInterval(interval_, pacing_, options_);
    }
    const Delivery outcome = attempts.result.Sent() ? RecordSent(number, recipient, shown, composed->attachmentDigest)
                                                    : RecordFailure(attempts, number, shown);
    return outcome;
}

// What was sent before is taken in at the first mail, so a run with mail off
// never touches the journal. A journal that could not be read is tried again
// at the next mail; until then no mail goes, as any may have gone before.
Result<bool> MailSender::SentBefore(const std::string& number, const std::string& recipient,
                                    const std::string& digest) {
    if (journal_ == nullptr) return false;
    if (!journalTakenIn_) {
        if (policy_.resendAll) {
            const Status cleared = journal_->Clear();
            if (!cleared) writeRecord_(records::JournalNotCleared(kJournalFileName, cleared.Reason()));
        } else if (const Status loaded = journal_->Load(); !loaded) {
            return Failure{loaded.Reason()};
        }
        journalTakenIn_ = true;
    }
    return journal_->Holds(number, recipient, digest);
}

// Tries the mail until it goes, meets a failure that another try would not
// mend, or has had every retry; a session the server closed is made anew at
// once, and a server the user now trusts is tried again over a new connection.
MailSender::Attempts MailSender::SendWithRetries(const OutgoingMail& mail, const std::string& number,
                                                 const std::string& recipient) {
    // The address the mail really goes to comes first.
    const std::string sendingStatus = number + " - отправка на " +
                                      (policy_.testTo.empty() ? recipient : policy_.testTo + " вместо " + recipient) +
                                      " ...";
    Attempts attempts;
    SmtpResult& result = attempts.result;
    bool reconnected = false;
    for (std::size_t attempt = 1;; ++attempt) {
        result = Attempt(mail, std::exchange(freshConnection_, false), number, sendingStatus);
        NoteUnencrypted(result);
        if (result.Sent() || result.failure == SmtpFailure::NoHandle) break;
        // The session goes on where the server answered and kept it; any
        // other is replaced by a new one.
        freshConnection_ = !result.sessionUsable;
        // The server may have the mail: it is not sent again in this run.
        if (result.messageUnanswered || result.failure == SmtpFailure::Stopped) break;
        attempts.everyAttemptDeferred =
            attempts.everyAttemptDeferred && result.refusedForNow && RefusesTheSession(result, mail.recipient);
        if ((SessionWasClosed(result) && !std::exchange(reconnected, true)) || AskToTrust(result)) {
            --attempt;  // not a retry: the same attempt over a new connection
            continue;
        }
        if (!result.temporary) break;
        attempts.deferred = true;
        if (attempt > options_.retryWaits.size()) break;
        if (!WaitToRetry(number, options_.retryWaits[attempt - 1], Describe(result))) {
            attempts.interrupted = true;
            break;
        }
    }
    return attempts;
}

// On the disk before the log says so: a run killed now still knows next time
// that this file has gone.
Delivery MailSender::RecordSent(const std::string& number, const std::string& recipient, const std::string& shown,
                                const std::string& digest) {
    deferredInARow_ = 0;
    const Status journaled = journal_ != nullptr ? journal_->Record(number, recipient, digest) : Status();
    if (journaled) {
        writeRecord_(records::Sent(number, shown));
    } else {
        ++unjournaledMails_;
        journalFailure_ = journaled.Reason();
        writeRecord_(records::SentNotJournaled(number, shown, std::string(kJournalFileName), journaled.Reason()));
    }
    return Delivery::Sent;
}

Delivery MailSender::RecordFailure(const Attempts& attempts, const std::string& number, const std::string& shown) {
    const SmtpResult& result = attempts.result;
    if (result.messageUnanswered) {
        deferredInARow_ = 0;
        writeRecord_(records::SendFailed(
            number, shown, "ответ сервера на письмо не получен, письмо могло быть доставлено: " + Describe(result)));
        return Delivery::Failed;
    }
    // Stopped before the message was complete: the server has not taken it.
    if (result.failure == SmtpFailure::Stopped) return Delivery::Interrupted;
    const std::string description = Describe(result);
    writeRecord_(records::SendFailed(number, shown, description));
    deferredInARow_ = attempts.everyAttemptDeferred && !attempts.interrupted ? deferredInARow_ + 1 : 0;
    if (!attempts.interrupted && (IsServerFailure(result) || deferredInARow_ >= kDeferredMailsToStop)) {
        stoppedReason_ = description;
    }
    return Delivery::Failed;
}

std::string MailSender::Shown(const std::string& recipient) const {
    if (policy_.testTo.empty()) return recipient;
    return recipient + " (проверка: " + policy_.testTo + ")";
}

std::string MailSender::Describe(const SmtpResult& result) const {
    std::string text = FailureText(result);
    if (result.refusedForNow && result.failure != SmtpFailure::Timeout) {
        text = "сервер временно не принимает письма";
    }
    // The size the server takes, refused at MAIL (SIZE declared) or at the end of the message.
    if (result.replyCode == 552 &&
        (result.failure == SmtpFailure::SenderRefused || result.failure == SmtpFailure::MessageRefused)) {
        text = "письмо больше, чем принимает сервер";
    }
    // The server's own reply says most; curl's words only where there is none.
    if (!result.reply.empty()) {
        text += " (" + result.reply + ")";
    } else if (WithCurlDetail(result.failure) && !result.detail.empty()) {
        text += " (" + result.detail + ")";
    }
    return text;
}

std::string MailSender::FailureText(const SmtpResult& result) const {
    switch (result.failure) {
        case SmtpFailure::None:
        case SmtpFailure::NoHandle:
            return {};
        case SmtpFailure::NoConnection:
            return "не удалось подключиться к серверу " + server_->Name();
        case SmtpFailure::Timeout:
            return result.messageUnanswered
                       ? "сервер не ответил за " + std::to_string(WholeSecondsUp(options_.messageReplyTimeout)) + " с"
                   : result.connected
                       ? "сервер не ответил за " + std::to_string(WholeSecondsUp(options_.responseTimeout)) + " с"
                       : "сервер не ответил на подключение за " +
                             std::to_string(WholeSecondsUp(options_.connectTimeout)) + " с";
        case SmtpFailure::TlsFailure:
            return "не удалось установить шифрованное соединение с сервером";
        case SmtpFailure::CertificateRejected:
            return "не удалось проверить сертификат сервера" +
                   (result.certificateSubject.empty() ? std::string() : " \"" + result.certificateSubject + "\"") +
                   ", отпечаток ключа " + result.certificateKey;
        case SmtpFailure::LoginRefused:
            return "сервер отклонил логин или пароль";
        case SmtpFailure::ServerRefused:
            return "сервер отказался принимать почту";
        case SmtpFailure::SenderRefused:
            return "сервер отклонил адрес отправителя";
        case SmtpFailure::Stopped:
            return "отправка остановлена пользователем";
        case SmtpFailure::RecipientRefused:
            return "сервер отклонил адрес получателя";
        case SmtpFailure::MessageRefused:
            return "сервер не принял письмо";
        case SmtpFailure::ConnectionLost:
            return "соединение с сервером прервано";
        case SmtpFailure::Other:
            return "ошибка при отправке";
    }
    return {};
}

}  // namespace larvesta
