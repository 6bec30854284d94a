/*
 * Builds the text of an outgoing mail without touching the network: the server field becomes a
 * host, port and smtp or smtps URL, Subject text becomes RFC 2047 encoded words, and the Date,
 * Message-ID and attachment header lines are formatted. Encoded words flow from EncodeHeaderText,
 * which picks one charset and records where each character starts, through EncodedWords, which
 * cuts at those starts, to Base64. Attachment lines flow from AttachmentHeaders through
 * WithParameter, which folds, to Parameter, which writes each character in quoted or percent form
 * and packs them into pieces that fit a 78-character line.
 */
#include "delivery/mail_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "common/text.h"

namespace larvesta {

namespace {

bool IsPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Controls, DEL and every byte from 0x80 up fail, so any UTF-8 beyond ASCII makes the text
        // non-printable.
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
        // Space, controls and DEL are refused; a colon never reaches here, since the caller splits
        // at the first one and refuses a second.
        if (b <= 0x20 || b == 0x7F) return false;
        if (std::string_view("/?#@\\%[]").find(c) != std::string_view::npos) return false;
    }
    return true;
}

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four digits for every three bytes, rounded up: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make a 24-bit number, read out as four 6-bit digits.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += kDigits[n & 63];
    }
    // One trailing byte gives two digits and "==", two give three digits and "="; "M" becomes
    // "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An encoded word holds at most 75 characters; "=?windows-1251?B?" and "?="
// take 19 of them, which leaves 56 base64 digits for 42 bytes.
constexpr std::size_t kEncodedWordBytes = 42;

// Cuts `bytes` into encoded words, folded onto lines of their own. `starts`
// holds the offset where each character begins, so that no character is
// split between two words.
std::string EncodedWords(std::string_view charset, std::string_view bytes, const std::vector<std::size_t>& starts) {
    std::string out;
    const auto word = [&](std::size_t from, std::size_t to) {
        // Every word after the first starts a folded line, CRLF then a space.
        if (!out.empty()) out += "\r\n ";
        out += "=?";
        out += charset;
        out += "?B?";
        out += Base64(bytes.substr(from, to - from));
        out += "?=";
    };
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t characterEnd = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        // The word closes before character i when taking it would pass 42 bytes: with 2-byte
        // characters at 0, 2, 4 and so on, the one at 42 ends at 44, so the first word holds 21
        // characters.
        if (characterEnd - wordStart > kEncodedWordBytes) {
            word(wordStart, starts[i]);
            wordStart = starts[i];
        }
    }
    // Empty input writes no word and gives an empty string.
    if (wordStart < bytes.size()) word(wordStart, bytes.size());
    return out;
}

// Header lines are kept to the 78 characters that mail readers expect.
constexpr std::size_t kLongestLine = 78;

bool IsAttributeCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// `value` as the pieces of a MIME parameter, each a text that fits a header
// line: one piece when it fits, otherwise RFC 2231 continuations
// (name*0=..., name*1=...). Printable ASCII goes in quotes, anything else as
// UTF-8 in the RFC 2231 extended form with every byte outside the attribute
// characters as %XX. A character is never cut between two pieces.
std::vector<std::string> Parameter(std::string_view name, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // One non-printable byte switches the whole value to the extended form.
    const bool quoted = IsPrintableAscii(value);
    // The value's characters, each already in its written form.
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < value.size();) {
        std::size_t length = 1;
        if (!quoted) {
            const auto lead = static_cast<unsigned char>(value[i]);
            // The lead byte gives the UTF-8 length, cut short at the value's end or at the first
            // byte not of the form 10xxxxxx; a lone 0xE0 before 'a' counts as one byte.
            length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            length = std::min(length, value.size() - i);
            for (std::size_t k = 1; k < length; ++k) {
                if ((static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80) length = k;
            }
        }
        std::string written;
        for (const char c : value.substr(i, length)) {
            const auto b = static_cast<unsigned char>(c);
            if (quoted) {
                // Inside quotes a quote or backslash is escaped with a backslash.
                if (c == '"' || c == '\\') written += '\\';
                written += c;
            } else if (IsAttributeCharacter(c)) {
                written += c;
            } else {
                // Byte 0xD0 is written as %D0.
                written += '%';
                written += kHex[b >> 4];
                written += kHex[b & 15];
            }
        }
        characters.push_back(std::move(written));
        i += length;
    }
    const auto piece = [&](const std::string& head, std::size_t from, std::size_t to) {
        std::string out = head;
        for (std::size_t i = from; i < to; ++i) out += characters[i];
        // The opening quote is part of the head.
        if (quoted) out += '"';
        return out;
    };
    const std::string prefix = quoted ? "\"" : "utf-8''";
    std::string whole = std::string(name) + (quoted ? "=" : "*=") + prefix;
    // The room on a folded line: one space in front, the ";" after.
    const std::size_t room = kLongestLine - 2;
    // The closing quote counts too: name="a.xls" is 12 characters, well within room, so it stays
    // one piece.
    std::size_t length = whole.size() + (quoted ? 1 : 0);
    for (const std::string& c : characters) length += c.size();
    if (length <= room) return {piece(whole, 0, characters.size())};

    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from < characters.size() || pieces.empty()) {
        const std::size_t number = pieces.size();
        // Pieces read name*0=" or name*0*=; only piece 0 of the extended form carries the utf-8''
        // prefix.
        std::string head = std::string(name) + "*" + std::to_string(number) + (quoted ? "=\"" : "*=");
        if (!quoted && number == 0) head += prefix;
        std::size_t used = head.size() + (quoted ? 1 : 0);
        std::size_t to = from;
        // to == from takes at least one character each pass while any are left, so the loop always
        // moves on.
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
    // One piece goes on the head's own line after "; " when the whole stays within 78; otherwise
    // each piece gets a folded line of its own after ";".
    if (pieces.size() == 1 && head.size() + 2 + pieces[0].size() <= kLongestLine) return head + "; " + pieces[0];
    for (std::size_t i = 0; i < pieces.size(); ++i) head += ";\r\n " + pieces[i];
    return head;
}

}  // namespace

