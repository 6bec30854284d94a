// The address book: which e-mail address belongs to which subscriber number.
//
// It is read afresh at the start of every run from the address list, a
// windows-1251 text file whose lines (ended by CR LF or by LF alone) hold a
// number, one ";" and an address; a list that starts with the UTF-8 byte-order
// mark is read as UTF-8, as spreadsheet programs save it on request. Every
// address must pass IsValidMail; the first one that does not refuses the start
// of the run with a message naming it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/file_system.h"
#include "core/result.h"

namespace larvesta {

// True when the whole of `text` is an address of the form the program accepts:
// one or more of [A-Za-z0-9_.-], "@", one or more of [A-Za-z0-9_], ".", one or
// more of [A-Za-z0-9_]; nothing before or after, no letters outside ASCII.
// The caller trims or lower-cases beforehand as it needs.
[[nodiscard]] bool IsValidMail(std::string_view text);

// Subscriber numbers mapped to addresses, both lower-cased and stripped of
// spaces at both ends; numbers are compared without regard to letter case.
class AddressBook {
  public:
    // The address stored for `number`, or an empty text when the list has no
    // such number. `number` is taken as the bill gives it, not trimmed.
    [[nodiscard]] std::string LookupMail(std::string_view number) const;

    // Adds an entry; false (and nothing changed) when the key is already there.
    bool Add(std::string key, std::string address);

    [[nodiscard]] std::size_t Size() const { return entries_.size(); }

  private:
    std::unordered_map<std::string, std::string> entries_;
};

// Why the address list refused the start of a run.
struct ListRefusal {
    // The message to show the user, UTF-8, lines separated by CR.
    std::string reason;
    // The same on one line, naming the list's file and, where one line refused
    // it, that line counted from 1:
    // "list.csv, строка 12: некорректный почтовый адрес: Email".
    std::string oneLine;
    // The line that refused the start, counted from 1; 0 when no single line did.
    std::size_t line = 0;
};

// What an accepted address list gives a run.
struct LoadedList {
    AddressBook book;
    // A remark for the summary, or empty. A list that gives no entry at all
    // (without `entryRequired`) gets one, since every number then goes unfound.
    std::string remark;
};

// Reads the address list at `listPath`. Lines that do not hold exactly one
// ";" are skipped. Refuses a list saved as UTF-16, at the first invalid
// address, at a number that stands in two entries, when the file cannot be
// read, or, with `entryRequired`, when the list gives no entry at all.
[[nodiscard]] Result<LoadedList, ListRefusal> LoadMailList(FileSystem& files, const std::string& listPath,
                                                           bool entryRequired = false);

}  // namespace larvesta
