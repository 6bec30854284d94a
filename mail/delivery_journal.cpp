#include "mail/delivery_journal.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <optional>

#include "core/paths.h"
#include "core/text.h"
#include "mail/address_book.h"

namespace larvesta {

namespace {

constexpr std::size_t kDigestLength = 64;

// Why a journal that is a link, a pipe or a folder is not emptied.
constexpr const char* kNotAFile = "не обычный файл (ссылка, канал или папка)";

std::string UtcTime(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

bool IsTime(std::string_view text) {
    // "2026-12-13T08:20:09Z": digits where digits go, the separators in place.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

bool IsDigest(std::string_view text) {
    return text.size() == kDigestLength && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr std::size_t kCheckLength = 8;

// The number as the journal writes it: no space or control character that
// would break the line's fields, "%" escaped so the form can be read back.
std::string EncodeNumber(std::string_view number) {
    std::string out;
    for (const char c : number) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '%') {
            out += '%';
            AppendHex(b, out);
        } else {
            out += c;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool DecodeNumber(std::string_view text, std::string& number) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            number += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        number += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return !number.empty();
}

std::string Check(std::string_view text) { return Sha256Hex(text).substr(0, kCheckLength); }

// The next field of `line` up to a space, or nothing when there is no space.
bool TakeField(std::string_view& line, std::string_view& field) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
    return true;
}

// True when the file at `path` has bytes after its last LF; fails with the
// reason when that could not be told.
Result<bool> EndsInsideALine(FileSystem& files, const std::string& path) {
    const auto opened = files.OpenRead(path);
    if (!opened) return Failure{opened.Reason()};
    InputFile& file = *opened.Value();
    if (file.Size() == 0) return false;
    char last = '\n';
    const Result<std::int64_t> got = file.ReadAt(file.Size() - 1, &last, 1);
    if (!got) return Failure{got.Reason()};
    return got.Value() == 1 && last != '\n';
}

// Replaces the file at `path` with a new one holding `bytes`, on the disk
// before it takes the name: other names of the old file keep what it held.
Status ReplaceWith(FileSystem& files, const std::string& path, std::string_view bytes) {
    Result<TemporaryFile> made = files.CreateTemporary(path);
    if (!made) return made.AsStatus();
    OutputFile& file = *made->file;
    Status kept = file.Write(bytes);
    if (kept) kept = file.Sync();
    const Status closed = file.Close();
    if (kept) kept = closed;
    if (kept) kept = files.Rename(made->path, path);
    if (!kept) {
        (void)files.Remove(made->path);
        return kept;
    }
    return files.SyncFolder(GetFilePath(path, false));
}

// A journal with more than one name (a backup made with hard links) gets a
// copy of its own, so what is appended reaches no other name.
Status OwnCopy(FileSystem& files, const std::string& path) {
    const Result<std::int64_t> links = files.LinkCount(path);
    if (!links) return links.AsStatus();
    if (links.Value() <= 1) return {};
    const Result<std::string> bytes = ReadWholeFile(files, path);
    if (!bytes) return bytes.AsStatus();
    return ReplaceWith(files, path, bytes.Value());
}

// The entry that the whole line `whole` (without its line end) records, or
// nothing when the line is damaged or cut short.
std::optional<JournalEntry> ParseLine(std::string_view whole) {
    const auto lastSpace = whole.rfind(' ');
    if (lastSpace == std::string_view::npos || whole.substr(lastSpace + 1) != Check(whole.substr(0, lastSpace))) {
        return std::nullopt;
    }
    std::string_view line = whole.substr(0, lastSpace + 1);
    std::string_view time, digest, address, number;
    if (!TakeField(line, time) || !TakeField(line, digest) || !TakeField(line, address) || !TakeField(line, number) ||
        !line.empty()) {
        return std::nullopt;
    }
    JournalEntry entry{std::string(time), std::string(digest), std::string(address), {}};
    if (!IsTime(time) || !IsDigest(digest) || !IsValidMail(address) || !DecodeNumber(number, entry.number)) {
        return std::nullopt;
    }
    return entry;
}

// The mails the journal's text records, in order; lines that are cut short or
// damaged are passed over and counted in `unread` (empty lines are not).
std::vector<JournalEntry> ParseJournal(std::string_view text, std::size_t& unread) {
    std::vector<JournalEntry> entries;
    unread = 0;
    // An editor may have saved it with a byte-order mark and CR LF line ends.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A last line that lost only its LF (an editor, a copy) still holds
        // its check; one cut short anywhere else fails it.
        std::string_view whole = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (whole.ends_with('\r')) whole.remove_suffix(1);
        std::optional<JournalEntry> entry = ParseLine(whole);
        if (entry) {
            entries.push_back(std::move(*entry));
        } else if (!whole.empty()) {
            ++unread;
        }
    }
    return entries;
}

}  // namespace

std::string JournalPath(const std::string& billFolder) { return billFolder + std::string(kJournalFileName); }

std::string Sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) AppendHex(digest[i], hex, true);
    return hex;
}

