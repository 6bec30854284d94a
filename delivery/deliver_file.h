// Delivery of one subscriber file: look the number up, log a number that the
// address list lacks, mail the file of a known number when mail is switched on.
// The caller reads the mail switch, since it knows when the file was made.
#pragma once

#include <ctime>
#include <string>

#include "common/paths.h"
#include "delivery/address_book.h"
#include "delivery/mail_sender.h"
#include "delivery/run_log.h"

namespace larvesta {

// What delivery needs for a whole run.
struct DeliveryContext {
    RunLog& log;
    const AddressBook& book;
    MailSender& sender;
    const RunPaths& paths;  // the bill's folder, the list's name
    FileFormat format;      // of the subscriber files
    FrontEnd& frontEnd;
    std::time_t billModified;  // the workbooks' creation time, so the same bill gives the same bytes
};

// Delivers the subscriber's `file`, just written; it is mailed when
// `mailSwitchedOn` and the number is known. Never fails towards the caller:
// the outcome is logged and given back.
Delivery DeliverFile(DeliveryContext& context, const SubscriberFile& file, bool mailSwitchedOn);

}  // namespace larvesta
