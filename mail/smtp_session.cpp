#include "mail/smtp_session.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "core/waiting.h"
#include "mail/smtp_dialogue.h"
#include "mail/tls_peer.h"

namespace larvesta {

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using TextList = std::unique_ptr<curl_slist, ListFree>;

bool Append(TextList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// The message as curl reads it for the upload, piece by piece.
struct MessageReader {
    const std::string& message;
    std::size_t offset;
};

std::size_t ReadMessage(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto& reader = *static_cast<MessageReader*>(userData);
    const std::size_t length = std::min(size * count, reader.message.size() - reader.offset);
    std::copy_n(reader.message.data() + reader.offset, length, buffer);
    reader.offset += length;
    return length;
}

// curl goes back to the start when it sends the mail again over a new
// connection (a kept one that turned out to be closed).
int SeekMessage(void* userData, curl_off_t offset, int origin) {
    auto& reader = *static_cast<MessageReader*>(userData);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader.message.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    reader.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool CurlReady() {
    // curl_easy_init would do this on its own, but not where we can see it fail.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// What curl's trace feeds: the dialogue, and the caller's watch of the exchange.
struct Trace {
    SmtpDialogue dialogue;
    SmtpWatch& watch;
    std::chrono::steady_clock::time_point mailCommandAt{};
};

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userData) {
    auto& trace = *static_cast<Trace*>(userData);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        if (trace.dialogue.Sent(text) == SmtpStep::Sender) trace.mailCommandAt = std::chrono::steady_clock::now();
        trace.watch.forMessage = false;
        trace.watch.Sent();
    }
    if (type == CURLINFO_HEADER_IN) {
        if (trace.dialogue.Received(text)) trace.watch.Answered();
        if (trace.dialogue.Step() == SmtpStep::EndOfData) trace.watch.forMessage = true;
    }
    // The message's bytes, and every encrypted record, are progress too.
    if (type == CURLINFO_DATA_OUT || type == CURLINFO_SSL_DATA_OUT) trace.watch.Sent();
    return 0;
}

// The sockets of the connection, so that the caller can cut it (SmtpWatch::Cut).
curl_socket_t OnOpenSocket(void* argument, curlsocktype, curl_sockaddr* address) {
    auto& watch = *static_cast<SmtpWatch*>(argument);
    std::lock_guard lock(watch.mutex);
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) watch.sockets.push_back(socket);
    return socket;
}

int OnCloseSocket(void* argument, curl_socket_t socket) {
    auto& watch = *static_cast<SmtpWatch*>(argument);
    std::lock_guard lock(watch.mutex);
    std::erase(watch.sockets, socket);
    return ::close(socket);
}

// Ends curl's loop when the caller has interrupted the exchange outside a wait on the socket.
int OnProgress(void* argument, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<SmtpWatch*>(argument)->interruption != SmtpFailure::None ? 1 : 0;
}

long Milliseconds(std::chrono::milliseconds value) {
    return static_cast<long>(std::max<std::int64_t>(1, value.count()));
}

// True when every byte of the message went out (the final "." follows it at once).
bool MessageWentOut(CURL* easy) {
    curl_off_t sent = 0;
    curl_off_t size = -1;
    (void)curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    (void)curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &size);
    return size > 0 && sent >= size;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// RSET after a refused mail: a server may keep the refused transaction open
// (Postfix after refusing the end of a message answers the next MAIL with
// "503 nested MAIL command"). curl sends a command of its own choosing when
// no mail is set up. False when the session is not to be trusted any more.
bool EndTransaction(CURL* easy, SmtpWatch& watch) {
    bool ok = curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "RSET") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard) == CURLE_OK;
    if (ok) {
        watch.forMessage = false;
        watch.Sent();
        ok = curl_easy_perform(easy) == CURLE_OK && watch.interruption == SmtpFailure::None;
        watch.Answered();
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    return ok;
}

