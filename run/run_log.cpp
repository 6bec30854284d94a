/*
 * Writes the run log "log.txt" in the bill's folder and builds its records. OpenRunLog deletes any
 * earlier log, creates a new one and writes the header record first. WriteLog then adds each
 * record, ending it with CR LF. Close finishes the file. A log whose file could not be created has
 * no file, so every write to it is skipped. Of the create, write and close failures, only the
 * first one's reason is kept.
 */
#include "run/run_log.h"

#include <cstdio>

#include "core/paths.h"
#include "core/text.h"

namespace larvesta {

void RunLog::Close() {
    if (!file_) return;
    // A failed close is noted even though every write succeeded, because buffered data may be lost
    // there.
    if (const Status closed = file_->Close(); !closed) NoteFailure(closed.Reason());
    file_.reset();
}

void RunLog::NoteFailure(const std::string& reason) {
    // Later failures never replace the first one, so Failure reports the earliest cause.
    if (failure_.empty()) failure_ = reason;
}

std::string RunLogPath(const std::string& billFolder) { return billFolder + "log.txt"; }

RunLog OpenRunLog(FileSystem& files, const RunPaths& paths, std::time_t startTime) {
    const std::string path = RunLogPath(paths.billFolder);
    (void)files.Remove(path);
    auto created = files.Create(path);
    RunLog log = created ? RunLog(std::move(created).Value()) : RunLog(created.Reason());
    WriteLog(log, records::Header(paths.billName, startTime));
    return log;
}

bool WriteLog(RunLog& log, std::string_view record) {
    // Gives false with no file; otherwise whether the write succeeded. A failed write is also
    // noted in the log.
    if (!log.file_) return false;
    std::string line;
    line.reserve(record.size() + 2);
    line.append(record);
    line.append("\r\n");
    const Status written = log.file_->Write(line);
    if (!written) log.NoteFailure(written.Reason());
    return written.Ok();
}

RecordWriter LogRecords(RunLog& log) {
    // The lambda holds `log` by reference, so the log must outlive every copy of the writer.
    return [&log](std::string_view record) { WriteLog(log, record); };
}

std::string FormatLogTime(std::time_t time) {
    // Uses local time. Day, month, minutes and seconds are two digits, the year is four digits and
    // the hour is not padded.
    std::tm local{};
    localtime_r(&time, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

namespace records {

// Each record is put together as UTF-8 and written through LogRecordText, so
// the outside text in it (numbers, file names, list fields, server replies)
// reads as windows-1251 text and never breaks the record's line.

std::string Header(std::string_view billFileName, std::time_t startTime) {
    // Two spaces separate the bill's name from the start time.
    return LogRecordText(std::string(billFileName) + "  " + FormatLogTime(startTime));
}

std::string NotFound(std::string_view number, std::string_view listFileName) {
    return LogRecordText(std::string(number) + " - в файле " + std::string(listFileName) + " номер не найден.");
}

std::string InvalidNumber(std::string_view number) {
    return LogRecordText(std::string(number) + " - недопустимый номер абонента, файл не создан.");
}

std::string FileNotWritten(std::string_view number, std::string_view fileName, std::string_view reason) {
    return LogRecordText(std::string(number) + " - ошибка записи файла " + std::string(fileName) + ": " +
                         std::string(reason));
}

std::string Stopped() { return LogRecordText("Обработка остановлена пользователем."); }

std::string SectionNotRead(std::string_view number) {
    return LogRecordText(std::string(number) + " - раздел счёта прочитан не полностью, файл не создан.");
}

std::string TableNotFound(std::string_view number) {
    return LogRecordText(std::string(number) +
                         " - таблица звонков в разделе не найдена или не закрыта, файл не создан.");
}

std::string BillChanged(std::string_view billFileName) {
    return LogRecordText("Счёт \"" + std::string(billFileName) +
                         "\" изменился во время обработки; обработка остановлена.");
}

std::string SectionCutShort(std::string_view number) {
    return LogRecordText(std::string(number) + " - раздел обрывается в конце счёта, файл не создан.");
}

// The offset is printed as given, as a byte position in the bill.
std::string SectionWithoutNumber(std::int64_t offset) {
    return LogRecordText("Раздел счёта без номера абонента пропущен (байт " + std::to_string(offset) + ").");
}

// `from` and `to` are printed as given, joined by a dash.
std::string ReadFailed(std::string_view billFileName, std::int64_t from, std::int64_t to, std::string_view reason) {
    return LogRecordText("Ошибка чтения файла " + std::string(billFileName) + " (байты " + std::to_string(from) + "-" +
                         std::to_string(to) + "): " + std::string(reason));
}

}  // namespace records

}  // namespace larvesta
