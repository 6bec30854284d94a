/*
 * Keeps the run's log file: OpenRunLog starts a fresh log in the bill folder and writes its
 * header, WriteLog adds one record per line ending in CR LF, and Close ends it. A log whose file
 * could not be created holds no file, so every later write gives false and the run goes on without
 * a log. The records namespace builds the text of each kind of log line from its fields, for
 * callers to pass to WriteLog.
 */
#include "delivery/run_log.h"

#include <cstdio>

#include "common/paths.h"
#include "common/text.h"

namespace larvesta {

void RunLog::Close() {
    // A log without a file, or one closed already, is left as it is, so a second Close does
    // nothing.
    if (!file_) return;
    (void)file_->Close();
    file_.reset();
}

// The name is appended without a separator, so the folder must already end with one: "bills/"
// gives "bills/log.txt".
std::string RunLogPath(const std::string& billFolder) { return billFolder + "log.txt"; }

RunLog OpenRunLog(FileSystem& files, const RunPaths& paths, std::time_t startTime) {
    const std::string path = RunLogPath(paths.billFolder);
    (void)files.Remove(path);
    auto created = files.Create(path);
    // A failed create leaves the log without a file rather than failing the run.
    RunLog log(created ? std::move(created).Value() : nullptr);
    // The header, with the bill's name and the run's start time, is always the first record
    // written.
    WriteLog(log, records::Header(paths.billName, startTime));
    return log;
}

bool WriteLog(RunLog& log, std::string_view record) {
    if (!log.file_) return false;
    std::string line;
    // Room for the record and its CR LF, so the whole line goes out in a single Write.
    line.reserve(record.size() + 2);
    line.append(record);
    line.append("\r\n");
    return log.file_->Write(line).Ok();
}

std::string FormatLogTime(std::time_t time) {
    std::tm local{};
    // Local time of the run's machine, through POSIX localtime_r.
    localtime_r(&time, &local);
    char text[64];
    // Day, month and minutes are padded to two digits and the hour is not: nine past seven in the
    // morning gives "7:09" after the date.
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

namespace records {

// Each record is put together as UTF-8 and written through LogRecordText, so
// the outside text in it (numbers, file names, list fields, server replies)
// reads as windows-1251 text and never breaks the record's line.

std::string Header(std::string_view billFileName, std::time_t startTime) {
    return LogRecordText(std::string(billFileName) + "  " + FormatLogTime(startTime));
}

std::string NotFound(std::string_view number, std::string_view listFileName) {
    return LogRecordText(std::string(number) + " - в файле " + std::string(listFileName) + " номер не найден.");
}

std::string MissingComponent(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) + " - ошибка, не найден объект CDO.");
}

std::string BadMailParameters(std::string_view number, std::string_view recipient, std::string_view reason) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - ошибка в параметрах письма: " + std::string(reason));
}

std::string SendFailed(std::string_view number, std::string_view recipient, std::string_view description) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) + " - ошибка. " +
                         std::string(description));
}

std::string Sent(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) + " - отправлено");
}

std::string SentNotJournaled(std::string_view number, std::string_view recipient, std::string_view journalName,
                             std::string_view reason) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - отправлено, но не записано в журнал " + std::string(journalName) + ": " +
                         std::string(reason));
}

std::string AlreadySent(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - уже отправлено ранее, повторно не отправляется.");
}

std::string MailingStopped(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - не отправлено: рассылка остановлена после ошибки сервера.");
}

std::string InvalidNumber(std::string_view number) {
    return LogRecordText(std::string(number) + " - недопустимый номер абонента, файл не создан.");
}

std::string FileNotWritten(std::string_view number, std::string_view fileName, std::string_view reason) {
    return LogRecordText(std::string(number) + " - ошибка записи файла " + std::string(fileName) + ": " +
                         std::string(reason));
}

std::string SectionNotRead(std::string_view number) {
    return LogRecordText(std::string(number) + " - раздел счёта прочитан не полностью, файл не создан.");
}

std::string TableNotFound(std::string_view number) {
    return LogRecordText(std::string(number) +
                         " - таблица звонков в разделе не найдена или не закрыта, файл не создан.");
}

// The byte position is written in decimal, so the skipped section can be found in the bill.
std::string SectionWithoutNumber(std::int64_t offset) {
    return LogRecordText("Раздел счёта без номера абонента пропущен (байт " + std::to_string(offset) + ").");
}

std::string ReadFailed(std::string_view billFileName, std::int64_t from, std::int64_t to, std::string_view reason) {
    // Both ends of the failed byte range are written, joined by a dash.
    return LogRecordText("Ошибка чтения файла " + std::string(billFileName) + " (байты " + std::to_string(from) + "-" +
                         std::to_string(to) + "): " + std::string(reason));
}

std::string JournalNotCleared(std::string_view journalName, std::string_view reason) {
    return LogRecordText("Внимание: не удалось очистить журнал " + std::string(journalName) + ": " +
                         std::string(reason));
}

// Unlike the records above, the text is only converted, not passed through LogRecordText.
std::string Warning(std::string_view text) { return Utf8ToCp1251(text); }

}  // namespace records

}  // namespace larvesta
