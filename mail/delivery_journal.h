// The delivery journal: which files have already reached which addresses.
//
// "mail-journal.txt" in the bill's folder holds one line for every mail the
// server accepted, appended and flushed to the disk itself as soon as the
// server has said so, before the mail's record goes into the log:
//
//   2026-12-13T08:20:09Z <SHA-256 of the attachment> <address> <number> <check>
//
// fields separated by one space, the time in UTC, every line ended by LF. In
// the number, spaces, control characters and "%" are written as %XX. The
// check is the first 8 hex digits of the SHA-256 of the line before it, so a
// line cut short or damaged anywhere is known as such. A run that is stopped,
// crashes or loses its power is started again and mails only what the journal
// lacks: a file is "already sent" when the journal holds the same number and
// address with the same attachment bytes, so a corrected bill or a changed
// address is mailed again, and numbers that share an address and identical
// files each get their own mail. A line cut short or damaged is passed over
// and counted, never fatal; a journal saved by an editor with CR LF line ends
// or a byte-order mark, or whose last line has lost its line end, reads as it
// was (the next line written starts on a line of its own).
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/file_system.h"

namespace larvesta {

inline constexpr std::string_view kJournalFileName = "mail-journal.txt";

// The journal's path for the bill folder `billFolder` (with its trailing separator).
[[nodiscard]] std::string JournalPath(const std::string& billFolder);

// SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

struct JournalEntry {
    std::string time;     // "2026-12-13T08:20:09Z"
    std::string digest;   // SHA-256 of the attachment, hex
    std::string address;  // where it went
    std::string number;   // the subscriber, as the bill gives the number
};

// The mails the journal at `path` records, in order. A missing or unreadable
// file records none; lines that are cut short or damaged are passed over, and
// their number goes to `unreadLines` when given (empty lines are not counted).
[[nodiscard]] std::vector<JournalEntry> ReadJournal(FileSystem& files, const std::string& path,
                                                    std::size_t* unreadLines = nullptr);

// Succeeds when the journal at `path` can be appended to: it is missing (it
// is made in its folder, which the run has checked) or opens for appending.
// Fails with the system's reason otherwise; nothing is written.
[[nodiscard]] Status CheckJournalWritable(FileSystem& files, const std::string& path);

// How many mails the journal beside the bill at `billPath` records.
[[nodiscard]] std::size_t JournaledMails(FileSystem& files, const std::string& billPath);

// The journal of one run.
class DeliveryJournal {
  public:
    // `clock` gives the time written with each line.
    DeliveryJournal(FileSystem& files, std::string path, std::function<std::time_t()> clock);

    // Takes in what the journal already records, so those mails are not sent
    // again. Fails with the reason when the journal could not be read, or it
    // could not be told whether there is one; nothing is taken in then.
    [[nodiscard]] Status Load();
    // Empties the journal, so every file is mailed again: a new empty file
    // is renamed over it, never truncated in place, so another name of the
    // old file (a backup made with hard links) keeps its lines. Fails with
    // the reason when the file could not be replaced (what it held is
    // forgotten all the same for this run).
    Status Clear();

    // True when the file with `digest` has already reached `address` as the file of `number`.
    [[nodiscard]] bool Holds(const std::string& number, const std::string& address, const std::string& digest) const;

    // How many lines Load found damaged or cut short.
    [[nodiscard]] std::size_t UnreadLines() const { return unreadLines_; }

    // Appends the line for an accepted mail and waits until it is on the
    // disk (with the folder's entry, when this creates the file). A journal
    // with more than one name first gets a copy of its own. Fails with
    // the reason when it could not be written or flushed; the next line then
    // starts on a line of its own.
    Status Record(const std::string& number, const std::string& address, const std::string& digest);

  private:
    FileSystem& files_;
    std::string path_;
    std::function<std::time_t()> clock_;
    std::set<std::tuple<std::string, std::string, std::string>> sent_;  // number, address, digest
    std::unique_ptr<OutputFile> file_;  // opened at the first line written, closed after a failed one
    std::size_t unreadLines_ = 0;
};

}  // namespace larvesta