// The pieces of one mail that curl points at while it sends it. They must
// outlive the transfer, and the handle lets go of them (ResetHandle) before
// they go; the recipient list frees itself.
struct MailParts {
    MailParts(const OutgoingMail& mail, const SmtpAccount& account, SmtpWatch& watch)
        : sender("<" + mail.envelopeSender + ">"),
          reader{mail.message, 0},
          size(static_cast<curl_off_t>(mail.message.size())),
          trace{SmtpDialogue(account.login, account.password), watch} {
        built = Append(recipients, "<" + mail.recipient + ">");
    }
    MailParts(const MailParts&) = delete;
    MailParts& operator=(const MailParts&) = delete;

    std::string sender;  // MAIL FROM, in angle brackets
    TextList recipients;
    bool built = false;  // the recipient list could be made
    MessageReader reader;
    curl_off_t size;
    Trace trace;
    char errorText[CURL_ERROR_SIZE] = {};
};

// The worker's handle and what it knows of its connection, as one mail uses them.
struct Connection {
    CURL* easy;
    PeerCertificate& peer;
    bool& plainText;  // the open connection runs without TLS
};

// Sets curl's options one after another; after the first refusal the rest are skipped.
struct OptionSetter {
    CURL* easy;
    bool ok = true;
    template <typename Value>
    void Set(CURLoption option, Value value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    }
};

