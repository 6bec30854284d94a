#include "mail/smtp_session.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "core/waiting.h"
#include "mail/mail_message.h"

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

// The step of the dialogue a reply answers: the last command sent.
enum class Step { Greeting, Hello, StartTls, Login, Sender, Recipient, Data, Message, Quit };

// What curl's trace tells about the exchange. Only the verbs of outgoing
// commands are looked at, never their arguments: the AUTH exchange carries
// the password.
struct Trace {
    Step step = Step::Greeting;
    int failureCode = 0;  // the last 4xx/5xx reply
    std::string failure;  // its lines joined
    std::string pending;  // lines of a multi-line failure reply so far
    Step failureStep = Step::Greeting;
    bool tlsStarted = false;  // the server agreed to STARTTLS
    bool loginSent = false;
    bool mailCommandSent = false;
    bool contentSent = false;  // DATA was taken: the message went out after it
    std::chrono::steady_clock::time_point mailCommandAt{};
    SmtpWatch* watch = nullptr;
    // What the server must never be seen to repeat: the password and the
    // AUTH lines that carry it, masked in every reply before it is kept.
    const std::vector<std::string>* secrets = nullptr;
};

bool IsFailureReply(std::string_view line) {
    return line.size() >= 3 && (line[0] == '4' || line[0] == '5') && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9' && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// Replaces every copy of `secret` in `text`: no description ever carries the password.
void Mask(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

void MaskAll(std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) Mask(text, secret);
}

// The password in every form the login sends it: plain, the base64 lines of
// AUTH LOGIN, and the AUTH PLAIN blob with and without the login as authzid.
std::vector<std::string> LoginSecrets(const std::string& login, const std::string& password) {
    if (password.empty()) return {};
    const std::string nul(1, '\0');
    std::vector<std::string> secrets = {Base64(nul + login + nul + password),
                                        Base64(login + nul + login + nul + password), Base64(password), password};
    if (!login.empty()) secrets.push_back(Base64(login));
    return secrets;
}

// A server's line kept to its first 400 bytes, made safe to show: it goes into
// the engine's messages, whose lines a CR separates, and into log records.
std::string Shortened(std::string_view line) {
    constexpr std::size_t kLongest = 400;
    return DisplayText(line.substr(0, kLongest));
}

void NoteCommand(Trace& trace, std::string_view line) {
    const std::string_view verb = line.substr(0, line.find(' '));
    const auto is = [&](std::string_view word) {
        return verb.size() >= word.size() && std::equal(word.begin(), word.end(), verb.begin(), [](char a, char b) {
                   return a == (b >= 'a' && b <= 'z' ? b - 32 : b);
               });
    };
    trace.watch->forMessage = false;
    trace.watch->Sent();
    // Anything else (the AUTH exchange's own lines) leaves the step as it was.
    if (is("EHLO") || is("HELO"))
        trace.step = Step::Hello;
    else if (is("STARTTLS"))
        trace.step = Step::StartTls;
    else if (is("AUTH")) {
        trace.step = Step::Login;
        trace.loginSent = true;
    } else if (is("MAIL")) {
        trace.step = Step::Sender;
        trace.mailCommandSent = true;
        trace.mailCommandAt = std::chrono::steady_clock::now();
    } else if (is("RCPT"))
        trace.step = Step::Recipient;
    else if (is("DATA"))
        trace.step = Step::Data;
    else if (is("QUIT"))
        trace.step = Step::Quit;
}

void NoteReply(Trace& trace, std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
        std::string masked(raw);
        MaskAll(masked, *trace.secrets);
        const std::string_view line = masked;
        if (line.size() == 3 || (line.size() > 3 && line[3] == ' ')) trace.watch->Answered();
        // After "354" the body goes out; the next reply answers the message.
        if (trace.step == Step::Data && line.substr(0, 3) == "354") {
            trace.step = Step::Message;
            trace.contentSent = true;
            trace.watch->forMessage = true;
        }
        if (trace.step == Step::StartTls && line.substr(0, 3) == "220") trace.tlsStarted = true;
        if (!IsFailureReply(line)) {
            trace.pending.clear();
            continue;
        }
        if (!trace.pending.empty()) trace.pending += ' ';
        trace.pending += Shortened(line);
        if (line.size() == 3 || line[3] == ' ') {
            trace.failure = std::move(trace.pending);
            trace.pending.clear();
            trace.failureCode = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            trace.failureStep = trace.step;
        }
    }
}

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userData) {
    auto& trace = *static_cast<Trace*>(userData);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) NoteCommand(trace, text);
    if (type == CURLINFO_HEADER_IN) NoteReply(trace, text);
    // The message's bytes, and every encrypted record, are progress too.
    if (type == CURLINFO_DATA_OUT || type == CURLINFO_SSL_DATA_OUT) trace.watch->Sent();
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

