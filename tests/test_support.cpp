/*
 * Builds the fake inputs and expected outputs that the tests compare against. BillHtml joins
 * SectionHtml pieces into a bill in the operator's layout, and SampleRow supplies call cells in
 * CallColumns order. ExpectedFile turns the same Section into the windows-1251 subscriber file the
 * program must write, and LogRecordsIn reads a run log back as UTF-8 records. ScratchFolder, the
 * file helpers and UseScratchHome keep each test's files and settings inside a temporary folder.
 */
#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/text.h"

namespace larvesta::test_support {

namespace {

// Lines inside a call table end in CR CR LF, while lines outside it end in plain CR LF.
constexpr const char* kCellEnd = "\r\r\n";

// Removes depth first. lstat does not follow links, so a link to a folder is unlinked and its
// target is left alone. Failures are ignored.
void RemoveTree(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info {};
            if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                RemoveTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

}  // namespace

// The only difference between the two forms is the middle phrase: with mailToo, both the password
// and the letters are named.
std::string InTheClearWarning(const std::string& server, bool mailToo) {
    return "Внимание: сервер " + server + " не поддерживает шифрование, " +
           (mailToo ? "пароль и письма переданы" : "пароль передан") + " открытым текстом.";
}

std::vector<std::string> LogRecords(const std::string& path) { return LogRecordsIn(ReadBytes(path)); }

// Converts the whole log first, then splits it at CR LF. A final piece without CR LF is still a
// record, and a trailing CR LF adds no empty one. The first record is the header and is dropped,
// so "H\r\nA\r\nB" gives {"A", "B"}.
std::vector<std::string> LogRecordsIn(const std::string& bytes) {
    const std::string log = Cp1251ToUtf8(bytes);
    std::vector<std::string> records;
    for (std::size_t at = 0; at < log.size();) {
        const auto end = log.find("\r\n", at);
        records.push_back(log.substr(at, end - at));
        at = end == std::string::npos ? log.size() : end + 2;
    }
    if (!records.empty()) records.erase(records.begin());
    return records;
}

const std::vector<std::string>& CallColumns() {
    static const std::vector<std::string> columns = {"Дата",      "Время",  "Номер",        "Направление",
                                                     "Услуга",    "Зона",   "Длительность", "Ед. изм.",
                                                     "Стоимость", "Валюта", "Примечание"};
    return columns;
}

// Every cell follows from `seed`, and there are as many cells as CallColumns. Seed 1 gives
// "02.11.2026", "9:11:01", "79161007919", "Санкт-Петербург", "Исходящий звонок", "Россия", "1",
// "сек.", "1.11", "руб." and an empty note.
std::vector<std::string> SampleRow(int seed) {
    const int day = 1 + seed % 28;
    const std::string date = (day < 10 ? "0" : "") + std::to_string(day) + ".11.2026";
    const std::string time =
        std::to_string(8 + seed % 12) + ":" + std::to_string(10 + seed % 50) + ":0" + std::to_string(seed % 10);
    const std::string cost = std::to_string(seed % 17) + "." + std::to_string(10 + seed % 90);
    static const std::vector<std::string> directions = {"Москва", "Санкт-Петербург", "Новосибирск", "Екатеринбург",
                                                        "Казань"};
    return {date,
            time,
            "7916" + std::to_string(1000000 + seed * 7919 % 9000000),
            directions[static_cast<std::size_t>(seed) % directions.size()],
            seed % 3 == 0 ? "SMS исходящее" : "Исходящий звонок",
            seed % 2 == 0 ? "Домашний регион" : "Россия",
            std::to_string(seed % 600),
            seed % 3 == 0 ? "шт." : "сек.",
            cost,
            "руб.",
            ""};
}

// `fault` picks the number paragraph and the shape of the calls part. The total row holds the data
// row count.
std::string SectionHtml(const Section& section) {
    std::ostringstream html;
    html << "<h2>Расходы расчетного периода</h2>\r\n";
    switch (section.fault) {
        case SectionFault::NoNumber:
            html << "<p>Лицевой счёт 100200300</p>\r\n";
            break;
        case SectionFault::NumberUnclosed:
            html << "<p>Абонентский номер\u00A0<strong>" << section.number << "</p>\r\n";
            break;
        default:
            html << "<p>Абонентский номер\u00A0<strong>" << section.number << "</strong></p>\r\n";
            break;
    }
    // NoTable keeps the calls heading but puts words where the table would be.
    if (section.hasCalls && section.fault == SectionFault::NoTable) {
        html << "<h3>Сведения о разговорах</h3>\r\n<p>нет звонков</p>\r\n";
    } else if (section.hasCalls) {
        html << "<h3>Сведения о разговорах</h3>\r\n<table>" << kCellEnd << "<tr>" << kCellEnd;
        for (const auto& column : CallColumns()) html << "<th>" << column << "</th>" << kCellEnd;
        html << "</tr>" << kCellEnd;
        for (const auto& row : section.rows) {
            html << "<tr class=\"call\">" << kCellEnd;
            for (const auto& cell : row) html << "<td>" << cell << "</td>" << kCellEnd;
            html << "</tr>" << kCellEnd;
        }
        // Without its total row the table reads as an operator's other layouts do.
        html << "<tr>" << kCellEnd << "<td>" << (section.fault == SectionFault::NoTotal ? "Всего:" : "Итого:")
             << "</td>" << kCellEnd << "<td>" << section.rows.size() << "</td>" << kCellEnd << "</tr>" << kCellEnd
             << "</table>\r\n";
    } else {
        // A section without calls has no calls heading at all.
        html << "<p>Начисления за услуги связи без детализации.</p>\r\n";
    }
    return html.str();
}

std::string BillHtml(const std::vector<Section>& sections) {
    std::string html =
        "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Счёт</title></head><body>\r\n"
        "<h1>Детализация счёта по лицевому счёту 100200300</h1>\r\n";
    for (const auto& section : sections) html += SectionHtml(section);
    // Operators close a bill with a summary part that starts like a section.
    html += "<h2>Расходы расчетного периода</h2>\r\n<p>Всего по счёту</p>\r\n</body></html>\r\n";
    return html;
}

std::string ExpectedFile(const Section& section) {
    // The fixed windows-1251 text for a section without calls, the same bytes text_test expects
    // from Utf8ToCp1251("Нет данных").
    if (!section.hasCalls) return "\xCD\xE5\xF2 \xE4\xE0\xED\xED\xFB\xF5";
    std::string file;
    // Every cell, the last one included, is followed by a TAB, and every line ends in a bare LF.
    for (const auto& column : CallColumns()) file += Utf8ToCp1251(column) + "\t";
    file += "\n";
    for (const auto& row : section.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            std::string cell = Utf8ToCp1251(row[i]);
            // Column 8 holds the cost, whose decimal point is written as a comma: "1.11" becomes
            // "1,11".
            if (i == 8) std::replace(cell.begin(), cell.end(), '.', ',');
            file += cell + "\t";
        }
        file += "\n";
    }
    return file;
}

// timegm reads the fields as UTC, where mktime would use local time. The year counts from 1900 and
// the month from 0.
std::time_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm moment{};
    moment.tm_year = year - 1900;
    moment.tm_mon = month - 1;
    moment.tm_mday = day;
    moment.tm_hour = hour;
    moment.tm_min = minute;
    moment.tm_sec = second;
    return ::timegm(&moment);
}

ScratchFolder::ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/larvesta-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() { RemoveTree(path_); }

std::string Number(int i) { return "7916000" + std::to_string(1000 + i); }
std::string Address(int i) { return "s" + std::to_string(i) + "@firm.ru"; }

void WriteBytes(const std::string& path, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, CR LF included. trunc replaces any earlier content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also surfaces here, because writing to an unopened stream sets its failure
    // state.
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // Sorting makes the result independent of readdir's order.
    std::sort(names.begin(), names.end());
    return names;
}

std::function<std::optional<std::string>(const std::string&)> OnlyPasswordSet(std::string password) {
    return [password = std::move(password)](const std::string& name) -> std::optional<std::string> {
        // Only this one name is answered. Every other variable reads as unset.
        if (name == "LARVESTA_SMTP_PASSWORD") return password;
        return std::nullopt;
    };
}

// setenv overwrites any values already there. The XDG folders are named only; nothing here creates
// them.
void UseScratchHome(const std::string& home, bool noSessionBus) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    // The bus address points at a path in the scratch home that this code never creates.
    if (noSessionBus) ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
}

}  // namespace larvesta::test_support
