#include "delivery/deliver_file.h"

namespace larvesta {

Delivery DeliverFile(DeliveryContext& context, const SubscriberFile& file, bool mailSwitchedOn) {
    const std::string address = context.book.LookupMail(file.number);
    if (address.empty()) {
        WriteLog(context.log, records::NotFound(file.number, context.paths.listName));
        return Delivery::NotFound;
    }
    if (!mailSwitchedOn) return Delivery::NotMailed;
    switch (context.sender.SendMail(file, address)) {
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
