/*
 * Looks the number up in the address book; an unknown number is logged and reported NotFound, and
 * a known one is mailed only when mail is on.
 */
#include "delivery/deliver_file.h"

namespace larvesta {

Delivery DeliverFile(DeliveryContext& context, const SubscriberFile& file, bool mailSwitchedOn) {
    const std::string address = context.book.LookupMail(file.number);
    if (address.empty()) {
        WriteLog(context.log, records::NotFound(file.number, context.paths.listName));
        return Delivery::NotFound;
    }
    if (!mailSwitchedOn) return Delivery::NotMailed;
    return context.sender.SendMail(file, address);
}

}  // namespace larvesta
