#include "mail/mail_message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>

#include "core/text.h"
#include "mail/address_book.h"

namespace larvesta {

namespace {

bool IsPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

bool IsDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Characters that would turn a host into a path, a query, a login or a second
// address once it stands in a URL.
bool IsHostText(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return false;
        if (std::string_view("/?#@\\%[]").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// Header lines are kept to the 78 characters that mail readers expect.
constexpr std::size_t kLongestLine = 78;
// RFC 2047 allows an encoded word 75 characters at most.
constexpr std::size_t kLongestWord = 75;

// The bytes of `text` in the charset of its encoded words, windows-1251 when
// the code page holds every character and UTF-8 otherwise, with the offset
// where each character begins, so that no character is split between words.
struct WordBytes {
    std::string charset;
    std::string bytes;
    std::vector<std::size_t> starts;
};

WordBytes ToWordBytes(std::string_view utf8) {
    std::vector<char32_t> characters;
    bool fitsCp1251 = true;
    DecodeUtf8(utf8, [&](char32_t cp) {
        characters.push_back(cp);
        if (cp != U'?' && ToCp1251(cp) == '?') fitsCp1251 = false;
        return true;
    });
    WordBytes word{fitsCp1251 ? "windows-1251" : "utf-8", {}, {}};
    for (const char32_t cp : characters) {
        word.starts.push_back(word.bytes.size());
        if (fitsCp1251) {
            word.bytes += ToCp1251(cp);
        } else {
            AppendUtf8(cp, word.bytes);
        }
    }
    return word;
}

// `utf8` as RFC 2047 encoded words, one a line: the first at most
// `firstRoom` characters long, the others at most `otherRoom`, joined by
// CRLF and a space.
std::string EncodedWords(std::string_view utf8, std::size_t firstRoom, std::size_t otherRoom) {
    const WordBytes text = ToWordBytes(utf8);
    // "=?" charset "?B?" ... "?=", and 3 bytes for every 4 base64 digits.
    const std::size_t frame = text.charset.size() + 7;
    const auto capacity = [&](std::size_t room) {
        room = std::min(room, kLongestWord);
        return std::max<std::size_t>(room > frame ? (room - frame) / 4 * 3 : 0, 4);
    };
    std::string out;
    const auto word = [&](std::size_t from, std::size_t to) {
        if (!out.empty()) out += "\r\n ";
        out += "=?" + text.charset + "?B?" + Base64(std::string_view(text.bytes).substr(from, to - from)) + "?=";
    };
    std::size_t wordStart = 0;
    std::size_t limit = capacity(firstRoom);
    for (std::size_t i = 0; i < text.starts.size(); ++i) {
        const std::size_t characterEnd = i + 1 < text.starts.size() ? text.starts[i + 1] : text.bytes.size();
        if (characterEnd - wordStart > limit && text.starts[i] > wordStart) {
            word(wordStart, text.starts[i]);
            wordStart = text.starts[i];
            limit = capacity(otherRoom);
        }
    }
    if (wordStart < text.bytes.size() || out.empty()) word(wordStart, text.bytes.size());
    return out;
}

// Printable ASCII folded at its spaces so that no line of the header, which
// starts `used` characters in, is longer than the limit; empty when a word
// is too long for a line of its own.
std::string FoldedAtSpaces(std::string_view text, std::size_t used) {
    std::string out;
    std::size_t lineLength = used;
    std::size_t at = 0;
    while (at < text.size()) {
        // A piece is a word with the spaces before it; the fold goes in front of it.
        std::size_t end = text.find_first_not_of(' ', at);
        end = end == std::string_view::npos ? text.size() : text.find(' ', end);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(at, end - at);
        if (lineLength + piece.size() > kLongestLine) {
            const bool blank = piece.find_first_not_of(' ') == std::string_view::npos;
            if (at == 0 || blank || piece.size() > kLongestLine) return {};
            out += "\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
        at = end;
    }
    return out;
}

bool IsAttributeCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// The characters of a parameter's value, each in its written form: quoted
// (a quote or backslash escaped) or, in the extended form, whole UTF-8
// sequences with every byte outside the attribute characters as %XX.
std::vector<std::string> WrittenCharacters(std::string_view value, bool quoted) {
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < value.size();) {
        std::size_t length = 1;
        if (!quoted) {
            const auto lead = static_cast<unsigned char>(value[i]);
            length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            length = std::min(length, value.size() - i);
            for (std::size_t k = 1; k < length; ++k) {
                if ((static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80) length = k;
            }
        }
        std::string written;
        for (const char c : value.substr(i, length)) {
            if (quoted) {
                if (c == '"' || c == '\\') written += '\\';
                written += c;
            } else if (IsAttributeCharacter(c)) {
                written += c;
            } else {
                written += '%';
                AppendHex(static_cast<unsigned char>(c), written);
            }
        }
        characters.push_back(std::move(written));
        i += length;
    }
    return characters;
}

// True when `value` may go in quotes as it is: printable ASCII that a reader
// would not take for encoded words ("=?...?="), which many decode even there.
bool IsPlainParameter(std::string_view value) {
    return IsPrintableAscii(value) && value.find("=?") == std::string_view::npos;
}

// `value` as the pieces of a MIME parameter, each a text that fits a header
// line: one piece when it fits, otherwise RFC 2231 continuations
// (name*0=..., name*1=...). Plain ASCII goes in quotes, anything else as
// UTF-8 in the RFC 2231 extended form with every byte outside the attribute
// characters as %XX. A character is never cut between two pieces.
std::vector<std::string> Parameter(std::string_view name, std::string_view value) {
    const bool quoted = IsPlainParameter(value);
    const std::vector<std::string> characters = WrittenCharacters(value, quoted);
    const auto piece = [&](const std::string& head, std::size_t from, std::size_t to) {
        std::string out = head;
        for (std::size_t i = from; i < to; ++i) out += characters[i];
        if (quoted) out += '"';
        return out;
    };
    const std::string prefix = quoted ? "\"" : "utf-8''";
    std::string whole = std::string(name) + (quoted ? "=" : "*=") + prefix;
    // The room on a folded line: one space in front, the ";" after.
    const std::size_t room = kLongestLine - 2;
    std::size_t length = whole.size() + (quoted ? 1 : 0);
    for (const std::string& c : characters) length += c.size();
    if (length <= room) return {piece(whole, 0, characters.size())};

    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from < characters.size() || pieces.empty()) {
        const std::size_t number = pieces.size();
        std::string head = std::string(name) + "*" + std::to_string(number) + (quoted ? "=\"" : "*=");
        if (!quoted && number == 0) head += prefix;
        std::size_t used = head.size() + (quoted ? 1 : 0);
        std::size_t to = from;
        while (to < characters.size() && (to == from || used + characters[to].size() <= room)) {
            used += characters[to].size();
            ++to;
        }
        pieces.push_back(piece(head, from, to));
        from = to;
    }
    return pieces;
}

// A header line with one parameter after `head`, folded where it would
// otherwise be too long.
std::string WithParameter(std::string head, std::string_view name, std::string_view value) {
    const std::vector<std::string> pieces = Parameter(name, value);
    if (pieces.size() == 1 && head.size() + 2 + pieces[0].size() <= kLongestLine) return head + "; " + pieces[0];
    for (std::size_t i = 0; i < pieces.size(); ++i) head += ";\r\n " + pieces[i];
    if (IsPlainParameter(value)) return head;
    // Readers that know no RFC 2231 take the plain parameter, given as
    // encoded words; the others find the exact name first.
    const std::string start = std::string(name) + "=\"";
    return head + ";\r\n " + start + EncodedWords(value, kLongestLine - 2 - start.size(), kLongestLine - 2) + "\"";
}

// Characters that may stand in a display name without quotes (RFC 5322 atext
// and the spaces between words).
bool IsPlainPhrase(std::string_view text) {
    for (const char c : text) {
        const bool letter = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && std::string_view(" !#$%&'*+-/=?^_`{|}~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The From header of `sender`: the bare address, or the display name (as it
// is, in quotes or as encoded words) followed by the address in angle brackets.
std::string FromHeader(const SenderField& sender) {
    std::string line = "From: ";
    if (sender.name.empty()) return line + sender.address;
    std::string phrase;
    if (IsPlainPhrase(sender.name)) {
        phrase = sender.name;
    } else if (IsPrintableAscii(sender.name)) {
        phrase = '"';
        for (const char c : sender.name) {
            if (c == '"' || c == '\\') phrase += '\\';
            phrase += c;
        }
        phrase += '"';
    }
    // Text outside ASCII, a name that looks like an encoded word, or one too
    // long for the line goes as encoded words.
    if (phrase.empty() || sender.name.find("=?") != std::string::npos || line.size() + phrase.size() > kLongestLine) {
        phrase = EncodedWords(sender.name, kLongestLine - line.size(), kLongestLine - 1);
    }
    line += phrase;
    const std::string address = "<" + sender.address + ">";
    const std::size_t lastLine = line.size() - (line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
    return line + (lastLine + 1 + address.size() > kLongestLine ? "\r\n " : " ") + address;
}

// `bytes` in base64, in lines of 76 characters that each end in CRLF.
std::string Base64Lines(std::string_view bytes) {
    const std::string digits = Base64(bytes);
    std::string out;
    out.reserve(digits.size() + digits.size() / 76 * 2 + 2);
    for (std::size_t at = 0; at < digits.size(); at += 76) {
        out.append(digits, at, 76);
        out += "\r\n";
    }
    return out;
}

// The mail's text with every line ending made CRLF and a byte order mark dropped.
std::string WithCrLf(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out += "\r\n";
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A boundary that no base64 line can hold: "=" and "_" never stand in one.
std::string NewBoundary() {
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "=_%08x%08x%08x", random(), random(), random());
    return text;
}

}  // namespace

std::string Base64(std::string_view bytes) {
    // OpenSSL takes an int length: the bytes go in pieces of whole 3-byte groups.
    constexpr std::size_t kPiece = 3 << 20;
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t size = std::min(kPiece, bytes.size() - at);
        written += static_cast<std::size_t>(std::max(
            0, EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                               reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(size))));
    }
    out.resize(written);
    return out;
}

Result<MailServerAddress> ParseMailServer(std::string_view server, int implicitTlsPort) {
    MailServerAddress address;
    const std::string_view text = TrimSpaces(server);
    std::string_view host = text;
    std::optional<std::string_view> port;  // the text after the colon, when there is one
    if (text.find("://") != std::string_view::npos) return Failure{"имя сервера пишется без smtp:// и пути"};
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Failure{"после адреса IPv6 нет закрывающей скобки \"]\""};
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return Failure{"после адреса IPv6 в скобках может стоять только :порт"};
            port = rest.substr(1);
        }
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return Failure{"в скобках должен стоять адрес IPv6"};
        }
        address.host = "[" + std::string(host) + "]";
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) {
                return Failure{"адрес IPv6 пишется в квадратных скобках: [::1]:25"};
            }
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        if (host.empty()) return Failure{"не указано имя сервера"};
        if (!IsHostText(host)) return Failure{"в имени сервера пробел, управляющий символ или знак из /?#@\\%[]"};
        address.host = std::string(host);
    }
    if (port) {
        const int number = IsDigits(*port) && port->size() <= 5 ? std::stoi(std::string(*port)) : 0;
        if (number < 1 || number > 65535) return Failure{"порт должен быть числом от 1 до 65535"};
        address.port = number;
    }
    address.implicitTls = address.port == implicitTlsPort;
    address.url = (address.implicitTls ? "smtps://" : "smtp://") + address.Name();
    return address;
}

std::string UnstructuredHeader(std::string_view name, std::string_view utf8) {
    std::string line = std::string(name) + ": ";
    if (IsPrintableAscii(utf8) && utf8.find("=?") == std::string_view::npos) {
        std::string folded = FoldedAtSpaces(utf8, line.size());
        if (!folded.empty() || utf8.empty()) return line + folded;
    }
    return line + EncodedWords(utf8, kLongestLine - line.size(), kLongestLine - 1);
}

std::string MailDate(std::time_t time) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&time, &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                  local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, offsetMinutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return text;
}

