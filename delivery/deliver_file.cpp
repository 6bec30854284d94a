#include "delivery/deliver_file.h"

namespace larvesta {

Delivery DeliverFile(DeliveryContext& context, const std::string& number, bool mailSwitchedOn) {
    const std::string address = context.book.LookupMail(number);
    if (address.empty()) {
        WriteLog(context.log, records::NotFound(number, context.paths.listName));
        return Delivery::NotFound;
    }
    if (!mailSwitchedOn) return Delivery::NotMailed;
    const std::string attachment = context.paths.billFolder + SubscriberFileName(number, context.format);
    switch (context.sender.SendMail(attachment, context.format, number, address)) {
        case MailOutcome::Sent:
            return Delivery::Sent;
        case MailOutcome::Failed:
        case MailOutcome::MailingStopped:
            return Delivery::Failed;
        case MailOutcome::AlreadySent:
            return Delivery::AlreadySent;
        case MailOutcome::Interrupted:
            break;
    }
    return Delivery::Interrupted;
}

}  // namespace larvesta
