#include "delivery/mail_message.h"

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

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += kDigits[n & 63];
    }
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
        if (characterEnd - wordStart > kEncodedWordBytes) {
            word(wordStart, starts[i]);
            wordStart = starts[i];
        }
    }
    if (wordStart < bytes.size()) word(wordStart, bytes.size());
    return out;
}

// RFC 2231 value: charset, empty language, then every byte outside the
// attribute characters as %XX.
std::string ExtendedValue(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "utf-8''";
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// `name` as a MIME parameter: a quoted string when it is printable ASCII,
// the RFC 2231 form otherwise.
std::string Parameter(std::string_view name, std::string_view value) {
    std::string out(name);
    if (IsPrintableAscii(value)) {
        out += "=\"";
        for (const char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    } else {
        out += "*=";
        out += ExtendedValue(value);
    }
    return out;
}

}  // namespace

MailServerAddress ParseMailServer(std::string_view server) {
    MailServerAddress address;
    const std::string_view text = TrimSpaces(server);
    std::string_view host = text;
    std::string_view port;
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
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos || host.empty()) {
            return address;
        }
        address.host.reserve(host.size() + 2);
        address.host.push_back('[');
        address.host.append(host);
        address.host.push_back(']');
    } else {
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
        if (!IsDigits(port) || port.size() > 5) return address;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return address;
        address.port = number;
    }
    address.url = (address.ImplicitTls() ? "smtps://" : "smtp://") + address.host + ":" + std::to_string(address.port);
    address.ok = true;
    return address;
}

std::string EncodeHeaderText(std::string_view utf8) {
    // A header line may hold 998 characters; "Subject: " takes 9.
    constexpr std::size_t kLongestPlain = 900;
    if (IsPrintableAscii(utf8) && utf8.find("=?") == std::string_view::npos && utf8.size() <= kLongestPlain) {
        return std::string(utf8);
    }
    std::vector<char32_t> characters;
    bool fitsCp1251 = true;
    DecodeUtf8(utf8, [&](char32_t cp) {
        characters.push_back(cp);
        if (cp != U'?' && ToCp1251(cp) == '?') fitsCp1251 = false;
        return true;
    });
    std::string bytes;
    std::vector<std::size_t> cuts;
    for (const char32_t cp : characters) {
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

std::vector<std::string> AttachmentHeaders(std::string_view fileName) {
    return {
        "Content-Type: application/vnd.ms-excel; charset=windows-1251; " + Parameter("name", fileName),
        "Content-Disposition: attachment; " + Parameter("filename", fileName),
    };
}

bool FitsOnHeaderLine(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace larvesta