// The certificate the server presented at the latest TLS handshake.
struct PeerCertificate {
    bool seen = false;
    std::string subject;  // RFC 2253, UTF-8
    std::string key;      // "sha256//<base64>"
};

// The SHA-256 of the DER SubjectPublicKeyInfo in base64, after "sha256//":
// the form CURLOPT_PINNEDPUBLICKEY compares.
std::string KeyFingerprint(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return {};
    unsigned char base64[(EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1];
    const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLength));
    return "sha256//" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(written));
}

// The subject as RFC 2253 writes it, in UTF-8 rather than escaped bytes.
std::string SubjectText(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), &BIO_free);
    if (!text || X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                                    XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(text.get(), &data);
    return size > 0 ? Shortened(std::string_view(data, static_cast<std::size_t>(size))) : std::string();
}

// OpenSSL's verification of the server's chain, noting the server's own
// certificate first: when verification fails, curl no longer has it.
int VerifyNotingPeer(X509_STORE_CTX* store, void* argument) {
    auto& peer = *static_cast<PeerCertificate*>(argument);
    if (X509* certificate = X509_STORE_CTX_get0_cert(store)) {
        peer.seen = true;
        peer.subject = SubjectText(certificate);
        peer.key = KeyFingerprint(certificate);
    }
    return X509_verify_cert(store);
}

// curl's hook into each new TLS context (curl here is built with OpenSSL).
CURLcode OnSslContext(CURL*, void* context, void* argument) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &VerifyNotingPeer, argument);
    return CURLE_OK;
}