// What every mail of the session shares: the server, TLS and the trusted key,
// the login, the time limits, and the hooks through which the caller watches
// the exchange and cuts it.
bool ApplySessionOptions(Connection connection, const SmtpAccount& account, SmtpWatch& watch) {
    OptionSetter options{connection.easy};
    options.Set(CURLOPT_URL, account.server.url.c_str());
    // Encrypt whenever the server offers it, and go on in the clear when it
    // does not (relays on port 25); a server trusted by its key must encrypt.
    const bool pinned = !account.trustedKey.empty();
    options.Set(CURLOPT_USE_SSL,
                static_cast<long>(account.server.implicitTls || pinned ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    // The trusted key takes the place of the chain and the name, not of the key check.
    options.Set(CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L);
    options.Set(CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
    options.Set(CURLOPT_PINNEDPUBLICKEY, pinned ? account.trustedKey.c_str() : nullptr);
    if (!account.caFile.empty()) {
        options.Set(CURLOPT_CAINFO, account.caFile.c_str());
        options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    options.Set(CURLOPT_SSL_CTX_FUNCTION, &NotePeerCertificate);
    options.Set(CURLOPT_SSL_CTX_DATA, &connection.peer);
    options.Set(CURLOPT_USERNAME, account.login.c_str());
    options.Set(CURLOPT_PASSWORD, account.password.c_str());
    options.Set(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(account.connectTimeout));
    // curl has one limit for every reply; the caller holds each wait to its
    // own (Interrupt), so curl's is only the longest of them, in whole
    // seconds as curl 7.88 takes it, with a margin.
    options.Set(CURLOPT_SERVER_RESPONSE_TIMEOUT,
                static_cast<long>(WholeSecondsUp(std::max(account.responseTimeout, account.messageReplyTimeout)) + 5));
    options.Set(CURLOPT_NOSIGNAL, 1L);
    options.Set(CURLOPT_MAXCONNECTS, 1L);  // one session at a time
    options.Set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    options.Set(CURLOPT_OPENSOCKETDATA, &watch);
    options.Set(CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
    options.Set(CURLOPT_CLOSESOCKETDATA, &watch);
    options.Set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    options.Set(CURLOPT_XFERINFODATA, &watch);
    options.Set(CURLOPT_NOPROGRESS, 0L);
    return options.ok;
}

// What is this mail's own: the envelope, the message, and where curl puts
// its words and its trace of the dialogue.
bool ApplyMailOptions(CURL* easy, MailParts& parts) {
    OptionSetter options{easy};
    options.Set(CURLOPT_MAIL_FROM, parts.sender.c_str());
    options.Set(CURLOPT_MAIL_RCPT, parts.recipients.get());
    // The message goes as it was put together; curl only doubles leading dots.
    options.Set(CURLOPT_READFUNCTION, &ReadMessage);
    options.Set(CURLOPT_READDATA, &parts.reader);
    options.Set(CURLOPT_SEEKFUNCTION, &SeekMessage);
    options.Set(CURLOPT_SEEKDATA, &parts.reader);
    options.Set(CURLOPT_INFILESIZE_LARGE, parts.size);
    options.Set(CURLOPT_UPLOAD, 1L);
    options.Set(CURLOPT_ERRORBUFFER, parts.errorText);
    options.Set(CURLOPT_DEBUGFUNCTION, &OnDebug);
    options.Set(CURLOPT_DEBUGDATA, &parts.trace);
    options.Set(CURLOPT_VERBOSE, 1L);  // feeds the debug function; nothing is printed
    return options.ok;
}

// curl's words for a failure: its general text, and the error buffer's more
// specific one where that adds something.
std::string FailureDetail(CURLcode code, const char* errorText) {
    const std::string general = curl_easy_strerror(code);
    const std::string specific = errorText;
    if (specific.empty()) return general;
    return specific.find(general) != std::string::npos ? specific : general + ": " + specific;
}

// True while the connection's sockets are open: curl has not closed it.
bool ConnectionOpen(SmtpWatch& watch) {
    std::lock_guard lock(watch.mutex);
    return !watch.sockets.empty();
}

// What the transfer that ended with `code` came to: the dialogue's verdict
// on it, curl's words for a failure, and the certificate a rejected one had.
void Judge(CURLcode code, SmtpFailure interruption, Connection connection, SmtpWatch& watch, const MailParts& parts,
           SmtpResult& result) {
    const SmtpDialogue& dialogue = parts.trace.dialogue;
    const bool certificateNoted = connection.peer.seen && !connection.peer.key.empty();
    static_cast<SmtpVerdict&>(result) = dialogue.Verdict(
        {code, interruption, certificateNoted, MessageWentOut(connection.easy), ConnectionOpen(watch)});
    if (result.Sent()) return;
    if (result.failure == SmtpFailure::CertificateRejected) {
        result.certificateSubject = connection.peer.subject;
        result.certificateKey = connection.peer.key;
    }
    result.detail = dialogue.Masked(FailureDetail(code, parts.errorText));
    result.beforeMail = !dialogue.MailCommandSent();
}

// Runs the transfer with the caller's watch set, then notes what the
// connection was (new or kept, encrypted or not) and judges the outcome.
SmtpResult PerformAndJudge(Connection connection, const SmtpAccount& account, SmtpWatch& watch, MailParts& parts) {
    SmtpResult result;
    const auto began = std::chrono::steady_clock::now();
    connection.peer = {};
    watch.interruption = SmtpFailure::None;
    watch.forMessage = false;
    watch.Sent();  // the connection, or the reply to the next command, is awaited
    const CURLcode code = curl_easy_perform(connection.easy);
    watch.Answered();
    const SmtpFailure interruption = watch.interruption.exchange(SmtpFailure::None);
    const SmtpDialogue& dialogue = parts.trace.dialogue;
    result.startedAt = dialogue.MailCommandSent() ? parts.trace.mailCommandAt : began;
    long connections = 0;
    (void)curl_easy_getinfo(connection.easy, CURLINFO_NUM_CONNECTS, &connections);
    result.reusedConnection = connections == 0;
    curl_off_t connectTime = 0;
    (void)curl_easy_getinfo(connection.easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    result.connected = result.reusedConnection || connectTime > 0;
    if (connections > 0) connection.plainText = !account.server.implicitTls && !dialogue.TlsStarted();
    // The envelope's addresses alone are not worth a warning; the password and the message are.
    result.unencrypted = connection.plainText && (dialogue.LoginSent() || dialogue.ContentSent());
    result.contentSent = dialogue.ContentSent();
    Judge(code, interruption, connection, watch, parts, result);
    return result;
}

// The handle must not point at a mail's parts once they are gone; the
// session's own options stay for the next mail.
void ResetHandle(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
}

// One mail over the worker's handle: its parts built, the options applied,
// the transfer performed and sorted, the handle cleared of the parts, and a
// transaction the server refused but kept open ended.
SmtpResult Exchange(Connection connection, const SmtpAccount& account, SmtpWatch& watch, const OutgoingMail& mail) {
    SmtpResult result;
    MailParts parts(mail, account, watch);
    if (parts.built && ApplySessionOptions(connection, account, watch) && ApplyMailOptions(connection.easy, parts)) {
        result = PerformAndJudge(connection, account, watch, parts);
    } else {
        result.failure = SmtpFailure::Other;
        result.detail = "the mail could not be handed to curl";
    }
    ResetHandle(connection.easy);
    if (!result.Sent() && result.sessionUsable && !EndTransaction(connection.easy, watch)) result.sessionUsable = false;
    return result;
}

// The result of a Send when the session has no thread to run it on.
SmtpResult Unthreaded(const std::string& reason) {
    SmtpResult result;
    result.failure = SmtpFailure::Other;
    result.beforeMail = true;
    result.detail = "no thread for the mail session: " + reason;
    return result;
}

}  // namespace

void SmtpWatch::Sent() {
    since = std::chrono::steady_clock::now().time_since_epoch().count();
    waiting = true;
}

void SmtpWatch::Answered() { waiting = false; }

void SmtpWatch::Cut() {
    std::lock_guard lock(mutex);
    for (const int socket : sockets) (void)::shutdown(socket, SHUT_RDWR);
}

// The worker's handle, kept between mails so its connection is kept too.
struct SmtpSession::Transfer {
    PeerCertificate peer;    // filled by OpenSSL during curl_easy_perform; outlives the handle
    bool plainText = false;  // the open connection runs without TLS
    EasyHandle easy;
};

SmtpSession::SmtpSession(SmtpAccount account) : account_(std::move(account)) { started_ = worker_.Start(); }

SmtpSession::~SmtpSession() {
    // Releasing the handle closes its connection, with QUIT where one is open;
    // the worker ends once this and every job before it is done.
    (void)worker_.Post([this] { transfer_.reset(); });
}

std::future<void> SmtpSession::End() {
    return worker_.Post([this] { transfer_.reset(); });
}

bool SmtpSession::MakeHandle() {
    if (!transfer_) {
        auto transfer = std::make_unique<Transfer>();
        if (CurlReady()) transfer->easy.reset(curl_easy_init());
        if (transfer->easy) transfer_ = std::move(transfer);
    }
    return transfer_ != nullptr;
}

SmtpSession::Wait SmtpSession::Waiting() const {
    Wait wait;
    wait.waiting = watch_.waiting;
    wait.forMessage = watch_.forMessage;
    wait.since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(watch_.since.load()));
    return wait;
}

void SmtpSession::Interrupt(SmtpFailure why) {
    SmtpFailure none = SmtpFailure::None;
    if (watch_.interruption.compare_exchange_strong(none, why)) watch_.Cut();
}

void SmtpSession::TrustKey(std::string key) {
    (void)worker_.Post([this, key = std::move(key)]() mutable { account_.trustedKey = std::move(key); });
}

std::future<bool> SmtpSession::Ready() {
    return worker_.Post([this] { return MakeHandle(); });
}

std::future<SmtpResult> SmtpSession::Send(OutgoingMail mail, bool freshConnection) {
    // Without a thread the worker would run the exchange on the caller's.
    if (!started_) return worker_.Post([reason = started_.Reason()] { return Unthreaded(reason); });
    return worker_.Post(
        [this, mail = std::move(mail), freshConnection] { return SendOnWorker(mail, freshConnection); });
}

SmtpResult SmtpSession::SendOnWorker(const OutgoingMail& mail, bool freshConnection) {
    // A connection is never replaced while it is still open: the old one is
    // cut first (its state is unknown, so without a QUIT to wait for).
    if (freshConnection && transfer_) {
        watch_.Cut();
        transfer_.reset();
    }
    if (!MakeHandle()) {
        SmtpResult result;
        result.failure = SmtpFailure::NoHandle;
        return result;
    }
    return Exchange({transfer_->easy.get(), transfer_->peer, transfer_->plainText}, account_, watch_, mail);
}

}  // namespace larvesta
