// One run, from the checks of the inputs to the summary, shared by the window
// and the command line.
//
// The front end first asks CheckRunInputs and shows a failed check its own way
// (the window blinks the field, the command line names it); the window then
// saves the mail settings; ExecuteRun does the rest: address book, run log,
// running state, the scan of the bill, the summary.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "common/file_system.h"
#include "common/front_end.h"
#include "common/mail_settings.h"
#include "delivery/mail_sender.h"
#include "run/bill_scanner.h"

namespace larvesta {

struct RunRequest {
    RunRequest() = default;
    RunRequest(std::string bill, std::string list, MailSettings mailSettings = {})
        : billPath(std::move(bill)), listPath(std::move(list)), mail(std::move(mailSettings)) {}

    std::string billPath;  // the bill, UTF-8 HTML
    std::string listPath;  // the address list, windows-1251 "number;email" lines
    MailSettings mail;
    MailPolicy mailPolicy;  // pace and retries
};

// The first input that stops a run from starting, in the order they are checked.
enum class InputProblem {
    None,
    BillMissing,    // the bill path names no existing file
    ListMissing,    // the address-list path names no existing file
    SenderBlank,    // the first blank mail field, in the window's order
    ServerBlank,
    LoginBlank,
    PasswordBlank,
    SubjectBlank,
    SenderInvalid,  // the sender, without spaces around it, is no valid address
};

// Checks the inputs in their fixed order and gives the first problem. With
// `mailFieldsRequired` false the five mail fields are not checked.
[[nodiscard]] InputProblem CheckRunInputs(FileSystem& files, const RunRequest& request, bool mailFieldsRequired);

struct RunOptions {
    FileSystem* files = nullptr;               // null: the machine's own files
    ScanOptions scan;                          // chunk size
    MailOptions mail;                          // time-outs
    std::function<std::time_t()> clock;        // null: the system clock
};

struct RunOutcome {
    enum class Ending {
        Refused,        // the address list refused the start; nothing was written
        BillNotOpened,  // the log was recreated, then the bill could not be opened
        Finished,       // the scan returned, at the bill's end or at a stop
    };
    Ending ending = Ending::Refused;
    ScanCounts counts;
    bool stopped = false;  // the user asked to stop before the run ended
    // Why mailing stopped after a server failure, or empty when it did not.
    std::string mailingStoppedReason;
    std::string message;   // what the front end was given to show (UTF-8, CR between lines)
};

// Runs the bill through after the checks have passed. Tells the front end
// each step (running state, failures, summary) and gives the outcome.
RunOutcome ExecuteRun(const RunRequest& request, FrontEnd& frontEnd, const RunOptions& options = {});

// The summary of a finished run: lines separated by CR.
[[nodiscard]] std::string SummaryText(const std::string& billPath, std::int32_t createdCount,
                                      std::int32_t mailedCount, const std::string& mailingStoppedReason = {});

}  // namespace larvesta
