#include "delivery/deliver_file.h"

namespace larvesta {

void DeliverFile(DeliveryContext& context, const std::string& number, std::int32_t& mailedCount,
                 bool mailSwitchedOn) {
    const std::string address = context.book.LookupMail(number);
    if (address.empty()) {
        WriteLog(context.log, records::NotFound(number, context.listFileName));
        return;
    }
    if (!mailSwitchedOn) return;
    SendMail(context.log, context.billFolder + number + ".xls", number, address, context.mail, mailedCount,
             context.frontEnd, context.mailOptions);
}

}  // namespace larvesta
