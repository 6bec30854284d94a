// The text side of an outgoing mail: where the server is, and the header
// lines of the message and of its attachment. Kept apart from the SMTP
// transfer so each piece can be checked without a server.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace larvesta {

inline constexpr int kDefaultSmtpPort = 25;
// The one port on which the connection is TLS from its first byte.
inline constexpr int kImplicitTlsPort = 465;

struct MailServerAddress {
    bool ok = false;
    std::string host;  // an IPv6 address keeps its brackets
    int port = kDefaultSmtpPort;
    std::string url;  // "smtp://host:port", or "smtps://host:465"
    [[nodiscard]] bool ImplicitTls() const { return port == kImplicitTlsPort; }
    // "host:port", as messages and the trusted key name the server.
    [[nodiscard]] std::string Name() const { return host + ":" + std::to_string(port); }
};

// Reads the server field: "host" or "host:port" ("[::1]:587" for an IPv6
// address), spaces around it ignored. Not ok when the host is empty, the port
// is not a number from 1 to 65535, or the text holds characters that would
// change the meaning of the server's URL.
[[nodiscard]] MailServerAddress ParseMailServer(std::string_view server);

// The value of an unstructured header such as Subject. Printable ASCII stays
// as it is; other text becomes RFC 2047 encoded words, in windows-1251 when
// the code page holds every character and in UTF-8 otherwise, each word short
// enough for a header line and folded onto lines of their own.
[[nodiscard]] std::string EncodeHeaderText(std::string_view utf8);

// `time` as the Date header writes it, in local time with its offset:
// "Sun, 13 Dec 2026 09:24:16 +0300". English names whatever the locale.
[[nodiscard]] std::string MailDate(std::time_t time);

// A fresh Message-ID, "<random.time@domain>", the domain taken from the
// sender's address.
[[nodiscard]] std::string NewMessageId(std::string_view senderAddress, std::time_t time);

// The Content-Type and Content-Disposition lines of the attachment named
// `fileName` (UTF-8, as the subscriber file is named on disk) with the
// content type `contentType`, its name quoted when it is printable ASCII and given
// in RFC 2231 form otherwise, folded into RFC 2231 continuations where a line
// would grow longer than 78 characters.
[[nodiscard]] std::vector<std::string> AttachmentHeaders(std::string_view fileName, std::string_view contentType);

// True when `value` can be put into a header line as it is: no CR, LF or NUL
// that would end the line or the header early.
[[nodiscard]] bool FitsOnHeaderLine(std::string_view value);

}  // namespace larvesta
