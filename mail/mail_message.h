// The text side of an outgoing mail: where the server is, who the sender is,
// and the whole message, headers folded to 78 characters, the user's text
// and the attachment. Kept apart from the SMTP transfer so each piece can be
// checked without a server.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace larvesta {

// `bytes` in base64 (RFC 4648, with padding, in one line).
[[nodiscard]] std::string Base64(std::string_view bytes);

inline constexpr int kDefaultSmtpPort = 25;
// The one port on which the connection is TLS from its first byte.
inline constexpr int kImplicitTlsPort = 465;

struct MailServerAddress {
    std::string host;  // an IPv6 address keeps its brackets
    int port = kDefaultSmtpPort;
    bool implicitTls = false;  // TLS from the first byte: the port is the implicit-TLS port
    std::string url;           // "smtp://host:port", or "smtps://host:465"
    // "host:port", as messages and the trusted key name the server.
    [[nodiscard]] std::string Name() const { return host + ":" + std::to_string(port); }
};

// Reads the server field: "host" or "host:port" ("[::1]:587" for an IPv6
// address), spaces around it ignored. Fails, saying why, when the host is
// empty, the port is not a number from 1 to 65535, or the text holds
// characters that would change the meaning of the server's URL. At
// `implicitTlsPort` (another port only in tests) TLS starts from the first byte.
[[nodiscard]] Result<MailServerAddress> ParseMailServer(std::string_view server,
                                                        int implicitTlsPort = kImplicitTlsPort);

// The header `name` ("Subject") with the unstructured text `utf8`, folded so
// that no line is longer than 78 characters. Printable ASCII stays as it is,
// folded at its spaces; other text becomes RFC 2047 encoded words, in
// windows-1251 when the code page holds every character and in UTF-8
// otherwise, one a line.
[[nodiscard]] std::string UnstructuredHeader(std::string_view name, std::string_view utf8);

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
// would grow longer than 78 characters. A name outside ASCII is given a
// second time as RFC 2047 encoded words in a plain name= / filename=, for
// readers that know no RFC 2231.
[[nodiscard]] std::vector<std::string> AttachmentHeaders(std::string_view fileName, std::string_view contentType);

// True when `value` can be put into a header line as it is: no CR, LF or NUL
// that would end the line or the header early.
[[nodiscard]] bool FitsOnHeaderLine(std::string_view value);

// The sender field as the user typed it: a bare address, or a display name
// and the address in angle brackets ("Бухгалтерия <billing@firm.ru>", the
// name in double quotes or not). Spaces around either part are dropped.
// Fails when the address does not pass IsValidMail or the name holds a
// control character.
struct SenderField {
    std::string name;     // UTF-8; empty when only an address was given
    std::string address;  // the bare address, as the envelope uses it
};
[[nodiscard]] Result<SenderField> ParseSender(std::string_view field);

// `text` with every "{номер}" replaced by `number` and every "{файл}" by
// `fileName`; nothing else in it changes.
[[nodiscard]] std::string FillPlaceholders(std::string_view text, std::string_view number, std::string_view fileName);

// Everything one mail says, ready to be put together.
struct MailContent {
    SenderField sender;
    std::string recipient;
    std::string subject;  // UTF-8
    std::string text;     // UTF-8; empty or blank: the mail has no text part
    std::time_t date = 0;
    std::string fileName;         // the attachment's name, UTF-8
    std::string contentType;      // the attachment's content type
    std::string_view attachment;  // its bytes
};

// The whole mail as it goes over SMTP, lines ending in CRLF: the headers
// (From, To, Subject, Date, Message-ID, MIME-Version), then a multipart/mixed
// body that holds the text as a base64 text/plain part in UTF-8 (when there
// is a text) and the attachment in base64. No header line is longer than 78
// characters, save an address too long for a line of its own.
[[nodiscard]] std::string ComposeMail(const MailContent& mail);

}  // namespace larvesta
