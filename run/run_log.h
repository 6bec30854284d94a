// The run log "log.txt": a windows-1251 text file in the bill's folder that
// every run recreates. It opens with a header naming the bill and the start
// time, then holds one record per subscriber with something to report (a
// number missing from the address list, the outcome of a mail, a file that
// could not be written). Every record ends with CR LF.
//
// No failure of the log stops a run: a log that cannot be created just
// swallows its records, and the summary says why it was not written.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/paths.h"
#include "mail/mail_records.h"

namespace larvesta {

// The open run log of one run.
class RunLog {
  public:
    RunLog() = default;
    explicit RunLog(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
    // A log that could not be created, for `reason`.
    explicit RunLog(std::string reason) : failure_(std::move(reason)) {}

    // Closes the file; later writes fail.
    void Close();

    // Why the log, or a record of it, could not be written; empty when every record was.
    [[nodiscard]] const std::string& Failure() const { return failure_; }

  private:
    friend bool WriteLog(RunLog& log, std::string_view record);
    void NoteFailure(const std::string& reason);

    std::unique_ptr<OutputFile> file_;
    std::string failure_;  // the first failure
};

// The path of the log in the bill's folder `billFolder` (with its separator).
[[nodiscard]] std::string RunLogPath(const std::string& billFolder);

// Deletes any old "log.txt" beside the bill, creates it anew and writes the
// header: the bill's file name, two spaces and `startTime` as local time
// ("13.12.2026 8:20:09"). An old log that cannot be deleted is emptied and
// written over; a log that cannot be created gives a closed RunLog.
[[nodiscard]] RunLog OpenRunLog(FileSystem& files, const RunPaths& paths, std::time_t startTime);

// Appends `record` (already windows-1251 bytes) and CR LF. False when the
// write failed; the record is then lost and callers go on.
bool WriteLog(RunLog& log, std::string_view record);

// Hands mail's records to `log`, which must outlive what is given.
[[nodiscard]] RecordWriter LogRecords(RunLog& log);

// Records, as windows-1251 bytes ready for WriteLog. Texts are UTF-8. The
// outside text in a record is written as LogRecordText gives it: a Cyrillic
// number reads as itself, a character windows-1251 lacks as "?", and a control
// character other than TAB as "\xNN", so every record is one line.
namespace records {
[[nodiscard]] std::string Header(std::string_view billFileName, std::time_t startTime);
[[nodiscard]] std::string NotFound(std::string_view number, std::string_view listFileName);
[[nodiscard]] std::string InvalidNumber(std::string_view number);
// The subscriber file `fileName` (without its folder) could not be written.
[[nodiscard]] std::string FileNotWritten(std::string_view number, std::string_view fileName, std::string_view reason);
[[nodiscard]] std::string SectionNotRead(std::string_view number);
// The section has a calls heading but no call table closed inside it.
[[nodiscard]] std::string TableNotFound(std::string_view number);
// The bill changed during the run, which stopped there.
[[nodiscard]] std::string BillChanged(std::string_view billFileName);
// The section runs to the end of a bill cut short.
[[nodiscard]] std::string SectionCutShort(std::string_view number);
// The section whose period marker starts at byte `offset` of the bill
// (counted from 0) has no subscriber number.
[[nodiscard]] std::string SectionWithoutNumber(std::int64_t offset);
// Bytes `from` to `to` of the bill (counted from 1) could not be read.
// The last record of a run the user stopped.
[[nodiscard]] std::string Stopped();
[[nodiscard]] std::string ReadFailed(std::string_view billFileName, std::int64_t from, std::int64_t to,
                                     std::string_view reason);
}  // namespace records

// Local date and time as the log header shows it: day.month.year
// hour:minute:second, day and month with two digits, the hour without a
// leading zero ("03.01.2027 8:05:09").
[[nodiscard]] std::string FormatLogTime(std::time_t time);

}  // namespace larvesta