std::vector<JournalEntry> ReadJournal(FileSystem& files, const std::string& path, std::size_t* unreadLines) {
    // Only a regular file is read: a pipe would hold the run, a link is no journal of this folder.
    const bool readable = files.IsFile(path) && !files.IsOtherThanFile(path);
    const Result<std::string> read = readable ? ReadWholeFile(files, path) : Failure{};
    std::size_t unread = 0;
    std::vector<JournalEntry> entries =
        ParseJournal(read ? std::string_view(read.Value()) : std::string_view(), unread);
    if (unreadLines) *unreadLines = unread;
    return entries;
}

Status CheckJournalWritable(FileSystem& files, const std::string& path) {
    const Result<bool> there = files.HasFile(path);
    if (!there) return there.AsStatus();
    if (!there.Value()) return {};
    auto opened = files.OpenAppend(path);
    if (!opened) return opened.AsStatus();
    return opened.Value()->Close();
}

std::size_t JournaledMails(FileSystem& files, const std::string& billPath) {
    return ReadJournal(files, JournalPath(GetFilePath(billPath, true))).size();
}

DeliveryJournal::DeliveryJournal(FileSystem& files, std::string path, std::function<std::time_t()> clock)
    : files_(files), path_(std::move(path)), clock_(std::move(clock)) {}

Status DeliveryJournal::Load() {
    // A journal that is there but cannot be read is no empty one: the mails it
    // records would all go again.
    const Result<bool> there = files_.HasFile(path_);
    if (!there) return there.AsStatus();
    // Only a regular file is read, as ReadJournal reads it.
    if (!there.Value() || files_.IsOtherThanFile(path_)) return {};
    const Result<std::string> read = ReadWholeFile(files_, path_);
    if (!read) return read.AsStatus();
    for (JournalEntry& entry : ParseJournal(read.Value(), unreadLines_)) {
        sent_.emplace(std::move(entry.number), std::move(entry.address), std::move(entry.digest));
    }
    return {};
}

Status DeliveryJournal::Clear() {
    sent_.clear();
    file_.reset();
    // A link or a pipe there is no journal of this folder's to empty.
    if (files_.IsOtherThanFile(path_)) return Failure{kNotAFile};
    const Result<bool> there = files_.HasFile(path_);
    if (!there) return there.AsStatus();
    if (!there.Value()) return {};
    // Replaced, never truncated: another name of the file (a backup) keeps its lines.
    return ReplaceWith(files_, path_, {});
}

bool DeliveryJournal::Holds(const std::string& number, const std::string& address, const std::string& digest) const {
    return sent_.count({number, address, digest}) != 0;
}

Status DeliveryJournal::Record(const std::string& number, const std::string& address, const std::string& digest) {
    std::string line;
    bool created = false;
    if (!file_) {
        // A line cut short by a crash or a failed write ends without LF and
        // is passed over; the next line starts on a fresh line after it. A
        // look that fails might glue the line to such a piece: not written.
        const Result<bool> there = files_.HasFile(path_);
        if (!there) return there.AsStatus();
        created = !there.Value();
        if (!created) {
            const Status own = OwnCopy(files_, path_);
            if (!own) return own;
        }
        const Result<bool> cut = created ? Result<bool>(false) : EndsInsideALine(files_, path_);
        if (!cut) return cut.AsStatus();
        if (cut.Value()) line = "\n";
        auto opened = files_.OpenAppend(path_);
        if (!opened) return opened.AsStatus();
        file_ = std::move(opened).Value();
    }
    const std::string fields = UtcTime(clock_()) + " " + digest + " " + address + " " + EncodeNumber(number);
    line += fields + " " + Check(fields) + "\n";
    Status written = file_->Write(line);
    if (written) written = file_->Sync();
    if (!written) {
        // What part of the line reached the file is unknown: opened afresh, the
        // file is looked at again before the next line.
        file_.reset();
        return written;
    }
    // A new file's name in its folder must survive a power cut as well as its line.
    if (created) {
        const Status named = files_.SyncFolder(GetFilePath(path_, false));
        if (!named) return named;
    }
    sent_.emplace(number, address, digest);
    return {};
}

}  // namespace larvesta