std::string NewMessageId(std::string_view senderAddress, std::time_t time) {
    std::string domain;
    if (const auto at = senderAddress.rfind('@'); at != std::string_view::npos) {
        domain = std::string(senderAddress.substr(at + 1));
    }
    const bool usable = !domain.empty() && domain.find_first_not_of(
                                               "abcdefghijklmnopqrstuvwxyz"
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
    if (!usable) domain = "localhost";
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "%08x%08x%08x.%lld", random(), random(), random(), static_cast<long long>(time));
    std::string id = "<";
    id.append(text);
    id.push_back('@');
    id.append(domain);
    id.push_back('>');
    return id;
}

std::vector<std::string> AttachmentHeaders(std::string_view fileName, std::string_view contentType) {
    return {
        WithParameter("Content-Type: " + std::string(contentType), "name", fileName),
        WithParameter("Content-Disposition: attachment", "filename", fileName),
    };
}

bool FitsOnHeaderLine(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<SenderField> ParseSender(std::string_view field) {
    const Failure invalid{"некорректный адрес отправителя"};
    const std::string_view text = TrimSpaces(field);
    std::string_view address = text;
    std::string name;
    if (!text.empty() && text.back() == '>') {
        const auto open = text.rfind('<');
        if (open == std::string_view::npos) return invalid;
        address = TrimSpaces(text.substr(open + 1, text.size() - open - 2));
        const std::string_view typed = TrimSpaces(text.substr(0, open));
        const bool quoted = typed.size() >= 2 && typed.front() == '"' && typed.back() == '"';
        // A name in quotes may hold \" and \\, as in a header.
        for (std::size_t i = quoted ? 1 : 0; i < typed.size() - (quoted ? 1 : 0); ++i) {
            if (quoted && typed[i] == '\\' && i + 2 < typed.size()) ++i;
            name += typed[i];
        }
    }
    if (!IsValidMail(address)) return invalid;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return invalid;
    }
    return SenderField{std::move(name), std::string(address)};
}

