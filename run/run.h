// One run, from the checks of the inputs to the summary, shared by the window
// and the command line.
//
// The front end first asks CheckRunInputs and shows a failed check its own way
// (the window blinks the field, the command line names it); the window then
// saves the mail settings; ExecuteRun does the rest: the folder's lock, address
// book, run log, running state, the scan of the bill, the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_system.h"
#include "core/front_end.h"
#include "export/subscriber_file.h"
#include "mail/mail_sender.h"
#include "mail/mail_settings.h"
#include "run/section_pipeline.h"

namespace larvesta {

// The file in the bill's folder whose lock a run holds from its checks to its summary.
inline constexpr std::string_view kLockFileName = "larvesta.lock";

struct RunRequest {
    RunRequest() = default;
    RunRequest(std::string bill, std::string list, MailSettings mailSettings = {})
        : billPath(std::move(bill)), listPath(std::move(list)), mail(std::move(mailSettings)) {}

    std::string billPath;  // the bill, UTF-8 HTML
    std::string listPath;  // the address list, windows-1251 "number;email" lines
    MailSettings mail;
    // The server field of `mail`, read once for the whole run: the input
    // check, the trusted key and the mail all use it. Read again whenever
    // `mail.server` changes.
    Result<MailServerAddress> server = ParseMailServer(mail.server);
    MailPolicy mailPolicy;                     // pace, test address, trust
    FileFormat fileFormat = FileFormat::Text;  // of the subscriber files
};

// The first input that stops a run from starting, in the order they are checked.
enum class InputProblem {
    None,
    BillMissing,  // the bill path names no existing file
    ListMissing,  // the address-list path names no existing file
    SenderBlank,  // the first blank mail field, in the window's order
    ServerBlank,
    LoginBlank,
    PasswordBlank,
    SubjectBlank,
    SenderInvalid,  // the sender is no valid address, bare or after a name ("Name <address>")
    ServerInvalid,  // the server is not "host", "host:port" (port 1-65535) or "[IPv6]:port"
    TestToInvalid,  // the test address, without spaces around it, is no valid address
};

// Checks the inputs in their fixed order and gives the first problem. With
// `mailFieldsRequired` false the five mail fields are not checked.
[[nodiscard]] InputProblem CheckRunInputs(FileSystem& files, const RunRequest& request, bool mailFieldsRequired);

struct RunOptions {
    FileSystem* files = nullptr;         // null: the machine's own files
    ScanOptions scan;                    // chunk size
    MailOptions mail;                    // time-outs
    std::function<std::time_t()> clock;  // null: the system clock

    // The files the run works on: `files`, or the machine's own.
    [[nodiscard]] FileSystem& Files() const { return files ? *files : RealFileSystem(); }
    // The run's clock: `clock`, or the system's.
    [[nodiscard]] std::function<std::time_t()> Clock() const {
        return clock ? clock : [] { return std::time(nullptr); };
    }
};

struct RunOutcome {
    enum class Ending {
        Refused,        // the start was refused (the folder, another run, the list, the journal); nothing was written
        BillNotOpened,  // the log was recreated, then the bill could not be opened
        Finished,       // the scan returned, at the bill's end or at a stop
    };
    Ending ending = Ending::Refused;
    ScanCounts counts;
    bool stopped = false;  // the user asked to stop before the run ended
    // Why mailing stopped after a server failure, or empty when it did not.
    std::string mailingStoppedReason;
    // Mails that went out without their line in the delivery journal.
    int unjournaledMails = 0;
    // Why mailing stopped after a journal line could not be written, or empty when it did not.
    std::string journalFailure;
    std::string testTo;  // the test address of a test run, or empty
    // What was odd about the address list (it gave no entry), or empty.
    std::string listRemark;
    // No section was found, and the bill holds the number marker in
    // windows-1251: it was saved in that encoding, not in UTF-8.
    bool billInCp1251 = false;
    // The warning that mail went out without encryption, or empty when none did.
    std::string unencryptedWarning;
    // Lines of the delivery journal that were damaged or cut short, when it was read.
    std::size_t journalUnreadLines = 0;
    // Why the run log could not be written in full, or empty when it was.
    std::string logFailure;
    std::string message;  // what the front end was given to show (UTF-8, CR between lines)
    // Of a finished run: whether its summary has remarks.
    SummaryKind summaryKind = SummaryKind::Clean;
};

// Runs the bill through after the checks have passed, on the caller's thread
// (a front end gives it a thread of its own: see RunThread). Tells the front
// end the running state, the progress and the end (a failure or the summary),
// reads the stop and the mail switch from `controls`, and gives the outcome.
RunOutcome ExecuteRun(const RunRequest& request, FrontEnd& frontEnd, const RunControls& controls,
                      const RunOptions& options = {});

struct RunSummary {
    std::string text;  // lines separated by CR
    SummaryKind kind = SummaryKind::Clean;
};

// The summary of the finished run `outcome` over the bill named `billName`: a
// heading, the files created and mailed, lines that tell how it went (files
// skipped as sent before, journal lines that could not be read, a test run,
// mail that went out without encryption), then one line for each kind of
// problem the run had (a list without entries, numbers not in the list,
// failed mails, mails not journaled, mail switched off during the run,
// mailing stopped after a server failure, sections without a file, bytes of
// the bill not read, no section at all and whether the bill looks saved in
// windows-1251, a stop), then where to look for details, or why the log
// that holds them could not be written.
// Only problems make it a summary with remarks; a run with nothing to tell
// gives the six lines of a clean run.
[[nodiscard]] RunSummary SummarizeRun(const std::string& billName, const RunOutcome& outcome);

}  // namespace larvesta