MailServerAddress ParseMailServer(std::string_view server) {
    MailServerAddress address;
    const std::string_view text = TrimSpaces(server);
    std::string_view host = text;
    std::string_view port;
    // A bracketed host is an IPv6 literal; its brackets stay in host, and only ":port" may follow
    // the closing one.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return address;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return address;
            port = rest.substr(1);
            if (port.empty()) return address;
        }
        // Between the brackets only hex digits, colons and dots, and at least one of them.
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos || host.empty()) {
            return address;
        }
        address.host.reserve(host.size() + 2);
        address.host.push_back('[');
        address.host.append(host);
        address.host.push_back(']');
    } else {
        // "relay:587" splits into host "relay" and port "587"; "relay:" is refused for its empty
        // port.
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) return address;  // bare IPv6 needs brackets
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return address;
        }
        if (!IsHostText(host)) return address;
        address.host = std::string(host);
    }
    if (!port.empty()) {
        // At most five digits keeps stoi within int; "00025" is read as 25, and 0 or 70000 are
        // refused.
        if (!IsDigits(port) || port.size() > 5) return address;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return address;
        address.port = number;
    }
    address.url = (address.ImplicitTls() ? "smtps://" : "smtp://") + address.Name();
    // ok is set only here; an earlier return may have filled host already.
    address.ok = true;
    return address;
}

std::string EncodeHeaderText(std::string_view utf8) {
    // A header line may hold 998 characters; "Subject: " takes 9.
    constexpr std::size_t kLongestPlain = 900;
    // Text holding "=?" is encoded too, since a reader could take it for the start of an encoded
    // word.
    if (IsPrintableAscii(utf8) && utf8.find("=?") == std::string_view::npos && utf8.size() <= kLongestPlain) {
        return std::string(utf8);
    }
    std::vector<char32_t> characters;
    bool fitsCp1251 = true;
    DecodeUtf8(utf8, [&](char32_t cp) {
        characters.push_back(cp);
        // A '?' from ToCp1251 for any character other than '?' is taken to mean the code page
        // lacks it, and one such character sends the whole text as UTF-8.
        if (cp != U'?' && ToCp1251(cp) == '?') fitsCp1251 = false;
        return true;
    });
    std::string bytes;
    std::vector<std::size_t> cuts;
    for (const char32_t cp : characters) {
        // Each character's first byte offset; one byte apiece in windows-1251, one to four in
        // UTF-8.
        cuts.push_back(bytes.size());
        if (fitsCp1251) {
            bytes += ToCp1251(cp);
        } else {
            AppendUtf8(cp, bytes);
        }
    }
    return EncodedWords(fitsCp1251 ? "windows-1251" : "utf-8", bytes, cuts);
}

std::string MailDate(std::time_t time) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&time, &local);
    // tm_gmtoff is in seconds east of UTC: 10800 gives 180 minutes, written +0300; -16200 gives
    // -0430.
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    // % 7 and % 12 keep the table indexes in range whatever tm holds.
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
    // Three random values as zero-padded hex, then the time in decimal.
    std::snprintf(text, sizeof text, "%08x%08x%08x.%lld", random(), random(), random(), static_cast<long long>(time));
    std::string id = "<";
    id.append(text);
    id.push_back('@');
    id.append(domain);
    id.push_back('>');
    return id;
}

std::vector<std::string> AttachmentHeaders(std::string_view fileName, std::string_view contentType) {
    // Both lines carry the file name, as the name and filename parameters.
    return {
        WithParameter("Content-Type: " + std::string(contentType), "name", fileName),
        WithParameter("Content-Disposition: attachment", "filename", fileName),
    };
}

bool FitsOnHeaderLine(std::string_view value) {
    // The length 3 makes the NUL one of the searched characters; read as a C string the literal
    // would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace larvesta
