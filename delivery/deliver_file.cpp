#include "delivery/deliver_file.h"

namespace larvesta {

Delivery DeliverFile(DeliveryContext& context, const std::string& number, bool mailSwitchedOn) {
    const std::string address = context.book.LookupMail(number);
    if (address.empty()) {
        WriteLog(context.log, records::NotFound(number, context.listFileName));
        return Delivery::NotFound;
    }
    if (!mailSwitchedOn) return Delivery::NotMailed;
    const bool sent = SendMail(context.log, context.billFolder + number + ".xls", number, address, context.mail,
                               context.frontEnd, context.mailOptions);
    return sent ? Delivery::Sent : Delivery::Failed;
}

}  // namespace larvesta
