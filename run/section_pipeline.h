// The run's pipeline from the bill's sections to the subscribers' mail: the
// scanner's sections are written as subscriber files, on a thread of their
// own, then counted, logged and delivered in the bill's order.
#pragma once

#include <cstdint>
#include <string>

#include "bill/bill_scanner.h"
#include "core/file_system.h"
#include "core/front_end.h"
#include "core/paths.h"
#include "export/subscriber_file.h"
#include "mail/address_book.h"
#include "mail/mail_sender.h"
#include "run/run_log.h"

namespace larvesta {

// What a scan did, for the run's summary.
struct ScanCounts {
    std::int32_t created = 0;       // subscriber files written
    std::int32_t mailed = 0;        // files mailed
    std::int32_t sections = 0;      // subscriber sections found
    std::int32_t withoutFile = 0;   // sections that got no file (each has a log record)
    std::int32_t notFound = 0;      // files whose number the address list lacks
    std::int32_t notMailed = 0;     // files whose mail failed
    std::int32_t skipped = 0;       // files not mailed again: the journal says they have been
    std::int32_t leftUnmailed = 0;  // files of known numbers not mailed because mail was switched off mid-run
    // Bytes of the bill that could not be read: whole sections may have been
    // in them, with no trace but the log's record of the failed read.
    std::int64_t lostBytes = 0;
    // The bill does not end in </html>: it may be a download cut short.
    bool billCutShort = false;
    // The bill changed during the scan, which stopped there.
    bool billChanged = false;
};

// What delivery needs for a whole run.
struct DeliveryContext {
    RunLog& log;
    const AddressBook& book;
    MailSender& sender;
    const RunPaths& paths;  // the bill's folder, the list's name
    FileFormat format;      // of the subscriber files
    FrontEnd& frontEnd;
    RunControls controls;  // the stop and the mail switch
};

// Delivers the subscriber's `file`, just written: looks the number up, logs a
// number that the address list lacks, and mails the file of a known number
// when `mailSwitchedOn`. Never fails towards the caller: the outcome is logged
// and given back.
Delivery DeliverFile(DeliveryContext& context, const SubscriberFile& file, bool mailSwitchedOn);

// Scans the open `bill` (`billLength` bytes) section by section: progress and
// status line, the old "<number>.xls" deleted, the new one written, counted
// and handed to DeliverFile. Returns when the bill is exhausted or the user
// asks to stop, with what it did; never fails towards the caller, every
// failure goes into the run log.
[[nodiscard]] ScanCounts CutAndDeliver(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery,
                                       FileSystem& files, const ScanOptions& options = {});

}  // namespace larvesta