long Milliseconds(std::chrono::milliseconds value) {
    return static_cast<long>(std::max<std::int64_t>(1, value.count()));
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

// Sorts a failed exchange by what went wrong and where; `peerSeen`: the
// server's certificate was noted at the handshake.
SmtpFailure Classify(CURLcode code, const Trace& trace, bool peerSeen) {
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
            if (peerSeen) return SmtpFailure::CertificateRejected;
            break;
        default:
            break;
    }
    if (IsTlsFailure(code)) return SmtpFailure::TlsFailure;
    if (trace.failureCode != 0) {
        switch (trace.failureStep) {
            case Step::Greeting:
            case Step::Hello:
            case Step::Quit:
                return SmtpFailure::ServerRefused;
            case Step::StartTls:
                return SmtpFailure::TlsFailure;
            case Step::Login:
                return SmtpFailure::LoginRefused;
            case Step::Sender:
                return SmtpFailure::SenderRefused;
            case Step::Recipient:
                return SmtpFailure::RecipientRefused;
            case Step::Data:
            case Step::Message:
                return SmtpFailure::MessageRefused;
        }
    }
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
          secrets(LoginSecrets(account.login, account.password)) {
        built = Append(recipients, "<" + mail.recipient + ">");
        trace.watch = &watch;
        trace.secrets = &secrets;
    }
    MailParts(const MailParts&) = delete;
    MailParts& operator=(const MailParts&) = delete;

    std::string sender;  // MAIL FROM, in angle brackets
    TextList recipients;
    bool built = false;  // the recipient list could be made
    MessageReader reader;
    curl_off_t size;
    const std::vector<std::string> secrets;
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
    options.Set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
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

// What the failed transfer means for the mail policy: the kind of failure,
// the server's reply, whether the server may have the mail, and whether the
// session can carry the next one.
void ClassifyFailure(CURLcode code, SmtpFailure interruption, Connection connection, SmtpWatch& watch,
                     const MailParts& parts, SmtpResult& result) {
    const Trace& trace = parts.trace;
    result.failure = interruption != SmtpFailure::None
                         ? interruption
                         : Classify(code, trace, connection.peer.seen && !connection.peer.key.empty());
    if (result.failure == SmtpFailure::CertificateRejected) {
        result.certificateSubject = connection.peer.subject;
        result.certificateKey = connection.peer.key;
    }
    const bool answered = interruption == SmtpFailure::None && trace.failureCode != 0;
    result.replyCode = answered ? trace.failureCode : 0;
    result.reply = answered ? trace.failure : std::string();
    result.messageUnanswered = trace.step == Step::Message && code != CURLE_SEND_ERROR &&
                               !(answered && trace.failureStep == Step::Message) && MessageWentOut(connection.easy);
    {
        std::lock_guard lock(watch.mutex);
        result.sessionUsable = answered && !watch.sockets.empty() && trace.failureCode != 421 &&
                               (trace.failureStep == Step::Sender || trace.failureStep == Step::Recipient ||
                                trace.failureStep == Step::Message);
    }
    result.detail = FailureDetail(code, parts.errorText);
    result.beforeMail = !trace.mailCommandSent;
    MaskAll(result.detail, parts.secrets);
    MaskAll(result.reply, parts.secrets);
}

// Runs the transfer with the caller's watch set, then notes what the
// connection was (new or kept, encrypted or not) and sorts any failure.
SmtpResult PerformAndClassify(Connection connection, const SmtpAccount& account, SmtpWatch& watch, MailParts& parts) {
    SmtpResult result;
    const auto began = std::chrono::steady_clock::now();
    connection.peer = {};
    watch.interruption = SmtpFailure::None;
    watch.forMessage = false;
    watch.Sent();  // the connection, or the reply to the next command, is awaited
    const CURLcode code = curl_easy_perform(connection.easy);
    watch.Answered();
    const SmtpFailure interruption = watch.interruption.exchange(SmtpFailure::None);
    const Trace& trace = parts.trace;
    result.startedAt = trace.mailCommandSent ? trace.mailCommandAt : began;
    long connections = 0;
    (void)curl_easy_getinfo(connection.easy, CURLINFO_NUM_CONNECTS, &connections);
    result.reusedConnection = connections == 0;
    curl_off_t connectTime = 0;
    (void)curl_easy_getinfo(connection.easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    result.connected = result.reusedConnection || connectTime > 0;
    if (connections > 0) connection.plainText = !account.server.implicitTls && !trace.tlsStarted;
    // The envelope's addresses alone are not worth a warning; the password and the message are.
    result.unencrypted = connection.plainText && (trace.loginSent || trace.contentSent);
    result.contentSent = trace.contentSent;
    if (code != CURLE_OK) ClassifyFailure(code, interruption, connection, watch, parts, result);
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
        result = PerformAndClassify(connection, account, watch, parts);
    } else {
        result.failure = SmtpFailure::Other;
        result.detail = "the mail could not be handed to curl";
    }
    ResetHandle(connection.easy);
    if (result.sessionUsable && !EndTransaction(connection.easy, watch)) result.sessionUsable = false;
    return result;
}

// The result of a Send when the session has no thread to run it on.
std::future<SmtpResult> WithoutThread(const Status& start) {
    std::promise<SmtpResult> done;
    SmtpResult result;
    result.failure = SmtpFailure::Other;
    result.beforeMail = true;
    result.detail = "no thread for the mail session: " + start.Reason();
    done.set_value(std::move(result));
    return done.get_future();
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
    Post([this] { transfer_.reset(); });
}

void SmtpSession::Post(std::function<void()> job) { (void)worker_.Post(std::move(job)); }

std::future<void> SmtpSession::End() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    Post([this, done] {
        transfer_.reset();
        done->set_value();
    });
    return future;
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
    Post([this, key = std::move(key)]() mutable { account_.trustedKey = std::move(key); });
}

std::future<bool> SmtpSession::Ready() {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> future = done->get_future();
    Post([this, done] { done->set_value(MakeHandle()); });
    return future;
}

std::future<SmtpResult> SmtpSession::Send(OutgoingMail mail, bool freshConnection) {
    if (!started_) return WithoutThread(started_);
    auto done = std::make_shared<std::promise<SmtpResult>>();
    std::future<SmtpResult> future = done->get_future();
    Post([this, done, mail = std::move(mail), freshConnection] {
        // A connection is never replaced while it is still open: the old one
        // is cut first (its state is unknown, so without a QUIT to wait for).
        if (freshConnection && transfer_) {
            watch_.Cut();
            transfer_.reset();
        }
        if (!MakeHandle()) {
            SmtpResult result;
            result.failure = SmtpFailure::NoHandle;
            done->set_value(std::move(result));
            return;
        }
        done->set_value(
            Exchange({transfer_->easy.get(), transfer_->peer, transfer_->plainText}, account_, watch_, mail));
    });
    return future;
}

}  // namespace larvesta