std::string FillPlaceholders(std::string_view text, std::string_view number, std::string_view fileName) {
    static constexpr std::string_view kNumber = "{номер}";
    static constexpr std::string_view kFile = "{файл}";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, kNumber.size()) == kNumber) {
            out += number;
            at += kNumber.size();
        } else if (text.substr(at, kFile.size()) == kFile) {
            out += fileName;
            at += kFile.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string ComposeMail(const MailContent& mail) {
    const std::string boundary = NewBoundary();
    std::string out;
    for (const std::string& line :
         {FromHeader(mail.sender), "To: " + mail.recipient, UnstructuredHeader("Subject", mail.subject),
          "Date: " + MailDate(mail.date), "Message-ID: " + NewMessageId(mail.sender.address, mail.date),
          std::string("MIME-Version: 1.0"), "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\""}) {
        out += line + "\r\n";
    }
    out += "\r\n";
    // A text of nothing but blanks and empty lines is no text.
    if (mail.text.find_first_not_of(" \t\r\n") != std::string::npos) {
        out += "--" + boundary + "\r\n";
        out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        out += Base64Lines(WithCrLf(mail.text));
    }
    out += "--" + boundary + "\r\n";
    for (const std::string& line : AttachmentHeaders(mail.fileName, mail.contentType)) out += line + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64Lines(mail.attachment);
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace larvesta
