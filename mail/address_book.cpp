#include "mail/address_book.h"

#include <algorithm>
#include <vector>

#include "core/paths.h"
#include "core/text.h"

namespace larvesta {

namespace {

bool IsWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits `text` at every occurrence of `separator`; an empty text gives no pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    if (text.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        const auto next = text.find(separator, start);
        if (next == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, next - start));
        start = next + separator.size();
    }
}

std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    quoted.append(text);
    quoted.push_back('"');
    return quoted;
}

// True when `bytes` are evidently UTF-16: they start with its byte-order
// mark, or most of their first characters have a zero byte on the same side,
// as the ASCII of numbers and addresses gives in UTF-16 and no list in
// windows-1251 or UTF-8 does.
bool IsUtf16(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
    const std::size_t pairs = std::min<std::size_t>(bytes.size(), 1024) / 2;
    std::size_t zeroFirst = 0, zeroSecond = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        zeroFirst += bytes[2 * i] == '\0';
        zeroSecond += bytes[2 * i + 1] == '\0';
    }
    return pairs > 0 && std::max(zeroFirst, zeroSecond) * 2 >= pairs;
}

}  // namespace

bool IsValidMail(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    for (std::size_t i = 0; i < at; ++i) {
        const char c = text[i];
        if (!IsWordCharacter(c) && c != '-' && c != '.') return false;
    }
    const auto domain = text.substr(at + 1);
    const auto dot = domain.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (i != dot && !IsWordCharacter(domain[i])) return false;
    }
    return true;
}

std::string AddressBook::LookupMail(std::string_view number) const {
    const auto found = entries_.find(LowerCaseUtf8(number));
    return found == entries_.end() ? std::string() : found->second;
}

bool AddressBook::Add(std::string key, std::string address) {
    return entries_.emplace(std::move(key), std::move(address)).second;
}

namespace {

// Refuses the load at list line `line` (from 1) for the list's own `text`:
// the window's two lines "В файле "<list>" <sentence>: " and `text`, and one
// line "<list>, строка <line>: <problem>: " and `text`.
ListRefusal RefusedAtLine(const std::string& listName, std::size_t line, const std::string& sentence,
                          const std::string& problem, std::string_view text) {
    return {"В файле " + Quoted(listName) + " " + sentence + ": \r" + DisplayText(text),
            listName + ", строка " + std::to_string(line) + ": " + problem + ": " + DisplayText(text), line};
}

// Refuses the load for the whole list, with `message` on one line.
ListRefusal Refused(std::string message) {
    std::string oneLine = message;
    std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
    return {std::move(message), std::move(oneLine), 0};
}

}  // namespace

Result<LoadedList, ListRefusal> LoadMailList(FileSystem& files, const std::string& listPath, bool entryRequired) {
    // Outside text in a message shows its control characters as "\xNN".
    const std::string listName = DisplayText(GetFileName(listPath));
    const Result<std::string> read = ReadWholeFile(files, listPath);
    if (!read) return Refused("Ошибка чтения файла " + Quoted(listName) + ".\r" + read.Reason());
    if (IsUtf16(read.Value())) {
        return Refused("Файл " + Quoted(listName) +
                       " сохранён в кодировке UTF-16. Сохраните его в кодировке windows-1251 или UTF-8.");
    }
    // The list is windows-1251 unless it starts with the UTF-8 byte-order
    // mark; the program works in UTF-8 from here on.
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    const std::string_view bytes = read.Value();
    const std::string text =
        bytes.starts_with(kUtf8Mark) ? WellFormedUtf8(bytes.substr(kUtf8Mark.size())) : Cp1251ToUtf8(bytes);
    AddressBook book;
    std::size_t lineNumber = 0;
    for (std::string_view line : Split(text, "\n")) {
        ++lineNumber;
        // Lines end in CR LF or in LF alone.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto fields = Split(line, ";");
        if (fields.size() != 2) continue;
        std::string address(TrimSpaces(LowerCaseUtf8(fields[1])));
        if (!IsValidMail(address)) {
            return RefusedAtLine(listName, lineNumber, "указан некорректный почтовый адрес",
                                 "некорректный почтовый адрес", fields[1]);
        }
        std::string key(TrimSpaces(LowerCaseUtf8(fields[0])));
        if (!book.Add(std::move(key), std::move(address))) {
            return RefusedAtLine(listName, lineNumber, "номер указан более одного раза",
                                 "номер указан более одного раза", fields[0]);
        }
    }
    const std::string noEntry = "В файле " + Quoted(listName) + " нет ни одной строки вида номер;адрес.";
    if (book.Size() == 0 && entryRequired) return Refused(noEntry);
    const bool empty = book.Size() == 0;
    return LoadedList{std::move(book), empty ? noEntry : std::string()};
}

}  // namespace larvesta
