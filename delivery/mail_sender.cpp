#include "delivery/mail_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/text.h"
#include "delivery/mail_message.h"

namespace larvesta {

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct MimeFree {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using MimeHandle = std::unique_ptr<curl_mime, MimeFree>;
using TextList = std::unique_ptr<curl_slist, ListFree>;

bool Append(TextList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

bool CurlReady() {
    // curl_easy_init would do this on its own, but not where we can see it fail.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The server's failure replies, as curl's debug trace shows them. Only
// incoming lines are ever looked at: outgoing ones carry the AUTH exchange,
// that is the password.
struct ReplyTrace {
    std::string lastFailure;  // the last 4xx/5xx reply, its lines joined
    std::string pending;      // lines of a multi-line failure reply so far
};

bool IsFailureReply(std::string_view line) {
    return line.size() >= 3 && (line[0] == '4' || line[0] == '5') && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9' && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// Control characters of a hostile reply must not break the log's lines.
std::string Printable(std::string_view line) {
    constexpr std::size_t kLongest = 400;
    std::string out(line.substr(0, kLongest));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userData) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto& trace = *static_cast<ReplyTrace*>(userData);
    std::string_view text(data, size);
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (!IsFailureReply(line)) {
            trace.pending.clear();
            continue;
        }
        if (!trace.pending.empty()) trace.pending += ' ';
        trace.pending += Printable(line);
        if (line.size() == 3 || line[3] == ' ') {
            trace.lastFailure = std::move(trace.pending);
            trace.pending.clear();
        }
    }
    return 0;
}

// Replaces every copy of `secret` in `text`: no description ever carries the password.
void Mask(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

long Milliseconds(std::chrono::milliseconds value) {
    return static_cast<long>(std::max<std::int64_t>(1, value.count()));
}

// curl 7.88 takes the reply limit in whole seconds; a part of a second counts as one.
long WholeSecondsUp(std::chrono::milliseconds value) {
    return static_cast<long>(std::max<std::int64_t>(1, (value.count() + 999) / 1000));
}

// One mail on its way: the handles it needs, released in the right order.
class MailTransfer {
  public:
    // False when curl cannot give a handle.
    bool Create() {
        if (!CurlReady()) return false;
        multi_.reset(curl_multi_init());
        easy_.reset(curl_easy_init());
        return multi_ != nullptr && easy_ != nullptr;
    }

    // Puts the mail together and sets up the exchange; no connection is made
    // yet. False when any piece cannot be set.
    bool Prepare(const std::string& attachmentPath, const std::string& subscriberNumber, const std::string& recipient,
                 const MailSettings& mail, const MailOptions& options) {
        const MailServerAddress server = ParseMailServer(mail.server);
        if (!server.ok) return false;
        if (!FitsOnHeaderLine(mail.sender) || !FitsOnHeaderLine(recipient)) return false;
        const std::string envelopeSender(TrimSpaces(mail.sender));

        // Read through the file layer now, so that a file that is missing or
        // unreadable is known before anything goes to the server.
        const ReadAllResult attachment = ReadWholeFile(RealFileSystem(), attachmentPath);
        if (!attachment.ok) return false;

        const std::time_t now = std::time(nullptr);
        bool ok = Append(headers_, "From: " + mail.sender) && Append(headers_, "To: " + recipient) &&
                  Append(headers_, "Subject: " + EncodeHeaderText(mail.subject)) &&
                  Append(headers_, "Date: " + MailDate(now)) &&
                  Append(headers_, "Message-ID: " + NewMessageId(envelopeSender, now)) &&
                  Append(recipients_, "<" + recipient + ">");
        if (!ok) return false;

        CURL* easy = easy_.get();
        mime_.reset(curl_mime_init(easy));
        if (mime_ == nullptr) return false;
        curl_mimepart* part = curl_mime_addpart(mime_.get());
        if (part == nullptr) return false;
        for (const std::string& line : AttachmentHeaders(subscriberNumber + ".xls")) {
            ok = ok && Append(partHeaders_, line);
        }
        // The part owns its header list from here on.
        ok = ok && curl_mime_headers(part, partHeaders_.get(), 1) == CURLE_OK;
        if (ok) (void)partHeaders_.release();
        ok = ok && curl_mime_data(part, attachment.bytes.data(), attachment.bytes.size()) == CURLE_OK &&
             curl_mime_encoder(part, "base64") == CURLE_OK;
        if (!ok) return false;

        const auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, server.url.c_str());
        if (server.ImplicitTls()) {
            set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        } else {
            // Encrypt whenever the server offers it, and go on in the clear when
            // it does not; a certificate of the firm's own authority is accepted.
            set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
            set(CURLOPT_SSL_VERIFYPEER, 0L);
            set(CURLOPT_SSL_VERIFYHOST, 0L);
        }
        set(CURLOPT_USERNAME, mail.login.c_str());
        set(CURLOPT_PASSWORD, mail.password.c_str());
        set(CURLOPT_MAIL_FROM, ("<" + envelopeSender + ">").c_str());
        set(CURLOPT_MAIL_RCPT, recipients_.get());
        set(CURLOPT_HTTPHEADER, headers_.get());
        set(CURLOPT_MIMEPOST, mime_.get());
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(options.connectTimeout));
        set(CURLOPT_SERVER_RESPONSE_TIMEOUT, WholeSecondsUp(options.responseTimeout));
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, errorText_);
        set(CURLOPT_DEBUGFUNCTION, &OnDebug);
        set(CURLOPT_DEBUGDATA, &trace_);
        set(CURLOPT_VERBOSE, 1L);  // feeds the debug function; nothing is printed
        return ok;
    }

    // Runs the exchange, calling the front end's yield point while it waits.
    // Empty on success, otherwise what went wrong.
    std::string Run(FrontEnd& frontEnd, std::chrono::milliseconds yieldInterval, const std::string& password) {
        CURLM* multi = multi_.get();
        CURL* easy = easy_.get();
        errorText_[0] = '\0';
        if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
            return curl_multi_strerror(added);
        }
        const auto interval = std::max(yieldInterval, std::chrono::milliseconds(1));
        auto nextYield = std::chrono::steady_clock::now() + interval;
        std::string multiFailure;
        int running = 1;
        while (true) {
            if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
                multiFailure = curl_multi_strerror(performed);
                break;
            }
            if (running == 0) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextYield) {
                frontEnd.Yield();
                nextYield = std::chrono::steady_clock::now() + interval;
                continue;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextYield - now).count();
            if (const CURLMcode polled =
                    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait)), nullptr);
                polled != CURLM_OK) {
                multiFailure = curl_multi_strerror(polled);
                break;
            }
        }
        CURLcode result = CURLE_OK;
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        (void)curl_multi_remove_handle(multi, easy);

        std::string description;
        if (!multiFailure.empty()) {
            description = multiFailure;
        } else if (!done) {
            description = "transfer did not finish";
        } else if (result == CURLE_OK) {
            return {};
        } else {
            description = Describe(result);
        }
        if (!trace_.lastFailure.empty()) description += " (" + trace_.lastFailure + ")";
        Mask(description, password);
        return description;
    }

  private:
    // curl's words for the failure. Where the server gave a failure reply,
    // curl's detail names the step ("RCPT failed: 550") and the reply says
    // why; otherwise curl's general text leads and its detail follows.
    std::string Describe(CURLcode result) const {
        const std::string general = curl_easy_strerror(result);
        const std::string detail = errorText_;
        if (detail.empty()) return general;
        if (!trace_.lastFailure.empty() || detail.find(general) != std::string::npos) return detail;
        return general + ": " + detail;
    }

    // Declared so that they go in reverse: the easy handle first, while what it
    // points to still lives.
    ReplyTrace trace_;
    char errorText_[CURL_ERROR_SIZE] = {};
    TextList headers_;
    TextList recipients_;
    TextList partHeaders_;
    MimeHandle mime_;
    MultiHandle multi_;
    EasyHandle easy_;
};

}  // namespace

bool SendMail(RunLog& log, const std::string& attachmentPath, const std::string& subscriberNumber,
              const std::string& recipient, const MailSettings& mail, FrontEnd& frontEnd, const MailOptions& options) {
    MailTransfer transfer;
    if (!transfer.Create()) {
        WriteLog(log, records::MissingComponent(subscriberNumber, recipient));
        return false;
    }
    if (!transfer.Prepare(attachmentPath, subscriberNumber, recipient, mail, options)) {
        WriteLog(log, records::BadMailParameters(subscriberNumber, recipient));
        return false;
    }
    frontEnd.SetStatus(subscriberNumber + " - отправка на " + recipient + " ...");
    const std::string failure = transfer.Run(frontEnd, options.yieldInterval, mail.password);
    const bool sent = failure.empty();
    if (sent) {
        WriteLog(log, records::Sent(subscriberNumber, recipient));
    } else {
        WriteLog(log, records::SendFailed(subscriberNumber, recipient, failure));
    }
    frontEnd.Yield();
    return sent;
}

}  // namespace larvesta
