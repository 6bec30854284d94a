#include "mail/smtp_dialogue.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "mail/mail_message.h"

namespace larvesta {

namespace {

// What an AUTH line's secret, or a whole line of the AUTH exchange, is shown as.
constexpr std::string_view kHidden = "********";

std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

bool SameLetters(std::string_view text, std::string_view upper) {
    return std::ranges::equal(text, upper, [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
}

// The step a command begins, by its verb; none for any other command (RSET,
// NOOP), which leaves the step as it was.
std::optional<SmtpStep> CommandStep(std::string_view verb) {
    static constexpr std::pair<std::string_view, SmtpStep> kCommands[] = {
        {"EHLO", SmtpStep::Hello}, {"HELO", SmtpStep::Hello},  {"STARTTLS", SmtpStep::StartTls},
        {"AUTH", SmtpStep::Login}, {"MAIL", SmtpStep::Sender}, {"RCPT", SmtpStep::Recipient},
        {"DATA", SmtpStep::Data},  {"QUIT", SmtpStep::Quit},
    };
    for (const auto& [name, step] : kCommands) {
        if (SameLetters(verb, name)) return step;
    }
    return std::nullopt;
}

// An AUTH line as it may be shown: the verb and the mechanism, and in place
// of anything after them (an initial response) the mask.
std::string ShownAuthLine(std::string_view line) {
    const std::size_t verbEnd = line.find(' ');
    const std::size_t mechanismEnd = verbEnd == std::string_view::npos ? verbEnd : line.find(' ', verbEnd + 1);
    if (mechanismEnd == std::string_view::npos) return DisplayText(line);
    return DisplayText(line.substr(0, mechanismEnd)) + " " + std::string(kHidden);
}

// The reply code a line starts with ("250 ", "550-", "354"), or 0.
int ReplyCode(std::string_view line) {
    const auto digit = [&](std::size_t at) { return line[at] >= '0' && line[at] <= '9'; };
    if (line.size() < 3 || !digit(0) || !digit(1) || !digit(2)) return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The last line of a reply: its code alone, or followed by a space.
bool EndsReply(std::string_view line) { return line.size() == 3 || (line.size() > 3 && line[3] == ' '); }

bool IsRefusal(int code) { return code / 100 == 4 || code / 100 == 5; }

// A transient negative reply: the server refuses for now.
bool RefusesForNow(int code) { return code / 100 == 4; }

// Whether a failure may pass when the same mail is tried again later: a
// server's 4xx reply says so itself; a connection that could not be made,
// that broke, or a reply that did not come in time may pass too. Anything
// else (a 5xx reply, TLS, the certificate) would fail again.
bool IsTemporary(SmtpFailure failure, int replyCode) {
    if (RefusesForNow(replyCode)) return true;
    return failure == SmtpFailure::NoConnection || failure == SmtpFailure::Timeout ||
           failure == SmtpFailure::ConnectionLost;
}

// Replaces every copy of `secret` in `text`.
void Mask(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

// The password in every form the login sends it: plain, the base64 lines of
// AUTH LOGIN, and the AUTH PLAIN blob with and without the login as authzid.
std::vector<std::string> LoginSecrets(std::string_view login, std::string_view password) {
    if (password.empty()) return {};
    const std::string nul(1, '\0');
    const std::string user(login), secret(password);
    std::vector<std::string> secrets = {Base64(nul + user + nul + secret), Base64(user + nul + user + nul + secret),
                                        Base64(secret), secret};
    if (!user.empty()) secrets.push_back(Base64(user));
    return secrets;
}

bool IsTlsFailure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// The failure a server's refusal at `step` is.
SmtpFailure RefusalAt(SmtpStep step) {
    switch (step) {
        case SmtpStep::Greeting:
        case SmtpStep::Hello:
        case SmtpStep::Quit:
            return SmtpFailure::ServerRefused;
        case SmtpStep::StartTls:
            return SmtpFailure::TlsFailure;
        case SmtpStep::Login:
            return SmtpFailure::LoginRefused;
        case SmtpStep::Sender:
            return SmtpFailure::SenderRefused;
        case SmtpStep::Recipient:
            return SmtpFailure::RecipientRefused;
        case SmtpStep::Data:
        case SmtpStep::EndOfData:
            return SmtpFailure::MessageRefused;
    }
    return SmtpFailure::Other;
}

// The failure curl's result is by itself, before the server's replies are looked at.
std::optional<SmtpFailure> ConnectionFailure(CURLcode code, bool certificateNoted) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return SmtpFailure::NoConnection;
        case CURLE_OPERATION_TIMEDOUT:
            return SmtpFailure::Timeout;
        case CURLE_LOGIN_DENIED:
            return SmtpFailure::LoginRefused;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            if (certificateNoted) return SmtpFailure::CertificateRejected;
            break;
        default:
            break;
    }
    if (IsTlsFailure(code)) return SmtpFailure::TlsFailure;
    return std::nullopt;
}

}  // namespace

std::string ServerText(std::string_view text) {
    constexpr std::size_t kLongest = 400;
    return DisplayText(text.substr(0, kLongest));
}

SmtpDialogue::SmtpDialogue(std::string_view login, std::string_view password)
    : secrets_(LoginSecrets(login, password)) {}

std::optional<SmtpStep> SmtpDialogue::Sent(std::string_view text) {
    const std::string_view line = WithoutLineEnd(text);
    // The server asked for the next line of the AUTH exchange: this is it,
    // whatever it looks like.
    if (std::exchange(saslContinues_, false)) {
        transcript_.push_back("C: " + std::string(kHidden));
        return std::nullopt;
    }
    const std::optional<SmtpStep> step = CommandStep(line.substr(0, line.find(' ')));
    transcript_.push_back("C: " + (step == SmtpStep::Login ? ShownAuthLine(line) : DisplayText(line)));
    if (step) Enter(*step);
    return step;
}

bool SmtpDialogue::Received(std::string_view text) {
    bool answered = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string line = Masked(std::string(WithoutLineEnd(text.substr(0, end))));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        transcript_.push_back("S: " + ServerText(line));
        const bool last = EndsReply(line);
        answered = answered || last;
        NoteLine(line, last);
    }
    return answered;
}

// Gathers the lines of a failure reply, and hands each complete reply on.
void SmtpDialogue::NoteLine(std::string_view line, bool last) {
    const int code = ReplyCode(line);
    if (!IsRefusal(code)) {
        pending_.clear();
    } else {
        if (!pending_.empty()) pending_ += ' ';
        pending_ += ServerText(line);
        if (last) refusal_ = {code, std::exchange(pending_, {}), step_};
    }
    if (last && code != 0) OnReply(code);
}

void SmtpDialogue::Enter(SmtpStep step) {
    step_ = step;
    loginSent_ = loginSent_ || step == SmtpStep::Login;
    mailCommandSent_ = mailCommandSent_ || step == SmtpStep::Sender;
    contentSent_ = contentSent_ || step == SmtpStep::EndOfData;
}

void SmtpDialogue::OnReply(int code) {
    switch (step_) {
        case SmtpStep::StartTls:
            OnStartTlsReply(code);
            break;
        case SmtpStep::Login:
            OnLoginReply(code);
            break;
        case SmtpStep::Data:
            OnDataReply(code);
            break;
        case SmtpStep::Greeting:
        case SmtpStep::Hello:
        case SmtpStep::Sender:
        case SmtpStep::Recipient:
        case SmtpStep::EndOfData:
        case SmtpStep::Quit:
            break;  // these replies tell something only by a refusal, noted with its step
    }
}

void SmtpDialogue::OnStartTlsReply(int code) {
    if (code == 220) tlsStarted_ = true;
}

void SmtpDialogue::OnLoginReply(int code) { saslContinues_ = code == 334; }

// After "354" the message goes out; the next reply answers its end.
void SmtpDialogue::OnDataReply(int code) {
    if (code == 354) Enter(SmtpStep::EndOfData);
}

std::string SmtpDialogue::Masked(std::string text) const {
    for (const std::string& secret : secrets_) Mask(text, secret);
    return text;
}

// Sorts a failed exchange by what went wrong and where.
SmtpFailure SmtpDialogue::Kind(CURLcode code, bool certificateNoted) const {
    if (const std::optional<SmtpFailure> failure = ConnectionFailure(code, certificateNoted)) return *failure;
    if (refusal_.code != 0) return RefusalAt(refusal_.step);
    switch (code) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_UPLOAD_FAILED:
            return SmtpFailure::ConnectionLost;
        default:
            return SmtpFailure::Other;
    }
}

SmtpVerdict SmtpDialogue::Verdict(const SmtpTransferEnd& end) const {
    SmtpVerdict verdict;
    if (end.code == CURLE_OK) {
        verdict.sessionUsable = end.connectionOpen;
        return verdict;
    }
    verdict.failure = end.interruption != SmtpFailure::None ? end.interruption : Kind(end.code, end.certificateNoted);
    // The server's refusal counts only when the exchange ended on its own.
    const bool answered = end.interruption == SmtpFailure::None && refusal_.code != 0;
    if (answered) {
        verdict.replyCode = refusal_.code;
        verdict.reply = refusal_.text;
    }
    verdict.refusedForNow = RefusesForNow(verdict.replyCode);
    verdict.temporary = IsTemporary(verdict.failure, verdict.replyCode);
    // A send error means the message itself did not get through.
    verdict.messageUnanswered = step_ == SmtpStep::EndOfData && end.code != CURLE_SEND_ERROR &&
                                !(answered && refusal_.step == SmtpStep::EndOfData) && end.messageWentOut;
    // A refused mail leaves the session as it was, unless the server closes it (421).
    const bool mailRefused = refusal_.step == SmtpStep::Sender || refusal_.step == SmtpStep::Recipient ||
                             refusal_.step == SmtpStep::EndOfData;
    verdict.sessionUsable = answered && end.connectionOpen && refusal_.code != 421 && mailRefused;
    return verdict;
}

}  // namespace larvesta
